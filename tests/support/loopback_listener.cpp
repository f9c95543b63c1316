// Loopback listening sockets, TLS server contexts and the acceptor for the
// server fixtures.
#include "support/loopback_listener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// Returns null on any failure after freeing the partial context. A max_version below TLS 1.2 also
// lowers the minimum to TLS 1.0 and allows one legacy cipher at security level 0, so those old
// versions can be negotiated.
SSL_CTX *tls_server_context(const std::string &cert_file, const std::string &key_file, int max_version)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        // SSL_CTX_free accepts null, so this also covers a failed SSL_CTX_new.
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // Lets a write retried after WANT_READ or WANT_WRITE pass its remaining bytes at a different
    // address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (max_version && max_version < TLS1_2_VERSION &&
        (SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) != 1 ||
         SSL_CTX_set_cipher_list(ctx, "AES128-SHA:@SECLEVEL=0") != 1)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // With 0, the library's newest version stays the ceiling.
    if (max_version && SSL_CTX_set_max_proto_version(ctx, max_version) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

int listen_on_loopback(int backlog, uint16_t wanted, uint16_t &port, bool ipv6)
{
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    // SO_REUSEADDR is set only for a fixed port, so a test can bind the same port again while
    // earlier connections linger in TIME_WAIT.
    if (wanted)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage a{};
    socklen_t len;
    if (ipv6) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(wanted);
        a6->sin6_addr = in6addr_loopback;
        len = sizeof *a6;
    } else {
        auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(wanted);
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a4;
    }
    // getsockname reads the address back, so with wanted 0 the port the kernel picked can be
    // reported.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    // port is written only on success.
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    return fd;
}

// If a step fails, whatever was already set stays in the fields; close() skips descriptors that
// are -1 and frees ctx.
bool loopback_endpoint::open(const loopback_options &options, int backlog, uint16_t wanted)
{
    if (options.tls) {
        ctx = tls_server_context(options.cert_file, options.key_file, options.tls_max_version);
        if (!ctx)
            return false;
    }
    listen_fd = listen_on_loopback(backlog, wanted, port, options.ipv6);
    // The eventfd is the stop signal: once wake() makes it readable, every poll that includes it
    // returns.
    wake_fd = eventfd(0, EFD_CLOEXEC);
    return listen_fd >= 0 && wake_fd >= 0;
}

void loopback_endpoint::wake() const
{
    uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
}

void loopback_endpoint::close()
{
    if (listen_fd >= 0)
        ::close(listen_fd);
    if (wake_fd >= 0)
        ::close(wake_fd);
    // Resetting makes a second close() harmless.
    listen_fd = wake_fd = -1;
    SSL_CTX_free(ctx);
    ctx = nullptr;
}

bool loopback_acceptor::start(const loopback_options &options, serve_fn serve_connection)
{
    // A client that gives up mid-answer must not end the test program.
    signal(SIGPIPE, SIG_IGN);
    if (!endpoint.open(options, 16))
        return false;
    serve = std::move(serve_connection);
    // The acceptor thread takes connections and starts one worker thread per connection running
    // serve.
    acceptor = std::thread([this] { run(); });
    return true;
}

void loopback_acceptor::stop()
{
    if (acceptor.joinable()) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // stopping is set under the lock, so a connection accepted in the same round is closed
            // rather than getting a worker after the list is taken below.
            stopping = true;
        }
        endpoint.wake();
        acceptor.join();
    }
    std::vector<std::thread> running;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Workers are moved out under the lock and joined outside it, so a worker that calls
        // accepted() cannot block the join.
        running.swap(workers);
    }
    for (std::thread &t : running)
        t.join();
    endpoint.close();
}

int loopback_acceptor::accepted()
{
    std::lock_guard<std::mutex> guard(lock);
    return count;
}

void loopback_acceptor::run()
{
    for (;;) {
        pollfd p[2] = {{endpoint.wake_fd, POLLIN, 0}, {endpoint.listen_fd, POLLIN, 0}};
        // The one-second timeout just loops; only the wake descriptor ends the thread.
        if (poll(p, 2, 1000) <= 0)
            continue;
        if (p[0].revents)
            return;
        int fd = accept4(endpoint.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // A failed accept is skipped and the loop polls again.
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) {
            ::close(fd);
            return;
        }
        count++;
        // Finished workers are not reaped here; all of them are joined in stop().
        workers.emplace_back([this, fd] { serve(fd); });
    }
}

bool loopback_stream::wait(short events, int timeout_ms) const
{
    // True only when the stream is ready and no wake arrived. With events 0 only the wake
    // descriptor, or a hangup or error on fd, ends the wait.
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int r;
    do
        r = poll(p, 2, timeout_ms);
    while (r < 0 && errno == EINTR);
    return r > 0 && !p[1].revents && p[0].revents;
}

// Returns true after appending at least one chunk. It returns false on end of stream, error, wake
// or timeout; a timeout of -1 waits until data arrives or the server stops.
bool loopback_stream::read_some(std::string &in, int timeout_ms)
{
    char buf[16384];
    for (;;) {
        short events = POLLIN;
        if (tls) {
            ERR_clear_error();
            int n = SSL_read(tls, buf, sizeof buf);
            if (n > 0) {
                in.append(buf, std::size_t(n));
                return true;
            }
            int err = SSL_get_error(tls, n);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                return false;
            // The wait direction follows what OpenSSL asked for, since a TLS read may first need
            // to write.
            events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        } else {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                in.append(buf, std::size_t(n));
                return true;
            }
            // recv returning 0 is the peer closing; EAGAIN and EINTR fall through to wait and
            // retry.
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                return false;
        }
        if (!wait(events, timeout_ms))
            return false;
    }
}

bool loopback_stream::write_all(std::string_view bytes, int timeout_ms)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        short events = POLLOUT;
        if (tls) {
            ERR_clear_error();
            // Pieces of at most 1 MiB keep the length within SSL_write's int parameter.
            int n = SSL_write(tls, bytes.data() + done, int(std::min<std::size_t>(bytes.size() - done, 1 << 20)));
            if (n > 0) {
                done += std::size_t(n);
                continue;
            }
            int err = SSL_get_error(tls, n);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                return false;
            events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        } else {
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += std::size_t(n);
                continue;
            }
            // A send that returns 0 falls through to the wait, as EAGAIN does.
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
        }
        // Each wait gets the full timeout_ms, so the limit bounds every stall rather than the
        // whole write.
        if (!wait(events, timeout_ms))
            return false;
    }
    return true;
}
