// The API server in this process: requests over loopback TCP, the control
// rules, quit, and clients that misbehave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "api/api_server.h"
#include "core/options.h"
#include "mining/work.h"
#include "pool/queue.h"
#include "support/api_client.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

const std::string ws_key = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string ws_accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::atomic<int> quit_status{-1};
std::mutex quit_reason_lock;
std::string quit_reason; // the line the exit would say first
void record_quit(int status, const char *reason)
{
    std::lock_guard<std::mutex> hold(quit_reason_lock);
    quit_reason = reason;
    quit_status.store(status);
}
std::string recorded_quit_reason()
{
    std::lock_guard<std::mutex> hold(quit_reason_lock);
    return quit_reason;
}

void set_test_hooks(unsigned deadline_ms = 3000)
{
    api_hooks hooks = {record_quit, 0, 0, 0, deadline_ms};
    api_set_hooks(&hooks);
}

// api_server_thread on its own thread, listening on a kernel-picked port.
struct running_api {
    thread_slot slot{};
    std::thread thread;
    int port = 0;

    explicit running_api(const char *bind = "127.0.0.1", unsigned deadline_ms = 3000)
    {
        set_test_hooks(deadline_ms);
        quit_status.store(-1);
        record_quit(-1, "");
        opt_api_bind.store(bind);
        opt_api_port = 0;
        slot.q = queue_new();
        thread = std::thread(api_server_thread, &slot);
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while ((port = api_listening_port()) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }
    ~running_api()
    {
        api_stop();
        thread.join();
        delete slot.q;
        api_set_hooks(nullptr);
    }
};

std::string with_nul(const std::string &text) { return text + std::string(1, '\0'); }

std::string websocket_request(const std::string &path, const std::string &extra = "")
{
    return "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + extra +
           "Sec-WebSocket-Key: " + ws_key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

const std::string help_reply = "summary\nthreads\nseturl\nquit\n|";

struct setup_globals {
    setup_globals()
    {
        opt_threads = 2;
        if (!thread_stats_array)
            alloc_thread_stats(4096); // room for a threads reply at its limit
        thread_stats_array[0].rate.store(1500.0);
        thread_stats_array[1].rate.store(0.0);
        selected_algo = ALGO_HOOHASHV110;
        opt_api_remote = false;
    }
};

class ApiServer : public ::testing::Test {
protected:
    setup_globals globals;
};

TEST_F(ApiServer, RequestTable)
{
    running_api api;
    ASSERT_GT(api.port, 0);
    const std::string threads_reply = "CPU=0;KHS=1.50|CPU=1;KHS=0.00|";
    std::string garbage;
    for (int i = 0; i < 2000; i++)
        garbage.push_back(char(1 + (i * 131 + 7) % 255));

    struct request_case {
        std::string request;
        std::string reply; // exact bytes; for summary only the start
        bool prefix;
    };
    std::vector<request_case> cases = {
        {"summary", "NAME=brindle;VER=1.0.4;API=1.1;ALGO=hoohashv110;CPUS=2;KHS=", true},
        {"summary\n", "NAME=brindle;VER=1.0.4;API=1.1;ALGO=hoohashv110;CPUS=2;KHS=", true},
        {"summary\r\n", "NAME=brindle;VER=1.0.4;API=1.1;ALGO=hoohashv110;CPUS=2;KHS=", true},
        {"summary ", "", false},
        {"Summary", "", false},
        {"HELP\n", "", false},
        {"nosuchcommand", "", false},
        {"help", with_nul(help_reply), false},
        {"help|ignored|", with_nul(help_reply), false},
        {"threads\n", with_nul(threads_reply), false},
        {"GET /threads HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", with_nul(threads_reply), false},
        {"GET /Threads HTTP/1.1\r\n\r\n", "", false},
        {"seturl|stratum+tcp://pool.test:3333", with_nul(""), false},
        {"quit", with_nul(""), false},
        {websocket_request("help"),
         "HTTP/1.1 101 Switching Protocol\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             ws_accept + "\r\n\r\n\x81" + char(help_reply.size()) + help_reply,
         false},
        {websocket_request("help", "Sec-WebSocket-Protocol: text\r\n"),
         "HTTP/1.1 101 Switching Protocol\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             ws_accept + "\r\nSec-WebSocket-Protocol: text\r\n\r\n\x81" + char(help_reply.size()) + help_reply,
         false},
        {"GET /help HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: upgrade\r\nupgrade: websocket\r\nsec-websocket-key: " +
             ws_key + "\r\nsec-websocket-version: 13\r\n\r\n",
         "HTTP/1.1 101 Switching Protocol\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             ws_accept + "\r\n\r\n\x81" + char(help_reply.size()) + help_reply,
         false},
        {websocket_request("quit"),
         "HTTP/1.1 101 Switching Protocol\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             ws_accept + "\r\n\r\n\x81" + std::string(1, '\0'),
         false},
        {"GET /summary HTTP/1.1\r\nSec-WebSocket-Key: " + std::string(200, 'k') + "\r\n\r\n", "", false},
        {"GET /summary HTTP/1.1\r\nSec-WebSocket-Key\r\n\r\n", "", false},
        {"GET /" + std::string(300, 's') + " HTTP/1.1\r\n\r\n", "", false},
        {std::string(5000, 'a'), "", false},
        {"summary" + std::string(3000, ' '), "", false},
        {garbage, "", false},
        {std::string("\0\xff\xfe\x81\x7f", 5), "", false},
    };
    for (const request_case &c : cases) {
        api_exchange_result r = api_exchange(api.port, c.request);
        std::string shown = c.request.substr(0, 80);
        ASSERT_TRUE(r.connected) << shown;
        EXPECT_TRUE(r.closed) << shown;
        if (c.prefix) {
            EXPECT_EQ(r.bytes.rfind(c.reply, 0), 0u) << shown << "\n" << r.bytes;
            EXPECT_EQ(r.bytes.substr(r.bytes.size() - 2), std::string("|\0", 2)) << shown;
        } else {
            EXPECT_EQ(r.bytes, c.reply) << shown;
        }
    }
    // Nothing above stopped the server.
    EXPECT_EQ(api_exchange(api.port, "help").bytes, with_nul(help_reply));
    EXPECT_EQ(quit_status.load(), -1);
}

TEST_F(ApiServer, SummaryOverWebSocketHasOneFrame)
{
    running_api api;
    ASSERT_GT(api.port, 0);
    api_exchange_result r = api_exchange(api.port, websocket_request("summary"));
    std::size_t body = r.bytes.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << r.bytes;
    body += 4;
    ASSERT_GE(r.bytes.size(), body + 2);
    EXPECT_EQ(static_cast<unsigned char>(r.bytes[body]), 0x81);
    // The summary runs past 125 bytes: the two-byte length form.
    ASSERT_EQ(static_cast<unsigned char>(r.bytes[body + 1]), 126);
    ASSERT_GE(r.bytes.size(), body + 4);
    std::size_t length = std::size_t(static_cast<unsigned char>(r.bytes[body + 2])) << 8 |
                         static_cast<unsigned char>(r.bytes[body + 3]);
    EXPECT_EQ(r.bytes.size(), body + 4 + length);
    EXPECT_EQ(r.bytes.substr(body + 4, 13), "NAME=brindle;");
    EXPECT_EQ(r.bytes.back(), '|');
}

TEST_F(ApiServer, QuitAnswersThenEndsTheServer)
{
    opt_api_remote = true;
    running_api api;
    ASSERT_GT(api.port, 0);
    log_capture log;
    EXPECT_EQ(api_exchange(api.port, "quit\n").bytes, with_nul("bye|"));
    api.thread.join();
    api.thread = std::thread([] {}); // the destructor joins again
    EXPECT_EQ(quit_status.load(), 1);
    EXPECT_EQ(api_listening_port(), 0);
    // The line is the exit's to say, once the host settings are back: the
    // command itself logs nothing.
    EXPECT_EQ(recorded_quit_reason(), "API: quit from 127.0.0.1");
    EXPECT_FALSE(log.contains("API: quit from")) << ::testing::PrintToString(log.lines());
    int item = 0;
    EXPECT_FALSE(queue_push(api.slot.q, &item)); // the thread froze its queue
    EXPECT_FALSE(api_exchange(api.port, "summary", "127.0.0.1", 1s).connected);
}

// --- web pages ------------------------------------------------------------------

// A request for `path` with the given header lines, as a WebSocket upgrade or
// as a plain GET.
std::string page_request(const std::string &path, const std::string &headers, bool websocket)
{
    std::string request = "GET /" + path + " HTTP/1.1\r\n" + headers;
    if (websocket)
        request += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + ws_key +
                   "\r\nSec-WebSocket-Version: 13\r\n";
    return request + "\r\n";
}

std::string machine_name()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

std::string upper(std::string text)
{
    for (char &c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The pool URL set to a known value, and a check that nothing a request may
// change has changed since.
struct control_watch {
    std::string before = "stratum+tcp://before.test:1";
    control_watch()
    {
        std::string text = before;
        EXPECT_EQ(validate_and_set_url(text.data()), url_error::none);
        url_changed.store(false);
    }
    void expect_untouched() const
    {
        EXPECT_FALSE(api_quit_requested.load());
        EXPECT_EQ(quit_status.load(), -1);
        EXPECT_FALSE(url_changed.load());
        EXPECT_STREQ(opt_url.load(), before.c_str());
    }
};

const std::string summary_start = "NAME=brindle;VER=1.0.4;API=1.1;ALGO=hoohashv110;";

// The plain summary, ended by its NUL.
bool is_summary(const api_exchange_result &r)
{
    return r.closed && r.bytes.rfind(summary_start, 0) == 0 && r.bytes.size() > 2 &&
           r.bytes.substr(r.bytes.size() - 2) == std::string("|\0", 2);
}

// The server's answer to a WebSocket request for the summary: the upgrade,
// then the frame.
::testing::AssertionResult is_ws_summary(const api_exchange_result &r)
{
    if (r.bytes.rfind("HTTP/1.1 101 Switching Protocol\r\n", 0) == 0 && r.bytes.find("NAME=brindle;") != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no WebSocket summary in: " << r.bytes;
}

// The server closed the connection without a byte of reply.
::testing::AssertionResult closed_unanswered(const api_exchange_result &r)
{
    if (r.connected && r.closed && r.bytes.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "connected " << r.connected << ", closed " << r.closed
                                         << ", reply: " << r.bytes;
}

// A quit answered with `reply` ends the server with status 1.
void expect_quit(running_api &api, const api_exchange_result &r, const std::string &reply)
{
    EXPECT_EQ(r.bytes, reply);
    api.thread.join();
    api.thread = std::thread([] {}); // the destructor joins again
    EXPECT_EQ(quit_status.load(), 1);
    api_quit_requested.store(false);
}

TEST_F(ApiServer, PagesOfOtherSitesAreRefused)
{
    running_api api;
    ASSERT_GT(api.port, 0);
    const std::string port = std::to_string(api.port);
    const std::string other_port = std::to_string(api.port == 65535 ? 1 : api.port + 1);
    const std::string machine = machine_name();
    ASSERT_FALSE(machine.empty());

    struct page_case {
        std::string headers;
        bool answered;
    };
    const std::vector<page_case> cases = {
        {"", true},
        // Only the origin the Host names is the API's own: without a Host
        // none is, and another local server's page is another site.
        {"Origin: http://127.0.0.1:" + port + "\r\n", false},
        {"Origin: http://localhost:" + port + "\r\n", false},
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n", true},
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://localhost:" + port + "\r\n", false},
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.2:" + port + "\r\n", false},
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://[::1]:" + port + "\r\n", false},
        {"Host: localhost:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n", false},
        {"Host: localhost:" + port + "\r\nOrigin: http://LocalHost:" + port + "\r\n", true},
        {"Host: " + machine + ":" + port + "\r\nOrigin: http://" + machine + ":" + port + "\r\n", true},
        {"Origin: https://evil.example\r\n", false},
        {"Origin: null\r\n", false},
        {"Origin: http://127.0.0.1.evil.example\r\n", false},
        {"Origin: http://127.0.0.1.evil.example:" + port + "\r\n", false},
        {"Origin: https://127.0.0.1:" + port + "\r\n", false},
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: https://evil.example\r\n", false},
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://localhost:" + other_port + "\r\n", false},
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1\r\n", false},
        {"Host: 127.0.0.1:" + port + "\r\n", true},
        {"Host: 127.0.0.1\r\n", true},
        {"Host: localhost\r\n", true},
        {"Host: LOCALHOST:" + port + "\r\n", true},
        {"Host: [::1]:" + port + "\r\n", true},
        {"Host: " + machine + "\r\n", true},
        {"Host: " + upper(machine) + ":" + port + "\r\n", true},
        {"Host: rebind.evil.example:4048\r\n", false},
        {"Host: rebind.evil.example:4048\r\nOrigin: http://rebind.evil.example:4048\r\n", false},
        {"Host: localhost.evil.example\r\n", false},
        {"Host: " + machine + ".evil.example\r\n", false},
        {"Host: 127.0.0.1\r\nHost: rebind.evil.example\r\n", false},
    };
    for (const page_case &c : cases) {
        for (bool websocket : {true, false}) {
            std::string request = page_request("summary", c.headers, websocket);
            api_exchange_result r = api_exchange(api.port, request);
            SCOPED_TRACE(request);
            ASSERT_TRUE(r.connected);
            EXPECT_TRUE(r.closed);
            if (!c.answered) {
                EXPECT_EQ(r.bytes, "");
            } else if (websocket) {
                EXPECT_TRUE(is_ws_summary(r));
            } else {
                EXPECT_EQ(r.bytes.rfind("NAME=brindle;", 0), 0u) << r.bytes;
            }
        }
    }
}

TEST_F(ApiServer, RefusedPageChangesNothing)
{
    opt_api_remote = true;
    // Set before the server thread starts, which reads it for every client.
    opt_debug = true;
    running_api api;
    ASSERT_GT(api.port, 0);
    control_watch control;
    const std::string evil_page = "Origin: https://evil.example\r\n";
    const std::string rebound = "Host: rebind.evil.example:4048\r\n";
    const std::vector<std::string> requests = {
        page_request("quit", evil_page, true),
        page_request("quit", evil_page, false),
        page_request("quit", rebound, true),
        page_request("quit", rebound, false),
        page_request("seturl/stratum+tcp://evil.example:3333", evil_page, true),
        page_request("seturl/stratum+tcp://evil.example:3333", rebound, false),
        // An image or link on another site's page: no Origin, the right Host.
        page_request("quit", "Host: 127.0.0.1:" + std::to_string(api.port) + "\r\nSec-Fetch-Site: cross-site\r\n", false),
        // A body that holds a request of its own is judged by the headers above it.
        "POST / HTTP/1.1\r\n" + evil_page + "Content-Length: 11\r\n\r\nGET /quit x",
    };
    log_capture log;
    for (const std::string &request : requests)
        EXPECT_TRUE(closed_unanswered(api_exchange(api.port, request))) << request;
    control.expect_untouched();
    EXPECT_TRUE(log.has("API: request from 127.0.0.1 refused, Origin: https://evil.example"));
    EXPECT_TRUE(log.has("API: request from 127.0.0.1 refused, Host: rebind.evil.example:4048"));
    EXPECT_TRUE(log.has("API: request from 127.0.0.1 refused, Sec-Fetch-Site: cross-site"));
    EXPECT_FALSE(log.contains("API: quit from"));

    // The server is still there, and a page even of its own origin gets no control.
    const std::string own_page = "Host: 127.0.0.1:" + std::to_string(api.port) + "\r\nOrigin: http://127.0.0.1:" +
                                 std::to_string(api.port) + "\r\n";
    EXPECT_EQ(api_exchange(api.port, page_request("quit", own_page, true)).bytes,
              api_websocket_response(ws_key, "", false));
    control.expect_untouched();
    EXPECT_TRUE(log.has("API: quit from 127.0.0.1 refused"));
    opt_api_remote = false;
    opt_debug = false;
}

// --- control only from programs ------------------------------------------------

TEST_F(ApiServer, NoPlainHttpRequestChangesTheMiner)
{
    opt_api_remote = true;
    const std::string empty = with_nul("");
    struct http_case {
        std::string (*request)(const std::string &port);
        std::string reply; // a control command is refused as without api-remote
        const char *refusal; // the line that tells
    };
    const std::vector<http_case> cases = {
        {[](const std::string &port) { return chromium_image("0.0.0.0:" + port); }, empty,
         "API: quit from 127.0.0.1 refused"},
        {[](const std::string &port) { return chromium_image("[::ffff:127.0.0.1]:" + port); }, empty,
         "API: quit from 127.0.0.1 refused"},
        {[](const std::string &port) { return chromium_image("[::ffff:7f00:1]:" + port); }, empty,
         "API: quit from 127.0.0.1 refused"},
        // A no-cors fetch may set Accept: a header value that names the
        // WebSocket key does not make the request a WebSocket.
        {[](const std::string &port) { return chromium_image("0.0.0.0:" + port, "Sec-WebSocket-Key"); }, empty,
         "API: quit from 127.0.0.1 refused"},
        {[](const std::string &port) { return chromium_navigation("quit", port); }, empty,
         "API: quit from 127.0.0.1 refused"},
        {[](const std::string &port) { return chromium_navigation("seturl/pool.test:3333", port); }, empty,
         "API: seturl from 127.0.0.1 refused"},
        {[](const std::string &port) {
             return "GET /seturl/pool.test:3333 HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
         },
         empty, "API: seturl from 127.0.0.1 refused"},
        // The command is the request line's; this one names none.
        {[](const std::string &) { return std::string("HEAD /x HTTP/1.1\r\nAccept: GET /quit\r\n\r\n"); }, "",
         nullptr},
        {[](const std::string &port) {
             return "HEAD /x HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAccept: GET /quit\r\n\r\n";
         },
         "", nullptr},
    };
    for (const http_case &c : cases) {
        running_api api;
        ASSERT_GT(api.port, 0);
        control_watch control;
        std::string request = c.request(std::to_string(api.port));
        SCOPED_TRACE(request);
        log_capture log;
        api_exchange_result r = api_exchange(api.port, request);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.bytes, c.reply);
        // Still serving.
        EXPECT_EQ(api_exchange(api.port, "help").bytes, with_nul(help_reply));
        control.expect_untouched();
        EXPECT_FALSE(log.has("API: quit from 127.0.0.1"));
        if (c.refusal) {
            EXPECT_TRUE(log.has(c.refusal));
        }
        api_quit_requested.store(false);
    }
    opt_api_remote = false;
}

TEST_F(ApiServer, ProgramsAndTheOwnPageKeepTheirUse)
{
    opt_api_remote = true;
    {
        // Reading, in every form.
        running_api api;
        ASSERT_GT(api.port, 0);
        const std::string port = std::to_string(api.port);
        EXPECT_TRUE(is_summary(api_exchange(api.port, "summary\n")));
        const std::string curl =
            "GET /summary HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
        api_exchange_result r = api_exchange(api.port, curl);
        EXPECT_TRUE(is_summary(r)) << r.bytes;
        EXPECT_TRUE(is_ws_summary(api_exchange(api.port, websocket_request("summary"))));
        // A page of the API's own origin, over its WebSocket as Chromium opens it.
        const std::string own = "127.0.0.1:" + port;
        const std::string own_page = chromium_websocket("summary", own, "http://" + own, ws_key);
        EXPECT_TRUE(is_ws_summary(api_exchange(api.port, own_page)));
        EXPECT_EQ(quit_status.load(), -1);
    }

    // Control from a plain-text connection and a WebSocket program (no Origin).
    struct quit_case {
        std::string (*request)(const std::string &port);
        std::string reply;
    };
    const std::string ws_bye = api_websocket_response(ws_key, "bye|", false);
    const std::vector<quit_case> cases = {
        {[](const std::string &) { return std::string("quit\n"); }, with_nul("bye|")},
        {[](const std::string &) { return websocket_request("quit"); }, ws_bye},
    };
    for (const quit_case &c : cases) {
        running_api api;
        ASSERT_GT(api.port, 0);
        std::string request = c.request(std::to_string(api.port));
        SCOPED_TRACE(request);
        log_capture log;
        expect_quit(api, api_exchange(api.port, request), c.reply);
        EXPECT_EQ(recorded_quit_reason(), "API: quit from 127.0.0.1");
    }
    opt_api_remote = false;
}

// What a page's WebSocket gets from the API on 127.0.0.1:PORT with
// api-remote. Another local server may hold 127.0.0.2:PORT or [::1]:PORT
// (and so localhost:PORT): its pages are other sites. The API serves no page,
// so even a page of its exact own origin gets reading only; programs keep
// control (above).
TEST_F(ApiServer, PagesNeverChangeTheMiner)
{
    opt_api_remote = true;
    // Set before the server thread starts, which reads it for every client.
    opt_debug = true;
    enum class outcome { closed, read, refused };
    struct page_case {
        std::string path;
        std::string host;   // Host, before ":PORT"
        std::string origin; // Origin, before ":PORT"
        outcome expected;
    };
    const std::vector<page_case> cases = {
        {"quit", "127.0.0.1", "http://127.0.0.2", outcome::closed},
        {"summary", "127.0.0.1", "http://127.0.0.2", outcome::closed},
        {"quit", "127.0.0.1", "http://localhost", outcome::closed},
        {"summary", "127.0.0.1", "http://localhost", outcome::closed},
        {"quit", "127.0.0.1", "http://[::1]", outcome::closed},
        {"summary", "127.0.0.1", "http://[::1]", outcome::closed},
        {"quit", "127.0.0.1", "http://127.0.0.1", outcome::refused},
        {"summary", "127.0.0.1", "http://127.0.0.1", outcome::read},
        {"quit", "localhost", "http://localhost", outcome::refused},
        {"summary", "localhost", "http://localhost", outcome::read},
    };
    for (const page_case &c : cases) {
        running_api api;
        ASSERT_GT(api.port, 0);
        const std::string port = std::to_string(api.port);
        const std::string origin = c.origin + ":" + port;
        const std::string request = chromium_websocket(c.path, c.host + ":" + port, origin, ws_key);
        SCOPED_TRACE(request);
        control_watch control;
        log_capture log;
        api_exchange_result r = api_exchange(api.port, request);
        if (c.expected == outcome::closed) {
            EXPECT_TRUE(closed_unanswered(r));
            EXPECT_TRUE(log.has("API: request from 127.0.0.1 refused, Origin: " + origin));
            EXPECT_FALSE(log.contains("API: quit from"));
        } else if (c.expected == outcome::read) {
            EXPECT_TRUE(is_ws_summary(r));
        } else {
            EXPECT_EQ(r.bytes, api_websocket_response(ws_key, "", false));
            EXPECT_TRUE(log.has("API: quit from 127.0.0.1 refused"));
        }
        control.expect_untouched();
        EXPECT_EQ(api_exchange(api.port, "help").bytes, with_nul(help_reply));
    }
    opt_api_remote = false;
    opt_debug = false;
}

TEST_F(ApiServer, RestrictedListIgnoresOtherLoopbackAddresses)
{
    opt_api_remote = true;
    running_api api("127.0.0.1");
    ASSERT_GT(api.port, 0);
    api_exchange_result refused = api_exchange(api.port, "quit", "127.0.0.2");
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.bytes, "");
    EXPECT_EQ(quit_status.load(), -1);
    EXPECT_FALSE(api_quit_requested.load());
    EXPECT_EQ(api_exchange(api.port, "help").bytes, with_nul(help_reply));
}

TEST_F(ApiServer, SilentAndVanishingClientsDoNotStopIt)
{
    opt_threads = 8;
    running_api api("127.0.0.1", 300);
    ASSERT_GT(api.port, 0);

    // Half-open: connects and never speaks; the server drops it after its time-out.
    int silent = api_connect(api.port);
    ASSERT_GE(silent, 0);
    api_exchange_result next = api_exchange(api.port, "help", "127.0.0.1", 5s);
    EXPECT_EQ(next.bytes, with_nul(help_reply));
    api_exchange_result dropped = api_exchange_on(silent, "", 5s);
    EXPECT_TRUE(dropped.closed);
    EXPECT_EQ(dropped.bytes, "");
    close(silent);

    // Sends and leaves at once, before the reply.
    for (int i = 0; i < 5; i++) {
        int fd = api_connect(api.port);
        ASSERT_GE(fd, 0);
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        send(fd, "threads", 7, MSG_NOSIGNAL);
        close(fd);
    }
    // Closes its sending side without a request.
    int half = api_connect(api.port);
    ASSERT_GE(half, 0);
    shutdown(half, SHUT_WR);
    EXPECT_TRUE(api_exchange_on(half, "", 5s).closed);
    close(half);

    EXPECT_EQ(api_exchange(api.port, "help").bytes, with_nul(help_reply));
}

// --- many clients at once ----------------------------------------------------

// Silent connections from `source`; those that fail to connect are left out.
std::vector<int> silent_connections(int port, int count, const char *source = "127.0.0.1")
{
    std::vector<int> fds;
    for (int i = 0; i < count; i++) {
        int fd = api_connect(port, source);
        if (fd >= 0)
            fds.push_back(fd);
    }
    return fds;
}

void close_all(std::vector<int> &fds)
{
    for (int fd : fds)
        close(fd);
    fds.clear();
}

// The server closed `fd` (with nothing sent) within `wait`.
bool closed_by_server(int fd, std::chrono::milliseconds wait)
{
    api_exchange_result r = api_exchange_on(fd, "", wait);
    return r.closed && r.bytes.empty();
}

TEST_F(ApiServer, IdleConnectionsDoNotDelayAnAnswer)
{
    // A server that waits out each idle client in turn answers only after
    // 200 deadlines, far beyond the bound of these exchanges.
    running_api api("127.0.0.1", 1000);
    ASSERT_GT(api.port, 0);
    std::vector<int> idle = silent_connections(api.port, 200);
    EXPECT_EQ(idle.size(), 200u);
    for (int round = 0; round < 3; round++) {
        api_exchange_result r = api_exchange(api.port, "summary", "127.0.0.1", 5s);
        EXPECT_TRUE(is_summary(r)) << round << ": " << r.bytes;
    }
    // Every idle connection is closed in the end, none answered.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (int fd : idle) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        EXPECT_TRUE(closed_by_server(fd, std::max(left, 1ms)));
    }
    close_all(idle);
}

// --- header blocks that do not fit one read ---------------------------------------

// Header lines of at least `bytes` bytes in all, 100 bytes each, standing for
// what a browser adds (client hints, user agent, languages, cookies).
std::string filler_headers(std::size_t bytes)
{
    std::string lines;
    for (int i = 0; lines.size() < bytes; i++) {
        std::string line = "X-Filler-" + std::to_string(1000 + i) + ": ";
        line.append(98 - line.size(), 'f');
        lines += line + "\r\n";
    }
    return lines;
}

TEST_F(ApiServer, HeaderBlockIsJudgedPastTheFirstRead)
{
    opt_api_remote = true;
    running_api api;
    ASSERT_GT(api.port, 0);
    control_watch control;
    const std::string port = std::to_string(api.port);
    const std::string own_host = "Host: 127.0.0.1:" + port + "\r\n";
    const std::string evil = "Origin: http://evil.example\r\n";
    // A no-cors fetch by a page at http://127.0.0.1:8000 in headless Chromium:
    // the right Host, no Origin, and what tells lies past the first 1,024 bytes.
    const std::string chromium =
        own_host + "Connection: keep-alive\r\n" + filler_headers(900) +
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "HeadlessChrome/120.0.0.0 Safari/537.36\r\nAccept: */*\r\nSec-Fetch-Site: cross-site\r\n"
        "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: empty\r\nReferer: http://127.0.0.1:8000/\r\n"
        "Accept-Encoding: gzip, deflate, br\r\nAccept-Language: en-US,en;q=0.9\r\n";
    const std::vector<std::string> refused_blocks = {
        filler_headers(1100) + evil,
        own_host + filler_headers(1100) + evil,
        chromium,
        filler_headers(9000) + evil,
        // However it would be judged, a block this long is not read to its end.
        own_host + filler_headers(9000),
    };
    const std::vector<std::string> paths = {"quit", "quit/" + std::string(240, 'x'), "seturl/pool.test:3333",
                                            "summary"};
    log_capture log;
    for (const std::string &block : refused_blocks) {
        for (const std::string &path : paths) {
            for (bool websocket : {false, true}) {
                std::string request = page_request(path, block, websocket);
                SCOPED_TRACE(path + " " + request.substr(request.size() - 120));
                ASSERT_GT(request.size(), API_REQUEST_LIMIT + 50);
                EXPECT_TRUE(closed_unanswered(api_exchange(api.port, request)));
            }
        }
    }
    ASSERT_GT(page_request("quit", chromium, false).find("Sec-Fetch-Site"), API_REQUEST_LIMIT);
    control.expect_untouched();
    EXPECT_FALSE(log.contains("API: quit from"));

    // The API's own page with as long a block is answered.
    const std::string own = own_host + filler_headers(3000) + "Origin: http://127.0.0.1:" + port + "\r\n";
    api_exchange_result plain = api_exchange(api.port, page_request("summary", own, false));
    EXPECT_TRUE(is_summary(plain)) << plain.bytes;
    EXPECT_TRUE(is_ws_summary(api_exchange(api.port, page_request("summary", own, true))));
    opt_api_remote = false;
}

TEST_F(ApiServer, RequestInPiecesIsJudgedOnItsWholeBlock)
{
    opt_api_remote = true;
    running_api api;
    ASSERT_GT(api.port, 0);
    control_watch control;
    const std::string port = std::to_string(api.port);
    const std::string own_host = "Host: 127.0.0.1:" + port + "\r\n";
    const std::string own_origin = "Origin: http://127.0.0.1:" + port + "\r\n";
    const std::string evil = "Origin: http://evil.example\r\n";
    const std::string upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + ws_key + "\r\nSec-WebSocket-Version: 13\r\n";

    const std::vector<std::vector<std::string>> refused = {
        {"GET /quit HTTP/1.1\r\n", own_host + evil + "\r\n"},
        {"GET /quit HTTP/1.1\r\n", own_host, evil, "\r\n"},
        {"GET /qu", "it HTTP/1.1\r\n" + own_host, evil + "\r\n"},
        {"GET /quit HTTP/1.1\r\n" + own_host, "Sec-Fetch-Site: cross-site\r\n\r\n"},
        {"GET /quit HTTP/1.1\r\n" + upgrade, own_host + evil + "\r\n"},
        {"GET /quit HTTP/1.1\r\n" + own_host + evil + "\r", "\n"},
        {"GET /seturl/pool.test:3333 HTTP/1.1\r\n", evil + "\r\n"},
        {"GET /summary HTTP/1.1\r\n" + upgrade, filler_headers(1500), evil + "\r\n"},
    };
    for (const std::vector<std::string> &pieces : refused)
        EXPECT_TRUE(closed_unanswered(api_exchange_pieces(api.port, pieces))) << pieces.front() << "|" << pieces.back();
    control.expect_untouched();

    // The API's own page is served, however its request is cut.
    const std::vector<std::vector<std::string>> served = {
        {"GET /summary HTTP/1.1\r\n", own_host, own_origin, "\r\n"},
        {"GET /sum", "mary HTTP/1.1\r\n" + own_host + "\r\n"},
        {"GET /summary HTTP/1.1\r\n" + own_host + own_origin + "\r", "\n"},
    };
    for (const std::vector<std::string> &pieces : served) {
        api_exchange_result r = api_exchange_pieces(api.port, pieces);
        EXPECT_TRUE(is_summary(r)) << pieces.front() << "\n" << r.bytes;
    }
    EXPECT_TRUE(is_ws_summary(
        api_exchange_pieces(api.port, {"GET /summary HTTP/1.1\r\n", upgrade, own_host + own_origin + "\r\n"})));
    control.expect_untouched();

    // Control too is decided once the block has ended: refused to the page,
    // taken from a program's WebSocket.
    log_capture log;
    api_exchange_result page =
        api_exchange_pieces(api.port, {"GET /quit HTTP/1.1\r\n", upgrade, own_host + own_origin, "\r\n"});
    EXPECT_EQ(page.bytes, api_websocket_response(ws_key, "", false));
    control.expect_untouched();
    EXPECT_TRUE(log.has("API: quit from 127.0.0.1 refused"));
    expect_quit(api, api_exchange_pieces(api.port, {"GET /quit HTTP/1.1\r\n", upgrade, own_host, "\r\n"}),
                api_websocket_response(ws_key, "bye|", false));
    opt_api_remote = false;
}

TEST_F(ApiServer, BlockThatDoesNotEndIsRefused)
{
    opt_api_remote = true;
    running_api api("127.0.0.1", 300); // the bound on a request, kept short here
    ASSERT_GT(api.port, 0);
    control_watch control;
    const std::string own_host = "Host: 127.0.0.1:" + std::to_string(api.port) + "\r\n";
    struct unended_case {
        std::vector<std::string> pieces;
        api_leave leave;
    };
    const std::vector<unended_case> cases = {
        {{"GET /quit HTTP/1.1\r\n" + own_host}, api_leave::wait},
        {{"GET /quit HTTP/1.1\r\n"}, api_leave::wait},
        {{"GET /quit HTTP/1.1\r\n", own_host}, api_leave::wait},
        {{"GET /summary HTTP/1.1\r\n" + own_host + filler_headers(2000)}, api_leave::wait},
        {{"GET /seturl/pool.test:3333 HTTP/1.1\r\n" + own_host}, api_leave::wait},
        // A request line that may still be on its way.
        {{"GET /quit"}, api_leave::wait},
        {{"GET /quit HTTP/1.1\r\n" + own_host}, api_leave::half_close},
        {{"GET /quit HTTP/1.1\r\n", own_host}, api_leave::half_close},
        {{"GET /quit HTTP/1.1"}, api_leave::half_close},
        {{"GET /quit HTTP/1.1\r\n" + own_host + "\r"}, api_leave::half_close},
        {{"GET /summary HTTP/1.1\r\n" + own_host + filler_headers(2000)}, api_leave::half_close},
        {{"GET /quit HTTP/1.1\r\n" + own_host}, api_leave::close},
        {{"GET /quit HTTP/1.1\r\n", own_host}, api_leave::close},
        {{"GET /quit HTTP/1.1\r\n" + own_host + filler_headers(2000)}, api_leave::close},
    };
    for (const unended_case &c : cases) {
        api_exchange_result r = api_exchange_pieces(api.port, c.pieces, c.leave);
        SCOPED_TRACE(c.pieces.front().substr(0, 60) + " leave " + std::to_string(int(c.leave)));
        if (c.leave == api_leave::close)
            EXPECT_TRUE(r.connected);
        else
            EXPECT_TRUE(closed_unanswered(r));
    }
    // The server goes on; the requests of the clients that left have been read
    // (their bytes and their end were there before this client came).
    EXPECT_EQ(api_exchange(api.port, "help").bytes, with_nul(help_reply));
    control.expect_untouched();
    opt_api_remote = false;
}

TEST_F(ApiServer, PlainCommandsNeedNoHeaderBlock)
{
    opt_api_remote = true;
    running_api api;
    ASSERT_GT(api.port, 0);
    const std::string threads_reply = with_nul("CPU=0;KHS=1.50|CPU=1;KHS=0.00|");
    struct plain_case {
        std::string request;
        api_leave leave;
        std::string reply; // empty: a summary
    };
    const std::vector<plain_case> cases = {
        {"summary", api_leave::wait, ""},
        {"summary", api_leave::half_close, ""},
        {"summary\r\n", api_leave::half_close, ""},
        {"threads", api_leave::half_close, threads_reply},
        {"help|x|", api_leave::wait, with_nul(help_reply)},
        // A request line without a version has no header block.
        {"GET /summary\n", api_leave::wait, ""},
        {"GET /summary", api_leave::half_close, ""},
        {"seturl|stratum+tcp://pool.test:3333|", api_leave::half_close, with_nul("ok|")},
    };
    for (const plain_case &c : cases) {
        api_exchange_result r = api_exchange_pieces(api.port, {c.request}, c.leave);
        SCOPED_TRACE(c.request + " leave " + std::to_string(int(c.leave)));
        if (c.reply.empty())
            EXPECT_TRUE(is_summary(r)) << r.bytes;
        else
            EXPECT_EQ(r.bytes, c.reply);
    }
    EXPECT_STREQ(opt_url.load(), "stratum+tcp://pool.test:3333");
    EXPECT_EQ(quit_status.load(), -1);
    opt_api_remote = false;
}

TEST_F(ApiServer, UnfinishedBlocksDoNotDelayAnAnswer)
{
    // A deadline far away: the unfinished blocks stay open throughout.
    running_api api("127.0.0.1", 60000);
    ASSERT_GT(api.port, 0);
    std::vector<int> waiting = silent_connections(api.port, 40);
    ASSERT_EQ(waiting.size(), 40u);
    const std::string start = "GET /summary HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int fd : waiting)
        ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
    api_exchange_result r = api_exchange(api.port, "summary", "127.0.0.1", 5s);
    EXPECT_TRUE(is_summary(r)) << r.bytes;
    // Each of them is answered once its block ends.
    for (int fd : waiting)
        EXPECT_TRUE(is_summary(api_exchange_on(fd, "\r\n", 5s)));
    close_all(waiting);
}

TEST_F(ApiServer, ClientKeepingSilentConnectionsCannotStarveIt)
{
    running_api api("127.0.0.1,127.0.0.2", 1000); // the monitor and the attacker
    ASSERT_GT(api.port, 0);

    // About a dozen silent connections kept open all the time: each one the
    // server closes is replaced at once.
    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0};
    std::thread attacker([&] {
        std::vector<int> fds = silent_connections(api.port, 12, "127.0.0.2");
        auto give_up = std::chrono::steady_clock::now() + 60s;
        while (!stop.load() && std::chrono::steady_clock::now() < give_up) {
            std::vector<pollfd> polled;
            for (int fd : fds)
                polled.push_back({fd, POLLIN, 0});
            if (poll(polled.data(), polled.size(), 20) <= 0)
                continue;
            for (std::size_t i = 0; i < fds.size(); i++) {
                if (!polled[i].revents)
                    continue;
                close(fds[i]);
                fds[i] = api_connect(api.port, "127.0.0.2");
                reopened.fetch_add(1);
            }
            std::erase(fds, -1);
        }
        close_all(fds);
    });

    for (int round = 0; round < 5; round++) {
        api_exchange_result r = api_exchange(api.port, "summary", "127.0.0.1", 5s);
        EXPECT_TRUE(is_summary(r)) << round << ": " << r.bytes;
        std::this_thread::sleep_for(300ms);
    }
    stop.store(true);
    attacker.join();
}

TEST_F(ApiServer, OldestConnectionIsDroppedFirst)
{
    // A deadline far away: only the cap closes connections here.
    running_api api("127.0.0.1", 60000);
    ASSERT_GT(api.port, 0);
    const std::size_t extra = 8;
    std::vector<int> held = silent_connections(api.port, int(API_CONNECTION_LIMIT + extra));
    ASSERT_EQ(held.size(), API_CONNECTION_LIMIT + extra);

    // One more client is answered and pushes out one more of the oldest.
    EXPECT_EQ(api_exchange(api.port, "help", "127.0.0.1", 5s).bytes, with_nul(help_reply));
    for (std::size_t i = 0; i <= extra; i++)
        EXPECT_TRUE(closed_by_server(held[i], 5s)) << "connection " << i;
    // The ones after them are still served, the oldest of them and the newest.
    for (std::size_t i : {extra + 1, held.size() - 1}) {
        api_exchange_result r = api_exchange_on(held[i], "help", 5s);
        EXPECT_EQ(r.bytes, with_nul(help_reply)) << "connection " << i;
    }
    close_all(held);
}

TEST_F(ApiServer, SlowReaderGetsTheWholeReplyWithinItsDeadline)
{
    // A reply larger than the socket buffers leaves the server in pieces,
    // while other clients are answered in between.
    opt_threads = 4000;
    running_api api("127.0.0.1", 5000);
    ASSERT_GT(api.port, 0);
    int fd = api_connect(api.port);
    ASSERT_GE(fd, 0);
    int small = 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(send(fd, "threads", 7, MSG_NOSIGNAL), 7);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(api_exchange(api.port, "help", "127.0.0.1", 5s).bytes, with_nul(help_reply));
    api_exchange_result r = api_exchange_on(fd, "", 10s);
    close(fd);
    EXPECT_TRUE(r.closed);
    ASSERT_GT(r.bytes.size(), 16000u);
    EXPECT_EQ(r.bytes.rfind("CPU=0;KHS=", 0), 0u);
    EXPECT_EQ(r.bytes.substr(r.bytes.size() - 2), std::string("|\0", 2));
    opt_threads = 2;
}

TEST_F(ApiServer, AllowListBindsEverywhereAndAdmitsOnlyItsClients)
{
    running_api api("127.0.0.1,127.0.0.2");
    ASSERT_GT(api.port, 0);
    EXPECT_EQ(api_exchange(api.port, "help", "127.0.0.1").bytes, with_nul(help_reply));
    EXPECT_EQ(api_exchange(api.port, "help", "127.0.0.2").bytes, with_nul(help_reply));
    api_exchange_result outsider = api_exchange(api.port, "help", "127.0.0.3");
    EXPECT_TRUE(outsider.closed);
    EXPECT_EQ(outsider.bytes, "");

    // Listening on every interface: reachable at another local address too.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(api.port));
    inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
    sockaddr_in from = to;
    from.sin_port = 0;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    EXPECT_EQ(api_exchange_on(fd, "help", 5s).bytes, with_nul(help_reply));
    close(fd);

    // Control still needs api-remote.
    EXPECT_EQ(api_exchange(api.port, "quit", "127.0.0.2").bytes, with_nul(""));
    EXPECT_FALSE(api_quit_requested.load());
    EXPECT_EQ(quit_status.load(), -1);
}

TEST_F(ApiServer, SetUpFailuresEndOnlyTheThread)
{
    // A port in use on the address the server wants.
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length), 0);
    int busy_port = ntohs(address.sin_port);
    const std::string busy = "API bind to port " + std::to_string(busy_port);

