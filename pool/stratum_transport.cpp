// Newline-framed lines over a session's connection: whole-line sends under the
// socket lock, and a receive buffer that assembles lines across reads.
#include "pool/stratum_session.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/log.h"
#include "core/options.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::size_t chunk_size = 2048;
constexpr std::size_t read_size = 2044;

int ms_left(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? int(left) : 0;
}

// Waits for `events` until `deadline`; false on time-out or a poll failure.
bool wait_socket(int sock, short events, clock_type::time_point deadline)
{
    for (;;) {
        pollfd p{sock, events, 0};
        int ready = poll(&p, 1, ms_left(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// A line the peer has seen only part of cannot be taken back: the stream is
// stopped here, the reader then fails and the session's thread reconnects.
void abandon_stream(stratum_session &session)
{
    if (session.sock >= 0)
        shutdown(session.sock, SHUT_RDWR);
}

// A pool that reads nothing fills the socket, and every later send fails.
// Once that has lasted `stall_ms` the connection counts as lost: it is shut
// down, the reader fails and the session's thread reconnects. Called with
// sock_lock held.
void note_stalled_send(stratum_session &session, int stall_ms)
{
    const auto now = clock_type::now();
    if (!session.send_stalled_since)
        session.send_stalled_since = now;
    if (now - *session.send_stalled_since < std::chrono::milliseconds(stall_ms))
        return;
    log_message(LOG_ERR, "[%s] Stratum pool takes nothing sent, dropping the connection", stratum_label(session));
    abandon_stream(session);
}

// Called with sock_lock held.
bool send_plain(stratum_session &session, const std::string &out, const stratum_transport_settings &settings)
{
    const int finish_ms = settings.send_finish_ms;
    // Nothing sent yet: refusing now leaves the stream whole.
    pollfd p{session.sock, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) {
        note_stalled_send(session, settings.send_stall_ms);
        return false;
    }

    std::size_t sent = 0;
    clock_type::time_point deadline{};
    while (sent < out.size()) {
        ssize_t n = send(session.sock, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            if (sent == 0) {
                deadline = clock_type::now() + std::chrono::milliseconds(finish_ms);
                session.send_stalled_since.reset();
            }
            sent += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (sent == 0) {
                note_stalled_send(session, settings.send_stall_ms);
                return false;
            }
            if (wait_socket(session.sock, POLLOUT, deadline))
                continue;
        }
        if (sent > 0)
            abandon_stream(session);
        return false;
    }
    return true;
}

// Called with sock_lock held. OpenSSL may have written part of the records
// when it asks to wait, so the same write is repeated until it completes.
bool send_tls(stratum_session &session, const std::string &out, int finish_ms)
{
    const auto deadline = clock_type::now() + std::chrono::milliseconds(finish_ms);
    for (;;) {
        ERR_clear_error();
        int n = SSL_write(session.tls_conn, out.data(), int(out.size()));
        if (n == int(out.size()))
            return true;
        int err = SSL_get_error(session.tls_conn, n);
        short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (!events || !wait_socket(session.sock, events, deadline)) {
            abandon_stream(session);
            return false;
        }
    }
}

// Blank lines carry nothing: newlines before a line are dropped.
void skip_newlines(std::string &buf)
{
    std::size_t first = buf.find_first_not_of('\n');
    buf.erase(0, first == std::string::npos ? buf.size() : first);
}

// The whole chunk is kept, zero bytes included: a zero byte spoils only the
// line it is in (see next_buffered_line), never the lines read with it.
void append_chunk(stratum_session &session, const char *chunk, std::size_t n)
{
    std::size_t needed = session.recv_buf.size() + n + 1;
    if (needed >= session.recv_size) {
        session.recv_size = needed / chunk_size * chunk_size + chunk_size;
        session.recv_buf.reserve(session.recv_size);
    }
    session.recv_buf.append(chunk, n);
}

std::string take_line(stratum_session &session)
{
    std::string &buf = session.recv_buf;
    std::size_t end = buf.find('\n');
    std::string line = buf.substr(0, end);
    buf.erase(0, end == std::string::npos ? buf.size() : end + 1);
    if (opt_protocol_dump)
        log_message(LOG_DEBUG, "[%s] < %s", stratum_label(session), log_escape(line).c_str());
    return line;
}

// A line holding a zero byte is no text a pool means to send; it is dropped
// alone. True when it was.
bool drop_if_spoilt(const std::string &line)
{
    if (line.find('\0') == std::string::npos)
        return false;
    log_message(LOG_ERR, "stratum_recv_line dropped a line holding a zero byte: %s", log_escape(line).c_str());
    return true;
}

// The next whole buffered line that is not spoilt; false when no whole line
// is left.
bool next_buffered_line(stratum_session &session, std::string &line)
{
    for (;;) {
        skip_newlines(session.recv_buf);
        if (session.recv_buf.find('\n') == std::string::npos)
            return false;
        line = take_line(session);
        if (!drop_if_spoilt(line))
            return true;
    }
}

enum class read_result { data, none_yet, closed };

} // namespace

bool stratum_send_line(stratum_session &session, std::string_view line)
{
    return stratum_send_line(session, line, line);
}

bool stratum_send_line(stratum_session &session, std::string_view line, std::string_view dump_as)
{
    if (opt_protocol_dump)
        log_message(LOG_DEBUG, "[%s] > %s", stratum_label(session), log_escape(dump_as).c_str());
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out.push_back('\n');
    const stratum_transport_settings settings = stratum_get_transport_settings();

    std::lock_guard<std::mutex> guard(session.sock_lock);
    if (!session.http_conn)
        return false;
    return session.tls_conn ? send_tls(session, out, settings.send_finish_ms) : send_plain(session, out, settings);
}

bool stratum_wait_data(stratum_session &session, int timeout_ms)
{
    if (session.recv_buf.find('\n') != std::string::npos)
        return true;
    int sock;
    {
        std::lock_guard<std::mutex> guard(session.sock_lock);
        if (!session.http_conn)
            return false;
        if (session.tls_conn && SSL_pending(session.tls_conn) > 0)
            return true;
        sock = session.sock;
    }
    pollfd p{sock, POLLIN, 0};
    int ready;
    do
        ready = poll(&p, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

std::optional<std::string> stratum_recv_line(stratum_session &session)
{
    std::string line;
    if (next_buffered_line(session, line))
        return line;

    const stratum_transport_settings settings = stratum_get_transport_settings();
    int sock;
    bool tls;
    {
        std::lock_guard<std::mutex> guard(session.sock_lock);
        if (!session.http_conn) {
            log_message(LOG_ERR, "stratum_recv_line failed");
            return std::nullopt;
        }
        sock = session.sock;
        tls = session.tls_conn != nullptr;
    }

    // One window for the whole line. Reads that bring nothing (TLS records with
    // no application data, such as session tickets) just wait again within it.
    const auto deadline = clock_type::now() + std::chrono::milliseconds(settings.recv_timeout_ms);
    bool got_data = false;
    char chunk[chunk_size];
    for (;;) {
        std::memset(chunk, 0, sizeof chunk);
        read_result result;
        short wait_for = POLLIN;
        ssize_t n;
        if (tls) {
            std::lock_guard<std::mutex> guard(session.sock_lock);
            if (!session.tls_conn) {
                result = read_result::closed;
            } else {
                ERR_clear_error();
                int r = SSL_read(session.tls_conn, chunk, int(read_size));
                int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(session.tls_conn, r);
                n = r;
                if (r > 0)
                    result = read_result::data;
                else if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
                    result = read_result::none_yet, wait_for = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
                else
                    result = read_result::closed;
            }
        } else {
            n = recv(sock, chunk, read_size, MSG_DONTWAIT);
            if (n > 0)
                result = read_result::data;
            else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                result = read_result::none_yet;
            else
                result = read_result::closed;
        }

        if (result == read_result::closed) {
            log_message(LOG_ERR, "stratum_recv_line failed");
            return std::nullopt;
        }
        if (result == read_result::data) {
            got_data = true;
            append_chunk(session, chunk, std::size_t(n));
            // The text already buffered holds no newline: only a chunk with
            // one can complete a line.
            if (std::memchr(chunk, '\n', std::size_t(n)) && next_buffered_line(session, line))
                return line;
            if (session.recv_buf.size() >= settings.recv_cap) {
                // A peer that streams without newlines is not a Stratum pool.
                session.recv_buf.clear();
                log_message(LOG_ERR, "stratum_recv_line failed");
                return std::nullopt;
            }
            continue;
        }
        if (ms_left(deadline) == 0 || !wait_socket(sock, wait_for, deadline))
            break;
    }

    if (!got_data) {
        log_message(LOG_ERR, "stratum_recv_line timed out");
        return std::nullopt;
    }
    if (session.recv_buf.empty()) {
        log_message(LOG_ERR, "stratum_recv_line failed to parse a newline-terminated string");
        return std::nullopt;
    }
    // No newline within the window: the text so far is the line.
    line = take_line(session);
    if (drop_if_spoilt(line))
        return std::nullopt;
    return line;
}
