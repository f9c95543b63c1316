// What the loopback server fixtures (line server, HTTP server) open the same
// way: a TLS server context and a listening socket on 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/ssl.h>

// A TLS server context with the certificate chain and its key; null when
// either cannot be loaded (the context is freed then).
SSL_CTX *tls_server_context(const std::string &cert_file, const std::string &key_file);

// A non-blocking listening socket on 127.0.0.1 at port `wanted`, or at one
// the kernel picks when that is 0, written to `port`; -1 on failure.
int listen_on_loopback(int backlog, uint16_t wanted, uint16_t &port);