    struct failure_case {
        const char *bind;
        int port;
        std::vector<std::string> messages;
    };
    std::vector<failure_case> cases = {
        {"1.2.3.256", 0,
         {"API not running (no valid IPs specified) - API will not be available",
          "API initialisation 2 failed (Invalid argument) - API will not be available"}},
        {"1.2.3.4/0", 0,
         {"API not running (no valid IPs specified) - API will not be available",
          "API initialisation 2 failed (Invalid argument) - API will not be available"}},
        {"127.0.0.1", busy_port,
         {busy + " failed - trying again in 20sec", busy + " failed (Address already in use) - API will not be available"}},
    };
    for (const failure_case &c : cases) {
        log_capture log;
        api_hooks hooks = {record_quit, 0, 100, 250, 3000};
        api_set_hooks(&hooks);
        opt_api_bind.store(c.bind);
        opt_api_port = c.port;
        thread_slot slot{};
        slot.q = queue_new();
        std::thread thread(api_server_thread, &slot);
        thread.join(); // ends by itself, within the give-up time
        for (const std::string &message : c.messages)
            EXPECT_TRUE(log.has(message)) << c.bind << ": " << message;
        int item = 0;
        EXPECT_FALSE(queue_push(slot.q, &item)) << c.bind;
        delete slot.q;
    }
    api_set_hooks(nullptr);
    close(taken);
}

