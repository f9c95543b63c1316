// Share answers and the share line: counting per session, the labels with
// and without colour, the rate and ratio texts and the reject reason.
#include <gtest/gtest.h>

#include "core/options.h"
#include "pool/devfee_switch.h"
#include "pool/share_result.h"
#include "pool/share_stats.h"
#include "support/log_capture.h"
#include "support/share_env.h"

namespace {

struct ShareResult : ::testing::Test {
    log_capture log;
    void SetUp() override { share_env_reset(); }
    void TearDown() override { share_env_reset(); }
    // Messages of the share lines (level 5), in order.
    std::vector<std::string> share_lines()
    {
        std::vector<std::string> out;
        for (auto &m : log.messages())
            if (m.find("DevFee") != std::string::npos)
                out.push_back(m);
        return out;
    }
    void set_rate(double total)
    {
        thread_stats_array[0].rate = total / 2;
        thread_stats_array[1].rate = total / 2;
    }
};

TEST_F(ShareResult, LineWithoutColour)
{
    set_rate(2500000);
    share_result(1, nullptr, nullptr);
    ASSERT_EQ(share_lines().size(), 1u);
    // Without colour the line holds no escape sequence at all.
    EXPECT_EQ(share_lines()[0], "(accepted): [1]:[0]:[0 DevFee] 100.00% 2.50 MH/s");
    EXPECT_EQ(total_hashrate.load(), 2500000u);
}

TEST_F(ShareResult, LabelsWithColour)
{
    opt_no_color = false;
    struct row {
        int accepted;
        double net;
        const char *label;
    } rows[] = {
        {1, 0, "\x1b[32maccepted\x1b[01;37m: "},
        {1, 2.0, "\x1b[32myay!!!\x1b[01;37m: "},
        {0, 2.0, "\x1b[31mrejected\x1b[01;37m: "},
    };
    for (const row &r : rows) {
        log.clear();
        network_diff = r.net;
        mining_work w{};
        w.sharediff = 3.0;
        share_result(r.accepted, &w, nullptr);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find(r.label), std::string::npos) << r.label;
    }
    // Both solved labels counted, the rejected one too.
    EXPECT_EQ(blocks_solved.load(), 2u);
    opt_no_color = true;
}

TEST_F(ShareResult, NoColourLabels)
{
    network_diff = 1.0;
    mining_work w{};
    w.sharediff = 0.5;
    share_result(1, &w, nullptr);
    share_result(0, &w, nullptr);
    w.sharediff = 1.0;
    share_result(1, &w, nullptr);
    auto lines = share_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("(accepted)", 0), 0u);
    EXPECT_EQ(lines[1].rfind("(rejected)", 0), 0u);
    EXPECT_EQ(lines[2].rfind("(yay!!!)", 0), 0u);
}

TEST_F(ShareResult, RateTexts)
{
    struct row {
        double rate;
        const char *tail;
    } rows[] = {
        {0, "] 100.00% . calculating .  H/s"},
        {999.5, "] 100.00% 999.50 H/s"},
        {1000, "] 100.00% 1.00 KH/s"},
        {2500000, "] 100.00% 2.50 MH/s"},
        {3.25e9, "] 100.00% 3.25 GH/s"},
        {4e12, "] 100.00% 4.00 TH/s"},
    };
    for (const row &r : rows) {
        log.clear();
        set_rate(r.rate);
        share_result(1, nullptr, nullptr);
        auto lines = share_lines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string &l = lines[0];
        ASSERT_GE(l.size(), std::string(r.tail).size());
        EXPECT_EQ(l.substr(l.size() - std::string(r.tail).size()), r.tail) << l;
    }
}

TEST_F(ShareResult, RatioDiffAndReason)
{
    share_result(1, nullptr, nullptr);
    share_result(0, nullptr, "low difficulty");
    auto lines = share_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("] 50.00% "), std::string::npos) << lines[1];
    auto m = log.messages();
    EXPECT_EQ(m.back(), "reject reason: low difficulty");

    // Outside HooHash mode show-diff shows the share's difficulty instead.
    opt_hoo = false;
    opt_show_diff = true;
    mining_work w{};
    w.sharediff = 0.125;
    share_result(1, &w, nullptr);
    EXPECT_NE(share_lines().back().find("] diff 0.12500000 "), std::string::npos);
}

