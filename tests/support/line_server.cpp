// Scriptable line server fixture over TCP or TLS.
#include "support/line_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_listener.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int io_limit_ms = 5000; // any single handshake or write by the fixture

// Clamps at 0, so a deadline already passed turns poll into an immediate check rather than a
// negative, unbounded wait.
int ms_left(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? int(left) : 0;
}

// Restarts after signals with the time then remaining. It returns true whenever poll reports the
// descriptor, which includes error and hangup.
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
    // Clamped so that accept_client's eviction loop always leaves room for the new client.
    if (opts.max_clients < 1)
        opts.max_clients = 1;
    // Uses a backlog of 8. A nonzero opts.port asks for that exact port.
    if (!endpoint.open({opts.tls, opts.cert_file, opts.key_file, opts.tls_max_version, opts.ipv6}, 8, opts.port))
        return false;
    // One thread polls the listener and every client, and all handlers run on it.
    thread = std::thread([this] { run(); });
    return true;
}

void line_server::stop()
{
    // The wake makes run() return at its next poll. Clients are closed only after the join, so no
    // descriptor is closed while it is being polled.
    if (thread.joinable()) {
        endpoint.wake();
        thread.join();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // Each call erases the entry it closes, so index 0 always names the next client.
        while (!clients.empty())
            close_client_locked(0);
    }
    endpoint.close();
}

void line_server::on_line(handler h)
{
    std::lock_guard<std::mutex> guard(lock);
    line_handler = std::move(h);
}

void line_server::on_client_line(client_handler h)
{
    std::lock_guard<std::mutex> guard(lock);
    client_line_handler = std::move(h);
}

// Only the server thread closes descriptors (or stop(), after it ended), so
// the descriptors it polls stay valid while it polls them.
void line_server::close_client_locked(std::size_t index)
{
    client &c = clients[index];
    if (c.tls) {
        SSL_shutdown(c.tls);
        SSL_free(c.tls);
    }
    if (c.fd >= 0)
        close(c.fd);
    clients.erase(clients.begin() + std::ptrdiff_t(index));
}

void line_server::run()
{
    for (;;) {
        // Rebuilds the poll set each round from the client list. Slot 0 is the wake descriptor,
        // slot 1 the listener, then one slot per client in the order of ids.
        std::vector<pollfd> p = {{endpoint.wake_fd, POLLIN, 0}, {endpoint.listen_fd, POLLIN, 0}};
        std::vector<int> ids;
        {
            std::lock_guard<std::mutex> guard(lock);
            // Silent clients are never polled, so nothing is ever read from them.
            if (!opts.silent)
                for (const client &c : clients) {
                    p.push_back({c.fd, POLLIN, 0});
                    ids.push_back(c.id);
                }
        }
        // The one-second timeout and an interrupted poll both just rebuild the set.
        if (poll(p.data(), p.size(), 1000) <= 0)
            continue;
        // Any event on the wake descriptor ends the thread, even with client data pending.
        if (p[0].revents)
            return;
        if (p[1].revents & POLLIN)
            accept_client();
        // ids holds client ids rather than indexes, because accept_client above may have evicted
        // clients and shifted the vector.
        for (std::size_t i = 0; i < ids.size(); i++)
            if (p[2 + i].revents)
                read_client(ids[i]);
    }
}

