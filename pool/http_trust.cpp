// libcurl does not read SSL_CERT_FILE or SSL_CERT_DIR and has its own
// compiled-in CA paths; OpenSSL's default paths, which a Stratum TLS session
// uses, do. Naming OpenSSL's choice to libcurl explicitly keeps one trust for
// every connection.
#include "pool/http_trust.h"

#include <cstdlib>
#include <openssl/x509.h>
#include <unistd.h>

#include "core/options.h"

namespace {

// As OpenSSL reads its own variables: ignored in a set-user-ID program.
const char *from_env_or(const char *name, const char *fallback)
{
    const char *value = secure_getenv(name);
    return value ? value : fallback;
}

} // namespace

tls_trust_paths current_tls_trust()
{
    tls_trust_paths paths;
    if (const char *cert = opt_cert.load()) {
        paths.ca_file = cert;
    } else {
        const char *file = from_env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file());
        // libcurl refuses a transfer whose CA file cannot be loaded, where
        // OpenSSL goes on with the directory alone.
        if (*file && access(file, R_OK) == 0)
            paths.ca_file = file;
    }
    const char *dir = from_env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    // An empty directory list is one OpenSSL skips and libcurl refuses.
    if (*dir)
        paths.ca_dir = dir;
    return paths;
}

void http_set_trust(CURL *curl)
{
    const tls_trust_paths paths = current_tls_trust();
    // A null path clears libcurl's compiled-in default, so that nothing but
    // these is trusted.
    curl_easy_setopt(curl, CURLOPT_CAINFO, paths.ca_file);
    curl_easy_setopt(curl, CURLOPT_CAPATH, paths.ca_dir);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, paths.ca_file);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, paths.ca_dir);
    curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
}
