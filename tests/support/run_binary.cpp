// Child-process runner for tests that drive the real executable.
#include "support/run_binary.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Copies this process's environment, drops every entry whose name matches an override's name, then
// appends each override that holds '='. So {"HOME"} removes HOME, while {"HOME=/tmp"} replaces it.
std::vector<std::string> child_environment(const std::vector<std::string> &overrides)
{
    auto name_of = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        bool replaced = false;
        for (auto &o : overrides)
            if (name_of(o) == name_of(entry))
                replaced = true;
        if (!replaced)
            env.push_back(entry);
    }
    for (auto &o : overrides)
        if (o.find('=') != std::string::npos)
            env.push_back(o);
    return env;
}

// The pointers point into texts, which must outlive the result and not be resized. The trailing
// null makes the vector usable as argv or envp.
std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> p;
    for (auto &t : texts)
        p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

// Setting -1 makes repeated calls harmless and tells run_process's poll loop that this stream is
// finished.
void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Opened while the test program starts, before any test can cover a folder.
[[maybe_unused]] const int brindle_descriptor = program_descriptor(BRINDLE_BINARY);

} // namespace

// Each path is opened once, with O_PATH, and the descriptor is kept for the life of the program.
// fexecve later runs the file found then, even if a test has since mounted over its folder. Failed
// opens are not cached, so a later call retries.
int program_descriptor(const std::string &path)
{
    static std::mutex lock;
    static std::map<std::string, int> opened;
    std::lock_guard<std::mutex> guard(lock);
    auto known = opened.find(path);
    if (known != opened.end())
        return known->second;
    int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0)
        opened.emplace(path, fd);
    return fd;
}

// Start-up failure is reported synchronously through a close-on-exec pipe. A successful exec
// closes the child's end, so the parent reads 0 bytes; a failure in prepare, drop_root_in_child or
// fexecve writes the errno instead.
child_start start_child(const std::string &program, std::vector<std::string> argv, std::vector<std::string> env,
                        const std::function<bool()> &prepare)
{
    child_start started;
    auto failed = [&](const std::string &reason) {
        started.pid = -1;
        started.error = "cannot start " + program + ": " + reason;
        ADD_FAILURE() << started.error;
        return started;
    };
    int fd = program_descriptor(program);
    if (fd < 0)
        return failed(strerror(errno));
    std::vector<char *> argv_p = pointers(argv);
    std::vector<char *> env_p = pointers(env);

    // The child's end closes when the program starts; before that, a failure
    // writes its errno there.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return failed(strerror(errno));
    pid_t pid = fork();
    if (pid == 0) {
        if (prepare() && drop_root_in_child())
            fexecve(fd, argv_p.data(), env_p.data());
        int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        // _exit skips the atexit handlers and stdio buffers copied from the parent. 127 is the
        // status shells give a program that could not run.
        _exit(127);
    }
    // Saved before close can change errno.
    int fork_error = errno;
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return failed(strerror(fork_error));
    }

    pollfd ready = {report[0], POLLIN, 0};
    int waited;
    do
        waited = poll(&ready, 1, 30000);
    while (waited < 0 && errno == EINTR);
    int error = 0;
    ssize_t got = waited > 0 ? read(report[0], &error, sizeof error) : -1;
    close(report[0]);
    // End of file with nothing written means the exec closed the child's end.
    if (got == 0) {
        started.pid = pid;
        return started;
    }
    // Without a full errno (timeout or read error), the child's state is unknown, so it is killed
    // before being reaped. After a reported failure the child is already exiting and is only
    // reaped.
    if (got != ssize_t(sizeof error))
        kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return failed(got == ssize_t(sizeof error) ? strerror(error) : "it neither started nor failed within 30 s");
}

bool drop_root_in_child()
{
    if (geteuid() != 0)
        return true;
    // Groups and gid go before uid, because a process that has given up root can no longer change
    // them.
    if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0)
        return true;
    // In a user namespace made by an ordinary user, 65534 may not be mapped;
    // "root" there has no power over the host anyway.
    return errno == EINVAL || errno == EPERM;
}