void line_server::accept_client()
{
    // Accepted sockets are nonblocking, which the drain loop in read_client and the handshake
    // polling rely on.
    int fd = accept4(endpoint.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    std::unique_lock<std::mutex> guard(lock);
    // Evicts the oldest first until there is room; with max_clients 1, each new connection
    // replaces the previous one.
    while (int(clients.size()) >= opts.max_clients)
        close_client_locked(0);
    // accepted counts every accepted connection, silent ones and failed handshakes included, and
    // also serves as the next id, so ids run 1, 2, 3.
    accepted++;
    client c;
    c.id = accepted;
    c.fd = fd;
    if (opts.silent) {
        clients.push_back(c); // connected, and never served
        changed.notify_all();
        return;
    }
    if (opts.tls) {
        c.tls = SSL_new(endpoint.ctx);
        SSL_set_fd(c.tls, fd);
        // The handshake runs while the lock is held, so every other call waits for it; io_limit_ms
        // bounds it.
        auto deadline = clock_type::now() + std::chrono::milliseconds(io_limit_ms);
        for (;;) {
            ERR_clear_error();
            int r = SSL_accept(c.tls);
            if (r == 1)
                break;
            int err = SSL_get_error(c.tls, r);
            short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            // A failed handshake uses up an id but never joins clients. Waiters are woken so a
            // test can check failed_handshakes().
            if (!events || !wait_fd(fd, events, deadline)) {
                handshake_failures++;
                SSL_free(c.tls);
                close(fd);
                changed.notify_all();
                return;
            }
        }
        const char *name = SSL_get_servername(c.tls, TLSEXT_NAMETYPE_host_name);
        // Only a successful handshake sets sni, and a client that sent no name resets it to "".
        sni = name ? name : "";
    }
    clients.push_back(c);
    // The greeting is sent under the lock, before anything is read from this client.
    for (const std::string &line : opts.greeting)
        write_locked(clients.back(), line + "\n");
    changed.notify_all();
}

void line_server::read_client(int id)
{
    std::vector<std::string> fresh;
    handler h;
    client_handler ch;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The client may have been evicted since the poll set was built; then there is nothing to
        // read.
        auto it = std::find_if(clients.begin(), clients.end(), [id](const client &c) { return c.id == id; });
        if (it == clients.end())
            return;
        client &c = *it;
        bool closed = false;
        char buf[4096];
        // Drains everything readable now; on the nonblocking socket the loop ends on would-block,
        // end of stream or error.
        for (;;) {
            int n;
            if (c.tls) {
                ERR_clear_error();
                n = SSL_read(c.tls, buf, sizeof buf);
                if (n <= 0) {
                    int err = SSL_get_error(c.tls, n);
                    // A request to wait means no more data for now; any other result counts as the
                    // connection closing.
                    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
                        break;
                    closed = true;
                    break;
                }
            } else {
                n = int(recv(c.fd, buf, sizeof buf, MSG_DONTWAIT));
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    break;
                if (n <= 0) {
                    closed = true;
                    break;
                }
            }
            c.partial.append(buf, std::size_t(n));
        }
        std::size_t nl;
        // Splits at LF only, so a CR before it stays in the line. An unterminated tail waits in
        // partial, and is dropped with the client if the connection closed.
        while ((nl = c.partial.find('\n')) != std::string::npos) {
            fresh.push_back(c.partial.substr(0, nl));
            c.partial.erase(0, nl + 1);
        }
        // Closing erases the client, so neither c nor it is used after this.
        if (closed)
            close_client_locked(std::size_t(it - clients.begin()));
        // Lines join the shared log before handlers run, so next_line() and received() see them
        // even while a handler is busy.
        lines.insert(lines.end(), fresh.begin(), fresh.end());
        h = line_handler;
        ch = client_line_handler;
        changed.notify_all();
    }
    // Handlers run outside the lock so they can send; for each line the per-client handler comes
    // first.
    for (const std::string &line : fresh) {
        if (ch)
            ch(*this, id, line);
        if (h)
            h(*this, line);
    }
}

bool line_server::write_locked(client &c, const std::string &bytes)
{
    // Nothing is written to a closed slot or in silent mode.
    if (c.fd < 0 || opts.silent)
        return false;
    // One io_limit_ms deadline covers the whole message, however many partial writes it takes.
    auto deadline = clock_type::now() + std::chrono::milliseconds(io_limit_ms);
    std::size_t done = 0;
    while (done < bytes.size()) {
        int n;
        short events = POLLOUT;
        if (c.tls) {
            ERR_clear_error();
            n = SSL_write(c.tls, bytes.data() + done, int(bytes.size() - done));
            if (n <= 0) {
                int err = SSL_get_error(c.tls, n);
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                    return false;
                events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                n = 0;
            }
        } else {
            // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
            n = int(send(c.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT));
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR)
                    return false;
                n = 0;
            }
        }
        done += std::size_t(n);
        // Waits only when nothing was written this round; after partial progress it tries again at
        // once.
        if (done < bytes.size() && n == 0 && !wait_fd(c.fd, events, deadline))
            return false;
    }
    return true;
}

bool line_server::wait_client(int timeout_ms) { return wait_clients(1, timeout_ms); }

bool line_server::wait_clients(int count, int timeout_ms)
{
    std::unique_lock<std::mutex> guard(lock);
    // For TLS, only finished handshakes count, because accept_client adds a client to the list
    // after its handshake.
    return changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                            [this, count] { return int(clients.size()) >= count; });
}

bool line_server::send_line(const std::string &line) { return send_raw(line + "\n"); }

bool line_server::send_raw(const std::string &bytes)
{
    std::lock_guard<std::mutex> guard(lock);
    if (clients.empty())
        return false;
    bool all = true;
    // Writes to every client even after one fails, and returns false if any failed; putting the
    // call before && keeps it from being skipped.
    for (client &c : clients)
        all = write_locked(c, bytes) && all;
    return all;
}

bool line_server::send_line_to(int id, const std::string &line)
{
    std::lock_guard<std::mutex> guard(lock);
    for (client &c : clients)
        if (c.id == id)
            return write_locked(c, line + "\n");
    return false;
}

std::optional<std::string> line_server::next_line(int timeout_ms)
{
    std::unique_lock<std::mutex> guard(lock);
    // A cursor into lines hands each line out once and in order; received() still returns lines
    // already taken.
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
    // The server thread may be polling these descriptors: stop the streams here
    // and let the thread's next read close them.
    for (const client &c : clients)
        shutdown(c.fd, SHUT_RDWR);
}

bool line_server::drop_client(int id)
{
    std::lock_guard<std::mutex> guard(lock);
    for (const client &c : clients)
        if (c.id == id) {
            // shutdown only ends the stream. The server thread then reads end of stream and closes
            // the client, so connected() falls a little later.
            shutdown(c.fd, SHUT_RDWR);
            return true;
        }
    return false;
}

int line_server::connections()
{
    std::lock_guard<std::mutex> guard(lock);
    // Replaced, dropped and failed-handshake connections all stay in this count.
    return accepted;
}

int line_server::connected()
{
    std::lock_guard<std::mutex> guard(lock);
    return int(clients.size());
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
