// Running child processes for end-to-end tests.
#include "support/spawn.h"

#include "support/run_binary.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// The test program's environment, which the child gets with the overrides applied.
extern char **environ;

spawned_process::spawned_process(std::vector<std::string> args, std::vector<std::string> env_overrides,
                                 std::string program)
{
    // argv[0] is the program path itself, the brindle binary when none is given.
    if (program.empty())
        program = BRINDLE_BINARY;
    std::vector<std::string> argv;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());

    // The part before '=', or the whole string: the override "FOO" and the override "FOO=2" both
    // drop an inherited "FOO=1", and only the second is added back below.
    auto name_of = [](const std::string &e) { return e.substr(0, e.find('=')); };
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        bool replaced = false;
        for (auto &o : env_overrides)
            replaced |= name_of(o) == name_of(*e);
        if (!replaced)
            env.push_back(*e);
    }
    // Overrides without '=' only remove; each override with '=' is appended, duplicates included.
    for (auto &o : env_overrides)
        if (o.find('=') != std::string::npos)
            env.push_back(o);

    int out[2], err[2];
    // Close-on-exec keeps these ends out of the program; dup2 clears that flag on descriptors 1
    // and 2, so the child keeps just those.
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]), close(out[1]);
        return;
    }
    // Runs in the child: SIGPIPE goes back to the default that exec would otherwise inherit as
    // ignored, and standard input comes from /dev/null so the program never waits for input.
    child_start child = start_child(program, std::move(argv), std::move(env), [&] {
        signal(SIGPIPE, SIG_DFL);
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        return devnull >= 0 && dup2(devnull, 0) == 0 && dup2(out[1], 1) == 1 && dup2(err[1], 2) == 2;
    });
    pid = child.pid;
    start_error = child.error;
    // The parent must drop its write ends, or the readers would never see end of file once the
    // child closes its own.
    close(out[1]), close(err[1]);
    if (pid < 0) {
        close(out[0]), close(err[0]);
        return;
    }
    out_fd = out[0];
    // One reader per stream, so a full error pipe cannot block the child while the test only waits
    // on standard output.
    readers.emplace_back(&spawned_process::reader, this, out[0], false);
    readers.emplace_back(&spawned_process::reader, this, err[0], true);
}

void spawned_process::reader(int fd, bool is_err)
{
    char buffer[4096];
    for (;;) {
        // EINTR is retried; end of file (0) or any other error ends the loop.
        ssize_t r = read(fd, buffer, sizeof buffer);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        std::lock_guard<std::mutex> guard(lock);
        // The stalled reader returns without closing its descriptor; the destructor closes it, and
        // readers_done still counts this reader so wait_exit() does not wait for it.
        if (!is_err && out_stalled) {
            // The pipe stays open, unread, until the object ends: its
            // writer must wait, not fail.
            out_reader_stopped = true;
            readers_done++;
            changed.notify_all();
            return;
        }
        (is_err ? err_text : out_text).append(buffer, size_t(r));
        changed.notify_all();
    }
    // out_fd = -1 marks standard output as closed, so stall_output() refuses and the destructor
    // does not close it again.
    close(fd);
    std::lock_guard<std::mutex> guard(lock);
    if (!is_err)
        out_fd = -1;
    readers_done++;
    changed.notify_all();
}

bool spawned_process::stall_output()
{
    int fd;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Nothing to stall once the reader has closed the pipe, or twice.
        if (out_fd < 0 || out_stalled)
            return false;
        out_stalled = true;
        fd = out_fd;
    }
    // A writer of the pipe of its own, non-blocking without making the
    // program's end non-blocking (the flag belongs to the opening).
    int fill = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fill < 0)
        return false;
    // One byte wakes the reader should it wait in read(); it then stops.
    bool ok = write(fill, "\n", 1) == 1;
    {
        std::unique_lock<std::mutex> guard(lock);
        // Filling waits until the reader has stopped; otherwise it could still drain what is
        // written below and the pipe would never be full.
        ok = ok && changed.wait_for(guard, std::chrono::seconds(10), [&] { return out_reader_stopped; });
    }
    // Pieces of falling size, each taken whole or refused: at the end not a
    // single byte more fits.
    static const char block[4096] = {};
    // Pieces of 4096, 512, 64, 8 and 1 bytes (1 / 8 is 0 and ends the loop); writes no larger than
    // PIPE_BUF go in whole or not at all.
    for (size_t piece = sizeof block; ok && piece >= 1; piece /= 8) {
        for (;;) {
            ssize_t n = write(fill, block, piece);
            if (n > 0)
                continue;
            if (n < 0 && errno == EINTR)
                continue;
            // Only a refusal with EAGAIN means full; a zero write or another error gives false.
            ok = n < 0 && errno == EAGAIN;
            break;
        }
    }
    close(fill);
    return ok;
}

spawned_process::~spawned_process()
{
    // A time-out of zero checks once; only a child still running is killed, then reaped.
    if (pid > 0 && wait_exit(std::chrono::milliseconds(0)) == -1) {
        kill(pid, SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    for (auto &t : readers)
        t.join();
    // The stalled pipe's read end stays open until now, so the program's writes wait instead of
    // failing with EPIPE.
    if (out_stalled && out_fd >= 0)
        close(out_fd);
}

bool spawned_process::wait_for(const std::string &text, std::chrono::milliseconds timeout, bool from_err)
{
    std::unique_lock<std::mutex> guard(lock);
    // Colours are stripped on every check, so text broken up by escape sequences still matches;
    // the predicate runs again after each notify.
    return changed.wait_for(guard, timeout, [&] {
        return strip_colours(from_err ? err_text : out_text).find(text) != std::string::npos;
    });
}

void spawned_process::send(int sig)
{
    // The check keeps kill() away from pid 0 or -1, which would signal a process group or every
    // process allowed.
    if (pid > 0)
        kill(pid, sig);
}

int spawned_process::wait_exit(std::chrono::milliseconds timeout)
{
    if (pid <= 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // waitpid reaps a child only once, so later calls return the stored status.
            if (exited)
                return status;
        }
        int wstatus = 0;
        // Polled every 20 ms until the deadline.
        pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) {
            std::unique_lock<std::mutex> guard(lock);
            exited = true;
            // A run ended by SIGKILL (9), for example, gives 137.
            status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
            // Output still in the pipes belongs to the run: wait for both ends
            // to close (bounded, in case a forked child keeps them open).
            changed.wait_for(guard, std::chrono::seconds(5), [&] { return readers_done == readers.size(); });
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string spawned_process::out() const
{
    std::lock_guard<std::mutex> guard(lock);
    return out_text;
}

std::string spawned_process::err() const
{
    std::lock_guard<std::mutex> guard(lock);
    return err_text;
}

std::string spawned_process::plain_out() const { return strip_colours(out()); }

std::string strip_colours(const std::string &text)
{
    std::string plain;
    plain.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        // ESC '[' followed by digits and ';': j stops on the final letter, and the loop's i++
        // steps past it, so "\x1b[1;31mX" becomes "X"; a sequence cut off at the end is dropped.
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t j = i + 2;
            while (j < text.size() && (isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';'))
                j++;
            i = j; // skips the final letter too
            continue;
        }
        plain += text[i];
    }
    return plain;
}
