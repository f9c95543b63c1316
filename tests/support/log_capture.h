// Captures the program's log lines for the lifetime of the object, from any
// thread, with colours turned off.
#pragma once

#include <string>
#include <vector>

struct log_capture {
    log_capture();
    ~log_capture();
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    std::vector<std::string> lines() const;    // whole lines as written
    bool contains(const std::string &text) const; // any line holds `text`

    // The logged texts, without time stamp and line end.
    std::vector<std::string> messages() const;
    bool has(const std::string &message) const; // any message is exactly `message`
    void clear();
};
