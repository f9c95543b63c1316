// Leveled logging to the terminal or the system log, and rate formatting.
#include "core/log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits.h>
#include <poll.h>
#include <stdio_ext.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "core/options.h"
#include "core/secrets.h"

std::mutex log_lock;

namespace {

void default_write_line(const char *text, std::size_t length)
{
    // Write errors on standard output (a closed pipe, a full disk) are ignored.
    (void)fwrite(text, 1, length, stdout);
    (void)fflush(stdout);
}

void default_write_syslog(int priority, const char *text) { syslog(priority, "%s", text); }

const log_sink default_sink = {default_write_line, default_write_syslog};
std::atomic<const log_sink *> current_sink{&default_sink};

const char *level_colour(int level)
{
    switch (level) {
    case LOG_ERR: return "\x1b[31m";
    case LOG_WARNING: return "\x1b[33m";
    case LOG_NOTICE: return "\x1b[01;37m";
    case LOG_DEBUG: return "\x1b[90m";
    case LOG_HIGHLIGHT: return "\x1b[36m";
    default: return "";
    }
}

// The text of a line as it leaves the program, whichever writer takes it:
// formatted, and the passwords the program was given hidden. False when
// vsnprintf fails.
bool format_line(std::string &out, const char *format, va_list ap)
{
    va_list measure;
    va_copy(measure, ap);
    int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0)
        return false;
    std::string text(std::size_t(n) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, ap);
    text.resize(std::size_t(n));
    out = hide_passwords(text);
    return true;
}

} // namespace

void open_system_log()
{
    // Log filters select the program's entries on this identity and pid.
    openlog(SYSLOG_IDENTITY, LOG_PID, LOG_USER);
}

void log_set_sink(const log_sink *sink) { current_sink.store(sink ? sink : &default_sink); }

std::string strip_colour_codes(std::string_view text)
{
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';'))
                end++;
            if (end < text.size() && text[end] == 'm') {
                i = end + 1;
                continue;
            }
        }
        plain += text[i++];
    }
    return plain;
}

std::string colour_as_set(std::string_view text)
{
    return opt_no_color ? strip_colour_codes(text) : std::string(text);
}

namespace {

// The time-stamped line of the terminal, with its colours as set.
std::string terminal_line(int level, const std::string &message)
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    const char *colour = opt_no_color ? "" : level_colour(level);
    const char *reset = opt_no_color ? "" : "\x1b[0m";

    char stamp[64];
    snprintf(stamp, sizeof stamp, "[%d-%02d-%02d %02d:%02d:%02d]%s ", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, colour);
    std::string text = stamp;
    text += opt_no_color ? strip_colour_codes(message) : message;
    text += reset;
    text += '\n';
    return text;
}

int syslog_priority(int level) { return level == LOG_HIGHLIGHT ? LOG_NOTICE : level; }

} // namespace

namespace {
// Set once the orderly exit has begun.
std::atomic<bool> exit_begun{false};
void log_as_exit(int level, const std::string &message);
} // namespace

void log_message(int level, const char *format, ...)
{
    const log_sink *sink = current_sink.load();
    va_list ap;
    va_start(ap, format);
    std::string message;
    const bool ok = format_line(message, format, ap);
    va_end(ap);
    if (!ok)
        return;
    if (exit_begun.load()) {
        log_as_exit(level, message);
        return;
    }
    // The colour codes come from the program's own formats and arguments;
    // peer text arrives escaped, without a raw ESC. So with colours off (and
    // the system log never shows them) removing the codes leaves no escape
    // sequence in the line.
    if (opt_syslog) {
        sink->write_syslog(syslog_priority(level), strip_colour_codes(message).c_str());
        return;
    }
    const std::string text = terminal_line(level, message);
    std::lock_guard<std::mutex> guard(log_lock);
    sink->write_line(text.data(), text.size());
}

void format_rate(char *buffer, double rate)
{
    // The tier is chosen before rounding, and scaling multiplies by the
    // reciprocal: 9999.999 prints as "10000.00 H/s".
    if (rate < 1e4)
        snprintf(buffer, 32, "%.2f H/s", rate);
    else if (rate < 1e7)
        snprintf(buffer, 32, "%.2f %cH/s", rate * 0.001, 'k');
    else if (rate < 1e10)
        snprintf(buffer, 32, "%.2f %cH/s", rate * 0.000001, 'M');
    else if (rate < 1e13)
        snprintf(buffer, 32, "%.2f %cH/s", rate * 0.000000001, 'G');
    else
        snprintf(buffer, 32, "%.2f %cH/s", rate * 0.000000000001, 'T');
}

