// What the loopback server fixtures (line server, HTTP server) open the same
// way: a TLS server context and a listening socket on 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>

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
