// The monitoring and control API: one IPv4 TCP socket, one request per
// connection, answered as bare text or as one WebSocket text frame.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// --- the thread -------------------------------------------------------------

// Thread start routine; `slot` is its thread_slot (its queue is frozen when the
// server ends). It serves many clients side by side, so none of them can hold
// up another. After a quit request has been answered the process ends with
// status 1.
void *api_server_thread(void *slot);

extern time_t api_start_time;              // when the thread started; uptime counts from it
extern std::atomic<bool> api_quit_requested; // set by quit; ends the accept loop
extern std::atomic<uint32_t> api_quit_client; // who asked for it (host order)

// "API: quit from <address>": the first line of the exit a quit leads to,
// logged by the exit once the host settings are back, not by the command.
std::string api_quit_reason();

// Largest reply; the threads reply stops before an entry that would not fit.
constexpr std::size_t API_REPLY_LIMIT = 16384;
// A plain request ("summary", "seturl|...|") is what the first read gives, at
// most this many bytes.
constexpr std::size_t API_REQUEST_LIMIT = 1024;
// An HTTP request is judged only on its whole header block (a page's Origin,
// Host and Sec-Fetch-Site may come last); the block must end, with its empty
// line, within this many bytes.
constexpr std::size_t API_HEADER_LIMIT = 8192;

// --- allow list ---------------------------------------------------------------

struct api_allow_entry {
    uint32_t address; // host order, already masked
    uint32_t mask;    // host order
};

extern std::vector<api_allow_entry> api_allow_list;
extern int api_allow_count;

// The valid entries of a comma-separated list of IPv4 addresses with optional
// "/bits" prefix lengths; "0.0.0.0" admits everyone. Invalid items are dropped.
std::vector<api_allow_entry> api_parse_allow_list(const char *text);

// Replaces api_allow_list and api_allow_count; warns when nothing is valid.
void api_build_allow_list(const char *text);

// `client` (host order) matches an entry of api_allow_list.
bool api_client_admitted(uint32_t client);

// The address to listen on (host order): the text itself when it is one IPv4
// address, all interfaces when it is a list (or a network) of which
// `allow_count` entries are valid; nothing when there is none.
std::optional<uint32_t> api_bind_address(const char *text, int allow_count);

// --- requests ---------------------------------------------------------------

struct api_request {
    std::string command;
    std::optional<std::string> param; // absent without a '|'
    bool http_version = false;        // the request line names an HTTP version, as a browser's does
    bool websocket = false;           // reply with the handshake and one frame
    std::string key;                  // Sec-WebSocket-Key when `websocket`
    bool text_protocol = false;       // the client offered the "text" subprotocol
    std::vector<std::string> origins; // values of the Origin header lines, in order
    std::vector<std::string> hosts;   // values of the Host header lines, in order
    std::vector<std::string> fetch_sites; // values of the Sec-Fetch-Site header lines
};

// How far the bytes read from a client make up its request.
enum class api_read_state {
    more,     // may still grow: read on
    complete, // answer the first `length` bytes
    refused,  // close without a reply
};
struct api_read_progress {
    api_read_state state = api_read_state::more;
    std::size_t length = 0;
};

// `data` is everything a client has sent so far; `ended` is set once it has
// shut its sending side. A request line that names an HTTP version ("GET /x
// HTTP/1.1") is complete with the empty line that ends its header block, and
// refused when that line is not within API_HEADER_LIMIT bytes, the client ends
// before it, or the block holds a NUL byte; a line that may still become one
// (a method and a space, or capital letters only) waits for more. Anything
// else (a plain command with or without its line feed, a request line without
// version) is complete as it stands, at most API_REQUEST_LIMIT bytes.
api_read_progress api_request_progress(std::string_view data, bool ended);

// Parses the bytes of one request (plain "cmd|param" text or an HTTP "GET /cmd/param"
// request). The command comes from the request line only; a WebSocket is a
// request with a Sec-WebSocket-Key header line. Nothing when the request must
// be closed without a reply: a path longer than 255 characters, a WebSocket
// key longer than 91 characters or a key header without a colon. Whether the
// command exists is not checked here.
std::optional<api_request> api_parse_request(std::string_view data);

// Browsers name the page's site in Origin and the address they connected to
// in Host; clients that are not browsers usually send neither. Empty when the
// request may be answered: no Host, or one naming an IP address, localhost or
// `machine_name` (case ignored), and no Origin, or exactly the origin that
// Host names ("http://" and the Host's value, case ignored). Otherwise the
// header that shows another site, as "Name: value".
std::string api_foreign_header(const api_request &request, std::string_view machine_name);

// This machine's name as gethostname gives it; empty when there is none.
std::string api_machine_name();

// --- WebSocket --------------------------------------------------------------

