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
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "support/api_client.h"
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

enum class exit_way { sigint, api_quit };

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
        // One job, after the login, and no other: only the exit can end the
        // miner's pass. The user's shares go unanswered, so that no fee
        // period begins (which would bring another job).
        stratum_pool_options options;
        options.difficulty = easy;
        options.answers_by_worker[user_name] = share_answering::none;
        temp_dir home;
        stratum_pool pool;
        ASSERT_TRUE(pool.start(options));
        std::vector<std::string> args = {"-o", pool.url(), "-u", user_name, "-p", "x", "--use-gpu",
                                         "--batch-size", "2", "--retry-pause", "1"};
        int api_port = 0;
        if (c.way == exit_way::api_quit) {
            api_port = free_loopback_port();
            args.insert(args.end(), {"--api-remote", "--api-bind", "127.0.0.1:" + std::to_string(api_port)});
        } else {
            args.insert(args.end(), {"--api-bind", "0"});
        }
        auto p = std::make_unique<spawned_process>(args, std::vector<std::string>{"HOME=" + home.path},
                                                   BRINDLE_HOSTGPU_BINARY);
        ASSERT_TRUE(p->started()) << p->error();
        // A share shows the miner inside its pass over the one job.
        ASSERT_TRUE(pool.wait_shares(1, 60000)) << p->plain_out() << p->err();
        EXPECT_TRUE(p->wait_for("GPU miner instance started", 5s)) << p->plain_out();

        if (c.way == exit_way::sigint) {
            p->send(SIGINT);
        } else {
            api_exchange_result quit;
            auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!(quit = api_exchange(api_port, "quit")).connected && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(quit.connected) << p->plain_out() << p->err();
            EXPECT_EQ(quit.bytes, std::string("bye|\0", 5));
        }
        EXPECT_EQ(p->wait_exit(30s), c.status) << p->plain_out() << p->err();
        const std::string out = p->plain_out();
        expect_device_released(out, c.announced);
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
    stratum_pool_options options;
    options.difficulty = easy;
    options.answers_by_worker[user_name] = share_answering::none;
    stratum_pool pool;
    ASSERT_TRUE(pool.start(options));
    temp_dir home;
    spawned_process p({"-B", "-o", pool.url(), "-u", user_name, "-p", "x", "--use-gpu", "--batch-size", "2",
                       "--retry-pause", "1", "--api-bind", "0"},
                      {"HOME=" + home.path}, BRINDLE_HOSTGPU_BINARY);
    ASSERT_TRUE(p.started()) << p.error();
    ASSERT_EQ(p.wait_exit(30s), 0) << p.plain_out() << p.err();
    pid_t daemon = -1;
    for (pid_t child : own_children())
        if (std::find(before.begin(), before.end(), child) == before.end())
            daemon = child;
    ASSERT_GT(daemon, 0) << p.plain_out();
    bool hashing = pool.wait_shares(1, 60000);
    if (!hashing)
        kill(daemon, SIGKILL);
    ASSERT_TRUE(hashing) << p.plain_out() << p.err();

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    int status = wait_child(daemon, 30s);
    if (status == -1) {
        kill(daemon, SIGKILL);
        wait_child(daemon, 10s);
    }
    EXPECT_EQ(status, 0) << p.plain_out() << p.err();
    EXPECT_TRUE(p.wait_for("Cleaning up complete", 5s)) << p.plain_out();
    const std::string out = p.plain_out();
    expect_device_released(out, "SIGTERM received, exiting");
}

} // namespace
