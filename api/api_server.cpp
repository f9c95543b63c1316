// The API's socket: set-up with bind retries, then one thread that serves
// many clients side by side with poll, each within its request deadline.
#include "api/api_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/exit.h"
#include "core/log.h"
#include "core/options.h"
#include "pool/queue.h"

time_t api_start_time = 0;
std::atomic<bool> api_quit_requested{false};
std::atomic<uint32_t> api_quit_client{0};

namespace {

constexpr const char *unavailable = " - API will not be available";

[[noreturn]] void exit_saying(int status, const char *reason)
{
    cleanup_and_exit_saying(status, LOG_WARNING, "%s", reason);
}

constexpr api_hooks default_hooks = {exit_saying, 1000, 20000, 61000, 1000};
api_hooks hooks = default_hooks;

std::atomic<int> listening_port{0};
std::atomic<int> listening_fd{-1};
std::atomic<bool> stop_requested{false};

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Errors that concern one connection or a passing shortage, not the socket.
bool accept_error_passes(int error)
{
    switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
        return true;
    default:
        return false;
    }
}

bool short_of_resources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The listening socket, or -1 after its message.
int open_listener(const char *bind_text, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_message(LOG_ERR, "API initialisation failed (%s)%s", strerror(errno), unavailable);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    std::optional<uint32_t> bind_address = bind_text ? api_bind_address(bind_text, api_allow_count) : std::nullopt;
    if (!bind_address) {
        log_message(LOG_ERR, "API initialisation 2 failed (%s)%s", strerror(EINVAL), unavailable);
        close(fd);
        return -1;
    }
    address.sin_addr.s_addr = htonl(*bind_address);
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        log_message(LOG_DEBUG, "API setsockopt SO_REUSEADDR failed (ignored): %s", strerror(errno));

    auto first = std::chrono::steady_clock::now();
    while (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        int error = errno;
        auto waited = std::chrono::steady_clock::now() - first;
        if (waited > std::chrono::milliseconds(hooks.bind_give_up_ms)) {
            log_message(LOG_WARNING, "API bind to port %d failed (%s)%s", port, strerror(error), unavailable);
            close(fd);
            return -1;
        }
        if (!opt_quiet || opt_debug)
            log_message(LOG_WARNING, "API bind to port %d failed - trying again in 20sec", port);
        sleep_ms(hooks.bind_retry_pause_ms);
    }
    // Clients are taken off the queue at once and served side by side; a short
    // queue would only make a burst of connections wait for SYN retries.
    if (listen(fd, SOMAXCONN) != 0) {
        log_message(LOG_ERR, "API initialisation 3 failed (%s)%s", strerror(errno), unavailable);
        close(fd);
        return -1;
    }
    return fd;
}

// Removes finished connections, keeping the order of the others.
void sweep(std::deque<api_connection> &open)
{
    std::erase_if(open, [](const api_connection &c) { return c.fd < 0; });
}

// Accepts what is waiting, at most `room` connections. False when the
// listening socket failed for good.
bool accept_waiting(int fd, std::deque<api_connection> &open, std::size_t room,
                    api_clock::time_point &pause_until)
{
    for (std::size_t taken = 0; taken < room; taken++) {
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        int client = accept4(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length, SOCK_CLOEXEC);
        if (client < 0) {
            int error = errno;
            if (stop_requested.load() || error == EAGAIN || error == EWOULDBLOCK)
                return true;
            if (accept_error_passes(error)) {
                // Out of descriptors or memory: stop taking new clients for a
                // moment rather than spin on a listener that stays readable.
                if (short_of_resources(error)) {
                    pause_until = api_clock::now() + std::chrono::milliseconds(100);
                    return true;
                }
                continue;
            }
            log_message(LOG_ERR, "API failed (%s)%s", strerror(error), unavailable);
            return false;
        }
        api_connection c;
        auto deadline = api_clock::now() + std::chrono::milliseconds(hooks.request_deadline_ms);
        if (!api_connection_open(c, client, ntohl(peer.sin_addr.s_addr), deadline))
            continue;
        if (open.size() >= API_CONNECTION_LIMIT) {
            api_connection_drop(open.front());
            open.pop_front();
        }
        open.push_back(std::move(c));
    }
    return true;
}

