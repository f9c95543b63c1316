// The orderly exit of brindle-hostgpu while its GPU miner thread hashes a
// HooHash job that no new job replaces: whichever thread runs the exit (the
// signal watcher, the API thread), in the foreground or as a daemon, the
// miner leaves its pass, releases its buffers, and the device is reset with
// the clean-up lines after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "support/api_client.h"
#include "support/http_server.h"
#include "support/loopback_port.h"
#include "support/spawn.h"
#include "support/stratum_pool.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A pool writing to a session the program has just closed must not end the test.
const bool sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

const std::string user_name = "hoosat:qtestuser.rig1";

// About one share in a thousand hashes: the pool soon sees that the miner hashes.
constexpr double easy = 1.0 / (1 << 22);

// In `text`, each of `lines` after the one before.
::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &lines)
{
    size_t at = 0;
    for (const std::string &line : lines) {
        size_t found = text.find(line, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << line << "\" (in order) missing from\n" << text;
        at = found + line.size();
    }
    return ::testing::AssertionSuccess();
}

// The exit's lines come in their order, and the miner thread, which leaves its
// pass once the exit has begun (its line may come before or among the exit's
// own), releases its buffers before the device is reset.
void expect_device_released(const std::string &out, const std::string &announced)
{
    EXPECT_TRUE(in_order(out, {announced, "Cleaning up, please wait ...", "Cleaning up, please wait ...",
                               "...  done", "Cleaning up complete"}));
    EXPECT_TRUE(in_order(out, {announced, "Cleaning up async ctx", "...  done"}));
    EXPECT_EQ(out.find("still holds the device"), std::string::npos) << out;
}

// One job, after the login, and no other: only the exit can end the miner's
// pass. The user's shares go unanswered, so that no fee period begins (which
// would bring another job).
bool start_one_job_pool(stratum_pool &pool)
{
    stratum_pool_options options;
    options.difficulty = easy;
    options.answers_by_worker[user_name] = share_answering::none;
    return pool.start(options);
}

enum class exit_way { sigint, api_quit, daemon_sigterm };

// The children of this process, whichever of its threads they belong to.
std::vector<pid_t> own_children()
{
    std::vector<pid_t> children;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (dirent *task = readdir(tasks)) {
            std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
            pid_t child;
            while (list >> child)
                children.push_back(child);
        }
        closedir(tasks);
    }
    return children;
}

// Its exit status, 128 + signal when a signal ended it, -1 on time-out.
int wait_child(pid_t pid, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 || std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(20ms);
    }
}

// The API's quit, once the API answers.
void quit_through_api(int api_port, spawned_process &p)
{
    api_exchange_result quit;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!(quit = api_exchange(api_port, "quit")).connected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(quit.connected) << p.plain_out() << p.err();
    EXPECT_EQ(quit.bytes, std::string("bye|\0", 5));
}

// Appends the API options for `way` to `args`: for the API's quit, a remote
// API on a free port, which is returned; otherwise no API (0).
int api_options(exit_way way, std::vector<std::string> &args)
{
    if (way != exit_way::api_quit) {
        args.insert(args.end(), {"--api-bind", "0"});
        return 0;
    }
    const int port = free_loopback_port();
    args.insert(args.end(), {"--api-remote", "--api-bind", "127.0.0.1:" + std::to_string(port)});
    return port;
}

// The daemon a -B run left behind: the child of this process that was not
// among `before`; -1 when there is none.
pid_t new_child(const std::vector<pid_t> &before)
{
    for (pid_t child : own_children())
        if (std::find(before.begin(), before.end(), child) == before.end())
            return child;
    return -1;
}

// SIGTERM to a daemon, and its status (-1 when it did not end in time: then
// it is killed).
int end_daemon(pid_t daemon)
{
    if (kill(daemon, SIGTERM) != 0)
        return -1;
    int status = wait_child(daemon, 30s);
    if (status == -1) {
        kill(daemon, SIGKILL);
        wait_child(daemon, 10s);
    }
    return status;
}

// A daemon the test found: killed should the test stop before it ends it.
struct daemon_child {
    pid_t pid = -1;
    ~daemon_child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            wait_child(pid, 10s);
        }
    }
    // Ends it with SIGTERM; its status, or -1 (killed) when it does not end.
    int end()
    {
        int status = end_daemon(pid);
        pid = -1;
        return status;
    }
};

