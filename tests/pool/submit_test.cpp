// Share submission: the submit lines byte for byte, the stale tests with
// their lines, and the session each share is sent on.
#include <gtest/gtest.h>

#include <cstring>

#include "core/options.h"
#include "pool/devfee_switch.h"
#include "pool/share_stats.h"
#include "pool/submit.h"
#include "support/log_capture.h"
#include "support/share_env.h"

namespace {

// Pow hash text that every expected Hoohash line below ends with as its last parameter, so the
// lines can be compared whole.
const char *const hash_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Each test starts and ends with share_env_reset, and between them `user` is attached to stratum
// and `fee` to devfee_ctx. A test reads what a session was sent through its pair, or checks that
// the pair stayed silent.
struct Submit : ::testing::Test {
    log_capture log;
    pool_pair user, fee;
    void SetUp() override
    {
        share_env_reset();
        user.attach(stratum);
        fee.attach(devfee_ctx);
    }
    void TearDown() override
    {
        user.detach();
        fee.detach();
        share_env_reset();
    }
};

TEST(SubmitLine, HooHashLineByteForByte)
{
    struct row {
        const char *worker, *job;
        uint64_t nonce;
        std::string line;
    } rows[] = {
        {"user.rig", "1a2b", 0x1234,
         R"({"id":4,"method":"mining.submit","params":["user.rig","1a2b","0000000000001234",")" + std::string(hash_hex) +
             "\"]}"},
        {"user.rig", "1a2b", 0xfedcba9876543210ull,
         R"({"id":4,"method":"mining.submit","params":["user.rig","1a2b","fedcba9876543210",")" + std::string(hash_hex) +
             "\"]}"},
        {"user.rig", "j", 0x100000000ull,
         R"({"id":4,"method":"mining.submit","params":["user.rig","j","0000000100000000",")" + std::string(hash_hex) +
             "\"]}"},
        // Names and ids with quotes, backslashes and control characters stay inside their strings.
        {"a\"b\\c", "x\ny\x01", 1,
         R"({"id":4,"method":"mining.submit","params":["a\"b\\c","x\ny\u0001","0000000000000001",")" +
             std::string(hash_hex) + "\"]}"},
    };
    for (const row &r : rows) {
        mining_work w = hoo_work(r.job, 0, r.nonce);
        // Puts the row's worker name into the work, so the line carries that name and not whatever
        // hoo_work left there.
        std::strcpy(w.worker_name, r.worker);
        EXPECT_EQ(hoohash_submit_line(w), r.line) << r.job;
    }
}

// The Xelis nonce goes out as its eight bytes in memory order, not as a number: 0x0102030405060708
// on this little-endian layout is sent as "0807060504030201".
TEST(SubmitLine, XelisNonceInStoredOrder)
{
    opt_xel = true;
    mining_work w{};
    w.xel_nonce = 0x0102030405060708ull;
    char job[] = "job7";
    w.job_id = job;
    EXPECT_EQ(xelis_submit_line(w, "addr.w"),
              R"({"id":4,"method":"mining.submit","params":["addr.w","job7","0807060504030201"]})");
    w.job_id = nullptr;
}

// In the classic form each header word is printed in memory byte order. ntime 0x11223344 becomes
// "44332211" and nonce 0xa1b2c3d4 becomes "d4c3b2a1". Extranonce2 is printed byte by byte as
// stored.
TEST(SubmitLine, ClassicForms)
{
    int saved_algo = selected_algo;
    mining_work w{};
    w.data[17] = 0x11223344; // ntime
    w.data[19] = 0xa1b2c3d4; // nonce
    uint8_t x2[4] = {0xde, 0xad, 0xbe, 0xef};
    char job[] = "cj";
    w.job_id = job;
    // The first two checks need an algorithm other than sia: index 0 is used, or index 1 when
    // index 0 is sia.
    selected_algo = 0;
    if (std::strcmp(algo_names[0], "sia") == 0)
        selected_algo = 1;

    w.xnonce2 = x2;
    w.xnonce2_len = 4;
    EXPECT_EQ(classic_submit_line(w, "u"),
              R"({"method": "mining.submit", "params": ["u", "cj", "deadbeef", "44332211", "d4c3b2a1"], "id":4})");
    w.xnonce2_len = 0; // an empty extranonce2 is an empty parameter
    EXPECT_EQ(classic_submit_line(w, "u"),
              R"({"method": "mining.submit", "params": ["u", "cj", "", "44332211", "d4c3b2a1"], "id":4})");

    // Looks for sia's index. If there is none, selected_algo stays on the non-sia choice and the
    // guarded sia check below is skipped.
    for (int i = 0; i < ALGO_COUNT; i++)
        if (algo_names[i] && std::strcmp(algo_names[i], "sia") == 0)
            selected_algo = i;
    if (std::strcmp(algo_names[selected_algo], "sia") == 0) {
        w.data[8] = 0x01020304;
        w.data[9] = 0xabcd1234;
        w.data[10] = 0x0a0b0c0d;
        // Sia uses a different layout. The third parameter is the low 16 bits of data[9] ("1234"
        // from 0xabcd1234). Then come data[10] and data[8], each printed as a number, not in
        // memory byte order.
        EXPECT_EQ(classic_submit_line(w, "u"),
                  R"({"method": "mining.submit", "params": ["u", "cj", "1234", "0a0b0c0d", "01020304"], "id":4})");
    }
    // A long job id is sent whole: a cut line would be no JSON at all.
    std::string long_job(600, 'j');
    w.job_id = long_job.data();
    // Finding all 600 characters followed by the closing quote shows the id was written whole and
    // its string was closed.
    EXPECT_NE(classic_submit_line(w, "u").find(long_job + "\""), std::string::npos);
    w.job_id = nullptr;
    w.xnonce2 = nullptr;
    // selected_algo is global, so it is put back for the tests that follow.
    selected_algo = saved_algo;
}

