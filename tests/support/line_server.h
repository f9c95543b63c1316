// A line-oriented TCP or TLS server on loopback that a test scripts: it sends
// lines when told to, records every line it receives, and can answer received
// lines from a handler. By default one client at a time (a new connection
// replaces the old); with max_clients above 1 connections are kept side by
// side, as a pool serves several sessions.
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

#include "support/loopback_listener.h"

struct line_server_options {
    bool tls = false;
    std::string cert_file;           // PEM chain, for tls
    std::string key_file;            // PEM key, for tls
    int tls_max_version = 0;         // TLS1_VERSION ... TLS1_3_VERSION; 0: the library's newest
    bool silent = false;             // accept connections, then never read, write or handshake
    std::vector<std::string> greeting; // sent as soon as a client is connected
    int max_clients = 1;             // at the limit a new connection replaces the oldest
    uint16_t port = 0;               // 0: a port the kernel picks
    bool ipv6 = false;               // listen on ::1 instead of 127.0.0.1
};

class line_server {
public:
    using handler = std::function<void(line_server &, const std::string &line)>;
    // The same with the number of the connection the line came on (1, 2, ...
    // in the order connections were accepted).
    using client_handler = std::function<void(line_server &, int client, const std::string &line)>;

    line_server() = default;
    line_server(const line_server &) = delete;
    line_server &operator=(const line_server &) = delete;
    ~line_server();

    bool start(const line_server_options &options); // listens on 127.0.0.1 (or ::1)
    void stop();
    uint16_t port() const { return endpoint.port; }

    // Run on the server thread for every received line (they may send).
    void on_line(handler h);
    void on_client_line(client_handler h);

    bool wait_client(int timeout_ms);              // a client is connected (TLS: handshake done)
    bool wait_clients(int count, int timeout_ms);  // at least `count` clients are connected
    bool send_line(const std::string &line);       // the line and a newline, to every client
    bool send_raw(const std::string &bytes);       // to every client; false when there is none
    bool send_line_to(int client, const std::string &line);
    std::optional<std::string> next_line(int timeout_ms); // the oldest received line not yet taken
    std::vector<std::string> received();           // every line received, in order
    void drop_client();                            // the server closes every current connection
    bool drop_client(int client);                  // the server closes that connection; false when it is gone
    int connections();                             // accepted so far
    int connected();                               // connected now
    int failed_handshakes();
    std::string server_name();                     // SNI of the last TLS client, "" when none

private:
    struct client {
        int id = 0;
        int fd = -1;
        SSL *tls = nullptr;
        std::string partial;
    };

    void run();
    void accept_client();
    void read_client(int id);
    void close_client_locked(std::size_t index);
    bool write_locked(client &c, const std::string &bytes);

    line_server_options opts;
    loopback_endpoint endpoint;
    std::thread thread;

    std::mutex lock; // guards everything below and every call on a client
    std::condition_variable changed;
    std::vector<client> clients; // connected and ready, oldest first
    std::vector<std::string> lines;
    std::size_t taken = 0;
    int accepted = 0;
    int handshake_failures = 0;
    std::string sni;
    handler line_handler;
    client_handler client_line_handler;
};