// --- the control rules, one accepted connection at a time -------------------

// Serves one connection made from `source` to a listener of the test's own.
api_exchange_result serve_once(const std::string &request, const char *source)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (listener >= 0)
            close(listener);
        return {};
    }
    api_exchange_result result;
    std::thread client([&] { result = api_exchange(ntohs(address.sin_port), request, source); });
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    int fd = accept(listener, reinterpret_cast<sockaddr *>(&peer), &peer_length);
    if (fd >= 0)
        api_serve_connection(fd, ntohl(peer.sin_addr.s_addr));
    client.join();
    close(listener);
    return result;
}

// The same over a socket pair, for a client address that loopback cannot give.
api_exchange_result serve_pair(const std::string &request, uint32_t client_address)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return {};
    api_exchange_result result;
    std::thread client([&] { result = api_exchange_on(pair[0], request, 5s); });
    api_serve_connection(pair[1], client_address);
    client.join();
    close(pair[0]);
    return result;
}

uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

struct control_case {
    bool remote;
    const char *allow;
    const char *source;     // loopback address to connect from, or null for `pair_client`
    uint32_t pair_client;   // client address over a socket pair
    std::string request;
    std::string reply;      // bytes expected
    bool url_set;           // pool URL replaced and url_changed raised
    bool quit;              // api_quit_requested
};

