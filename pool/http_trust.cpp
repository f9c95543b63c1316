// The one TLS policy, for OpenSSL contexts of our own and for libcurl. libcurl
// does not read SSL_CERT_FILE or SSL_CERT_DIR and has its own compiled-in CA
// paths; OpenSSL's default paths, which a Stratum TLS session uses, do. Naming
// OpenSSL's choice to libcurl explicitly keeps one trust for every connection.
// libcurl's own defaults also judge more loosely than OpenSSL's: it speaks
// TLS 1.0 and 1.1, accepts a chain that ends at any trusted certificate, and
// takes an address from the subject's common name when a certificate lists
// no alternative names. Each is turned off here.
#include "pool/http_trust.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include "core/log.h"
#include "core/options.h"
#include "core/pool_url.h"

namespace {

// As OpenSSL reads its own variables: ignored in a set-user-ID program.
const char *from_env_or(const char *name, const char *fallback)
{
    const char *value = secure_getenv(name);
    return value ? value : fallback;
}

tls_trust_paths trust_paths(const char *cert)
{
    tls_trust_paths paths;
    if (cert) {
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

// Which kinds of name the certificate's subjectAltName lists.
struct alt_names_listed {
    bool dns = false;     // GEN_DNS
    bool address = false; // GEN_IPADD
};

alt_names_listed alt_names_of(X509 *cert)
{
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    alt_names_listed listed;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); i++) {
        const int type = sk_GENERAL_NAME_value(names, i)->type;
        listed.dns |= type == GEN_DNS;
        listed.address |= type == GEN_IPADD;
    }
    GENERAL_NAMES_free(names);
    return listed;
}

int refuse(X509_STORE_CTX *store, int error)
{
    X509_STORE_CTX_set_error(store, error);
    return 0;
}

// The host judged as libcurl judges it, wherever OpenSSL's own check is
// looser. A connection sends the server name (SNI) for a host name and never
// for an address.
// - An address: libcurl compares the subjectAltName's IP entries, but falls
//   back to the subject's common name when the certificate lists no
//   alternative names at all; a certificate that lists no address is refused
//   here, so that the common name never names an address.
// - A name (`names`: on our own connections, whose host OpenSSL checks;
//   libcurl checks a name itself, by this rule and with its own message):
//   OpenSSL falls back to the common name whenever no DNS name is listed,
//   libcurl only when neither a DNS name nor an address is; a certificate
//   that lists either must name the host among its DNS names.
int judge_host_as_libcurl(int ok, X509_STORE_CTX *store, bool names)
{
    if (!ok || X509_STORE_CTX_get_error_depth(store) != 0)
        return ok;
    auto *conn = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!conn)
        return ok;
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    const alt_names_listed listed = alt_names_of(cert);
    const char *name = SSL_get_servername(conn, TLSEXT_NAMETYPE_host_name);
    if (!name)
        return listed.address ? ok : refuse(store, X509_V_ERR_IP_ADDRESS_MISMATCH);
    if (!names || (!listed.dns && !listed.address))
        return ok;
    const unsigned flags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;
    if (X509_check_host(cert, name, 0, flags, nullptr) != 1)
        return refuse(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return ok;
}

int judge_own_connection(int ok, X509_STORE_CTX *store) { return judge_host_as_libcurl(ok, store, true); }

int judge_libcurl_connection(int ok, X509_STORE_CTX *store) { return judge_host_as_libcurl(ok, store, false); }

// libcurl's last word on each context it makes, for the server and for a
// proxy; its own verification mode stays.
CURLcode hold_to_policy(CURL *, void *ssl_ctx, void *)
{
    auto *ctx = static_cast<SSL_CTX *>(ssl_ctx);
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), judge_libcurl_connection);
    return CURLE_OK;
}

} // namespace

tls_trust_paths current_tls_trust() { return trust_paths(opt_cert.load()); }

std::string tls_error_text(const char *fallback)
{
    unsigned long code = ERR_get_error();
    if (code == 0)
        return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

SSL_CTX *tls_policy_context()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        log_message(LOG_ERR, "OpenSSL SSL_CTX_new failed");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, tls_min_version);
    X509_VERIFY_PARAM_clear_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);

    const char *cert = opt_cert.load();
    const tls_trust_paths paths = trust_paths(cert);
    if (paths.ca_file && SSL_CTX_load_verify_locations(ctx, paths.ca_file, nullptr) != 1) {
        std::string reason = tls_error_text("no certificate in it");
        ERR_clear_error();
        // A default file that does not load is passed over, as OpenSSL's
        // default paths do; the file of --cert was asked for.
        if (cert) {
            log_message(LOG_ERR, "OpenSSL cannot load the CA file %s given by --cert: %s", log_escape(cert).c_str(),
                        reason.c_str());
            SSL_CTX_free(ctx);
            return nullptr;
        }
    }
    if (paths.ca_dir && SSL_CTX_load_verify_locations(ctx, nullptr, paths.ca_dir) != 1)
        ERR_clear_error();
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, judge_own_connection);
    return ctx;
}

bool tls_policy_expect_host(SSL *conn, const std::string &host, std::string &error)
{
    if (host.empty()) {
        error = "no host name to verify";
        return false;
    }
    // "127.1" is an address to libcurl, which connects and checks it as one.
    const std::string address = ipv4_as_libcurl_reads(host).value_or(host);
    if (host_is_ip_address(address)) {
        // SNI carries names only; OpenSSL checks an address against the
        // subjectAltName's IP entries alone.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(conn), address.c_str()) != 1) {
            error = "bad IP address";
            return false;
        }
        return true;
    }
    SSL_set_hostflags(conn, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(conn, host.c_str()) != 1 || SSL_set1_host(conn, host.c_str()) != 1) {
        error = tls_error_text("cannot set the host name");
        return false;
    }
    return true;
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

    static_assert(tls_min_version == TLS1_2_VERSION, "libcurl's floor below names the same version");
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_PROXY_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NO_PARTIALCHAIN));
    curl_easy_setopt(curl, CURLOPT_PROXY_SSL_OPTIONS, long(CURLSSLOPT_NO_PARTIALCHAIN));
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, hold_to_policy);
}
