// TLS client for "stratum+tcps://" sessions, over a socket libcurl connected.
#pragma once

#include <openssl/ssl.h>
#include <string>

// Runs a verified TLS handshake on `sock` (non-blocking) for `host`: chain
// checked against the default trust store, or against the CA file of --cert
// (opt_cert) in place of the default file; the certificate must name `host`
// (or carry the address, for an IP literal; no SNI then). Bounded by
// `timeout_ms`. Logs the failure and returns false, with nothing left
// allocated; on success the caller owns `ctx` and `conn`.
bool stratum_tls_handshake(int sock, const std::string &host, int timeout_ms, SSL_CTX *&ctx, SSL *&conn);

// The oldest queued OpenSSL error of this thread, or `fallback`.
std::string stratum_tls_error_text(const char *fallback);
