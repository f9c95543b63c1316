// Scriptable line server fixture over TCP or TLS.
#include "support/line_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int io_limit_ms = 5000; // any single handshake or write by the fixture

int ms_left(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? int(left) : 0;
}

bool wait_fd(int fd, short events, clock_type::time_point deadline)
{
    pollfd p{fd, events, 0};
    int r;
    do
        r = poll(&p, 1, ms_left(deadline));
    while (r < 0 && errno == EINTR);
    return r > 0;
}

} // namespace

line_server::~line_server() { stop(); }

bool line_server::start(const line_server_options &options)
{
    opts = options;
    if (opts.tls) {
        ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, opts.cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, opts.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            return false;
        if (opts.tls_max_version)
            SSL_CTX_set_max_proto_version(ctx, opts.tls_max_version);
        SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    wake_fd = eventfd(0, EFD_CLOEXEC);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd < 0 || wake_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd, 8) != 0 || getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return false;
    bound_port = ntohs(a.sin_port);
    thread = std::thread([this] { run(); });
    return true;
}

void line_server::stop()
{
    if (thread.joinable()) {
        uint64_t one = 1;
        (void)!write(wake_fd, &one, sizeof one);
        thread.join();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        close_client_locked();
    }
    if (listen_fd >= 0)
        close(listen_fd);
    if (wake_fd >= 0)
        close(wake_fd);
    listen_fd = wake_fd = -1;
    SSL_CTX_free(ctx);
    ctx = nullptr;
}

void line_server::on_line(handler h)
{
    std::lock_guard<std::mutex> guard(lock);
    line_handler = std::move(h);
}

void line_server::close_client_locked()
{
    if (client_tls) {
        SSL_shutdown(client_tls);
        SSL_free(client_tls);
        client_tls = nullptr;
    }
    if (client_fd >= 0)
        close(client_fd);
    client_fd = -1;
    client_ready = false;
    partial.clear();
}

void line_server::run()
{
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> guard(lock);
            fd = client_ready && !opts.silent ? client_fd : -1;
        }
        pollfd p[3] = {{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(p, fd >= 0 ? 3 : 2, 1000) <= 0)
            continue;
        if (p[0].revents)
            return;
        if (p[1].revents & POLLIN)
            accept_client();
        if (fd >= 0 && p[2].revents)
            read_client();
    }
}

void line_server::accept_client()
{
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    std::unique_lock<std::mutex> guard(lock);
    close_client_locked();
    client_fd = fd;
    accepted++;
    if (opts.silent) {
        client_ready = true; // connected, and never served
        changed.notify_all();
        return;
    }
    if (opts.tls) {
        client_tls = SSL_new(ctx);
        SSL_set_fd(client_tls, fd);
        auto deadline = clock_type::now() + std::chrono::milliseconds(io_limit_ms);
        for (;;) {
            ERR_clear_error();
            int r = SSL_accept(client_tls);
            if (r == 1)
                break;
            int err = SSL_get_error(client_tls, r);
            short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (!events || !wait_fd(fd, events, deadline)) {
                handshake_failures++;
                close_client_locked();
                changed.notify_all();
                return;
            }
        }
    }
    if (client_tls) {
        const char *name = SSL_get_servername(client_tls, TLSEXT_NAMETYPE_host_name);
        sni = name ? name : "";
    }
    client_ready = true;
    for (const std::string &line : opts.greeting)
        write_locked(line + "\n");
    changed.notify_all();
}

void line_server::read_client()
{
    std::vector<std::string> fresh;
    handler h;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (client_fd < 0)
            return;
        char buf[4096];
        for (;;) {
            int n;
            if (client_tls) {
                ERR_clear_error();
                n = SSL_read(client_tls, buf, sizeof buf);
                if (n <= 0) {
                    int err = SSL_get_error(client_tls, n);
                    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
                        break;
                    close_client_locked();
                    break;
                }
            } else {
                n = int(recv(client_fd, buf, sizeof buf, MSG_DONTWAIT));
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    break;
                if (n <= 0) {
                    close_client_locked();
                    break;
                }
            }
            partial.append(buf, std::size_t(n));
        }
        std::size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            fresh.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        lines.insert(lines.end(), fresh.begin(), fresh.end());
        h = line_handler;
        changed.notify_all();
    }
    if (h)
        for (const std::string &line : fresh)
            h(*this, line);
}

bool line_server::write_locked(const std::string &bytes)
{
    if (client_fd < 0 || !client_ready || opts.silent)
        return false;
    auto deadline = clock_type::now() + std::chrono::milliseconds(io_limit_ms);
    std::size_t done = 0;
    while (done < bytes.size()) {
        int n;
        short events = POLLOUT;
        if (client_tls) {
            ERR_clear_error();
            n = SSL_write(client_tls, bytes.data() + done, int(bytes.size() - done));
            if (n <= 0) {
                int err = SSL_get_error(client_tls, n);
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                    return false;
                events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                n = 0;
            }
        } else {
            n = int(send(client_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT));
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR)
                    return false;
                n = 0;
            }
        }
        done += std::size_t(n);
        if (done < bytes.size() && n == 0 && !wait_fd(client_fd, events, deadline))
            return false;
    }
    return true;
}

bool line_server::wait_client(int timeout_ms)
{
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [this] { return client_ready; });
}

bool line_server::send_line(const std::string &line) { return send_raw(line + "\n"); }

bool line_server::send_raw(const std::string &bytes)
{
    std::lock_guard<std::mutex> guard(lock);
    return write_locked(bytes);
}

std::optional<std::string> line_server::next_line(int timeout_ms)
{
    std::unique_lock<std::mutex> guard(lock);
    if (!changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [this] { return taken < lines.size(); }))
        return std::nullopt;
    return lines[taken++];
}

std::vector<std::string> line_server::received()
{
    std::lock_guard<std::mutex> guard(lock);
    return lines;
}

void line_server::drop_client()
{
    std::lock_guard<std::mutex> guard(lock);
    // The server thread may be polling this descriptor: stop the stream here and
    // let the thread's next read close it.
    if (client_fd >= 0)
        shutdown(client_fd, SHUT_RDWR);
}

int line_server::connections()
{
    std::lock_guard<std::mutex> guard(lock);
    return accepted;
}

int line_server::failed_handshakes()
{
    std::lock_guard<std::mutex> guard(lock);
    return handshake_failures;
}

std::string line_server::server_name()
{
    std::lock_guard<std::mutex> guard(lock);
    return sni;
}