TEST_F(ShareResult, AcceptedCountIsNotTakenFromTheFeeCount)
{
    devfee_share_count = 3; // fee shares count when sent, answered or not
    share_result(1, nullptr, nullptr);
    EXPECT_EQ(share_lines()[0].rfind("(accepted): [1]:[0]:[3 DevFee]", 0), 0u) << share_lines()[0];
}

// The first count of the share line is the user's accepted answers, whatever
// becomes of the fee shares: refused, answered in the error form, never
// answered, accepted. Shares reported with their work (the XELIS and HTTP
// roads) belong to the session of that work.
TEST_F(ShareResult, FirstCountIsTheUsersAcceptedAnswers)
{
    const char *yes = R"({"id":4,"result":true,"error":null})";
    const char *no = R"({"id":4,"result":false,"error":[23,"Low difficulty share",null]})";
    const char *error_form = R"({"id":4,"result":null,"error":[21,"Job not found",null]})";
    mining_work user_work{}, fee_work{};
    fee_work.devfee_work = 1;
    struct step {
        const char *what;
        stratum_session *session; // the share went out on it; null: reported with a work
        const char *answer;       // null: never answered
        const mining_work *work;
        const char *line_start;
    } steps[] = {
        {"user accepted", &stratum, yes, nullptr, "(accepted): [1]:[0]:[0 DevFee]"},
        {"user accepted", &stratum, yes, nullptr, "(accepted): [2]:[0]:[0 DevFee]"},
        {"fee refused", &devfee_ctx, no, nullptr, "(rejected): [2]:[1]:[1 DevFee]"},
        {"fee error form", &devfee_ctx, error_form, nullptr, "(rejected): [2]:[2]:[2 DevFee]"},
        {"fee never answered", &devfee_ctx, nullptr, nullptr, nullptr},
        {"user accepted", &stratum, yes, nullptr, "(accepted): [3]:[2]:[3 DevFee]"},
        {"fee accepted", &devfee_ctx, yes, nullptr, "(accepted): [3]:[2]:[4 DevFee]"},
        {"user refused", &stratum, no, nullptr, "(rejected): [3]:[3]:[4 DevFee]"},
        {"user share with its work", nullptr, nullptr, &user_work, "(accepted): [4]:[3]:[4 DevFee]"},
        {"fee share with its work", nullptr, nullptr, &fee_work, "(accepted): [4]:[3]:[5 DevFee]"},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        log.clear();
        if (s.work) {
            if (s.work->devfee_work)
                devfee_count_share(devfee_ctx); // as the XELIS road counts a fee share when sent
            share_result(1, s.work, nullptr);
        } else {
            if (s.session->fee)
                devfee_count_share(*s.session); // as a fee share counts once sent
            expect_share_answer(*s.session);
            if (s.answer)
                process_stratum_answer(*s.session, s.answer);
        }
        if (!s.line_start) {
            EXPECT_TRUE(share_lines().empty());
            continue;
        }
        ASSERT_EQ(share_lines().size(), 1u);
        EXPECT_EQ(share_lines()[0].rfind(s.line_start, 0), 0u) << share_lines()[0];
    }
    EXPECT_EQ(user_shares_accepted.load(), 4u);
    EXPECT_EQ(shares_accepted.load(), 6u);
}

struct Answer : ShareResult {};

TEST_F(Answer, ShareAnswersAreCountedForTheSessionThatGotThem)
{
    struct row {
        stratum_session *session;
        bool sent; // a share went out on the session just before
        const char *line;
        uint64_t user, fee, accepted, rejected;
        const char *reason;
    } rows[] = {
        {&stratum, true, R"({"id":4,"result":true,"error":null})", 1, 0, 1, 0, nullptr},
        {&stratum, true, R"({"id":4,"result":false,"error":[23,"Low difficulty share",null]})", 2, 0, 1, 1,
         "reject reason: Low difficulty share"},
        // A fee share counts when it is sent, not again when answered.
        {&devfee_ctx, true, R"({"id":9,"result":true})", 2, 0, 2, 1, nullptr},
        // Not share answers: login ids, no result, not JSON.
        {&stratum, false, R"({"id":2,"result":true,"error":null})", 2, 0, 2, 1, nullptr},
        {&stratum, false, R"({"id":4,"error":null})", 2, 0, 2, 1, nullptr},
        {&stratum, false, R"({"id":"4","result":true})", 2, 0, 2, 1, nullptr},
        {&stratum, false, "not json", 2, 0, 2, 1, "JSON decode failed(1): "},
    };
    for (const row &r : rows) {
        log.clear();
        if (r.sent)
            expect_share_answer(*r.session);
        process_stratum_answer(*r.session, r.line);
        EXPECT_EQ(user_share_count.load(), r.user) << r.line;
        EXPECT_EQ(devfee_share_count.load(), r.fee) << r.line;
        EXPECT_EQ(shares_accepted.load(), r.accepted) << r.line;
        EXPECT_EQ(shares_rejected.load(), r.rejected) << r.line;
        if (r.reason) {
            EXPECT_TRUE(log.contains(r.reason)) << r.line;
        }
    }
}