TEST(GpuExitBinary, TheMinerLeavesItsHooHashPassAndTheDeviceIsReset)
{
    struct way_case {
        const char *name;
        exit_way way;
        int status;
        std::string announced; // what the thread that runs the exit logs first
    } cases[] = {
        {"SIGINT", exit_way::sigint, 0, "SIGINT received, exiting"},
        {"API quit", exit_way::api_quit, 1, "API: quit from 127.0.0.1"},
    };
    for (const way_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir home;
        stratum_pool pool;
        ASSERT_TRUE(start_one_job_pool(pool));
        std::vector<std::string> args = {"-o", pool.url(), "-u", user_name, "-p", "x", "--use-gpu",
                                         "--batch-size", "2", "--retry-pause", "1"};
        const int api_port = api_options(c.way, args);
        auto p = std::make_unique<spawned_process>(args, std::vector<std::string>{"HOME=" + home.path},
                                                   BRINDLE_HOSTGPU_BINARY);
        ASSERT_TRUE(p->started()) << p->error();
        // A share shows the miner inside its pass over the one job.
        ASSERT_TRUE(pool.wait_shares(1, 60000)) << p->plain_out() << p->err();
        EXPECT_TRUE(p->wait_for("GPU miner instance started", 5s)) << p->plain_out();

        if (c.way == exit_way::sigint) {
            p->send(SIGINT);
        } else {
            ASSERT_NO_FATAL_FAILURE(quit_through_api(api_port, *p));
        }
        EXPECT_EQ(p->wait_exit(30s), c.status) << p->plain_out() << p->err();
        const std::string out = p->plain_out();
        expect_device_released(out, c.announced);
    }
}

// With standard output stalled (a pager left open) while every thread logs,
// the lines on the exit's way, the miner thread's teardown among them, wait
// on nothing: the miner lets the device go in time, the exit resets it with
// nothing of the miner's left on it, and the program ends with its status.
// The output cannot tell, so the stand-in notes each reset in a file.
TEST(GpuExitBinary, AStalledOutputHoldsNeitherTheEndNorTheReset)
{
    struct way_case {
        const char *name;
        exit_way way;
        int status;
    } cases[] = {
        {"SIGINT", exit_way::sigint, 0},
        {"API quit", exit_way::api_quit, 1},
    };
    for (const way_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir home;
        // Written by the program, which may run as another user.
        const std::string resets = home.write("resets", "");
        ASSERT_FALSE(resets.empty());
        ASSERT_EQ(chmod(resets.c_str(), 0666), 0);
        stratum_pool pool;
        ASSERT_TRUE(start_one_job_pool(pool));
        // Protocol dumps of the shares: the pool's thread keeps writing.
        std::vector<std::string> args = {"-P", "-o", pool.url(), "-u", user_name, "-p", "x", "--use-gpu",
                                         "--batch-size", "2", "--retry-pause", "1"};
        const int api_port = api_options(c.way, args);
        spawned_process p(args, {"HOME=" + home.path, "BRINDLE_HOSTGPU_RESETS=" + resets}, BRINDLE_HOSTGPU_BINARY);
        ASSERT_TRUE(p.started()) << p.error();
        ASSERT_TRUE(pool.wait_shares(1, 60000)) << p.plain_out() << p.err();
        ASSERT_TRUE(p.wait_for("GPU miner instance started", 5s)) << p.plain_out();
        // The API answers before the output stalls: its start-up lines are written.
        if (c.way == exit_way::api_quit) {
            ASSERT_TRUE(api_first_answer(api_port, "summary").connected) << p.plain_out();
        }

        // Full to the last byte: the next line any thread writes waits for ever.
        ASSERT_TRUE(p.stall_output());
        if (c.way == exit_way::sigint) {
            p.send(SIGINT);
        } else {
            EXPECT_EQ(api_exchange(api_port, "quit").bytes, std::string("bye|\0", 5));
        }
        EXPECT_EQ(p.wait_exit(15s), c.status) << p.err();
        EXPECT_EQ(file_text(resets).substr(0, 18), "reset with 0 live\n") << file_text(resets);
    }
}

