// The API's socket: set-up with bind retries, the accept loop and the
// handling of one connection at a time.
#include "api/api_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/exit.h"
#include "core/log.h"
#include "core/options.h"
#include "pool/queue.h"

time_t api_start_time = 0;
std::atomic<bool> api_quit_requested{false};

namespace {

constexpr const char *unavailable = " - API will not be available";

constexpr api_hooks default_hooks = {cleanup_and_exit, 1000, 20000, 61000, 3000};
api_hooks hooks = default_hooks;

std::atomic<int> listening_port{0};
std::atomic<int> listening_fd{-1};
std::atomic<bool> stop_requested{false};

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string address_text(uint32_t client)
{
    in_addr address{htonl(client)};
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

void set_timeouts(int fd, unsigned ms)
{
    timeval tv{time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The whole of `data`, or false when the client went away or stalled.
bool send_all(int fd, const char *data, std::size_t length)
{
    while (length > 0) {
        ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        length -= std::size_t(sent);
    }
    return true;
}

// Closing with unread input makes the kernel reset the connection, which can
// destroy a reply the client has not read yet: finish our side first and
// discard what is already waiting.
void close_connection(int fd)
{
    shutdown(fd, SHUT_WR);
    char scrap[4096];
    for (int i = 0; i < 16; i++) {
        ssize_t r = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (r <= 0 && !(r < 0 && errno == EINTR))
            break;
    }
    close(fd);
}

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
    if (!bind_text || inet_pton(AF_INET, bind_text, &address.sin_addr) != 1) {
        log_message(LOG_ERR, "API initialisation 2 failed (%s)%s", strerror(EINVAL), unavailable);
        close(fd);
        return -1;
    }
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
    if (listen(fd, 10) != 0) {
        log_message(LOG_ERR, "API initialisation 3 failed (%s)%s", strerror(errno), unavailable);
        close(fd);
        return -1;
    }
    return fd;
}

void accept_loop(int fd)
{
    while (!api_quit_requested.load()) {
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        int client = accept4(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length, SOCK_CLOEXEC);
        if (client < 0) {
            int error = errno;
            if (stop_requested.load())
                return;
            if (accept_error_passes(error)) {
                if (short_of_resources(error))
                    sleep_ms(1000);
                continue;
            }
            log_message(LOG_ERR, "API failed (%s)%s", strerror(error), unavailable);
            return;
        }
        api_serve_connection(client, ntohl(peer.sin_addr.s_addr));
    }
}

} // namespace

void api_set_hooks(const api_hooks *replacement) { hooks = replacement ? *replacement : default_hooks; }

int api_listening_port() { return listening_port.load(); }

void api_stop()
{
    stop_requested.store(true);
    int fd = listening_fd.load();
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR); // wakes accept with an error
}

void api_serve_connection(int fd, uint32_t client)
{
    bool admitted = api_client_admitted(client);
    if (opt_debug && opt_protocol_dump)
        log_message(LOG_DEBUG, "API: connection from %s - %s", address_text(client).c_str(),
                    admitted ? "Accepted" : "Ignored");
    if (!admitted) {
        close(fd);
        return;
    }
    set_timeouts(fd, hooks.io_timeout_ms);

    char buffer[API_REQUEST_LIMIT];
    ssize_t length;
    do
        length = recv(fd, buffer, sizeof buffer, 0);
    while (length < 0 && errno == EINTR);
    if (length <= 0) {
        close_connection(fd);
        return;
    }

    std::optional<api_request> request = api_parse_request(std::string_view(buffer, std::size_t(length)));
    if (!request) {
        close_connection(fd);
        return;
    }
    const char *param = request->param ? request->param->c_str() : nullptr;
    if (opt_debug && opt_protocol_dump && !(request->command.empty() && !param)) {
        // A new pool URL may carry a password: it is shown by seturl's own line, masked.
        const char *shown = param && request->command == "seturl" ? "..." : (param ? param : "");
        log_message(LOG_DEBUG, "API: exec command %s(%s)", request->command.c_str(), shown);
    }
    const api_command *command = api_find_command(request->command);
    if (!command) {
        close_connection(fd);
        return;
    }
    std::string reply = command->handler(param, client);

    if (request->websocket) {
        if (opt_protocol_dump)
            log_message(LOG_DEBUG, "clientkey: %s", request->key.c_str());
        std::string response = api_websocket_response(request->key, reply, request->text_protocol);
        send_all(fd, response.data(), response.size());
    } else {
        send_all(fd, reply.c_str(), reply.size() + 1); // with its NUL
    }
    close_connection(fd);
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
            accept_loop(fd);
        listening_fd.store(-1);
        listening_port.store(0);
        close(fd);
    }

    if (slot && slot->q)
        queue_freeze(slot->q);
    if (api_quit_requested.load())
        hooks.quit(1);
    return nullptr;
}
