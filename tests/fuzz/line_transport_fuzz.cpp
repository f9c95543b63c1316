// libFuzzer entry for the receiving side of the Stratum line transport: bytes
// arrive in pieces of any size on a plain connection and come back as lines.
// Built and run by scripts/fuzz. The input is a series of pieces, each a
// length byte followed by up to that many bytes; after each piece the lines
// already complete are taken, and at the end the peer closes.
#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.h"
#include "core/options.h"
#include "pool/stratum_session.h"

namespace {

void drop_line(const char *, std::size_t) {}
void drop_syslog(int, const char *) {}
const log_sink quiet_sink = {drop_line, drop_syslog};

constexpr std::size_t cap = 1024; // a small receive cap, so that inputs reach it

bool write_all(int fd, const uint8_t *data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// Takes lines while one is buffered or bytes are waiting; false once the
// transport reported the connection lost.
bool take_lines(stratum_session &session, std::size_t &line_bytes)
{
    while (stratum_wait_data(session, 0)) {
        std::optional<std::string> line = stratum_recv_line(session);
        if (!line)
            return false;
        if (line->find('\n') != std::string::npos || line->find('\0') != std::string::npos ||
            session.recv_buf.size() > cap)
            __builtin_trap();
        line_bytes += line->size();
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    static stratum_session &session = *new stratum_session("Fuzz");
    static CURL *handle = [] {
        log_set_sink(&quiet_sink);
        opt_protocol_dump = true; // received lines go through the log's escaping too
        stratum_transport_settings settings;
        settings.recv_timeout_ms = 0; // a partial line is taken as it stands at once
        settings.recv_cap = cap;
        stratum_set_transport_settings(settings);
        return curl_easy_init();
    }();
    int pair[2];
    if (!handle || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    // A connected session without libcurl's part: the handle only marks it so.
    session.http_conn = handle;
    session.sock = pair[0];
    session.recv_buf.clear();

    std::size_t line_bytes = 0;
    bool open = true;
    for (std::size_t at = 0; open && at < size;) {
        std::size_t piece = std::min<std::size_t>(data[at], size - at - 1);
        if (!write_all(pair[1], data + at + 1, piece))
            break;
        at += 1 + piece;
        open = take_lines(session, line_bytes);
    }
    close(pair[1]);
    while (open) {
        std::optional<std::string> line = stratum_recv_line(session);
        if (!line)
            break;
        if (line->find('\n') != std::string::npos || line->find('\0') != std::string::npos)
            __builtin_trap(); // a line with a zero byte is dropped, never returned
        line_bytes += line->size();
    }
    if (line_bytes > size)
        __builtin_trap(); // lines hold only bytes that arrived

    session.http_conn = nullptr;
    session.sock = -1;
    close(pair[0]);
    return 0;
}
