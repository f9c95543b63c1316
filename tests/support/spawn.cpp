// Running child processes for end-to-end tests.
#include "support/spawn.h"

#include "support/run_binary.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

spawned_process::spawned_process(std::vector<std::string> args, std::vector<std::string> env_overrides,
                                 std::string program)
{
    if (program.empty())
        program = BRINDLE_BINARY;
    std::vector<std::string> argv;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());

    auto name_of = [](const std::string &e) { return e.substr(0, e.find('=')); };
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        bool replaced = false;
        for (auto &o : env_overrides)
            replaced |= name_of(o) == name_of(*e);
        if (!replaced)
            env.push_back(*e);
    }
    for (auto &o : env_overrides)
        if (o.find('=') != std::string::npos)
            env.push_back(o);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]), close(out[1]);
        return;
    }
    child_start child = start_child(program, std::move(argv), std::move(env), [&] {
        signal(SIGPIPE, SIG_DFL);
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        return devnull >= 0 && dup2(devnull, 0) == 0 && dup2(out[1], 1) == 1 && dup2(err[1], 2) == 2;
    });
    pid = child.pid;
    start_error = child.error;
    close(out[1]), close(err[1]);
    if (pid < 0) {
        close(out[0]), close(err[0]);
        return;
    }
    readers.emplace_back(&spawned_process::reader, this, out[0], false);
    readers.emplace_back(&spawned_process::reader, this, err[0], true);
}

void spawned_process::reader(int fd, bool is_err)
{
    char buffer[4096];
    for (;;) {
        ssize_t r = read(fd, buffer, sizeof buffer);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        std::lock_guard<std::mutex> guard(lock);
        (is_err ? err_text : out_text).append(buffer, size_t(r));
        changed.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> guard(lock);
    readers_done++;
    changed.notify_all();
}

spawned_process::~spawned_process()
{
    if (pid > 0 && wait_exit(std::chrono::milliseconds(0)) == -1) {
        kill(pid, SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    for (auto &t : readers)
        t.join();
}

bool spawned_process::wait_for(const std::string &text, std::chrono::milliseconds timeout, bool from_err)
{
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, [&] {
        return strip_colours(from_err ? err_text : out_text).find(text) != std::string::npos;
    });
}

void spawned_process::send(int sig)
{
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
            if (exited)
                return status;
        }
        int wstatus = 0;
        pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) {
            std::unique_lock<std::mutex> guard(lock);
            exited = true;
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
