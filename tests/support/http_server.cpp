// Scriptable HTTP(S) server fixture on loopback.
#include "support/http_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_listener.h"

namespace {

// Caps what line() will buffer while looking for a CRLF: 1 << 20 bytes, so a header line that
// never ends fails the request instead of growing without bound.
constexpr std::size_t head_limit = 1 << 20;
// Largest body accepted, 256 MiB. It is checked against each chunk size, the decoded body so far,
// and a Content-Length.
constexpr std::size_t body_limit = std::size_t(256) << 20;
// Limits in milliseconds for the TLS handshake and for writing one whole answer.
constexpr int handshake_ms = 5000;
constexpr int write_ms = 10000;

// Gives the reason phrase for the status line. Codes not listed share the word "Status", so a test
// may use any number as the status.
const char *reason_of(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// One accepted connection and what it has read and not yet taken.
struct connection : loopback_stream {
    // Holds bytes received but not yet consumed by line() or take(). Data read past one request
    // stays here for the next request on a keep-alive connection.
    std::string in;

    // Runs the server side of the handshake on the nonblocking socket, polling in whichever
    // direction OpenSSL asks for, all within one handshake_ms budget. The SSL object stays in tls
    // even on failure, so serve() frees it.
    bool handshake(SSL_CTX *ctx)
    {
        tls = SSL_new(ctx);
        SSL_set_fd(tls, fd);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(handshake_ms);
        for (;;) {
            // Clears stale entries in the thread's error queue, which would otherwise make
            // SSL_get_error misreport this call's result.
            ERR_clear_error();
            int r = SSL_accept(tls);
            if (r == 1)
                return true;
            int err = SSL_get_error(tls, r);
            // Any other error, such as a protocol failure or a closed peer, maps to 0 and ends the
            // handshake below.
            short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            // The time left is recomputed each round, so several partial waits together stay
            // within the single deadline.
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count());
            // wait() also returns false when the wake descriptor fires, so stopping the server
            // cuts a handshake short.
            if (!events || left <= 0 || !wait(events, left))
                return false;
        }
    }

    // Appends what arrives to `in`; false on end of stream, error or stop.
    bool fill() { return read_some(in, -1); }

    // The next line ending in CRLF (without it); nothing at the end.
    std::optional<std::string> line()
    {
        // Only CRLF ends a line; a bare LF stays inside it.
        for (;;) {
            std::size_t at = in.find("\r\n");
            if (at != std::string::npos) {
                std::string l = in.substr(0, at);
                in.erase(0, at + 2);
                return l;
            }
            // Gives up once more than head_limit bytes are buffered with no CRLF, or when fill()
            // reports end of stream, error or stop.
            if (in.size() > head_limit || !fill())
                return std::nullopt;
        }
    }

    // Moves exactly n bytes from the front of in onto out, reading more as needed. If the stream
    // ends first it returns false and leaves out untouched.
    bool take(std::size_t n, std::string &out)
    {
        while (in.size() < n)
            if (!fill())
                return false;
        out.append(in, 0, n);
        in.erase(0, n);
        return true;
    }

    // One request; nothing when the client went away or sent nonsense.
    std::optional<http_request> read_request()
    {
        std::optional<std::string> first = line();
        if (!first)
            return std::nullopt;
        http_request r;
        // Splits the request line at its first and last space, so the target is everything between
        // them. For "GET /a b HTTP/1.1" the target is "/a b".
        std::size_t a = first->find(' '), b = first->rfind(' ');
        // With no space at all, or a single one (find and rfind agree), there is no target.
        if (a == std::string::npos || b == a)
            return std::nullopt;
        r.method = first->substr(0, a);
        r.target = first->substr(a + 1, b - a - 1);
        r.version = first->substr(b + 1);
        for (;;) {
            std::optional<std::string> h = line();
            if (!h)
                return std::nullopt;
            if (h->empty())
                break;
            std::size_t colon = h->find(':');
            if (colon == std::string::npos)
                return std::nullopt;
            // Strips leading spaces and tabs after the colon but keeps trailing ones. For an
            // all-blank value find_first_not_of gives npos and the erase empties it.
            std::string value = h->substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            // Headers keep their order and duplicates are not merged, so count() can see repeats.
            r.headers.emplace_back(h->substr(0, colon), value);
        }
        // Chunked wins over Content-Length when both are present. Only the first Transfer-Encoding
        // value is checked, and it must be exactly "chunked" in any case.
        if (strcasecmp(r.header("Transfer-Encoding").c_str(), "chunked") == 0) {
            r.chunked = true;
            for (;;) {
                std::optional<std::string> size_line = line();
                if (!size_line)
                    return std::nullopt;
                // Hex parsing stops at the first non-hex character, so a chunk extension is
                // ignored: "1a;x=y" gives 26.
                std::size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
                if (size > body_limit || r.body.size() > body_limit)
                    return std::nullopt;
                // A zero-size chunk ends the body; trailer lines are read and dropped up to the
                // blank line.
                if (size == 0) {
                    while (true) { // trailers up to the empty line
                        std::optional<std::string> t = line();
                        if (!t)
                            return std::nullopt;
                        if (t->empty())
                            break;
                    }
                    break;
                }
                // The CRLF after each chunk's data is consumed without being checked.
                std::string crlf;
                if (!take(size, r.body) || !take(2, crlf))
                    return std::nullopt;
            }
        } else if (!r.header("Content-Length").empty()) {
            // The length is parsed as decimal; text that does not start with digits gives 0, and
            // so an empty body.
            std::size_t length = std::strtoul(r.header("Content-Length").c_str(), nullptr, 10);
            if (length > body_limit || !take(length, r.body))
                return std::nullopt;
        }
        return r;
    }
};

} // namespace