run_result run_process(const run_request &request)
{
    run_result result;
    // An empty program runs the built binary, and an empty argv passes just the program path as
    // argv[0].
    std::string program = request.program.empty() ? std::string(BRINDLE_BINARY) : request.program;
    std::vector<std::string> argv = request.argv.empty() ? std::vector<std::string>{program} : request.argv;
    std::vector<std::string> env = child_environment(request.env_overrides);

    // A child that exits before reading its input must not kill the test.
    signal(SIGPIPE, SIG_IGN);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return result;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return result;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        return result;
    }

    child_start child = start_child(program, std::move(argv), std::move(env), [&] {
        signal(SIGPIPE, SIG_DFL); // an ignored signal would stay ignored across exec
        if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
            return false;
        return request.cwd.empty() || chdir(request.cwd.c_str()) == 0;
    });
    pid_t pid = child.pid;
    // Dropping the parent's copies of the child's ends lets reads see end of file once the child
    // and everything it started have closed them.
    close(in[0]), close(out[1]), close(err[1]);
    if (pid < 0) {
        close(in[1]), close(out[0]), close(err[0]);
        result.err = child.error;
        return result;
    }

    int to_child = in[1], from_out = out[0], from_err = err[0];
    // Writing stdin without blocking inside the poll loop keeps the test from stalling on a child
    // that fills its output pipe before reading all its input.
    fcntl(to_child, F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    // An empty stdin_text closes the pipe at once, so the child reads end of file immediately.
    if (request.stdin_text.empty())
        close_fd(to_child);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request.timeout_s);
    while (from_out >= 0 || from_err >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd fds[3];
        int n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (to_child >= 0)
            idx_in = n, fds[n++] = {to_child, POLLOUT, 0};
        if (from_out >= 0)
            idx_out = n, fds[n++] = {from_out, POLLIN, 0};
        if (from_err >= 0)
            idx_err = n, fds[n++] = {from_err, POLLIN, 0};
        int ready = poll(fds, nfds_t(n), int(left.count()));
        if (ready < 0 && errno != EINTR)
            break;
        // A timeout or EINTR goes around, so the time left is measured again and the deadline
        // check ends the loop.
        if (ready <= 0)
            continue;
        if (idx_in >= 0 && fds[idx_in].revents) {
            ssize_t w = write(to_child, request.stdin_text.data() + written, request.stdin_text.size() - written);
            if (w > 0)
                written += std::size_t(w);
            // A write error, such as EPIPE with SIGPIPE ignored, also closes the pipe and stops
            // feeding the child.
            if (w < 0 || written == request.stdin_text.size())
                close_fd(to_child);
        }
        // One read of up to 4096 bytes per wakeup. POLLHUP with data still buffered keeps reading
        // until read returns 0. End of file or any error other than EINTR closes that stream.
        auto drain = [](int idx, pollfd *set, int &fd, std::string &sink) {
            if (idx < 0 || !set[idx].revents)
                return;
            char buffer[4096];
            ssize_t r = read(fd, buffer, sizeof buffer);
            if (r > 0)
                sink.append(buffer, std::size_t(r));
            else if (r == 0 || errno != EINTR)
                close_fd(fd);
        };
        drain(idx_out, fds, from_out, result.out);
        drain(idx_err, fds, from_err, result.err);
    }
    close_fd(to_child), close_fd(from_out), close_fd(from_err);

    int wstatus = 0;
    // Reaping polls every 2 ms against the same deadline. A child still running after an output
    // timeout, or after the deadline passes, is killed and reaped. A waitpid error other than
    // EINTR returns the result without a status.
    for (;;) {
        pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return result;
        if (result.timed_out || std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            break;
        }
        usleep(2000);
    }
    // A signal is reported as 128 plus its number, the way shells report it: a SIGKILL gives 137.
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.status = 128 + WTERMSIG(wstatus);
    return result;
}

run_result run_binary(std::vector<std::string> args, std::vector<std::string> env_overrides, int timeout_s,
                      const std::string &stdin_text)
{
    run_request request;
    request.program = BRINDLE_BINARY;
    // argv[0] is the binary's path, followed by args in order.
    request.argv.push_back(request.program);
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.env_overrides = std::move(env_overrides);
    request.timeout_s = timeout_s;
    request.stdin_text = stdin_text;
    return run_process(request);
}
