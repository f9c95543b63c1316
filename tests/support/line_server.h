// A line-oriented TCP or TLS server on loopback that a test scripts: it sends
// lines when told to, records every line it receives, and can answer received
// lines from a handler. One client at a time; a new connection replaces the old.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

struct line_server_options {
    bool tls = false;
    std::string cert_file;           // PEM chain, for tls
    std::string key_file;            // PEM key, for tls
    int tls_max_version = 0;         // TLS1_2_VERSION, TLS1_3_VERSION; 0: the library's newest
    bool silent = false;             // accept connections, then never read, write or handshake
    std::vector<std::string> greeting; // sent as soon as a client is connected
};

class line_server {
public:
    using handler = std::function<void(line_server &, const std::string &line)>;

    line_server() = default;
    line_server(const line_server &) = delete;
    line_server &operator=(const line_server &) = delete;
    ~line_server();

    bool start(const line_server_options &options); // listens on 127.0.0.1, kernel-picked port
    void stop();
    uint16_t port() const { return bound_port; }

    // Runs on the server thread for every received line (it may call send_line).
    void on_line(handler h);

    bool wait_client(int timeout_ms);              // a client is connected (TLS: handshake done)
    bool send_line(const std::string &line);       // the line and a newline
    bool send_raw(const std::string &bytes);
    std::optional<std::string> next_line(int timeout_ms); // the oldest received line not yet taken
    std::vector<std::string> received();           // every line received, in order
    void drop_client();                            // the server closes the current connection
    int connections();                             // accepted so far
    int failed_handshakes();
    std::string server_name();                     // SNI of the last TLS client, "" when none

private:
    void run();
    void accept_client();
    void read_client();
    void close_client_locked();
    bool write_locked(const std::string &bytes);

    line_server_options opts;
    int listen_fd = -1;
    int wake_fd = -1;
    uint16_t bound_port = 0;
    std::thread thread;
    SSL_CTX *ctx = nullptr;

    std::mutex lock; // guards everything below and every call on the client
    std::condition_variable changed;
    int client_fd = -1;
    SSL *client_tls = nullptr;
    bool client_ready = false;
    std::string partial;
    std::vector<std::string> lines;
    std::size_t taken = 0;
    int accepted = 0;
    int handshake_failures = 0;
    std::string sni;
    handler line_handler;
};