TEST_F(ApiServer, ControlCommandsFollowTheRules)
{
    const std::string url = "stratum+tcp://pool.test:3333";
    const std::string ok = with_nul("ok|"), bye = with_nul("bye|"), empty = with_nul("");
    const std::string ws_bye = api_websocket_response(ws_key, "bye|", false);
    const std::string ws_empty = api_websocket_response(ws_key, "", false);
    const std::string threads_reply = "CPU=0;KHS=1.50|CPU=1;KHS=0.00|";
    std::vector<control_case> cases = {
        {false, "127.0.0.1", "127.0.0.1", 0, "seturl|" + url, empty, false, false},
        {false, "127.0.0.1", "127.0.0.1", 0, "quit", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|" + url, ok, true, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|" + url + "|\r\n", ok, true, false},
        // A path cannot hold "//": the URL it gives has no Stratum scheme.
        {true, "127.0.0.1", "127.0.0.1", 0, "GET /seturl/pool.test:3333 HTTP/1.1\r\n\r\n", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|ftp://pool.test:21", empty, false, false},
        // Only a URL the pool threads can use: a plain host name, nothing
        // that reaches the terminal or splits the URL.
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|stratum+tcp://bad host:3333", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|stratum+tcp://pool\x1b]0;x\x07.test:3333", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|stratum+tcp://pool.test:3333\x1b[2J", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|stratum+tcp://me:pa\x1bss@pool.test:3333", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|stratum+tcp://pool.test:33\t33", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|stratum+tcp://pool%2etest:3333", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|stratum+tcp://:3333", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|stratum+tcp://" + std::string(256, 'a') + ":3333", empty, false,
         false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|stratum+tcps://me:pw@pool-2_b.test:3333", ok, true, false},
        // Only what the Stratum thread can connect to, on a port that is one.
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|http://10.1.2.3:8080/rpc", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|pool.test:3333", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|stratum+tcp://pool.test:0", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|stratum+tcp://pool.test:99999", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|stratum+tcp://pool.test:65536", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|stratum+tcp://pool.test:", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|stratum+tcps://me:pw@pool.test:0", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|stratum+tcp://pool.test:65535", ok, true, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "quit", bye, false, true},
        {true, "127.0.0.1", "127.0.0.2", 0, "quit", "", false, false},
        {true, "127.0.0.1", "127.0.0.2", 0, "seturl|" + url, "", false, false},
        {false, "127.0.0.2", "127.0.0.2", 0, "quit", empty, false, false},
        {true, "127.0.0.2", "127.0.0.2", 0, "quit", bye, false, true},
        {true, "127.0.0.2", "127.0.0.2", 0, "seturl|" + url, ok, true, false},
        {true, "127.0.0.0/8", "127.0.0.2", 0, "quit", bye, false, true},
        {true, "0.0.0.0", "127.0.0.2", 0, "quit", bye, false, true},
        {true, "0.0.0.0", nullptr, ip(192, 0, 2, 7), "quit", empty, false, false},
        {true, "0.0.0.0", nullptr, ip(192, 0, 2, 7), "seturl|" + url, empty, false, false},
        {true, "0.0.0.0", nullptr, ip(192, 0, 2, 7), "help", with_nul(help_reply), false, false},
        {true, "192.0.2.0/24", nullptr, ip(192, 0, 2, 7), "quit", bye, false, true},
        {true, "192.0.2.0/24", nullptr, ip(192, 0, 2, 7), "seturl|" + url, ok, true, false},
        {true, "192.0.2.0/24", nullptr, ip(198, 51, 100, 1), "quit", "", false, false},
        // Control comes from plain text or a program's WebSocket (no Origin),
        // never from a plain HTTP request, which any page can have a browser
        // send, nor from a page's WebSocket, even one of the API's own origin.
        {true, "127.0.0.1", "127.0.0.1", 0, "GET /quit HTTP/1.1\r\n\r\n", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "GET /quit HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", empty, false, false},
        {true, "0.0.0.0", "127.0.0.2", 0, "GET /quit HTTP/1.1\r\n\r\n", empty, false, false},
        {true, "192.0.2.0/24", nullptr, ip(192, 0, 2, 7), "GET /quit HTTP/1.1\r\n\r\n", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "GET /threads HTTP/1.1\r\n\r\n", with_nul(threads_reply), false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "GET /quit\r\n", bye, false, true}, // no version: no browser's
        {true, "127.0.0.1", "127.0.0.1", 0, websocket_request("quit"), ws_bye, false, true},
        {true, "127.0.0.1", "127.0.0.1", 0, websocket_request("quit", "Origin: http://127.0.0.1\r\n"), ws_empty,
         false, false},
        {true, "192.0.2.0/24", nullptr, ip(192, 0, 2, 7), websocket_request("quit"), ws_bye, false, true},
        {false, "127.0.0.1", "127.0.0.1", 0, websocket_request("quit"), ws_empty, false, false},
        {true, "0.0.0.0", nullptr, ip(192, 0, 2, 7), websocket_request("quit"), ws_empty, false, false},
    };
    std::string before = "stratum+tcp://before.test:1";
    for (const control_case &c : cases) {
        std::string text = before;
        ASSERT_EQ(validate_and_set_url(text.data()), url_error::none);
        url_changed.store(false);
        api_quit_requested.store(false);
        api_quit_client.store(0);
        opt_api_remote = c.remote;
        api_build_allow_list(c.allow);
        log_capture log;

        api_exchange_result r = c.source ? serve_once(c.request, c.source) : serve_pair(c.request, c.pair_client);
        std::string name = std::string(c.remote ? "remote " : "") + c.allow + " " +
                           (c.source ? c.source : "pair") + " " + c.request;
        EXPECT_TRUE(r.closed) << name;
        EXPECT_EQ(r.bytes, c.reply) << name;
        EXPECT_EQ(url_changed.load(), c.url_set) << name;
        EXPECT_EQ(std::string(opt_url.load()) != before, c.url_set) << name;
        EXPECT_EQ(api_quit_requested.load(), c.quit) << name;
        if (c.quit) {
            EXPECT_EQ(api_quit_reason(),
                      "API: quit from " + (c.source ? std::string(c.source) : api_address_text(c.pair_client)))
                << name;
        }
        if (c.url_set) {
            EXPECT_TRUE(log.contains("API: seturl from ")) << name;
        }
    }
    api_quit_requested.store(false);
    opt_api_remote = false;
}

TEST_F(ApiServer, SeturlLogNeverShowsThePassword)
{
    opt_api_remote = true;
    api_build_allow_list("127.0.0.1");
    log_capture log;
    EXPECT_EQ(api_seturl("stratum+tcp://worker:secret@pool.test:3333", ip(127, 0, 0, 1)), "ok|");
    EXPECT_EQ(api_seturl("ftp://worker:secret@pool.test:3333", ip(127, 0, 0, 1)), "");
    for (const std::string &line : log.lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    opt_api_remote = false;
}

} // namespace

namespace {

TEST_F(ApiServer, ClientTextInLogLinesIsEscaped)
{
    opt_api_remote = true;
    api_build_allow_list("127.0.0.1");
    std::string before = "stratum+tcp://before.test:1";
    ASSERT_EQ(validate_and_set_url(before.data()), url_error::none);
    log_capture log;
    EXPECT_EQ(api_seturl("stratum+tcp://pool\x1b]0;x\x07.test:3333", ip(127, 0, 0, 1)), "");
    EXPECT_TRUE(log.has("API: seturl from 127.0.0.1 refused, bad URL stratum+tcp://pool\\x1b]0;x\\x07.test:3333"));
    EXPECT_STREQ(opt_url.load(), "stratum+tcp://before.test:1");

    opt_debug = opt_protocol_dump = true;
    serve_pair("help|\x1b[2J", ip(127, 0, 0, 1));
    serve_pair("GET /x\x1b[2J HTTP/1.1\r\n\r\n", ip(127, 0, 0, 1));
    serve_pair("GET /help HTTP/1.1\r\nSec-WebSocket-Key: k\x1b[2J\x07\r\n\r\n", ip(127, 0, 0, 1));
    opt_debug = opt_protocol_dump = false;
    EXPECT_TRUE(log.has("clientkey: k\\x1b[2J\\x07"));
    EXPECT_TRUE(log.has("API: exec command help(\\x1b[2J)"));
    EXPECT_TRUE(log.has("API: exec command x\\x1b[2J()"));
    for (const std::string &line : log.lines())
        for (std::size_t i = 0; i + 1 < line.size(); i++)
            EXPECT_GE(static_cast<unsigned char>(line[i]), 0x20) << line;
    opt_api_remote = false;
}

} // namespace