// Returns the value of the first header whose name matches in any case. An absent header and one
// sent empty both give "".
std::string http_request::header(const std::string &name) const
{
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return h.second;
    return "";
}

int http_request::count(const std::string &name) const
{
    int n = 0;
    for (const auto &h : headers)
        n += strcasecmp(h.first.c_str(), name.c_str()) == 0;
    return n;
}

// Builds an answer whose only header is the JSON content type; serve() adds Content-Length when it
// writes the answer.
http_answer http_answer::json(const std::string &body, int status)
{
    http_answer a;
    a.status = status;
    a.headers = {{"Content-Type", "application/json"}};
    a.body = body;
    return a;
}

// stop() joins the acceptor and every connection thread before the members they use are destroyed.
http_server::~http_server() { stop(); }

bool http_server::start(const http_server_options &options)
{
    // The options are stored before the acceptor starts because serve() reads them on the
    // connection threads.
    opts = options;
    return listener.start({opts.tls, opts.cert_file, opts.key_file, opts.tls_max_version, opts.ipv6},
                          [this](int fd) { serve(fd); });
}

void http_server::stop() { listener.stop(); }

std::string http_server::url(const std::string &path) const
{
    const std::string host = opts.ipv6 ? "[::1]" : opts.tls ? "localhost" : "127.0.0.1";
    return (opts.tls ? "https://" : "http://") + host + ":" + std::to_string(listener.port()) + path;
}

void http_server::script(std::vector<http_answer> answers)
{
    std::lock_guard<std::mutex> guard(lock);
    // Appends after any answers still queued rather than replacing them.
    for (http_answer &a : answers)
        scripted.push_back(std::move(a));
}

void http_server::on_request(handler h)
{
    std::lock_guard<std::mutex> guard(lock);
    request_handler = std::move(h);
}

std::vector<http_request> http_server::requests()
{
    std::lock_guard<std::mutex> guard(lock);
    // Returns a copy, so the caller can inspect it while connection threads keep appending.
    return log;
}

bool http_server::wait_requests(std::size_t count, int timeout_ms)
{
    std::unique_lock<std::mutex> guard(lock);
    // The predicate is checked first and after each notify from answer_for(), so a count already
    // reached returns true at once. False means the timeout passed first.
    return changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return log.size() >= count; });
}

int http_server::connections() { return listener.accepted(); }

http_answer http_server::answer_for(const http_request &request)
{
    handler h;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Logs the request and wakes waiters before the answer is chosen, so wait_requests()
        // counts it even when the answer is never.
        log.push_back(request);
        changed.notify_all();
        if (!scripted.empty()) {
            http_answer a = std::move(scripted.front());
            scripted.pop_front();
            return a;
        }
        // The handler is copied under the lock and called outside it, so it may call script() or
        // requests() without deadlocking.
        h = request_handler;
    }
    if (h)
        return h(request);
    http_answer a;
    a.status = 404;
    return a;
}

void http_server::serve(int fd)
{
    // The stream polls the connection together with the acceptor's wake descriptor, so blocking
    // reads and writes end when the server stops.
    connection c{{fd, listener.wake_fd()}};
    if (!opts.tls || c.handshake(listener.tls())) {
        for (;;) {
            // Each pass reads one request and writes one answer, which keeps keep-alive
            // connections on this thread.
            std::optional<http_request> request = c.read_request();
            if (!request)
                break;
            http_answer a = answer_for(*request);
            if (a.never) {
                // With events 0 only the wake descriptor (and a hangup or error on the socket)
                // ends the wait, so the connection stays open and silent.
                c.wait(0, -1); // until the server stops
                break;
            }
            std::string bytes = a.raw;
            if (bytes.empty()) {
                bytes = "HTTP/1.1 " + std::to_string(a.status) + " " + reason_of(a.status) + "\r\n";
                bool has_length = false;
                for (const auto &h : a.headers) {
                    bytes += h.first + ": " + h.second + "\r\n";
                    // Notes whether the test supplied its own Content-Length, so none is added; a
                    // deliberately wrong value is sent as given.
                    has_length = has_length || strcasecmp(h.first.c_str(), "Content-Length") == 0;
                }
                // Otherwise the length is the body's byte count: the body "{}" gets
                // "Content-Length: 2".
                if (!has_length)
                    bytes += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
                if (a.close)
                    bytes += "Connection: close\r\n";
                bytes += "\r\n" + a.body;
            }
            // The connection ends after a failed write, an answer that asks to close, any raw
            // answer, or a client that sent Connection: close.
            if (!c.write_all(bytes, write_ms) || a.close || !a.raw.empty() ||
                strcasecmp(request->header("Connection").c_str(), "close") == 0)
                break;
        }
    }
    // tls is set whenever a handshake was attempted, whether or not it succeeded, and is shut down
    // and freed before the socket is closed.
    if (c.tls) {
        SSL_shutdown(c.tls);
        SSL_free(c.tls);
    }
    close(fd);
}
