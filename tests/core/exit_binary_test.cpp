// The real program's orderly exit when no one reads its output: standard
// output on a pipe whose reader stopped (a pager left open, a stalled log
// collector), filled to the last byte while the program mines and logs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "support/spawn.h"
#include "support/stratum_pool.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A pool writing to a session the program has just closed must not end the test.
const bool sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// About one share in a thousand hashes: share lines keep coming.
constexpr double easy = 1.0 / (1 << 22);

// SIGINT ends the program although its lines (debug and protocol dumps, each
// share) can go nowhere: the exit's own lines are dropped, it does not wait
// for the log.
TEST(ExitBinary, SigintEndsTheProgramWhoseOutputNoOneReads)
{
    stratum_pool_options options;
    options.difficulty = easy;
    stratum_pool pool;
    ASSERT_TRUE(pool.start(options));
    temp_dir home;
    spawned_process p({"-o", pool.url(), "-u", "hoosat:qtestuser.rig1", "-p", "x", "-t", "1", "-D", "-P",
                       "--api-bind", "0", "--retry-pause", "1"},
                      {"HOME=" + home.path});
    ASSERT_TRUE(p.started()) << p.error();
    ASSERT_TRUE(p.wait_for("CPU miner threads started", 30s)) << p.plain_out() << p.err();
    ASSERT_TRUE(pool.wait_shares(1, 60000)) << p.plain_out() << p.err();

    // Full to the last byte: the next line the program writes, whichever
    // thread writes it, waits for ever.
    ASSERT_TRUE(p.stall_output());
    p.send(SIGINT);
    EXPECT_EQ(p.wait_exit(20s), 0) << p.err();
}

} // namespace
