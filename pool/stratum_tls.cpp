// The OpenSSL client side of a Stratum TLS connection: context, verification
// of the chain and of the host name, SNI, and a bounded handshake.
#include "pool/stratum_tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include "core/log.h"
#include "core/options.h"

std::string stratum_tls_error_text(const char *fallback)
{
    unsigned long code = ERR_get_error();
    if (code == 0)
        return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

namespace {

bool is_ip_literal(const std::string &host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void release(SSL_CTX *&ctx, SSL *&conn)
{
    SSL_free(conn);
    SSL_CTX_free(ctx);
    conn = nullptr;
    ctx = nullptr;
}

bool fail(SSL_CTX *&ctx, SSL *&conn, const std::string &reason)
{
    log_message(LOG_ERR, "OpenSSL SSL_connect failed: %s", reason.c_str());
    release(ctx, conn);
    return false;
}

} // namespace

bool stratum_tls_handshake(int sock, const std::string &host, int timeout_ms, SSL_CTX *&ctx, SSL *&conn)
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ERR_clear_error();
    conn = nullptr;
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        log_message(LOG_ERR, "OpenSSL SSL_CTX_new failed");
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The default paths honour SSL_CERT_FILE and SSL_CERT_DIR. --cert takes
    // the place of the default file, as CURLOPT_CAINFO does for the HTTP
    // client; the default directory stays.
    if (const char *ca_file = opt_cert.load()) {
        if (SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1) {
            std::string reason = stratum_tls_error_text("no certificate in it");
            ERR_clear_error();
            log_message(LOG_ERR, "OpenSSL cannot load the CA file %s given by --cert: %s",
                        log_escape(ca_file).c_str(), reason.c_str());
            release(ctx, conn);
            return false;
        }
        SSL_CTX_set_default_verify_dir(ctx);
    } else {
        SSL_CTX_set_default_verify_paths(ctx);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    conn = SSL_new(ctx);
    if (!conn) {
        log_message(LOG_ERR, "OpenSSL SSL_new failed");
        release(ctx, conn);
        return false;
    }
    if (host.empty())
        return fail(ctx, conn, "no host name to verify");
    if (SSL_set_fd(conn, sock) != 1)
        return fail(ctx, conn, stratum_tls_error_text("SSL_set_fd failed"));
    if (is_ip_literal(host)) {
        // SNI carries names only; the certificate must list the address itself.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(conn), host.c_str()) != 1)
            return fail(ctx, conn, "bad IP address");
    } else {
        SSL_set_hostflags(conn, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set_tlsext_host_name(conn, host.c_str()) != 1 || SSL_set1_host(conn, host.c_str()) != 1)
            return fail(ctx, conn, stratum_tls_error_text("cannot set the host name"));
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_connect(conn);
        if (r == 1)
            return true;
        int err = SSL_get_error(conn, r);
        short events;
        if (err == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (err == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            std::string reason = stratum_tls_error_text(err == SSL_ERROR_SYSCALL && errno ? strerror(errno)
                                                        : "connection closed during the handshake");
            long verify = SSL_get_verify_result(conn);
            if (verify != X509_V_OK)
                reason += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
            return fail(ctx, conn, reason);
        }
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return fail(ctx, conn, "handshake timed out");
            pollfd p{sock, events, 0};
            int ready = poll(&p, 1, int(left.count()));
            if (ready > 0)
                break;
            if (ready < 0 && errno != EINTR)
                return fail(ctx, conn, strerror(errno));
        }
    }
}
