// The developer-fee switch over simulated share answers: the 50-answer start,
// the 1.5 % threshold, the way back, and the switch racing the pool threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/options.h"
#include "pool/devfee_switch.h"
#include "pool/share_result.h"
#include "pool/share_stats.h"
#include "support/log_capture.h"
#include "support/share_env.h"

namespace {

const char *const accepted = R"({"id":4,"result":true,"error":null})";

// A share sent on `session` and the pool's answer to it.
void answered_share(stratum_session &session)
{
    expect_share_answer(session);
    process_stratum_answer(session, accepted);
}

struct DevfeeSwitch : ::testing::Test {
    log_capture log;
    pool_pair fee;
    void SetUp() override
    {
        share_env_reset();
        fee.attach(devfee_ctx);
        set_session_job(stratum, "u1");
        set_session_job(devfee_ctx, "f1");
        set_current_job("u1", 0);
    }
    void TearDown() override
    {
        fee.detach();
        share_env_reset();
    }
    std::vector<std::string> switch_lines()
    {
        std::vector<std::string> out;
        for (auto &m : log.messages())
            if (m.find("DEVFEE") != std::string::npos)
                out.push_back(m);
        return out;
    }
    std::string current_job(int *fee_flag)
    {
        std::lock_guard<std::mutex> guard(current_work_lock);
        *fee_flag = current_work.devfee_work;
        return current_work.hoo_job_id;
    }
};

TEST_F(DevfeeSwitch, StartsAtFiftyUserAnswersAndEndsPastTheThreshold)
{
    for (int i = 0; i < 49; i++)
        answered_share(stratum);
    EXPECT_TRUE(switch_lines().empty());
    EXPECT_EQ(devfee_active.load(), 0);
    restart_flags_raised();

    answered_share(stratum);
    ASSERT_EQ(switch_lines().size(), 1u);
    EXPECT_EQ(switch_lines()[0], "Switching to DEVFEE mining. (0.0000% devfee so far) devfee job_id=f1");
    int flag = -1;
    EXPECT_EQ(current_job(&flag), "f1");
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(devfee_active.load(), 1);
    EXPECT_TRUE(restart_flags_raised());

    // A late user answer: still below the threshold.
    log.clear();
    answered_share(stratum);
    EXPECT_EQ(switch_lines(), std::vector<std::string>{"DEVFEE mining continues.... (0.0000% devfee)"});
    EXPECT_FALSE(restart_flags_raised());

    // 51 user answers and 1 fee answer: 1.9231 %, at or above 1.5 %.
    log.clear();
    answered_share(devfee_ctx);
    EXPECT_EQ(switch_lines(), std::vector<std::string>{"DEVFEE mining ends.... (1.9231% devfee)"});
    EXPECT_EQ(current_job(&flag), "u1");
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(devfee_active.load(), 0);
    EXPECT_TRUE(restart_flags_raised());
    // The fee answer is not counted among the user's accepted shares.
    EXPECT_TRUE(log.contains(": [51]:[0]:[1 DevFee"));
}

TEST_F(DevfeeSwitch, EndLineAtFiftyAndOne)
{
    user_share_count = 50;
    devfee_switch_check();
    log.clear();
    devfee_share_count = 1;
    devfee_switch_check();
    EXPECT_EQ(switch_lines(), std::vector<std::string>{"DEVFEE mining ends.... (1.9608% devfee)"});
}

TEST_F(DevfeeSwitch, NoSwitchWithoutAFeeJobOrFeeConnection)
{
    set_session_job(devfee_ctx, "");
    user_share_count = 80;
    devfee_switch_check();
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(devfee_active.load(), 0);

    set_session_job(devfee_ctx, "f1");
    fee.detach();
    devfee_switch_check();
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(devfee_active.load(), 0);
    int flag = -1;
    EXPECT_EQ(current_job(&flag), "u1");
}

TEST_F(DevfeeSwitch, LostFeeSessionSwitchesBackAtOnce)
{
    devfee_session_lost(); // nothing to undo
    EXPECT_TRUE(log.messages().empty());

    user_share_count = 60;
    devfee_switch_check();
    ASSERT_EQ(devfee_active.load(), 1);
    restart_flags_raised();
    log.clear();

    fee.detach();
    devfee_session_lost();
    EXPECT_EQ(devfee_active.load(), 0);
    int flag = -1;
    EXPECT_EQ(current_job(&flag), "u1");
    EXPECT_EQ(flag, 0);
    EXPECT_TRUE(restart_flags_raised());
    EXPECT_EQ(switch_lines(), std::vector<std::string>{"DEVFEE mining ends.... (0.0000% devfee)"});
    // And while the fee session is down, the next check does not go back to it.
    log.clear();
    devfee_switch_check();
    EXPECT_EQ(devfee_active.load(), 0);
    EXPECT_TRUE(log.messages().empty());
}

// Answers on both sessions, job changes and a lost fee session all at once:
// no count is lost, current_work's fee flag always matches devfee_active, and
// the switch lines alternate. Under ThreadSanitizer this also checks the
// lock order.
TEST_F(DevfeeSwitch, RacingThreadsKeepOneState)
{
    constexpr int rounds = 3000;
    std::atomic<bool> mismatch{false};
    std::thread user_answers([] {
        for (int i = 0; i < rounds; i++)
            answered_share(stratum);
    });
    // Fee answers keep pace with the user's, so the ratio crosses the
    // threshold again and again.
    std::thread fee_answers([] {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; i < rounds / 60; i++) {
            while (user_share_count.load() < uint64_t(50 + 60 * i) && std::chrono::steady_clock::now() < give_up)
                std::this_thread::yield();
            answered_share(devfee_ctx);
        }
    });
    std::thread jobs([&mismatch] {
        for (int i = 0; i < rounds; i++) {
            std::string u = "u" + std::to_string(i), f = "f" + std::to_string(i);
            std::lock_guard<std::mutex> guard(current_work_lock);
            {
                std::lock_guard<std::mutex> s(stratum.work_lock);
                std::strcpy(stratum.work.hoo_job_id, u.c_str());
            }
            {
                std::lock_guard<std::mutex> s(devfee_ctx.work_lock);
                std::strcpy(devfee_ctx.work.hoo_job_id, f.c_str());
            }
            // As the Stratum threads do: re-read the flag under the lock.
            if (!devfee_active.load(std::memory_order_relaxed))
                std::strcpy(current_work.hoo_job_id, u.c_str());
            if ((current_work.devfee_work != 0) != (devfee_active.load(std::memory_order_relaxed) != 0))
                mismatch = true;
        }
    });
    std::thread lost([] {
        for (int i = 0; i < 50; i++) {
            devfee_session_lost();
            std::this_thread::yield();
        }
    });
    user_answers.join();
    fee_answers.join();
    jobs.join();
    lost.join();

    EXPECT_FALSE(mismatch.load());
    EXPECT_EQ(user_share_count.load(), uint64_t(rounds));
    EXPECT_EQ(devfee_share_count.load(), uint64_t(rounds / 60));
    EXPECT_EQ(shares_accepted.load(), uint64_t(rounds + rounds / 60));
    int active = 0, switches = 0;
    for (auto &l : switch_lines()) {
        switches += l.find("Switching") != std::string::npos;
        if (l.find("Switching") != std::string::npos) {
            EXPECT_EQ(active, 0);
            active = 1;
        } else if (l.find("ends") != std::string::npos) {
            EXPECT_EQ(active, 1);
            active = 0;
        }
    }
    EXPECT_EQ(active, devfee_active.load());
    EXPECT_GT(switches, 1);
}

} // namespace