// A daemon (-B) takes SIGTERM like SIGINT: the same exit, from the signal
// watcher, with the same release of the device.
TEST(GpuExitBinary, SigtermEndsADaemonTheSameWay)
{
    // The daemon's parent ends at once: the daemon becomes this process's
    // child, to be found, signalled and waited for.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::vector<pid_t> before = own_children();
    stratum_pool pool;
    ASSERT_TRUE(start_one_job_pool(pool));
    temp_dir home;
    spawned_process p({"-B", "-o", pool.url(), "-u", user_name, "-p", "x", "--use-gpu", "--batch-size", "2",
                       "--retry-pause", "1", "--api-bind", "0"},
                      {"HOME=" + home.path}, BRINDLE_HOSTGPU_BINARY);
    ASSERT_TRUE(p.started()) << p.error();
    ASSERT_EQ(p.wait_exit(30s), 0) << p.plain_out() << p.err();
    const pid_t daemon = new_child(before);
    ASSERT_GT(daemon, 0) << p.plain_out();
    bool hashing = pool.wait_shares(1, 60000);
    if (!hashing)
        kill(daemon, SIGKILL);
    ASSERT_TRUE(hashing) << p.plain_out() << p.err();

    EXPECT_EQ(end_daemon(daemon), 0) << p.plain_out() << p.err();
    EXPECT_TRUE(p.wait_for("Cleaning up complete", 5s)) << p.plain_out();
    const std::string out = p.plain_out();
    expect_device_released(out, "SIGTERM received, exiting");
}

// On the HTTP road the GPU miner thread waits on its queue for work that a
// pool which is down (nothing listens) or silent (it takes the request and
// never answers) does not bring. Every way out wakes that wait: the thread
// releases its buffers and the device is reset.
TEST(GpuExitBinary, TheMinerWaitingForHttpWorkLetsTheDeviceGo)
{
    // The daemon's parent ends at once: the daemon becomes this process's
    // child, to be found, signalled and waited for.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct way_case {
        const char *name;
        exit_way way;
        int status;
        std::string announced;
    } ways[] = {
        {"SIGINT", exit_way::sigint, 0, "SIGINT received, exiting"},
        {"API quit", exit_way::api_quit, 1, "API: quit from 127.0.0.1"},
        {"-B, SIGTERM", exit_way::daemon_sigterm, 0, "SIGTERM received, exiting"},
    };
    for (bool silent : {false, true}) {
        for (const way_case &c : ways) {
            SCOPED_TRACE(std::string(silent ? "silent pool, " : "pool down, ") + c.name);
            http_server server;
            std::string url;
            if (silent) {
                ASSERT_TRUE(server.start());
                server.on_request([](const http_request &) {
                    http_answer never;
                    never.never = true;
                    return never;
                });
                url = server.url();
            } else {
                const int closed = free_loopback_port();
                ASSERT_GT(closed, 0);
                url = "http://127.0.0.1:" + std::to_string(closed);
            }
            temp_dir home;
            std::vector<std::string> args = {"-o", url, "-u", user_name, "-p", "x", "--use-gpu",
                                             "--batch-size", "2", "--retry-pause", "1"};
            const int api_port = api_options(c.way, args);
            if (c.way == exit_way::daemon_sigterm)
                args.insert(args.begin(), "-B");
            const std::vector<pid_t> before = own_children();
            spawned_process p(args, {"HOME=" + home.path}, BRINDLE_HOSTGPU_BINARY);
            ASSERT_TRUE(p.started()) << p.error();
            daemon_child daemon;
            if (c.way == exit_way::daemon_sigterm) {
                ASSERT_EQ(p.wait_exit(30s), 0) << p.plain_out() << p.err();
                daemon.pid = new_child(before);
                ASSERT_GT(daemon.pid, 0) << p.plain_out();
            }
            // The miner has asked for work: the work I/O thread is at the pool.
            const bool asked = silent ? server.wait_requests(1, 30000)
                                      : p.wait_for("json_rpc_call failed, retry after 1 seconds", 30s);
            ASSERT_TRUE(asked) << p.plain_out() << p.err();
            ASSERT_TRUE(p.wait_for("One off re-usable memory allocation done", 5s)) << p.plain_out();

            int status = -1;
            if (c.way == exit_way::sigint) {
                p.send(SIGINT);
                status = p.wait_exit(30s);
            } else if (c.way == exit_way::api_quit) {
                ASSERT_NO_FATAL_FAILURE(quit_through_api(api_port, p));
                status = p.wait_exit(30s);
            } else {
                status = daemon.end();
            }
            EXPECT_EQ(status, c.status) << p.plain_out() << p.err();
            EXPECT_TRUE(p.wait_for("Cleaning up complete", 5s)) << p.plain_out();
            expect_device_released(p.plain_out(), c.announced);
        }
    }
}

} // namespace
