// Log sink for tests: keeps every line in memory instead of printing it.
#include "support/log_capture.h"

#include <mutex>

#include "core/log.h"

namespace {

std::mutex captured_lock;
std::vector<std::string> captured;

void keep_line(const char *text, std::size_t length)
{
    std::lock_guard<std::mutex> guard(captured_lock);
    captured.emplace_back(text, length);
}

void keep_syslog(int, const char *text)
{
    std::lock_guard<std::mutex> guard(captured_lock);
    captured.emplace_back(text);
}

const log_sink capture_sink = {keep_line, keep_syslog};

} // namespace

log_capture::log_capture()
{
    clear();
    log_set_sink(&capture_sink);
}

log_capture::~log_capture() { log_set_sink(nullptr); }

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

void log_capture::clear()
{
    std::lock_guard<std::mutex> guard(captured_lock);
    captured.clear();
}