// The nonce needs 33 bits, "00000001ffffffff", which again checks that the high word is kept. The
// fee session must get nothing.
TEST_F(Submit, UserShareGoesToTheUserPool)
{
    set_current_job("j1", 0);
    mining_work w = hoo_work("j1", 0, 0x1ffffffffull);
    EXPECT_TRUE(submit_upstream_work(nullptr, w));
    EXPECT_EQ(user.read_line(),
              R"({"id":4,"method":"mining.submit","params":["user.rig","j1","00000001ffffffff",")" +
                  std::string(hash_hex) + "\"]}");
    EXPECT_TRUE(fee.silent());
}

// With opt_debug the share is logged field by field, and the exact line the pool read is logged
// after "Submitting JSON: ".
TEST_F(Submit, DebugShowsTheShareAndTheLine)
{
    opt_debug = true;
    set_current_job("j1", 0);
    EXPECT_TRUE(submit_upstream_work(nullptr, hoo_work("j1", 0, 0x2a)));
    std::string line = user.read_line();
    EXPECT_TRUE(log.has("HOO submit: worker=user.rig job_id=j1 nonce=000000000000002a pow_hash=" +
                        std::string(hash_hex)));
    EXPECT_TRUE(log.has("Submitting JSON: " + line));
}

// With the fee active and a fee share, the line goes to the fee session under the fee worker name,
// and the user session gets nothing.
TEST_F(Submit, FeeShareGoesToTheFeePoolUnderItsName)
{
    set_session_job(devfee_ctx, "f9");
    devfee_active = 1;
    mining_work w = hoo_work("f9", 1, 7);
    EXPECT_TRUE(submit_upstream_work(nullptr, w));
    EXPECT_EQ(fee.read_line(),
              R"({"id":4,"method":"mining.submit","params":["feeaddr.DevFee","f9","0000000000000007",")" +
                  std::string(hash_hex) + "\"]}");
    EXPECT_TRUE(user.silent());
}

// active sets devfee_active and is passed to set_current_job; work_fee marks the share as fee
// work. Rows 1 and 2 mix fee and user (active fee with a user share, or the reverse) and give the
// pool-switch message. Rows 3 and 4 have the same owner but an older job id. Every drop still
// returns true, and neither pool hears anything.
TEST_F(Submit, StaleSharesAreDroppedWithTheirLine)
{
    struct row {
        int active, work_fee;
        const char *current, *fee_job, *share_job;
        std::string line;
    } rows[] = {
        {1, 0, "j1", "f1", "j1", "Stale work after pool switch, dropping share."},
        {0, 1, "f1", "f1", "f1", "Stale work after pool switch, dropping share."},
        {0, 0, "j2", "", "j1", "Not submitting stale share: job j1 is not current (latest is j2)"},
        // While the fee runs, the latest job is the fee session's own.
        {1, 1, "f1", "f2", "f1", "Not submitting stale share: job f1 is not current (latest is f2)"},
    };
    for (const row &r : rows) {
        log.clear();
        set_current_job(r.current, r.active);
        set_session_job(devfee_ctx, r.fee_job);
        devfee_active = uint8_t(r.active);
        EXPECT_TRUE(submit_upstream_work(nullptr, hoo_work(r.share_job, r.work_fee)));
        EXPECT_TRUE(log.has(r.line)) << r.line;
        EXPECT_TRUE(user.silent(20));
        EXPECT_TRUE(fee.silent(20));
    }
}

