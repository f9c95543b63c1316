// The trust of every libcurl handle that may speak TLS: the same CA file and
// directory as a Stratum TLS session, with certificate and host name checks.
#pragma once

#include <curl/curl.h>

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

// Sets the trust above on `curl`, for the server and for an HTTPS proxy
// alike, and turns chain and host name verification on for both.
void http_set_trust(CURL *curl);
