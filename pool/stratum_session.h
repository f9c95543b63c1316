// The Stratum session record (one per pool: the user's and the developer fee's)
// and its line transport over plain TCP or verified TLS.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <jansson.h>
#include <mutex>
#include <openssl/ssl.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pool_url.h"
#include "mining/work.h"

// The current classic or XELIS job of a session.
struct stratum_job {
    std::optional<std::string> job_id;
    uint8_t prevhash[32];
    std::size_t coinbase_size;
    std::vector<uint8_t> coinbase;   // coinbase part 1, xnonce1, extranonce2, coinbase part 2
    std::size_t xnonce2;             // offset in `coinbase` of the current extranonce2 bytes
    int merkle_count;
    std::vector<std::array<uint8_t, 32>> merkle;
    uint8_t version[4];
    uint8_t nbits[4];
    uint8_t ntime[4];
    uint8_t claim[64];
    bool clean;
    double job_diff;
    uint8_t xel_target[32];          // little-endian
};

struct stratum_session {
    explicit stratum_session(const char *label = nullptr, bool fee = false);
    ~stratum_session(); // drops the connection and frees the work's owned members
    stratum_session(const stratum_session &) = delete;
    stratum_session &operator=(const stratum_session &) = delete;

    std::string pool_url;          // "stratum+tcp://host:port" or "stratum+tcps://host:port"
    CURL *http_conn = nullptr;     // null: not connected
    std::string connect_url;       // "http://host:port", the URL given to libcurl
    char error_text[CURL_ERROR_SIZE] = {};
    int sock = -1;
    std::size_t recv_size = 0;     // capacity reserved for recv_buf, in 2,048-byte steps
    std::string recv_buf;          // received text not yet returned as lines
    std::mutex sock_lock;          // guards the connection fields, recv_buf's reset and every send
    // Since when sends find the socket full (under sock_lock); unset while
    // the pool takes what is sent.
    std::optional<std::chrono::steady_clock::time_point> send_stalled_since;

    double next_diff = 0;
    std::atomic<double> sharediff{0};
    std::optional<std::string> session_id;
    std::size_t xnonce1_size = 0;
    std::vector<uint8_t> xnonce1;
    std::size_t xnonce2_size = 0;
    stratum_job job{};
    mining_work work{};
    std::mutex work_lock;          // guards job, extranonces, next_diff, session_id, the HooHash job, miner_work_hex
    int32_t height = 0;
    std::atomic<bool> xelis_ready{false};
    char xel_worker[65] = {};
    char miner_work_hex[225] = {};
    const char *session_label;     // "User", "DevFee"; null prints as "unknown"
    // The developer-fee session: its work is fee work, its shares count as fee
    // shares, and it is the one mined while devfee_active is set.
    const bool fee;
    std::string login_user;        // name the session logs in and submits under; empty: opt_user
    std::atomic<int> answers_owed{0}; // shares sent on this connection and not yet answered
    // Set while a connection is opened and logged in: no share goes out
    // before the pool has answered mining.authorize.
    std::atomic<bool> logging_in{false};

    SSL *tls_conn = nullptr;       // set for a "stratum+tcps://" session
    SSL_CTX *tls_ctx = nullptr;

    char hoo_extranonce[32] = {};
    std::atomic<bool> hoo_ready{false};
    char hoo_job_id[64] = {};
    uint8_t hoo_target[32] = {};   // big-endian
    uint64_t hoo_header[32] = {};  // little-endian words; the timestamp after the notify's words
    std::size_t hoo_header_len = 0;
};

// The user's pool session and the developer-fee session. Never destroyed, so
// that a thread still using one while the process exits finds it intact.
extern stratum_session &stratum;
extern stratum_session &devfee_ctx;

// "unknown" for a session without a label.
const char *stratum_label(const stratum_session &session);

// (Re)opens the session's connection to `url` (normally its own pool_url).
// True once connected and, for "stratum+tcps://", the TLS handshake verified.
bool open_stratum_connection(stratum_session &session, const std::string &url);

// Drops the connection: TLS close notification, handle and socket released,
// received text discarded. Safe on a session that is not connected.
void close_stratum_connection(stratum_session &session);

// Sends `line` and a newline, whole; true when all of it was written. A line
// that could only be written in part leaves the connection shut down, so that
// the pool never sees half a line followed by another one.
bool stratum_send_line(stratum_session &session, std::string_view line);
// The same, with `dump_as` shown in the protocol dump instead of the line
// (a login line whose password must not reach the log).
bool stratum_send_line(stratum_session &session, std::string_view line, std::string_view dump_as);

// The next received line without its newline; nothing on time-out, failure or
// a closed connection. Called by the session's own thread only.
std::optional<std::string> stratum_recv_line(stratum_session &session);

// Waits up to `timeout_ms` for something to read: a whole line already
// buffered, decrypted bytes held by TLS, or a readable socket.
bool stratum_wait_data(stratum_session &session, int timeout_ms);

// Stores extranonce1 (hex text at params[index]) and the extranonce2 size
// (integer at params[index + 1], 2 to 16) in the session.
bool parse_extranonce(stratum_session &session, json_t *params, int index);

// libcurl callbacks used by the connection (and by other connect-only users).
curl_socket_t grab_socket_cb(void *clientp, curlsocktype purpose, struct curl_sockaddr *addr);
int keepalive_sockopt_cb(void *clientp, curl_socket_t fd, curlsocktype purpose);

// --- internal settings ----------------------------------------------------------
// Time limits and the receive cap; tests shorten them, the program never does.
struct stratum_transport_settings {
    int recv_timeout_ms = 60000;      // one line
    int handshake_timeout_ms = 30000; // TLS handshake after the TCP connect
    int send_finish_ms = 10000;       // finishing a line the kernel took in part
    int send_stall_ms = 30000;        // sends finding the socket full: then the connection is lost
    std::size_t recv_cap = 1 << 20;   // text buffered without a newline
};
stratum_transport_settings stratum_get_transport_settings();
void stratum_set_transport_settings(const stratum_transport_settings &settings);
