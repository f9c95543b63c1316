// TLS client for "stratum+tcps://" sessions, over a socket libcurl connected.
#pragma once

#include <openssl/ssl.h>
#include <string>

// Runs a TLS handshake on `sock` (non-blocking) for `host` under the TLS
// policy of every connection (pool/http_trust.h): the certificate must name
// `host`, or carry the address for an IP literal (no SNI then). Bounded by
// `timeout_ms`. Logs the failure and returns false, with nothing left
// allocated; on success the caller owns `ctx` and `conn`.
bool stratum_tls_handshake(int sock, const std::string &host, int timeout_ms, SSL_CTX *&ctx, SSL *&conn);
