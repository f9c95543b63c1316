// What the loopback server fixtures (line server, HTTP server, CONNECT proxy)
// open the same way: a TLS server context and a listening socket on
// 127.0.0.1, with an eventfd that wakes their waits when they stop; and, for
// those that serve each connection on a thread of its own, the acceptor and
// the reads and writes on a connection.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

// A TLS server context with the certificate chain and its key; null when
// either cannot be loaded (the context is freed then). `max_version`
// (TLS1_VERSION ... TLS1_3_VERSION, 0: the library's newest) caps what it
// speaks; a cap below TLS 1.2 makes an old server that speaks TLS 1.0 or 1.1
// only, with AES128-SHA, as OpenSSL 3 serves them at security level 0 alone.
SSL_CTX *tls_server_context(const std::string &cert_file, const std::string &key_file, int max_version = 0);

// A non-blocking listening socket on 127.0.0.1 (::1 with `ipv6`) at port
// `wanted`, or at one the kernel picks when that is 0, written to `port`; -1
// on failure.
int listen_on_loopback(int backlog, uint16_t wanted, uint16_t &port, bool ipv6 = false);

struct loopback_options {
    bool tls = false;
    std::string cert_file, key_file; // PEM, for tls
    int tls_max_version = 0;         // as tls_server_context's max_version
    bool ipv6 = false;               // listen on ::1 instead of 127.0.0.1
};

// What a fixture holds while it listens. Whatever open() got before a
// failure stays held, so the fixture's stop() releases it all the same.
struct loopback_endpoint {
    SSL_CTX *ctx = nullptr; // tls only
    int listen_fd = -1;
    int wake_fd = -1;       // readable from wake() on, so every wait that watches it ends
    uint16_t port = 0;

    bool open(const loopback_options &options, int backlog, uint16_t wanted = 0);
    void wake() const;
    void close(); // after every thread that uses it has ended
};

// Accepts on its own thread and serves every connection on a thread of its
// own, each given the accepted non-blocking socket (which it closes).
class loopback_acceptor {
public:
    using serve_fn = std::function<void(int fd)>;

    loopback_acceptor() = default;
    loopback_acceptor(const loopback_acceptor &) = delete;
    loopback_acceptor &operator=(const loopback_acceptor &) = delete;
    ~loopback_acceptor() { stop(); }

    bool start(const loopback_options &options, serve_fn serve); // kernel-picked port
    // Wakes every wait, joins the acceptor and then every connection's
    // thread, and only then closes what they use.
    void stop();

    uint16_t port() const { return endpoint.port; }
    int wake_fd() const { return endpoint.wake_fd; }
    SSL_CTX *tls() const { return endpoint.ctx; }
    int accepted(); // connections so far

private:
    void run();

    loopback_endpoint endpoint;
    serve_fn serve;
    std::thread acceptor;

    std::mutex lock; // guards everything below
    std::vector<std::thread> workers;
    int count = 0;
    bool stopping = false;
};

// A connection of a fixture, plain or TLS (once `tls` is set), on a
// non-blocking socket. Every wait also watches the fixture's wake
// descriptor, so its stop() ends it; `timeout_ms` bounds each single wait
// (-1: only the stop does).
struct loopback_stream {
    int fd;
    int wake;
    SSL *tls = nullptr;

    // Waits for `events`; false when the fixture stops or the time is up.
    bool wait(short events, int timeout_ms) const;
    // Some bytes appended to `in`; false at the end, on error or stop.
    bool read_some(std::string &in, int timeout_ms);
    bool write_all(std::string_view bytes, int timeout_ms);
};
