// Opening and closing a session's connection: libcurl connects (to the address
// our own resolver found, when it found one), TLS runs on top for
// "stratum+tcps://" URLs.
#include "pool/stratum_session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "core/log.h"
#include "core/options.h"
#include "pool/dns.h"
#include "pool/http_trust.h"
#include "pool/json_rpc.h"
#include "pool/stratum_proxy.h"
#include "pool/stratum_tls.h"

namespace {

std::once_flag curl_ready;

// Everything but the lock: used by open (which holds it) and close.
void drop_connection_locked(stratum_session &session)
{
    if (session.tls_conn) {
        SSL_shutdown(session.tls_conn); // one attempt: the peer need not answer
        SSL_free(session.tls_conn);
        SSL_CTX_free(session.tls_ctx);
        session.tls_conn = nullptr;
        session.tls_ctx = nullptr;
    }
    if (session.http_conn) {
        curl_easy_cleanup(session.http_conn); // closes the socket
        session.http_conn = nullptr;
        session.sock = -1;
        session.recv_buf.clear();
    }
    session.send_stalled_since.reset();
}

} // namespace

curl_socket_t grab_socket_cb(void *clientp, curlsocktype, struct curl_sockaddr *addr)
{
    curl_socket_t fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    *static_cast<int *>(clientp) = fd;
    return fd;
}

int keepalive_sockopt_cb(void *, curl_socket_t fd, curlsocktype)
{
    const int keepalive = 1, count = 3, idle = 50, interval = 50;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, sizeof keepalive) ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval))
        return CURL_SOCKOPT_ERROR;
    return CURL_SOCKOPT_OK;
}

void close_stratum_connection(stratum_session &session)
{
    std::lock_guard<std::mutex> guard(session.sock_lock);
    drop_connection_locked(session);
}

bool open_stratum_connection(stratum_session &session, const std::string &url_in)
{
    const std::string url = url_in; // may be the session's own pool_url, replaced below
    {
        std::lock_guard<std::mutex> guard(session.sock_lock);
        drop_connection_locked(session);
        session.recv_buf.clear();
        // Answers of the last connection can no longer come.
        session.answers_owed.store(0);
        if (session.recv_size == 0) {
            session.recv_size = 2048;
            session.recv_buf.reserve(session.recv_size);
        }
    }

    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL *curl = curl_easy_init();
    if (!curl) {
        log_message(LOG_ERR, "CURL initialization failed");
        return false;
    }
    if (url != session.pool_url)
        session.pool_url = url;
    session.connect_url = stratum_connect_url(url);

    // The session's lines go on the socket itself, which past an https://
    // proxy would carry them outside the proxy's TLS: no byte is sent then,
    // not even the CONNECT.
    const stratum_proxy_choice proxy = stratum_proxy_for(url);
    if (std::optional<std::string> refusal = stratum_proxy_refusal(proxy)) {
        log_message(LOG_ERR, "%s", log_escape(*refusal).c_str());
        curl_easy_cleanup(curl);
        return false;
    }

    stratum_url parts = parse_stratum_url(url);
    curl_slist *pinned = nullptr;
    // An address is connected as it stands: it needs neither a lookup nor a pin.
    if (parts.pinnable && !host_is_ip_address(parts.host)) {
        if (std::optional<std::string> address = resolve_pool_host(parts.host.c_str())) {
            std::string entry = parts.host + ":" + std::to_string(parts.port) + ":" + *address;
            if (entry.size() <= 511)
                pinned = curl_slist_append(nullptr, entry.c_str());
        }
    }

    int opened_sock = -1;
    session.error_text[0] = '\0';
    // A proxy's credentials go out on this handle: its dump masks them.
    rpc_protocol_dump(curl);
    curl_easy_setopt(curl, CURLOPT_URL, session.connect_url.c_str());
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, session.error_text);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    // The proxy judged above and no other: an empty one keeps libcurl from
    // choosing another from the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYTYPE, proxy.type);
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    // Only an https:// proxy would speak TLS on this handle, and it is refused
    // above; the trust of every other TLS connection is set all the same.
    http_set_trust(curl);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, keepalive_sockopt_cb);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, grab_socket_cb);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &opened_sock);
    if (pinned)
        curl_easy_setopt(curl, CURLOPT_RESOLVE, pinned);
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);

    CURLcode rc = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(pinned);
    curl_socket_t active = CURL_SOCKET_BAD;
    if (rc == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &active);
    if (rc != CURLE_OK || active == CURL_SOCKET_BAD) {
        log_message(LOG_ERR, "Stratum connection failed: %s",
                    log_escape(session.error_text[0] ? session.error_text : curl_easy_strerror(rc)).c_str());
        curl_easy_cleanup(curl);
        return false;
    }

    // Reads and TLS calls are made under the socket lock and must never block
    // there; libcurl leaves the socket non-blocking, this keeps it so.
    int flags = fcntl(int(active), F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        fcntl(int(active), F_SETFL, flags | O_NONBLOCK);

    SSL_CTX *ctx = nullptr;
    SSL *conn = nullptr;
    if (parts.tls) {
        // Not yet published: no other thread can reach these objects.
        int timeout_ms = stratum_get_transport_settings().handshake_timeout_ms;
        if (!stratum_tls_handshake(int(active), parts.host, timeout_ms, ctx, conn)) {
            curl_easy_cleanup(curl);
            return false;
        }
        log_message(LOG_INFO, "[%s] Successfully established TLS connection to stratum server.",
                    stratum_label(session));
    }

    std::lock_guard<std::mutex> guard(session.sock_lock);
    session.http_conn = curl;
    session.sock = int(active);
    session.tls_conn = conn;
    session.tls_ctx = ctx;
    return true;
}
