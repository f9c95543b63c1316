// With no-color the real program writes no escape sequence at all: banner,
// host report, start line, share lines, fee switches and job lines, mined
// against the loopback pool until the fee session has had its turn.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/spawn.h"
#include "support/stratum_pool.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A pool writing to a session the program has just closed must not end the test.
const bool sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// Dozens of shares a second on two threads.
constexpr double easy = 1.0 / (1 << 22);

TEST(NoColorBinary, NothingWrittenHoldsAnEscape)
{
    stratum_pool pool;
    stratum_pool_options options;
    options.difficulty = easy;
    ASSERT_TRUE(pool.start(options));
    temp_dir home;
    spawned_process p({"-o", pool.url(), "-u", "hoosat:qtestuser.rig1", "-p", "x", "-t", "2", "--retry-pause", "1",
                       "--api-bind", "0", "--no-color"},
                      {"HOME=" + home.path});
    ASSERT_TRUE(p.started()) << p.error();
    // Fifty answered user shares start the fee's turn.
    EXPECT_TRUE(p.wait_for("Switching to DEVFEE mining.", 60s)) << p.out();
    EXPECT_TRUE(p.wait_for("DEVFEE mining ends", 60s)) << p.out();
    p.send(SIGINT);
    EXPECT_EQ(p.wait_exit(20s), 0) << p.out();

    const std::string out = p.out(), err = p.err();
    for (const char *line : {"Built for X64 with a 1.5% DevFee", "SIMD Capabilities:", " AVX2: YES",
                             "2 CPU miner threads started, using hoohashv110 algorithm.", "(accepted): [",
                             " DevFee] "})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

} // namespace
