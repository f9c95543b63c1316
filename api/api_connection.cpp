// One API client connection from accept to close: the reading of its request
// (an HTTP header block may take several reads), the reply it gets and the
// non-blocking writing of that reply. The server thread drives many of these
// at once; none of them ever blocks it.
#include "api/api_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.h"
#include "core/options.h"

namespace {

// Closing with unread input makes the kernel reset the connection, which can
// destroy a reply the client has not read yet: finish our side first and
// discard what is already waiting.
void close_gracefully(int fd)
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

// The reply bytes for one request, or nothing when the connection is closed
// without a reply.
std::optional<std::string> answer(std::string_view data, uint32_t client)
{
    std::optional<api_request> request = api_parse_request(data);
    if (!request)
        return std::nullopt;
    const api_command *command = api_find_command(request->command);
    api_decision decision = api_command_allowed(command, *request, client);
    // A page of another site: closed unanswered, like a client the allow list
    // refuses, before any command runs.
    if (!decision.foreign.empty()) {
        if (opt_debug)
            log_message(LOG_DEBUG, "API: request from %s refused, %s", api_address_text(client).c_str(),
                        log_escape(decision.foreign).c_str());
        return std::nullopt;
    }
    const char *param = request->param ? request->param->c_str() : nullptr;
    if (opt_debug && opt_protocol_dump && !(request->command.empty() && !param)) {
        // A new pool URL may carry a password: it is shown by seturl's own line, masked.
        const char *shown = param && request->command == "seturl" ? "..." : (param ? param : "");
        log_message(LOG_DEBUG, "API: exec command %s(%s)", log_escape(request->command).c_str(),
                    log_escape(shown).c_str());
    }
    if (decision.verdict == api_verdict::closed)
        return std::nullopt;
    std::string reply;
    if (decision.verdict == api_verdict::run)
        reply = command->handler(param, client);
    else
        log_message(LOG_WARNING, "API: %s from %s refused", command->name, api_address_text(client).c_str());

    if (request->websocket) {
        if (opt_protocol_dump)
            log_message(LOG_DEBUG, "clientkey: %s", log_escape(request->key).c_str());
        return api_websocket_response(request->key, reply, request->text_protocol);
    }
    reply.push_back('\0'); // plain replies end with their NUL
    return reply;
}

} // namespace

std::string api_address_text(uint32_t client)
{
    in_addr address{htonl(client)};
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

bool api_connection_open(api_connection &c, int fd, uint32_t client, api_clock::time_point deadline)
{
    c = api_connection{};
    c.fd = fd;
    c.client = client;
    c.deadline = deadline;
    bool admitted = api_client_admitted(client);
    if (opt_debug && opt_protocol_dump)
        log_message(LOG_DEBUG, "API: connection from %s - %s", api_address_text(client).c_str(),
                    admitted ? "Accepted" : "Ignored");
    int flags = fcntl(fd, F_GETFL);
    if (!admitted || flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        close(fd);
        c.fd = -1;
        return false;
    }
    return true;
}

short api_connection_events(const api_connection &c) { return c.replying ? POLLOUT : POLLIN; }

bool api_connection_step(api_connection &c)
{
    if (!c.replying) {
        std::size_t had = c.in.size();
        std::size_t room = had < API_HEADER_LIMIT ? API_HEADER_LIMIT - had : 0;
        c.in.resize(had + room);
        ssize_t length = room ? recv(c.fd, c.in.data() + had, room, MSG_DONTWAIT) : 0;
        int error = length < 0 ? errno : 0;
        c.in.resize(had + (length > 0 ? std::size_t(length) : 0));
        if (length < 0 && (error == EINTR || error == EAGAIN || error == EWOULDBLOCK))
            return true; // nothing yet: the request is still to come
        if (length < 0 || (length == 0 && c.in.empty())) {
            api_connection_finish(c);
            return false;
        }
        api_read_progress progress = api_request_progress(c.in, length == 0);
        if (progress.state == api_read_state::more && length > 0)
            return true;
        // A block that cannot end any more (too long, cut short) is refused
        // like a page of another site: the headers that would tell are unread.
        if (progress.state != api_read_state::complete) {
            api_connection_finish(c);
            return false;
        }
        bool quit_before = api_quit_requested.load();
        std::optional<std::string> reply = answer(std::string_view(c.in).substr(0, progress.length), c.client);
        c.quit = !quit_before && api_quit_requested.load();
        if (!reply) {
            api_connection_finish(c);
            return false;
        }
        c.out = std::move(*reply);
        c.replying = true;
    }

    while (c.sent < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true; // the client reads slowly: wait until it can take more
        if (n <= 0)
            break; // the client went away
        c.sent += std::size_t(n);
    }
    api_connection_finish(c);
    return false;
}

void api_connection_finish(api_connection &c)
{
    if (c.fd >= 0)
        close_gracefully(c.fd);
    c.fd = -1;
}

void api_connection_drop(api_connection &c)
{
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
}
