// An HTTP CONNECT proxy on loopback, plain (http://) or TLS (https://), that
// records what a client does with its tunnel. A plain proxy relays the
// tunnel to the target both ways. A TLS proxy looks at the first bytes the
// client sends after "200 Connection established": TLS records are counted
// and the tunnel closed (nothing is carried inside the proxy's TLS); clear
// text, which a client writing on the raw socket sends, is kept and relayed
// to the target in clear, as a hostile proxy would.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_listener.h"

struct connect_proxy_options {
    bool tls = false;
    std::string cert_file, key_file; // PEM, for tls
};

class connect_proxy {
public:
    connect_proxy() = default;
    connect_proxy(const connect_proxy &) = delete;
    connect_proxy &operator=(const connect_proxy &) = delete;
    ~connect_proxy() { stop(); }

    bool start(const connect_proxy_options &options = {}); // 127.0.0.1, kernel-picked port
    void stop();
    uint16_t port() const { return listener.port(); }
    // "http://127.0.0.1:PORT", or "https://localhost:PORT" with tls.
    std::string url() const;

    int connections();                  // TCP connections accepted
    std::vector<std::string> tunnels(); // CONNECT targets ("host:port"), in order
    std::string clear_text();           // what clients sent in clear after a 200 given over TLS
    int tls_tunnels();                  // tunnels over which the client went on in TLS records

private:
    void serve(int fd);

    connect_proxy_options opts;
    loopback_acceptor listener;

    std::mutex lock; // guards everything below
    std::vector<std::string> targets;
    std::string clear;
    int tls_records = 0;
};
