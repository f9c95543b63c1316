// Runs a program (by default the built brindle) as a child process with given
// arguments, environment changes and standard input, and collects its status
// and both output streams. Every run is bounded: the child is killed when its
// time is up.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct run_result {
    int status = -1;        // exit status; 128 + signal number when a signal ended it
    bool timed_out = false; // killed after the time limit
    std::string out;        // standard output
    std::string err;        // standard error
};

struct run_request {
    std::string program;                    // path executed; empty: the brindle binary
    std::vector<std::string> argv;          // complete, argv[0] included; empty: {program}
    std::vector<std::string> env_overrides; // "NAME=value" sets, "NAME" removes
    std::string stdin_text;                 // written to the child, then closed
    std::string cwd;                        // empty: the current directory
    int timeout_s = 10;
};

// Programs run as user and group 65534 when the tests run as root, so that
// nothing they do (raising the huge-page pool, say) changes the host.
run_result run_process(const run_request &request);

// Called in a forked child before exec: as root, drops to user and group
// 65534 with no supplementary groups. Returns false when that fails.
bool drop_root_in_child();

// A descriptor of the program at `path` that it is started through, opened on
// first use and kept for the life of the test program; -1 (errno set) when it
// cannot be opened. The brindle binary's is opened before any test runs, so
// it still starts after a test has covered its folder with a sandbox (a
// checkout below /tmp, say), and as user 65534 below folders that user cannot
// walk through.
int program_descriptor(const std::string &path);

struct child_start {
    pid_t pid = -1;    // the running program, or -1
    std::string error; // when it could not be started: its path and the reason
};

// Forks; the child runs `prepare` (standard streams and the like; false with
// errno set on failure), drops root and runs `program` through its descriptor
// with `argv` and `env`. Returns once the program runs or has failed to start,
// so that a test learns of a failed start at once, and reports that failure
// as a test failure.
child_start start_child(const std::string &program, std::vector<std::string> argv, std::vector<std::string> env,
                        const std::function<bool()> &prepare);

// brindle with `args` after its own name.
run_result run_binary(std::vector<std::string> args, std::vector<std::string> env_overrides = {}, int timeout_s = 10,
                      const std::string &stdin_text = "");
