// The TLS policy that every connection takes: the Stratum TLS client (an
// OpenSSL context and connection of our own) and every libcurl handle, for
// the server and for an https:// proxy alike. One trust (the system store,
// SSL_CERT_FILE / SSL_CERT_DIR, --cert) and one judgement:
// - TLS 1.2 at least;
// - a chain is trusted only up to a trusted root: a trusted intermediate CA
//   alone does not make it so;
// - a host name is checked against the DNS names of the certificate's
//   subjectAltName, against the subject's common name only when it lists no
//   DNS name or address at all (libcurl's rule); an IP address, in any form
//   libcurl reads as one ("127.1", IPv6 literals), only against the IP
//   addresses listed in its subjectAltName, never against the common name.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <string>

// The oldest TLS version spoken with a server or a proxy.
constexpr int tls_min_version = TLS1_2_VERSION;

// Where the certificates trusted for a TLS connection are read from.
struct tls_trust_paths {
    const char *ca_file = nullptr; // nullptr: no file
    const char *ca_dir = nullptr;  // nullptr: no directory
};

// OpenSSL's default file and directory (SSL_CERT_FILE and SSL_CERT_DIR when
// set), with the CA file of --cert (opt_cert) in place of the default file.
// A default file that cannot be read counts as none, as OpenSSL passes over
// it; the file of --cert is always named, so that a wrong one fails loudly.
tls_trust_paths current_tls_trust();

// A client context that holds to the policy: the trust above, the version
// floor, the peer's chain verified. Null when it cannot be made or --cert
// cannot be loaded; the reason is logged.
SSL_CTX *tls_policy_context();

// Makes `conn` check that the certificate names `host` (a name, sent as SNI
// too, or an IP address without brackets, in any form libcurl reads as one).
// False, with the reason in `error`, when it cannot be set.
bool tls_policy_expect_host(SSL *conn, const std::string &host, std::string &error);

// The oldest queued OpenSSL error of this thread, or `fallback`.
std::string tls_error_text(const char *fallback);

// Sets the trust and the judgement above on `curl`, for the server and for
// an https:// proxy alike, with chain and host name verification on for both.
void http_set_trust(CURL *curl);