// The exit's own lines. glibc's syslog() and stdio's stdout wait, each under
// a lock of its own, on a reader that stopped; and a writer stuck that way
// holds log_lock too. So these lines take the lock and the output only
// within a deadline, and go to the descriptor and to a socket of their own.
namespace {

using exit_clock = std::chrono::steady_clock;

// How long one exit line may wait for the log.
constexpr std::chrono::milliseconds EXIT_LINE_PATIENCE{1000};

// Set once an exit line could not be written in time: the later ones are
// not tried, so that the exit does not wait a second for each.
std::atomic<bool> exit_output_stalled{false};

int ms_until(exit_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - exit_clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Waits until `fd` takes output, at most until `deadline`.
bool writable_by(int fd, exit_clock::time_point deadline)
{
    for (;;) {
        pollfd p = {fd, POLLOUT, 0};
        int r = poll(&p, 1, ms_until(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0 && (p.revents & POLLOUT);
    }
}

// All of `text` on `fd`, in pieces of at most PIPE_BUF bytes, each written
// only once the descriptor polls writable: a pipe that does takes such a
// piece whole, so no write waits.
bool write_by(int fd, const char *text, std::size_t length, exit_clock::time_point deadline)
{
    while (length > 0) {
        if (!writable_by(fd, deadline))
            return false;
        ssize_t n = write(fd, text, length < PIPE_BUF ? length : PIPE_BUF);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text += n;
        length -= std::size_t(n);
    }
    return true;
}

// The entry as glibc's syslog() sends it after open_system_log(), on a
// non-blocking socket of its own to the system log.
bool syslog_by(int priority, const std::string &message, exit_clock::time_point deadline)
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%h %e %T", &tm);
    char head[96];
    snprintf(head, sizeof head, "<%d>%s %s[%d]: ", LOG_USER | priority, stamp, SYSLOG_IDENTITY, int(getpid()));
    std::string entry = head + message;

    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", "/dev/log");
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            const bool other_type = errno == EPROTOTYPE;
            close(fd);
            if (other_type)
                continue;
            return false;
        }
        if (type == SOCK_STREAM)
            entry += '\0'; // a stream carries its entries NUL-terminated
        bool sent = false;
        for (;;) {
            ssize_t n = send(fd, entry.data(), entry.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == ssize_t(entry.size())) {
                sent = true;
                break;
            }
            if (n >= 0 && type == SOCK_STREAM) {
                entry.erase(0, std::size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !writable_by(fd, deadline))
                break;
        }
        close(fd);
        return sent;
    }
    return false;
}

// log_lock, unless it stays held until `deadline`.
bool lock_by(std::unique_lock<std::mutex> &hold, exit_clock::time_point deadline)
{
    while (!hold.try_lock()) {
        if (exit_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool write_exit_line(int level, const std::string &message)
{
    const exit_clock::time_point deadline = exit_clock::now() + EXIT_LINE_PATIENCE;
    const log_sink *sink = current_sink.load();
    if (opt_syslog) {
        const std::string plain = strip_colour_codes(message);
        if (sink != &default_sink) {
            sink->write_syslog(syslog_priority(level), plain.c_str());
            return true;
        }
        return syslog_by(syslog_priority(level), plain, deadline);
    }
    const std::string text = terminal_line(level, message);
    std::unique_lock<std::mutex> hold(log_lock, std::defer_lock);
    if (!lock_by(hold, deadline))
        return false;
    if (sink != &default_sink) {
        sink->write_line(text.data(), text.size());
        return true;
    }
    // Past stdio, whose own lock a stuck writer may hold; every log line is
    // flushed under log_lock, so nothing of the log waits in its buffer.
    return write_by(STDOUT_FILENO, text.data(), text.size(), deadline);
}

// `stream`'s buffer, written when that waits on nobody: a writer stuck on a
// stalled reader holds the stream's lock, and a stream with buffered bytes
// is flushed only when its descriptor takes output.
void flush_by(FILE *stream, exit_clock::time_point deadline)
{
    if (ftrylockfile(stream) != 0)
        return;
    if (__fpending(stream) > 0 && writable_by(fileno(stream), deadline))
        fflush_unlocked(stream);
    funlockfile(stream);
}

} // namespace

void log_exit_message(int level, const char *format, ...)
{
    if (exit_output_stalled.load())
        return;
    va_list ap;
    va_start(ap, format);
    std::string message;
    const bool ok = format_line(message, format, ap);
    va_end(ap);
    if (ok)
        log_as_exit(level, message);
}

void log_exit_begun() { exit_begun.store(true); }

namespace {

void log_as_exit(int level, const std::string &message)
{
    if (!exit_output_stalled.load() && !write_exit_line(level, message))
        exit_output_stalled.store(true);
}

} // namespace

void log_exit_lines(const std::vector<deferred_line> &lines)
{
    for (const deferred_line &line : lines)
        log_exit_message(line.level, "%s", line.text.c_str());
}

void keep_or_log_exit_lines(const std::vector<deferred_line> &lines, std::vector<deferred_line> *kept)
{
    if (kept)
        kept->insert(kept->end(), lines.begin(), lines.end());
    else
        log_exit_lines(lines);
}

void flush_output_for_exit()
{
    if (exit_output_stalled.load())
        return;
    const exit_clock::time_point deadline = exit_clock::now() + EXIT_LINE_PATIENCE;
    flush_by(stdout, deadline);
    flush_by(stderr, deadline);
}
