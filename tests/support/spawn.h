// A running child process for end-to-end tests: its output is collected in the
// background, the test waits for texts, sends signals and waits for the end.
// Every wait is bounded; the destructor kills a child that is still running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct spawned_process {
    // Starts `program` (default: the brindle binary) with `args` after its
    // name. As root the child runs as user 65534, so that nothing it does can
    // change host settings such as the huge-page pool. A program that cannot
    // be started fails the test at once, with its path and the reason.
    explicit spawned_process(std::vector<std::string> args, std::vector<std::string> env_overrides = {},
                             std::string program = "");
    ~spawned_process();
    spawned_process(const spawned_process &) = delete;
    spawned_process &operator=(const spawned_process &) = delete;

    bool started() const { return pid > 0; }
    // Why the program could not be started ("" once it runs).
    const std::string &error() const { return start_error; }
    // True once standard output (or error, with from_err) holds `text`.
    bool wait_for(const std::string &text, std::chrono::milliseconds timeout, bool from_err = false);
    void send(int sig);
    // Exit status, 128 + signal when a signal ended it, -1 on time-out.
    int wait_exit(std::chrono::milliseconds timeout);

    std::string out() const;
    std::string err() const;
    // Standard output without colour escapes.
    std::string plain_out() const;

    pid_t pid = -1;

private:
    void reader(int fd, bool is_err);
    std::string start_error;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::string out_text, err_text;
    int status = -1;
    bool exited = false;
    size_t readers_done = 0;
    std::vector<std::thread> readers;
};

// Removes ANSI colour sequences.
std::string strip_colours(const std::string &text);
