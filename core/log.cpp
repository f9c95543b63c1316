// Leveled logging to the terminal or the system log, and rate formatting.
#include "core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/options.h"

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

// Formats into a string sized to the text; returns false when vsnprintf fails.
bool vformat(std::string &out, const char *format, va_list ap)
{
    va_list measure;
    va_copy(measure, ap);
    int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0)
        return false;
    std::size_t start = out.size();
    out.resize(start + std::size_t(n) + 1);
    vsnprintf(out.data() + start, std::size_t(n) + 1, format, ap);
    out.resize(start + std::size_t(n));
    return true;
}

} // namespace

void open_system_log()
{
    // Log filters select the program's entries on this identity and pid.
    openlog("delvmine", LOG_PID, LOG_USER);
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

void log_message(int level, const char *format, ...)
{
    const log_sink *sink = current_sink.load();
    va_list ap;
    va_start(ap, format);
    std::string message;
    const bool ok = vformat(message, format, ap);
    va_end(ap);
    if (!ok)
        return;
    // The colour codes come from the program's own formats and arguments;
    // peer text arrives escaped, without a raw ESC. So with colours off (and
    // the system log never shows them) removing the codes leaves no escape
    // sequence in the line.
    if (opt_syslog) {
        sink->write_syslog(level == LOG_HIGHLIGHT ? LOG_NOTICE : level, strip_colour_codes(message).c_str());
        return;
    }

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
