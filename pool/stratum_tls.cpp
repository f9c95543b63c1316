// The OpenSSL client side of a Stratum TLS connection: a context and a
// connection under the one TLS policy, and a bounded handshake.
#include "pool/stratum_tls.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <openssl/err.h>
#include <poll.h>

#include "core/log.h"
#include "pool/http_trust.h"

namespace {

// Frees the connection before the context it was made from, then nulls both references so the
// caller is left holding nothing.
void release(SSL_CTX *&ctx, SSL *&conn)
{
    SSL_free(conn);
    SSL_CTX_free(ctx);
    conn = nullptr;
    ctx = nullptr;
}

// Logs the reason and releases both objects, so any step of the handshake can end with a single
// return of this call.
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
    // Nulled first so that the early return on a missing context leaves no pointer that the caller
    // might free.
    conn = nullptr;
    ctx = tls_policy_context();
    if (!ctx)
        return false;
    // Lets a write that OpenSSL asked to retry be repeated with a buffer at a different address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    conn = SSL_new(ctx);
    if (!conn) {
        log_message(LOG_ERR, "OpenSSL SSL_new failed");
        release(ctx, conn);
        return false;
    }
    std::string error;
    if (!tls_policy_expect_host(conn, host, error))
        return fail(ctx, conn, error);
    if (SSL_set_fd(conn, sock) != 1)
        return fail(ctx, conn, tls_error_text("SSL_set_fd failed"));

    // One deadline for the whole handshake, shared by every retry of SSL_connect below.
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
            // errno names the cause only for a system-call error with errno set; any other failure
            // is reported as a close by the peer.
            std::string reason = tls_error_text(err == SSL_ERROR_SYSCALL && errno ? strerror(errno)
                                                        : "connection closed during the handshake");
            long verify = SSL_get_verify_result(conn);
            // A rejected certificate adds the verifier's reason, so the log says why the peer was
            // refused.
            if (verify != X509_V_OK)
                reason += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
            return fail(ctx, conn, reason);
        }
        for (;;) {
            // The time left is recomputed before each poll, so interrupted polls never stretch the
            // deadline: with 5000 ms allowed and 3000 spent, poll waits at most 2000.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return fail(ctx, conn, "handshake timed out");
            pollfd p{sock, events, 0};
            int ready = poll(&p, 1, int(left.count()));
            if (ready > 0)
                break;
            // EINTR and a poll that times out both loop back, where the deadline check ends the
            // handshake.
            if (ready < 0 && errno != EINTR)
                return fail(ctx, conn, strerror(errno));
        }
    }
}
