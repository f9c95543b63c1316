// HTTP CONNECT proxy fixture on loopback.
#include "support/connect_proxy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_listener.h"

namespace {

// step_ms bounds each wait: a TLS handshake step, reading the request head, or one relayed write.
// head_limit caps the request head at 64 KiB, and clear_limit caps the recorded clear text at 1
// MiB.
constexpr int step_ms = 10000;         // a handshake, a request head, one write
constexpr std::size_t head_limit = 1 << 16;
constexpr std::size_t clear_limit = 1 << 20;

// The client's side until the tunnel is open: plain, or TLS once
// handshake() set `tls`.
struct client_side : loopback_stream {
    // Non-blocking accept loop. ERR_clear_error makes SSL_get_error judge only this call. The loop
    // waits in the direction OpenSSL asks for; any other error, or a wait that times out, fails.
    // `tls` stays set even on failure, and serve frees it.
    bool handshake(SSL_CTX *ctx)
    {
        tls = SSL_new(ctx);
        SSL_set_fd(tls, fd);
        for (;;) {
            ERR_clear_error();
            int r = SSL_accept(tls);
            if (r == 1)
                return true;
            int err = SSL_get_error(tls, r);
            short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (!events || !wait(events, step_ms))
                return false;
        }
    }
};

// A non-blocking connection to "host:port", or -1.
int connect_target(const std::string &target)
{
    // rfind splits at the last colon, so "host:3333" gives host "host" and port "3333". Only IPv4
    // is resolved and only the first address is tried. The connect blocks, and the socket turns
    // non-blocking only afterwards, for relay.
    const std::size_t colon = target.rfind(':');
    if (colon == std::string::npos)
        return -1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(target.substr(0, colon).c_str(), target.substr(colon + 1).c_str(), &hints, &found) != 0)
        return -1;
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Carries bytes both ways between the client and the target until either
// ends or the proxy stops; what the client sends goes to `sent` too.
void relay(int client, int target, int wake, const std::function<void(const char *, std::size_t)> &sent)
{
    // poll has no timeout, so the relay lasts until a side ends or the wake fd becomes readable
    // because the proxy is stopping. Index 0 copies client to target and index 1 copies target to
    // client. Only client bytes go to `sent`. EAGAIN skips that side, and any close, error or
    // failed write ends both directions.
    char buf[16384];
    for (;;) {
        pollfd p[3] = {{client, POLLIN, 0}, {target, POLLIN, 0}, {wake, POLLIN, 0}};
        int r = poll(p, 3, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || p[2].revents)
            return;
        for (int i = 0; i < 2; i++) {
            if (!p[i].revents)
                continue;
            ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return;
            if (i == 0)
                sent(buf, std::size_t(n));
            if (!loopback_stream{p[1 - i].fd, wake}.write_all({buf, std::size_t(n)}, step_ms))
                return;
        }
    }
}

} // namespace

bool connect_proxy::start(const connect_proxy_options &options)
{
    opts = options;
    // The listener runs serve on each connection it accepts.
    return listener.start({opts.tls, opts.cert_file, opts.key_file}, [this](int fd) { serve(fd); });
}

void connect_proxy::stop() { listener.stop(); }

std::string connect_proxy::url() const
{
    return (opts.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(listener.port());
}

int connect_proxy::connections() { return listener.accepted(); }

std::vector<std::string> connect_proxy::tunnels()
{
    std::lock_guard<std::mutex> guard(lock);
    return targets;
}

std::string connect_proxy::clear_text()
{
    std::lock_guard<std::mutex> guard(lock);
    return clear;
}

int connect_proxy::tls_tunnels()
{
    std::lock_guard<std::mutex> guard(lock);
    return tls_records;
}

// Order of steps: an optional TLS handshake, then reading until a blank line or head_limit, then
// recording the CONNECT target (even if it cannot be reached), then a 502 or 200 answer. After a
// 200, plain mode forwards the early bytes and relays. TLS mode only classifies what follows.
void connect_proxy::serve(int fd)
{
    const int wake_fd = listener.wake_fd();
    client_side c{{fd, wake_fd}};
    int target = -1;
    std::string head;
    std::size_t end = std::string::npos;
    if (!opts.tls || c.handshake(listener.tls())) {
        while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < head_limit)
            if (!c.read_some(head, step_ms))
                break;
    }
    if (end != std::string::npos) {
        // "CONNECT host:port HTTP/1.1"
        const std::size_t a = head.find(' '), b = head.find(' ', a + 1);
        // A CONNECT head needs the method and a second space: "CONNECT pool:3333 HTTP/1.1" gives
        // where = "pool:3333". Any other head gets a 502 and records nothing.
        const bool is_connect = head.compare(0, 8, "CONNECT ") == 0 && b != std::string::npos;
        const std::string where = is_connect ? head.substr(a + 1, b - a - 1) : "";
        if (is_connect) {
            std::lock_guard<std::mutex> guard(lock);
            targets.push_back(where);
        }
        target = is_connect ? connect_target(where) : -1;
        if (target < 0) {
            c.write_all("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", step_ms);
        } else if (c.write_all("HTTP/1.1 200 Connection established\r\n\r\n", step_ms)) {
            // Bytes that came in the same reads as the head, after its blank line.
            const std::string early = head.substr(end + 4);
            auto keep_clear = [this](const char *data, std::size_t size) {
                std::lock_guard<std::mutex> guard(lock);
                // Appends only what still fits under clear_limit. With clear already at 1 MiB the
                // room is 0, so nothing is added.
                clear.append(data, std::min(size, clear_limit - std::min(clear.size(), clear_limit)));
            };
            if (!opts.tls) {
                if (loopback_stream{target, wake_fd}.write_all(early, step_ms))
                    relay(fd, target, wake_fd, [](const char *, std::size_t) {});
            } else if (!early.empty()) {
                // Sent inside the proxy's TLS before the answer came.
                std::lock_guard<std::mutex> guard(lock);
                tls_records++;
            } else if (c.wait(POLLIN, -1)) {
                // Past the answer, the client's bytes on the socket itself:
                // records of the proxy's TLS (content types 20 to 23), or
                // clear text written beside it.
                unsigned char first = 0;
                // MSG_PEEK leaves the byte in place, so relay still forwards it. relay reads the
                // raw socket, and keep_clear records the client's bytes.
                if (recv(fd, &first, 1, MSG_PEEK) == 1) {
                    if (first >= 0x14 && first <= 0x17) {
                        std::lock_guard<std::mutex> guard(lock);
                        tls_records++;
                    } else {
                        relay(fd, target, wake_fd, keep_clear);
                    }
                }
            }
        }
    }
    if (target >= 0)
        close(target);
    // Also frees a TLS object left by a failed handshake. SSL_free on null does nothing in plain
    // mode.
    SSL_free(c.tls);
    close(fd);
}