// A pool can answer only the shares that were sent to it, each once, and only
// on the connection they went out on.
TEST_F(Answer, AnswersNoShareAwaitsAreIgnored)
{
    opt_debug = true;
    const char *yes = R"({"id":4,"result":true,"error":null})";
    const char *error_form = R"({"id":4,"result":null,"error":[21,"Job not found",null]})";
    struct step {
        stratum_session *sent_on; // null: nothing sent
        stratum_session *answered_on;
        const char *line;
        bool counted;
    } steps[] = {
        {nullptr, &stratum, yes, false},            // unsolicited
        {nullptr, &stratum, error_form, false},     // unsolicited, error form
        {&stratum, &stratum, yes, true},
        {nullptr, &stratum, yes, false},            // the same share answered twice
        {&devfee_ctx, &stratum, yes, false},        // owed on the other session only
        {nullptr, &devfee_ctx, R"({"id":5,"result":false,"error":null})", true},
        {&stratum, &stratum, error_form, true},
        {nullptr, &stratum, error_form, false},
    };
    uint64_t answered = 0;
    for (const step &s : steps) {
        log.clear();
        if (s.sent_on)
            expect_share_answer(*s.sent_on);
        process_stratum_answer(*s.answered_on, s.line);
        answered += s.counted;
        EXPECT_EQ(shares_accepted.load() + shares_rejected.load(), answered) << s.line;
        if (!s.counted) {
            EXPECT_TRUE(log.contains("share answer (id 4) that no sent share awaits, ignored")) << s.line;
            EXPECT_FALSE(log.contains("CALL share_result")) << s.line;
        }
    }
    EXPECT_EQ(user_share_count.load(), 1u);
    EXPECT_EQ(devfee_share_count.load(), 0u); // fee shares count when sent

    // A failed send owes nothing, and the count never goes below zero.
    expect_share_answer(stratum);
    cancel_share_answer(stratum);
    cancel_share_answer(stratum);
    process_stratum_answer(stratum, yes);
    EXPECT_EQ(shares_accepted.load() + shares_rejected.load(), answered);
    expect_share_answer(stratum);
    process_stratum_answer(stratum, yes);
    EXPECT_EQ(shares_accepted.load() + shares_rejected.load(), answered + 1);
}

TEST_F(Answer, LateUserAnswerAfterTheSwitchCountsForTheUser)
{
    devfee_active = 1;
    expect_share_answer(stratum);
    process_stratum_answer(stratum, R"({"id":4,"result":true,"error":null})");
    EXPECT_EQ(user_share_count.load(), 1u);
    EXPECT_EQ(devfee_share_count.load(), 0u);
}

TEST_F(Answer, HooHashErrorAnswerIsARejectNotCounted)
{
    expect_share_answer(stratum);
    process_stratum_answer(stratum, R"({"id":4,"result":null,"error":[21,"Job not found",null]})");
    EXPECT_TRUE(log.has("CALL share_result HOO (error case)"));
    EXPECT_TRUE(log.has("reject reason: Job not found"));
    EXPECT_EQ(shares_rejected.load(), 1u);
    EXPECT_EQ(user_share_count.load() + devfee_share_count.load(), 0u);
}

TEST_F(Answer, XelisAnswersAreDropped)
{
    opt_hoo = false;
    opt_xel = true;
    expect_share_answer(stratum);
    process_stratum_answer(stratum, R"({"id":4,"result":true,"error":null})");
    EXPECT_EQ(shares_accepted.load() + user_share_count.load(), 0u);
    EXPECT_TRUE(log.messages().empty());
}

} // namespace
