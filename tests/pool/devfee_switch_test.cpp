// The developer-fee switch over simulated share answers: the 50-answer start,
// the 1.5 % threshold, the way back, and the switch racing the pool threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/options.h"
#include "pool/devfee_switch.h"
#include "pool/dialect.h"
#include "pool/share_result.h"
#include "pool/share_stats.h"
#include "pool/submit.h"
#include "support/log_capture.h"
#include "support/share_env.h"

namespace {

const char *const accepted = R"({"id":4,"result":true,"error":null})";

// A user share sent and the pool's answer to it.
void answered_share(stratum_session &session)
{
    expect_share_answer(session);
    process_stratum_answer(session, accepted);
}

// A fee share sent, the check the submission makes after it, and the fee
// pool's answer, when it gives one.
void fee_share(const char *answer = accepted)
{
    send_share_line(devfee_ctx, R"({"id":4,"method":"mining.submit","params":[]})");
    devfee_switch_check();
    if (answer)
        process_stratum_answer(devfee_ctx, answer);
}

struct DevfeeSwitch : ::testing::Test {
    log_capture log;
    pool_pair fee;
    void SetUp() override
    {
        share_env_reset();
        devfee_set_clock(nullptr);
        fee.attach(devfee_ctx);
        set_session_job(stratum, "u1");
        set_session_job(devfee_ctx, "f1");
        set_current_job("u1", 0);
    }
    void TearDown() override
    {
        devfee_set_clock(nullptr);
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

    // 51 user answers and 1 fee share: 1.9231 %, at or above 1.5 %.
    log.clear();
    fee_share();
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

// A classic job id in a session's own work.
void set_classic_job(stratum_session &session, const char *job)
{
    std::lock_guard<std::mutex> guard(current_work_lock);
    std::lock_guard<std::mutex> session_guard(session.work_lock);
    std::free(session.work.job_id);
    session.work.job_id = strdup(job);
}

// A scripted fee pool that answers the fee share with an error, or not at
// all: the period ends once the share is out, whatever comes back, the share
// is counted once, and the user's work is mined again.
TEST_F(DevfeeSwitch, FeePeriodEndsAfterItsShareWhateverTheFeePoolAnswers)
{
    const char *const job_not_found = R"({"id":4,"result":null,"error":[21,"Job not found",null]})";
    struct row {
        const char *name;
        bool hoohash;
        const char *answer; // null: none
    } rows[] = {
        {"HooHash, error answer", true, job_not_found},
        {"HooHash, no answer", true, nullptr},
        {"HooHash, accepted", true, accepted},
        {"classic, error answer", false, job_not_found},
        {"classic, no answer", false, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        share_env_reset();
        opt_hoo = r.hoohash;
        mining_work share = hoo_work("f1", 1);
        if (r.hoohash) {
            set_session_job(stratum, "u1");
            set_session_job(devfee_ctx, "f1");
        } else {
            set_classic_job(stratum, "u1");
            set_classic_job(devfee_ctx, "f1");
            share.job_id = strdup("f1");
        }
        for (int i = 0; i < 50; i++)
            answered_share(stratum);
        ASSERT_EQ(devfee_active.load(), 1);
        log.clear();

        EXPECT_TRUE(submit_upstream_work(nullptr, share));
        EXPECT_NE(fee.read_line().find("mining.submit"), std::string::npos);
        if (r.answer)
            process_stratum_answer(devfee_ctx, r.answer);

        EXPECT_EQ(devfee_active.load(), 0);
        EXPECT_EQ(switch_lines(), std::vector<std::string>{"DEVFEE mining ends.... (1.9608% devfee)"});
        EXPECT_EQ(devfee_share_count.load(), 1u);
        {
            std::lock_guard<std::mutex> guard(current_work_lock);
            EXPECT_EQ(current_work.devfee_work, 0);
            EXPECT_STREQ(r.hoohash ? current_work.hoo_job_id : current_work.job_id, "u1");
        }
        // The next user answers leave the user's session mined.
        answered_share(stratum);
        EXPECT_EQ(devfee_active.load(), 0);
        work_free(share);
    }
}

std::chrono::steady_clock::time_point test_now;
std::chrono::steady_clock::time_point test_clock() { return test_now; }

// A fee pool whose difficulty is out of reach: no fee share ever goes out.
// The period ends on time, ten times the user's mean time per accepted share,
// and the next waits for the user's time that period makes up.
TEST_F(DevfeeSwitch, FeePeriodWithoutAShareEndsOnTime)
{
    using namespace std::chrono_literals;
    test_now = std::chrono::steady_clock::time_point{} + 1h;
    devfee_set_clock(test_clock);
    answered_share(stratum);
    // 200 s of user mining for 50 accepted shares: 4 s a share, 40 s allowed.
    test_now += 200s;
    for (int i = 1; i < 50; i++)
        answered_share(stratum);
    ASSERT_EQ(devfee_active.load(), 1);
    restart_flags_raised();
    log.clear();

    test_now += 39s;
    devfee_period_check();
    EXPECT_EQ(devfee_active.load(), 1);
    EXPECT_TRUE(log.messages().empty());

    test_now += 2s;
    devfee_period_check();
    EXPECT_EQ(devfee_active.load(), 0);
    EXPECT_EQ(switch_lines(), std::vector<std::string>{"DEVFEE mining ends.... (0.0000% devfee)"});
    EXPECT_TRUE(restart_flags_raised());
    int flag = -1;
    EXPECT_EQ(current_job(&flag), "u1");
    EXPECT_EQ(flag, 0);

    // 41 s of fee time make up 41 * 0.985 / 0.015 = 2692.3 s of the user's.
    log.clear();
    test_now += 2690s;
    answered_share(stratum);
    devfee_period_check();
    EXPECT_EQ(devfee_active.load(), 0);
    EXPECT_TRUE(switch_lines().empty());
    test_now += 3s;
    answered_share(stratum);
    EXPECT_EQ(devfee_active.load(), 1);
    ASSERT_EQ(switch_lines().size(), 1u);
    EXPECT_EQ(switch_lines()[0].rfind("Switching to DEVFEE mining.", 0), 0u);

    // The next limit: 2893 s of user mining for 52 accepted shares, 10 * 55.6 s;
    // a fee share ends the period before that, and the one after starts
    // without waiting.
    log.clear();
    test_now += 300s;
    devfee_period_check();
    EXPECT_EQ(devfee_active.load(), 1);
    fee_share(nullptr);
    EXPECT_EQ(devfee_active.load(), 0);
    for (int i = 0; i < 15; i++)
        answered_share(stratum);
    EXPECT_EQ(devfee_active.load(), 1) << "1 fee share to 67 user answers is below the threshold";
}

// A fee pool that never gives a reachable share, run for several periods on
// the test clock: it lets each period go on time, or drops the connection (or
// falls silent until the connection times out) some seconds in and takes the
// login again at once. Whatever it does, every period keeps the length of the
// first, and in every stretch from one period's start to the next the user
// keeps about 98.5 % of the time.
TEST_F(DevfeeSwitch, FeePoolWithoutAReachableShareGetsItsShareOfTheTimeInEveryPeriod)
{
    using namespace std::chrono_literals;
    struct row {
        const char *name;
        int user_pace_s;  // one accepted user share every so many seconds
        int lost_after_s; // the fee connection goes this long into a period; 0: never
        int period_s;     // the length every period must keep
    } rows[] = {
        {"connected, out of reach", 1, 0, 10},
        {"connected, out of reach, slow user pool", 3, 0, 30},
        {"dropped 5 s after each switch", 1, 5, 5},
        {"silent, timed out 3 s in", 1, 3, 3},
        {"dropped 20 s in, after the time bound", 1, 20, 10},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        share_env_reset();
        set_session_job(stratum, "u1");
        set_session_job(devfee_ctx, "f1");
        set_current_job("u1", 0);
        test_now = std::chrono::steady_clock::time_point{} + 1h;
        devfee_set_clock(test_clock);

        std::vector<int> starts, ends; // seconds on the test clock
        bool was_active = false;
        for (int t = 0; t < 12000 && starts.size() < 5; t++) {
            test_now += 1s;
            const bool active = devfee_active.load() != 0;
            if (active && r.lost_after_s && t - starts.back() >= r.lost_after_s) {
                // The fee thread closes the connection and logs in again.
                fee.detach();
                devfee_session_lost();
                fee.attach(devfee_ctx);
            } else if (!active && t % r.user_pace_s == 0) {
                answered_share(stratum);
            }
            devfee_period_check();
            const bool now_active = devfee_active.load() != 0;
            if (now_active && !was_active)
                starts.push_back(t);
            if (!now_active && was_active)
                ends.push_back(t);
            was_active = now_active;
        }
        EXPECT_GE(starts.size(), 4u) << "the periods grow: " << ends.size() << " ended";
        EXPECT_EQ(devfee_share_count.load(), 0u);
        for (std::size_t k = 0; k + 1 < starts.size(); k++) {
            SCOPED_TRACE("period " + std::to_string(k + 1));
            if (k >= ends.size())
                break;
            const int fee_time = ends[k] - starts[k];
            const int stretch = starts[k + 1] - starts[k];
            EXPECT_NEAR(fee_time, r.period_s, 1);
            const double user_part = 1.0 - double(fee_time) / double(stretch);
            EXPECT_GE(user_part, 0.984) << fee_time << " s of fee in " << stretch << " s";
            EXPECT_LE(user_part, 0.99) << fee_time << " s of fee in " << stretch << " s";
        }
    }
}

// Answers on both sessions, job changes and a lost fee session all at once:
// no count is lost, current_work's fee flag always matches devfee_active, and
// the switch lines alternate. Under ThreadSanitizer this also checks the
// lock order.
TEST_F(DevfeeSwitch, RacingThreadsKeepOneState)
{
    // A stopped clock: a lost fee session then bars no later period, so the
    // switch keeps going both ways however slowly the threads run.
    test_now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    devfee_set_clock(test_clock);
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
            fee_share();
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
