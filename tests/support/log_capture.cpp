// Log sink for tests: keeps every line in memory instead of printing it.
#include "support/log_capture.h"

#include <mutex>

#include "core/log.h"
#include "core/options.h"

namespace {

// Shared by every instance and every logging thread; captured_lock guards captured.
std::mutex captured_lock;
std::vector<std::string> captured;

void keep_line(const char *text, std::size_t length)
{
    std::lock_guard<std::mutex> guard(captured_lock);
    // The line is copied with exactly the given length.
    captured.emplace_back(text, length);
}

void keep_syslog(int, const char *text)
{
    std::lock_guard<std::mutex> guard(captured_lock);
    // The syslog priority is ignored, and the text is read up to its terminating NUL.
    captured.emplace_back(text);
}

const log_sink capture_sink = {keep_line, keep_syslog};

// With colours off a line is "[YYYY-MM-DD HH:MM:SS] text\n"; keeps "text".
std::string strip(const std::string &line)
{
    std::string s = line;
    // Index 20 must be the closing bracket, and erasing 22 also drops the space after it. Lines of
    // any other shape are kept whole.
    if (s.size() >= 22 && s[0] == '[' && s[20] == ']')
        s.erase(0, 22);
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

} // namespace

log_capture::log_capture()
{
    // Starts empty, because the shared store still holds lines from any earlier capture.
    clear();
    opt_syslog = false;
    opt_no_color = true;
    log_set_sink(&capture_sink);
}

log_capture::~log_capture()
{
    // Restores the default sink and colours; captured lines stay until the next constructor or
    // clear(), and opt_syslog stays false.
    log_set_sink(nullptr);
    opt_no_color = false;
}

std::vector<std::string> log_capture::lines() const
{
    std::lock_guard<std::mutex> guard(captured_lock);
    return captured;
}

bool log_capture::contains(const std::string &text) const
{
    std::lock_guard<std::mutex> guard(captured_lock);
    for (const std::string &line : captured)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

std::vector<std::string> log_capture::messages() const
{
    std::vector<std::string> out;
    // Works on the copy from lines(), so the lock is not held while stripping.
    for (auto &line : lines())
        out.push_back(strip(line));
    return out;
}

bool log_capture::has(const std::string &message) const
{
    for (auto &m : messages())
        if (m == message)
            return true;
    return false;
}

void log_capture::clear()
{
    std::lock_guard<std::mutex> guard(captured_lock);
    captured.clear();
}
