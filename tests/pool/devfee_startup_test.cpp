// The fee session's start-up attempts: five, a second apart, for a built-in
// fee pool; on the user's own pool, as many as the user's retries allow,
// without end by default, so that a pool that comes up late is still joined.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/exit.h"
#include "core/options.h"
#include "pool/devfee.h"
#include "pool/stratum.h"
#include "pool/stratum_session.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"
#include "support/stratum_env.h"
#include "support/stratum_pool.h"

namespace {

using namespace std::chrono_literals;

const char fee_user[] = "hoosat:qtestuser.DevFee";

// A loopback port where nothing listens, and that no other socket may take
// while this program runs: a pool may come up there later.
uint16_t closed_port()
{
    int port = free_loopback_port();
    return port > 0 ? uint16_t(port) : 0;
}

std::string url_of(uint16_t port) { return "stratum+tcp://127.0.0.1:" + std::to_string(port); }

std::size_t count_containing(const log_capture &log, const std::string &text)
{
    std::size_t n = 0;
    for (const std::string &m : log.messages())
        n += m.find(text) != std::string::npos;
    return n;
}

struct DevfeeStartup : ::testing::Test {
    stratum_env env;
    stratum_session session{"DevFee"};
    int saved_retries = opt_retries, saved_pause = opt_retry_pause;

    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    void TearDown() override
    {
        close_stratum_connection(session);
        opt_retries = saved_retries;
        opt_retry_pause = saved_pause;
    }
};

TEST_F(DevfeeStartup, BuiltInPoolGetsFiveAttemptsWhateverTheRetries)
{
    uint16_t port = closed_port();
    ASSERT_GT(port, 0);
    session.pool_url = url_of(port);
    opt_retries = -1;
    opt_retry_pause = 30;
    log_capture log;
    EXPECT_EQ(devfee_start_up(session, fee_user, true), devfee_start::required_failed);
    for (int i = 1; i <= 5; i++) {
        std::string n = std::to_string(i) + "/5)";
        EXPECT_TRUE(log.has("Trying to connect to DevFee stratum ... (attempt " + n)) << n;
        EXPECT_TRUE(log.has("FATAL: Could not connect to DevFee stratum at startup (attempt " + n)) << n;
    }
    EXPECT_EQ(count_containing(log, "Trying to connect to DevFee stratum"), 5u);
    EXPECT_TRUE(log.has("DevFee stratum connection required! Exiting miner."));
}

TEST_F(DevfeeStartup, UserPoolFollowsTheUsersRetries)
{
    for (int retries : {0, 2, 7}) {
        SCOPED_TRACE(retries);
        uint16_t port = closed_port();
        ASSERT_GT(port, 0);
        session.pool_url = url_of(port);
        opt_retries = retries;
        opt_retry_pause = 0;
        log_capture log;
        EXPECT_EQ(devfee_start_up(session, fee_user, false), devfee_start::gave_up);
        const std::string total = std::to_string(retries + 1);
        EXPECT_EQ(count_containing(log, "Trying to connect to DevFee stratum"), std::size_t(retries + 1));
        EXPECT_TRUE(log.has("Trying to connect to DevFee stratum ... (attempt " + total + "/" + total + ")"));
        EXPECT_EQ(count_containing(log, "DevFee stratum connection required"), 0u);
        EXPECT_EQ(count_containing(log, "DevFee stratum at startup ...terminating workio thread"), 1u);
    }
}

// With `retries` -1 (the default) an outage of the user's pool at start
// outlasts the five attempts of a built-in pool, and the session logs in
// once the pool is up.
TEST_F(DevfeeStartup, UserPoolDownAtStartIsJoinedOnceItIsUp)
{
    uint16_t port = closed_port();
    ASSERT_GT(port, 0);
    session.pool_url = url_of(port);
    opt_retries = -1;
    opt_retry_pause = 0;
    log_capture log;
    auto started = std::async(std::launch::async, [&] { return devfee_start_up(session, fee_user, false); });
    // However the test ends, the endless attempts end with it.
    struct stop_attempts {
        std::future<devfee_start> &attempts;
        ~stop_attempts()
        {
            if (!attempts.valid() || attempts.wait_for(0s) == std::future_status::ready)
                return;
            exiting.store(1);
            attempts.wait();
            exiting.store(0);
        }
    } stop{started};

    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!log.has("Trying to connect to DevFee stratum ... (attempt 7)") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(log.has("Trying to connect to DevFee stratum ... (attempt 7)"));

    stratum_pool pool;
    stratum_pool_options options;
    options.port = port;
    ASSERT_TRUE(pool.start(options));
    ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(started.get(), devfee_start::connected);
    EXPECT_TRUE(pool.wait_logins(1, 5000));
    EXPECT_TRUE(pool.wait_line(fee_user, 5000).has_value());
    EXPECT_EQ(count_containing(log, "DevFee stratum connection required"), 0u);
}

} // namespace
