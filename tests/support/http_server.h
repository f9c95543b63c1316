// A fake HTTP(S) server on loopback that a test scripts: it records every
// request (method, target, headers in order, body) and answers each with the
// next scripted answer, or from a handler. Keep-alive connections are served
// side by side, each on its own thread; every wait is bounded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_listener.h"

struct http_request {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers; // in the order received
    std::string body;
    bool chunked = false; // the body came in chunked transfer encoding (decoded into `body`)

    // The first value of `name` (any case), or "" when absent.
    std::string header(const std::string &name) const;
    // How many lines named `name` (any case) the request carried.
    int count(const std::string &name) const;
};

struct http_answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool never = false;     // read the request, then never answer (until the server stops)
    std::string raw;        // when set, written as it is instead of a built answer
    bool close = false;     // close the connection after the answer

    static http_answer json(const std::string &body, int status = 200);
};

struct http_server_options {
    bool tls = false;
    std::string cert_file, key_file; // PEM, for tls
    int tls_max_version = 0;         // TLS1_VERSION ... TLS1_3_VERSION; 0: the library's newest
    bool ipv6 = false;               // listen on ::1 instead of 127.0.0.1
};

class http_server {
public:
    using handler = std::function<http_answer(const http_request &)>;

    http_server() = default;
    http_server(const http_server &) = delete;
    http_server &operator=(const http_server &) = delete;
    ~http_server();

    bool start(const http_server_options &options = {}); // 127.0.0.1 (or ::1), kernel-picked port
    void stop();
    uint16_t port() const { return listener.port(); }
    // "http://127.0.0.1:PORT" + path ("https://localhost:PORT" + path with
    // tls; the host "[::1]" with ipv6).
    std::string url(const std::string &path = "/") const;

    // Answers given in order, one per request; once they are used up, the
    // handler answers, or the fallback answer (404) when there is none.
    void script(std::vector<http_answer> answers);
    void on_request(handler h);

    std::vector<http_request> requests();
    bool wait_requests(std::size_t count, int timeout_ms);
    int connections();

private:
    void serve(int fd);
    http_answer answer_for(const http_request &request);

    http_server_options opts;
    loopback_acceptor listener;

    std::mutex lock; // guards everything below
    std::condition_variable changed;
    std::deque<http_answer> scripted;
    handler request_handler;
    std::vector<http_request> log;
};