// Base64 of the SHA-1 of the key followed by the protocol's fixed GUID.
std::string api_websocket_accept(std::string_view key);

// One final unmasked text frame carrying `payload`.
std::string api_websocket_frame(std::string_view payload);

// The 101 handshake for `key` followed by the frame of `reply`. The handshake
// names the "text" subprotocol only for a client that offered it.
std::string api_websocket_response(std::string_view key, std::string_view reply, bool text_protocol);

// --- commands ---------------------------------------------------------------

// A handler gets the request's parameter (null when absent) and the client's
// address (host order) and returns the reply text (possibly empty).
using api_handler = std::string (*)(const char *param, uint32_t client);

struct api_command {
    const char *name;
    api_handler handler;
    bool read_only = false; // otherwise it changes the miner: see api_command_allowed
};

constexpr int API_COMMAND_COUNT = 5;
extern const api_command api_command_table[API_COMMAND_COUNT];

// The entry whose name equals `name` exactly, or null.
const api_command *api_find_command(std::string_view name);

// What becomes of a request.
enum class api_verdict {
    run,     // the command's reply
    refused, // the empty reply, as without api-remote
    closed,  // no reply at all
};
struct api_decision {
    api_verdict verdict = api_verdict::closed;
    std::string foreign; // the header of another site's page that closed it, if that did
};

// What `command` (null when there is no such command) gets for `request` from
// `client` (host order): the one gate of every command. A page of another
// site (see api_foreign_header) is closed, whatever it asks. Read-only
// commands run. One that changes the miner needs api-remote, a client on the
// loopback network when the allow list admits everyone, and a request no web
// page can make a browser send: a plain-text line, or a WebSocket with no
// Origin. Browsers mark every WebSocket a page opens with its Origin and the
// API serves no page of its own, so any Origin is a page; a plain HTTP
// request never may, whatever its headers say: a browser leaves out Origin
// and Sec-Fetch-Site where it pleases.
api_decision api_command_allowed(const api_command *command, const api_request &request, uint32_t client);

// seturl and quit change the miner as asked; only the gate above stands
// between them and a client.
std::string api_summary(const char *param, uint32_t client);
std::string api_threads(const char *param, uint32_t client);
std::string api_seturl(const char *param, uint32_t client);
std::string api_quit(const char *param, uint32_t client);
std::string api_help(const char *param, uint32_t client);

// --- serving ----------------------------------------------------------------

// The server keeps at most this many client connections open; a new one
// pushes out the oldest, so that clients holding connections open cannot keep
// anyone else from being answered.
constexpr std::size_t API_CONNECTION_LIMIT = 64;

using api_clock = std::chrono::steady_clock;

// One client connection being served: reading its request (see
// api_request_progress), then writing its reply. Every connection has a
// deadline; one that has not finished by then is closed as it stands, so a
// header block that does not end in time is never answered.
struct api_connection {
    int fd = -1;
    uint32_t client = 0;           // host order
    api_clock::time_point deadline;
    std::string in;                // what the client has sent so far
    bool replying = false;         // the request was read, `out` is being sent
    std::string out;               // the reply bytes
    std::size_t sent = 0;
    bool quit = false;             // this request asked the server to quit
};

// Takes an accepted socket: false (and the socket closed) when the allow
// list does not admit `client`. The socket is made non-blocking.
bool api_connection_open(api_connection &c, int fd, uint32_t client, api_clock::time_point deadline);

// The poll events the connection waits for.
short api_connection_events(const api_connection &c);

// Does what the connection is ready for without blocking; false once it is
// closed (answered, refused or gone).
bool api_connection_step(api_connection &c);

// Closes after a reply (our side shut first); drop closes without one.
void api_connection_finish(api_connection &c);
void api_connection_drop(api_connection &c);

// Dotted text of a host-order address.
std::string api_address_text(uint32_t client);

// Admits, reads, answers and closes one accepted connection `fd` from
// `client` (host order) within one request deadline. Never ends the process.
void api_serve_connection(int fd, uint32_t client);

// Knobs that tests change; the defaults are the program's.
struct api_hooks {
    // After an answered quit, with the exit's first line; default: the exit, saying it.
    void (*quit)(int status, const char *reason);
    unsigned start_delay_ms;       // before the socket is made; 1000
    unsigned bind_retry_pause_ms;  // between bind attempts; 20000
    unsigned bind_give_up_ms;      // no attempt after this; 61000
    unsigned request_deadline_ms;  // from accept to the end of the reply, header block included; 1000
};
void api_set_hooks(const api_hooks *hooks); // nullptr restores the defaults

// The port being listened on, 0 while not listening.
int api_listening_port();

// Tests: ends a running accept loop without ending the process.
void api_stop();
