// Test client for the API socket.
#include "support/api_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// The local port stays 0, so the kernel picks one. Binding to `source` lets the server see that
// address, for example 127.0.0.2. If bind or connect fails, the socket is closed and -1 is
// returned.
int api_connect(int port, const char *source)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

// Sends what the server takes of `text`.
void send_all(int fd, const std::string &text)
{
    // Loops over short writes. MSG_NOSIGNAL turns a write to a closed peer into an error return
    // instead of SIGPIPE ending the test process. An empty text sends nothing.
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the server may close before taking everything
        sent += std::size_t(n);
    }
}

} // namespace

// connected is true because the caller passes a socket that is already connected. The time left is
// worked out again on each pass, so all reads together take at most `timeout`. recv returning 0 or
// an error sets closed. A poll timeout or error returns with closed still false, keeping the bytes
// collected so far.
api_exchange_result api_exchange_on(int fd, const std::string &request, std::chrono::milliseconds timeout)
{
    api_exchange_result result;
    result.connected = true;
    send_all(fd, request);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, int(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            result.closed = true;
            break;
        }
        result.bytes.append(buffer, std::size_t(n));
    }
    return result;
}

// Each try may wait up to 5000 ms for its answer, so a try that connects can return after `within`
// has passed. Tries are 100 ms apart. If none connects, the last result is returned, with
// connected false.
api_exchange_result api_first_answer(int port, const std::string &request, std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    api_exchange_result r;
    while (std::chrono::steady_clock::now() < deadline) {
        r = api_exchange(port, request, "127.0.0.1", std::chrono::milliseconds(5000));
        if (r.connected)
            return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return r;
}

// A failed connect returns a default result (connected false, no bytes). Otherwise the socket is
// closed after collecting, whatever the outcome.
api_exchange_result api_exchange(int port, const std::string &request, const char *source,
                                 std::chrono::milliseconds timeout)
{
    int fd = api_connect(port, source);
    if (fd < 0)
        return {};
    api_exchange_result result = api_exchange_on(fd, request, timeout);
    close(fd);
    return result;
}

// A default result is returned when the connect fails.
api_exchange_result api_exchange_pieces(int port, const std::vector<std::string> &pieces, api_leave leave,
                                        std::chrono::milliseconds pause, std::chrono::milliseconds timeout)
{
    int fd = api_connect(port);
    if (fd < 0)
        return {};
    int one = 1;
    // TCP_NODELAY stops Nagle's algorithm from merging small pieces into one segment. The pause
    // comes only between pieces, never after the last one.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (std::size_t i = 0; i < pieces.size(); i++) {
        if (i > 0)
            std::this_thread::sleep_for(pause);
        send_all(fd, pieces[i]);
    }
    api_exchange_result result;
    result.connected = true;
    // connected is set before leaving. With api_leave::close it stays true while bytes stays empty
    // and closed stays false, because nothing is read.
    if (leave == api_leave::half_close)
        shutdown(fd, SHUT_WR);
    if (leave != api_leave::close)
        result = api_exchange_on(fd, "", timeout);
    close(fd);
    return result;
}


const std::string chromium_agent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                   "HeadlessChrome/156.0.0.0 Safari/537.36";

// The path is always /quit. Only the Host and Accept values change between calls.
std::string chromium_image(const std::string &host, const std::string &accept)
{
    return "GET /quit HTTP/1.1\r\nHost: " + host + "\r\nConnection: keep-alive\r\nUser-Agent: " + chromium_agent +
           "\r\nAccept: " + accept +
           "\r\nReferer: http://127.0.0.1:8000/\r\nAccept-Encoding: gzip, deflate, br, zstd\r\nAccept-Language: "
           "en-US\r\n\r\n";
}

std::string chromium_navigation(const std::string &path, const std::string &port)
{
    return "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nConnection: keep-alive\r\nUpgrade-Insecure-Requests: 1\r\nUser-Agent: " + chromium_agent +
           "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;"
           "q=0.8,application/signed-exchange;v=b3;q=0.7\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n"
           "Sec-Fetch-User: ?1\r\nSec-Fetch-Dest: document\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n"
           "Accept-Language: en-US\r\n\r\n";
}

std::string chromium_websocket(const std::string &path, const std::string &host, const std::string &origin,
                               const std::string &key)
{
    return "GET /" + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: Upgrade\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nUser-Agent: " +
           chromium_agent + "\r\nUpgrade: websocket\r\nOrigin: " + origin +
           "\r\nSec-WebSocket-Version: 13\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n"
           "Accept-Language: en-US\r\nSec-WebSocket-Key: " +
           key + "\r\nSec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n";
}