// A pool may change a job's header under the same id: a share of the old
// header is as stale as one of an old id. A share without a job is never
// current.
TEST_F(Submit, ShareOfAnOldHeaderUnderTheSameIdIsStale)
{
    // Sets a 40-byte header: all zero except the first 8 bytes, which come from first_word in host
    // byte order. with_header changes a copy, so each row's share is separate.
    auto set_header = [](mining_work &w, uint64_t first_word) {
        w.hoo_header_len = 40;
        std::memset(w.hoo_header, 0, sizeof w.hoo_header);
        std::memcpy(w.hoo_header, &first_word, 8);
    };
    auto with_header = [&](mining_work w, uint64_t first_word) {
        set_header(w, first_word);
        return w;
    };
    set_current_job("j1", 0);
    {
        // current_work is changed under current_work_lock. Its header now starts with 2, while job
        // j1 keeps its id.
        std::lock_guard<std::mutex> guard(current_work_lock);
        set_header(current_work, 2);
    }
    struct row {
        mining_work share;
        const char *line;
    } rows[] = {
        {with_header(hoo_work("j1", 0), 1), "Not submitting stale share: job j1 is not current (latest is j1)"},
        {hoo_work("j1", 0), "Not submitting stale share: job j1 is not current (latest is j1)"},
    };
    for (const row &r : rows) {
        log.clear();
        EXPECT_TRUE(submit_upstream_work(nullptr, r.share));
        EXPECT_TRUE(log.has(r.line)) << r.line;
        EXPECT_TRUE(user.silent(20));
    }
    // Same id and a matching header (word 2), so this share is sent.
    EXPECT_TRUE(submit_upstream_work(nullptr, with_header(hoo_work("j1", 0), 2)));
    EXPECT_NE(user.read_line().find("\"j1\""), std::string::npos);

    log.clear();
    // With an empty current job and no header, a share with an empty job is still dropped. The log
    // shows the empty ids as blank gaps.
    set_current_job("", 0);
    {
        std::lock_guard<std::mutex> guard(current_work_lock);
        current_work.hoo_header_len = 0;
    }
    EXPECT_TRUE(submit_upstream_work(nullptr, hoo_work("", 0)));
    EXPECT_TRUE(log.has("Not submitting stale share: job  is not current (latest is )"));
    EXPECT_TRUE(user.silent(20));
}

// With the user pair detached the send fails. A user share then returns false, so it can be
// retried. A fee share whose send fails returns true, so it is not retried. Both log the same
// failure line.
TEST_F(Submit, FailedSendIsRetriedForUserSharesOnly)
{
    set_current_job("j1", 0);
    user.detach();
    EXPECT_FALSE(submit_upstream_work(nullptr, hoo_work("j1", 0)));
    EXPECT_TRUE(log.has("submit_upstream_work stratum_send_line failed (Hoohash)"));

    log.clear();
    set_session_job(devfee_ctx, "f1");
    devfee_active = 1;
    fee.detach();
    EXPECT_TRUE(submit_upstream_work(nullptr, hoo_work("f1", 1)));
    EXPECT_TRUE(log.has("submit_upstream_work stratum_send_line failed (Hoohash)"));
}

// Xelis nonce 0x10 in memory order is "1000000000000000". Once the send succeeds, both
// user_share_count and shares_accepted go from 0 to 1.
TEST_F(Submit, XelisShareCountsWhenSentAndIsReported)
{
    opt_hoo = false;
    opt_xel = true;
    std::strcpy(stratum.xel_worker, "xaddr");
    mining_work w{};
    char job[] = "xj";
    w.job_id = job;
    w.xel_nonce = 0x10;
    EXPECT_TRUE(submit_upstream_work(nullptr, w));
    w.job_id = nullptr;
    EXPECT_EQ(user.read_line(), R"({"id":4,"method":"mining.submit","params":["xaddr","xj","1000000000000000"]})");
    EXPECT_EQ(user_share_count.load(), 1u);
    EXPECT_EQ(shares_accepted.load(), 1u);
}

// data[1] = 5 differs from current_work's, so the share is dropped as stale. It is still reported
// as handled (true), and nothing is sent.
TEST_F(Submit, ClassicStaleBlockAndStratumSend)
{
    opt_hoo = false;
    mining_work w{};
    char job[] = "cj";
    w.job_id = job;
    w.data[1] = 5;
    w.sharediff = 3.5;
    EXPECT_TRUE(submit_upstream_work(nullptr, w)); // current_work holds another previous block
    EXPECT_TRUE(log.has("DEBUG: stale work detected, discarding"));
    EXPECT_TRUE(user.silent(20));

    {
        std::lock_guard<std::mutex> guard(current_work_lock);
        current_work.data[1] = 5;
    }
    // opt_user_copies becomes the worker name in the classic line, and the share's sharediff of
    // 3.5 is copied to stratum.sharediff.
    std::strcpy(opt_user_copies, "classicuser");
    EXPECT_TRUE(submit_upstream_work(nullptr, w));
    w.job_id = nullptr;
    std::string line = user.read_line();
    EXPECT_EQ(line.rfind(R"({"method": "mining.submit", "params": ["classicuser", "cj", )", 0), 0u) << line;
    EXPECT_EQ(stratum.sharediff.load(), 3.5);
    // Empties the global name again so later tests don't send under it.
    opt_user_copies[0] = 0;
}

} // namespace
