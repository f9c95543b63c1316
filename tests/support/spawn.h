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

    // From now on standard output is read no more, and its pipe is filled to
    // the last byte, as a pager left open or a stalled log collector leaves
    // it: the program's next write to it waits for ever. False when the pipe
    // could not be filled (then the test cannot show what it means to).
    bool stall_output();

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
    int out_fd = -1;             // the read end of standard output's pipe
    bool out_stalled = false;    // stall_output() asked the reader to stop
    bool out_reader_stopped = false;
    std::vector<std::thread> readers;
};

// Removes ANSI colour sequences.
std::string strip_colours(const std::string &text);
