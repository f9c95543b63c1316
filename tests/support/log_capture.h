// Captures the program's log lines for the lifetime of the object, from any thread.
#pragma once

#include <string>
#include <vector>

struct log_capture {
    log_capture();
    ~log_capture();
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    std::vector<std::string> lines() const;
    bool contains(const std::string &text) const; // any line holds `text`
    void clear();
};
