// The real program's orderly exit when no one reads its output: standard
// output on a pipe whose reader stopped (a pager left open, a stalled log
// collector), or a system log that stopped reading, filled to the last entry
// while the program mines and logs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/loopback_port.h"
#include "support/spawn.h"
#include "support/stratum_pool.h"
#include "support/syslog_receiver.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A pool writing to a session the program has just closed must not end the test.
const bool sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// About one share in a thousand hashes: share lines keep coming.
constexpr double easy = 1.0 / (1 << 22);

// Mines with `more_args`, stalls the log with `stall` once shares come, and
// ends the program with `end`: it must end with `status`, its exit's lines
// dropped rather than waited for.
void end_with_stalled_log(const std::vector<std::string> &more_args,
                          const std::function<bool(spawned_process &)> &stall,
                          const std::function<void(spawned_process &)> &end, int status)
{
    stratum_pool_options options;
    options.difficulty = easy;
    stratum_pool pool;
    ASSERT_TRUE(pool.start(options));
    temp_dir home;
    std::vector<std::string> args = {"-o", pool.url(), "-u", "hoosat:qtestuser.rig1", "-p", "x", "-t", "1",
                                     "--api-bind", "0", "--retry-pause", "1"};
    args.insert(args.end(), more_args.begin(), more_args.end());
    spawned_process p(args, {"HOME=" + home.path});
    ASSERT_TRUE(p.started()) << p.error();
    ASSERT_TRUE(pool.wait_shares(1, 60000)) << p.plain_out() << p.err();

    // Full to the last byte or entry: the next line the program writes,
    // whichever thread writes it, waits for ever.
    ASSERT_TRUE(stall(p));
    end(p);
    EXPECT_EQ(p.wait_exit(20s), status) << p.err();
}

// With debug lines and protocol dumps, so that every thread keeps logging.
void sigint_with_stalled_log(const std::vector<std::string> &more_args,
                             const std::function<bool(spawned_process &)> &stall)
{
    std::vector<std::string> args = {"-D", "-P"};
    args.insert(args.end(), more_args.begin(), more_args.end());
    end_with_stalled_log(args, stall, [](spawned_process &p) { p.send(SIGINT); }, 0);
}

TEST(ExitBinary, SigintEndsTheProgramWhoseOutputNoOneReads)
{
    sigint_with_stalled_log({}, [](spawned_process &p) { return p.stall_output(); });
}

// The API's quit line is the first of the exit: it does not hold the quit up.
TEST(ExitBinary, ApiQuitEndsTheProgramWhoseOutputNoOneReads)
{
    const int port = free_loopback_port();
    ASSERT_GT(port, 0);
    end_with_stalled_log({"--api-remote", "--api-bind", "127.0.0.1:" + std::to_string(port)},
                         [port](spawned_process &p) {
                             // Listening before the log stalls: its start-up lines are written.
                             return api_first_answer(port, "summary").connected && p.stall_output();
                         },
                         [port](spawned_process &) {
                             EXPECT_EQ(api_exchange(port, "quit\r\n").bytes, std::string("bye|\0", 5));
                         },
                         1);
}

// The exit's entries, sent past glibc's syslog(), read as its entries do
// while the system log reads: priority, identity and pid; and when it has
// stopped reading, they do not hold the end up.
TEST(ExitBinary, SigintEndsTheProgramWhoseSystemLogStoppedReading)
{
    syslog_receiver log; // before any thread of the test
    ASSERT_TRUE(log.ready()) << log.error;
    {
        stratum_pool pool;
        ASSERT_TRUE(pool.start());
        temp_dir home;
        spawned_process p({"-o", pool.url(), "-u", "hoosat:qtestuser.rig1", "-p", "x", "-t", "1", "--syslog",
                           "--api-bind", "0"},
                          {"HOME=" + home.path});
        ASSERT_TRUE(p.started()) << p.error();
        ASSERT_TRUE(log.wait_for("CPU miner threads started", 30s));
        p.send(SIGINT);
        EXPECT_EQ(p.wait_exit(20s), 0) << p.err();
        // Facility user (8) with the level: info 6 by glibc, warning 4 by the exit.
        const std::string tag = " delvmine[" + std::to_string(p.pid) + "]: ";
        const struct {
            const char *priority, *text;
        } wanted[] = {{"<14>", "HTN detected from username"},
                      {"<12>", "SIGINT received, exiting"},
                      {"<12>", "Cleaning up, please wait ..."}};
        const std::vector<std::string> entries = log.datagrams();
        for (const auto &w : wanted) {
            bool found = false;
            for (const std::string &d : entries)
                found = found || (d.rfind(w.priority, 0) == 0 && d.find(tag + w.text) != std::string::npos);
            EXPECT_TRUE(found) << w.priority << w.text;
        }
        log.clear();
    }
    sigint_with_stalled_log({"--syslog"}, [&log](spawned_process &) {
        return log.wait_for("CPU miner threads started", 30s) && log.stall();
    });
}

} // namespace