// Serves every connection side by side until quit has been answered, the
// listener fails or a test stops the server.
void serve(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);

    std::deque<api_connection> open; // oldest first
    std::vector<pollfd> polled;
    api_clock::time_point pause_until{};
    bool quitting = false;
    for (;;) {
        auto now = api_clock::now();
        bool accepting = !quitting && now >= pause_until;
        polled.clear();
        polled.push_back({accepting ? fd : -1, POLLIN, 0});
        auto wake = now + std::chrono::milliseconds(1000);
        if (!accepting && !quitting && pause_until < wake)
            wake = pause_until;
        for (const api_connection &c : open) {
            polled.push_back({c.fd, api_connection_events(c), 0});
            if (c.deadline < wake)
                wake = c.deadline;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
        int ready = poll(polled.data(), polled.size(), wait > 0 ? int(wait) + 1 : 0);
        if (ready < 0 && errno != EINTR) {
            log_message(LOG_ERR, "API failed (%s)%s", strerror(errno), unavailable);
            break;
        }
        if (stop_requested.load())
            break;

        // Clients first: one that is ready is served before new ones can push it out.
        bool quit_done = false;
        now = api_clock::now();
        for (std::size_t i = 0; i < open.size(); i++) {
            api_connection &c = open[i];
            if (ready > 0 && polled[i + 1].revents != 0 && !api_connection_step(c)) {
                quit_done |= c.quit;
                continue;
            }
            if (c.deadline <= now) {
                quit_done |= c.quit;
                api_connection_drop(c);
                continue;
            }
            quitting |= c.quit;
        }
        sweep(open);
        if (quit_done || (api_quit_requested.load() && !quitting))
            break;

        if (accepting && ready > 0 && (polled[0].revents & (POLLIN | POLLERR | POLLHUP))) {
            // At most half the limit per pass, so that a burst of connections
            // cannot push out one accepted in the same pass before it is read.
            if (!accept_waiting(fd, open, API_CONNECTION_LIMIT / 2, pause_until))
                break;
        }
    }
    for (api_connection &c : open)
        api_connection_drop(c);
}

} // namespace

std::string api_quit_reason() { return "API: quit from " + api_address_text(api_quit_client.load()); }

void api_set_hooks(const api_hooks *replacement) { hooks = replacement ? *replacement : default_hooks; }

int api_listening_port() { return listening_port.load(); }

void api_stop()
{
    stop_requested.store(true);
    int fd = listening_fd.load();
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR); // wakes the poll on the listener
}

void api_serve_connection(int fd, uint32_t client)
{
    api_connection c;
    auto deadline = api_clock::now() + std::chrono::milliseconds(hooks.request_deadline_ms);
    if (!api_connection_open(c, fd, client, deadline))
        return;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - api_clock::now()).count();
        if (left <= 0) {
            api_connection_drop(c);
            return;
        }
        pollfd p{c.fd, api_connection_events(c), 0};
        int ready = poll(&p, 1, int(left));
        if (ready < 0 && errno != EINTR) {
            api_connection_drop(c);
            return;
        }
        if (ready > 0 && !api_connection_step(c))
            return;
    }
}

void *api_server_thread(void *arg)
{
    thread_slot *slot = static_cast<thread_slot *>(arg);
    api_start_time = time(nullptr);
    api_quit_requested.store(false);
    stop_requested.store(false);

    try {
        api_build_allow_list(opt_api_bind.load());
    } catch (const std::bad_alloc &) {
        log_message(LOG_ERR, "API: out of memory");
        cleanup_and_exit(1);
    }

    sleep_ms(hooks.start_delay_ms);
    int fd = open_listener(opt_api_bind.load(), opt_api_port);
    if (fd >= 0) {
        sockaddr_in bound{};
        socklen_t bound_length = sizeof bound;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bound_length) == 0)
            listening_port.store(ntohs(bound.sin_port));
        listening_fd.store(fd);
        if (!stop_requested.load())
            serve(fd);
        listening_fd.store(-1);
        listening_port.store(0);
        close(fd);
    }

    if (slot && slot->q)
        queue_freeze(slot->q);
    if (api_quit_requested.load())
        hooks.quit(1, api_quit_reason().c_str());
    return nullptr;
}
