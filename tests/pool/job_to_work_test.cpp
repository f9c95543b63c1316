// Jobs of a session turned into work: the HooHash form (refusals, whole job
// ids, targets, the difficulty line), the classic and XELIS forms, and the
// two difficulty-to-target conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/hex.h"
#include "core/options.h"
#include "mining/sha256.h"
#include "pool/stratum.h"
#include "support/log_capture.h"
#include "support/stratum_env.h"

namespace {

// Fixture that holds the test environment, one user session named "User", and a zeroed work that
// TearDown frees, so each test can stop on a failed ASSERT without leaking the work's heap
// members.
struct JobToWorkTest : ::testing::Test {
    stratum_env env;
    stratum_session session{"User"};
    mining_work work{};

    void TearDown() override { work_free(work); }

    // Loads a ready HooHash job of the given header word count under the session's lock. Word i is
    // 0x1111111111111111 times (i + 1), so any misplaced or truncated copy shows up. Words past
    // the count are zeroed, and the length is given in bytes, 8 per word.
    void hoo_job(const char *id, std::size_t words, double diff)
    {
        std::lock_guard<std::mutex> guard(session.work_lock);
        // The last byte of the id buffer is not written, so the terminator from the session's
        // zero-initialised state is kept.
        std::strncpy(session.hoo_job_id, id, sizeof session.hoo_job_id - 1);
        for (std::size_t i = 0; i < 32; i++)
            session.hoo_header[i] = i < words ? 0x1111111111111111u * (i + 1) : 0;
        session.hoo_header_len = 8 * words;
        std::memset(session.hoo_target, 0, 32);
        // A single nonzero target byte makes the later byte-for-byte comparisons of target arrays
        // meaningful.
        session.hoo_target[4] = 0xff;
        session.next_diff = diff;
        session.hoo_ready = true;
    }
};

} // namespace

TEST_F(JobToWorkTest, HooHashNeedsANotify)
{
    // A marker value that must survive a refused job, showing the work is left untouched.
    std::strcpy(work.hoo_job_id, "old");
    log_capture log;
    EXPECT_FALSE(job_to_work(session, work));
    EXPECT_TRUE(log.has("HOOHASH: dropping or deferring job, subscribe not complete"));
    EXPECT_STREQ(work.hoo_job_id, "old");
}

TEST_F(JobToWorkTest, HooHashHeaderLengths)
{
    struct {
        std::size_t words; // including the timestamp
        bool ok;
    } cases[] = {{5, true}, {6, true}, {32, true}, {4, false}, {1, false}, {0, false}};
    for (const auto &c : cases) {
        std::strcpy(work.hoo_job_id, "old");
        // Seeds a prior length so that a refused case can be shown to leave the work's previous
        // header length in place.
        work.hoo_header_len = 40;
        hoo_job("new", c.words, 1);
        log_capture log;
        EXPECT_EQ(job_to_work(session, work), c.ok) << c.words;
        if (c.ok) {
            EXPECT_STREQ(work.hoo_job_id, "new");
            EXPECT_EQ(work.hoo_header_len, 8 * c.words);
            EXPECT_EQ(std::memcmp(work.hoo_header, session.hoo_header, 8 * c.words), 0);
        } else {
            EXPECT_STREQ(work.hoo_job_id, "old");
            EXPECT_EQ(work.hoo_header_len, 40u);
            EXPECT_TRUE(log.has("HOOHASH: Invalid hoo_header_len " + std::to_string(8 * c.words) +
                                ", expected >= 40 and <= 256"));
        }
    }
}

TEST_F(JobToWorkTest, HooHashCopiesTheJob)
{
    const std::string id63(63, 'j');
    hoo_job(id63.c_str(), 5, 2.5);
    std::strcpy(session.hoo_extranonce, "beef");
    // The fee being active must not mark this work as fee work, because the work takes its flag
    // from the session passed in.
    devfee_active.store(1);
    work.job_id = static_cast<char *>(std::malloc(4)); // a HooHash work owns no heap member
    std::strcpy(work.job_id, "old");
    ASSERT_TRUE(job_to_work(session, work));
    EXPECT_EQ(std::string(work.hoo_job_id), id63);
    EXPECT_STREQ(work.hoo_extranonce, "beef");
    EXPECT_EQ(std::memcmp(work.hoo_target, session.hoo_target, 32), 0);
    EXPECT_EQ(std::memcmp(work.target, session.hoo_target, 32), 0);
    EXPECT_EQ(work.targetdiff, 2.5);
    EXPECT_EQ(work.sharediff, 2.5);
    // The work belongs to the session it came from, whichever is being mined.
    EXPECT_STREQ(work.worker_name, "hoosat:qtestuser.rig1");
    EXPECT_EQ(work.devfee_work, 0);
    EXPECT_EQ(work.job_id, nullptr);
    // The random start nonce stays below 2^31.
    EXPECT_LT(work.hoo_start_nonce, uint64_t(1) << 31);

    // Two works of one job differ in their start nonce only.
    mining_work again{};
    bool differs = false;
    // Up to four tries, because one random start nonce can repeat by chance. After copying back
    // the start nonce, the two works must match byte for byte, which holds only because neither
    // owns a heap pointer.
    for (int i = 0; i < 4 && !differs; i++) {
        ASSERT_TRUE(job_to_work(session, again));
        differs = again.hoo_start_nonce != work.hoo_start_nonce;
        again.hoo_start_nonce = work.hoo_start_nonce;
        EXPECT_EQ(std::memcmp(&again, &work, sizeof work), 0);
    }
    EXPECT_TRUE(differs);
}

// The fee session's work carries the fee login and its origin, so that its
// shares go to the fee pool under that name and never under the user's.
TEST_F(JobToWorkTest, FeeSessionWorkCarriesTheFeeLogin)
{
    // The destructor clears the fee login even if an ASSERT below leaves the test early, so later
    // tests see the global fee context unchanged.
    struct restore_login {
        ~restore_login() { devfee_ctx.login_user.clear(); }
    } restore;
    devfee_ctx.login_user = "hoosat:qfee.DevFee";
    {
        std::lock_guard<std::mutex> guard(devfee_ctx.work_lock);
        std::strcpy(devfee_ctx.hoo_job_id, "fee1");
        devfee_ctx.hoo_header_len = 40;
        devfee_ctx.hoo_ready = true;
    }
    // The fee session's work is flagged as fee work even while the global fee switch is off, since
    // the flag follows the session.
    devfee_active.store(0);
    ASSERT_TRUE(job_to_work(devfee_ctx, work));
    EXPECT_STREQ(work.worker_name, "hoosat:qfee.DevFee");
    EXPECT_EQ(work.devfee_work, 1);

    // With the user session's login_user cleared, its work still carries the user name from the
    // environment.
    session.login_user.clear();
    hoo_job("u1", 5, 1);
    ASSERT_TRUE(job_to_work(session, work));
    EXPECT_STREQ(work.worker_name, "hoosat:qtestuser.rig1");
    EXPECT_EQ(work.devfee_work, 0);
}

TEST_F(JobToWorkTest, DifficultyLineOncePerChange)
{
    log_capture log;
    // Two jobs at difficulty 8 and then one at 16 must give exactly one log line per distinct
    // value, and the global current_job_diff must follow the latest value.
    hoo_job("a", 5, 8);
    ASSERT_TRUE(job_to_work(session, work));
    hoo_job("b", 5, 8);
    ASSERT_TRUE(job_to_work(session, work));
    hoo_job("c", 5, 16);
    ASSERT_TRUE(job_to_work(session, work));
    int lines8 = 0, lines16 = 0;
    for (const auto &m : log.messages()) {
        lines8 += m == "[User] New Hoohash stratum difficulty 8";
        lines16 += m == "[User] New Hoohash stratum difficulty 16";
    }
    EXPECT_EQ(lines8, 1);
    EXPECT_EQ(lines16, 1);
    EXPECT_EQ(current_job_diff.load(), 16);

    // A session that is not the active one changes the figure but says nothing.
    stratum_session fee{"DevFee", true};
    // Fills the user session only to get a valid header, which is then copied into the fee session
    // under that session's own lock.
    hoo_job("d", 5, 32);
    {
        std::lock_guard<std::mutex> guard(fee.work_lock);
        std::memcpy(fee.hoo_header, session.hoo_header, sizeof fee.hoo_header);
        fee.hoo_header_len = 40;
        fee.next_diff = 32;
        fee.hoo_ready = true;
    }
    log.clear();
    ASSERT_TRUE(job_to_work(fee, work));
    EXPECT_EQ(current_job_diff.load(), 32);
    EXPECT_TRUE(log.messages().empty());
}

TEST(WorkTarget, ClassicWindow)
{
    stratum_env env;
    opt_hoo = false;
    struct {
        double diff;
        uint32_t words[8];
    } cases[] = {
        {1, {0, 0, 0, 0, 0, 0, 0xFFFF0000u, 0}},
        {4294967296.0, {0, 0, 0, 0, 0, 0xFFFF0000u, 0, 0}},
        {0.5, {0, 0, 0, 0, 0, 0, 0xFFFE0000u, 1}},
        {65536, {0, 0, 0, 0, 0, 0, 0xFFFF, 0}},
        {0, {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}},
        {-3, {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}},
        {1e-30, {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}},
    };
    for (const auto &c : cases) {
        mining_work w{};
        set_work_target(w, c.diff);
        EXPECT_EQ(std::memcmp(w.target, c.words, 32), 0) << c.diff << " " << bin2hex(w.target, 32);
        // targetdiff stores the requested difficulty unchanged, even in the cases where the target
        // is clamped.
        EXPECT_EQ(w.targetdiff, c.diff);
    }
}

TEST(WorkTarget, Xelis)
{
    uint8_t out[32];
    // The target is 2^256 divided by the difficulty, stored little-endian. 2^256 / 2^32 = 2^224,
    // which is bit 0 of byte 28. Difficulty 2 gives 2^255, which is 0x80 in byte 31.
    xelis_diff_to_target(out, 4294967296.0);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(out[i], i == 28 ? 1 : 0) << i;
    xelis_diff_to_target(out, 2);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(out[i], i == 31 ? 0x80 : 0) << i;
    // Any difficulty of 1 or less saturates to all 0xff, and a huge one rounds down to all zeros.
    for (double d : {-1.0, 0.0, 1.0, 0.25}) {
        xelis_diff_to_target(out, d);
        for (int i = 0; i < 32; i++)
            EXPECT_EQ(out[i], 0xff) << d;
    }
    xelis_diff_to_target(out, 1e300);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(out[i], 0) << i;
    // 2^256 / 3 is 0x5555..., so the top bytes are 0x55.
    xelis_diff_to_target(out, 3);
    EXPECT_EQ(out[31], 0x55);
    EXPECT_EQ(out[30], 0x55);

    // In XELIS mode set_work_target gives the same bytes.
    stratum_env env;
    opt_xel = true;
    mining_work w{};
    set_work_target(w, 4294967296.0);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(w.target)[28], 1);
    EXPECT_EQ(w.targetdiff, 4294967296.0);
}

TEST_F(JobToWorkTest, ClassicNotifyAndWork)
{
    opt_hoo = false;
    selected_algo = -1;
    // sha256d is looked up by name in algo_names rather than by a fixed index, and the test stops
    // if it is absent.
    for (int i = 0; i < ALGO_COUNT; i++)
        if (std::strcmp(algo_names[i], "sha256d") == 0) // outside the scaled groups
            selected_algo = i;
    ASSERT_GE(selected_algo, 0);
    {
        std::lock_guard<std::mutex> guard(session.work_lock);
        session.xnonce1 = {0xaa, 0xbb};
        session.xnonce1_size = 2;
        session.xnonce2_size = 4;
        session.next_diff = 1;
    }
    std::string prev;
    for (int i = 0; i < 32; i++)
        prev += bin2hex(reinterpret_cast<const uint8_t *>(&i), 1);
    const std::string branch(64, '1');
    json_error_t err;
    // Params are job id, prevhash, coinbase part 1, coinbase part 2, one Merkle branch of 0x11
    // bytes, version, nbits, ntime and the clean flag. prev is the bytes 00 to 1f in hex.
    std::string params_text = R"(["job7", ")" + prev + R"(", "0102", "0304", [")" + branch +
                              R"("], "20000000", "1d00ffff", "5f5e1000", true])";
    json_t *params = json_loads(params_text.c_str(), 0, &err);
    ASSERT_NE(params, nullptr);
    ASSERT_TRUE(stratum_classic_notify(session, params));
    // The coinbase is part 1, then xnonce1 aa bb, then four zero bytes of extranonce2
    // (xnonce2_size), then part 2.
    EXPECT_EQ(session.job.coinbase, (std::vector<uint8_t>{1, 2, 0xaa, 0xbb, 0, 0, 0, 0, 3, 4}));
    EXPECT_EQ(session.job.job_id, "job7");
    EXPECT_TRUE(session.job.clean);

    // extranonce2 ff ff 00 00 is followed by 00 00 01 00.
    session.job.coinbase[4] = session.job.coinbase[5] = 0xff;
    ASSERT_TRUE(job_to_work(session, work));
    EXPECT_EQ(bin2hex(work.xnonce2, work.xnonce2_len), "ffff0000");
    EXPECT_EQ(std::vector<uint8_t>(session.job.coinbase.begin() + 4, session.job.coinbase.begin() + 8),
              (std::vector<uint8_t>{0, 0, 1, 0}));
    EXPECT_STREQ(work.job_id, "job7");

    // Header words: version, prevhash little-endian, merkle root big-endian.
    uint8_t coinbase[10] = {1, 2, 0xaa, 0xbb, 0xff, 0xff, 0, 0, 3, 4}, root[32], pair[64];
    sha256_double(root, coinbase, sizeof coinbase);
    std::memcpy(pair, root, 32);
    std::memset(pair + 32, 0x11, 32);
    sha256_double(root, pair, 64);
    // Version, ntime and nbits come out byte-swapped from their hex text. Word 1 reads prevhash
    // bytes 00 01 02 03 little-endian. Words 20 and 31 hold the SHA-256 padding bit and the
    // 640-bit length of an 80-byte header.
    EXPECT_EQ(work.data[0], 0x00000020u);
    EXPECT_EQ(work.data[1], 0x03020100u);
    EXPECT_EQ(work.data[9], uint32_t(root[0]) << 24 | uint32_t(root[1]) << 16 | uint32_t(root[2]) << 8 | root[3]);
    EXPECT_EQ(work.data[17], 0x00105e5fu);
    EXPECT_EQ(work.data[18], 0xffff001du);
    EXPECT_EQ(work.data[20], 0x80000000u);
    EXPECT_EQ(work.data[31], 0x280u);
    EXPECT_EQ(work.target[6], 0xFFFF0000u);

    // The same job id again keeps the counter; a new id restarts it.
    ASSERT_TRUE(stratum_classic_notify(session, params));
    EXPECT_EQ(session.job.coinbase[6], 1);
    json_array_set_new(params, 0, json_string("job8"));
    ASSERT_TRUE(stratum_classic_notify(session, params));
    EXPECT_EQ(session.job.coinbase[6], 0);
    json_decref(params);

    log_capture log;
    // A one-byte prevhash with no clean flag is refused as invalid parameters.
    params = json_loads(R"(["j", "00", "01", "02", [], "20000000", "1d00ffff", "5f5e1000"])", 0, &err);
    EXPECT_FALSE(stratum_classic_notify(session, params));
    EXPECT_TRUE(log.has("Stratum notify: invalid parameters"));
    json_decref(params);
    // A branch that is not 32 bytes of hex is refused. After both refusals the session still holds
    // job8.
    params = json_loads(("[\"j\", \"" + prev + R"(", "01", "02", ["zz"], "20000000", "1d00ffff", "5f5e1000"])").c_str(), 0, &err);
    EXPECT_FALSE(stratum_classic_notify(session, params));
    EXPECT_TRUE(log.has("Stratum notify: invalid Merkle branch"));
    json_decref(params);
    EXPECT_EQ(session.job.job_id, "job8");
}

TEST(CoinbaseHeight, ReadsThePushAfterTheInputIndex)
{
    // A minimal coinbase with the four 0xff bytes at offset 40, a script length at 44, and a push
    // length at 45 followed by the height bytes. 40 42 0f read little-endian is 0x0f4240, which is
    // 1000000.
    std::vector<uint8_t> cb(60, 0);
    cb[40] = cb[41] = cb[42] = cb[43] = 0xff;
    cb[44] = 0x20;       // script length
    cb[45] = 3;          // push of three bytes
    cb[46] = 0x40; cb[47] = 0x42; cb[48] = 0x0f;
    EXPECT_EQ(coinbase_height(cb.data(), cb.size()), 1000000);
    // A four-byte push also takes the 0x01 at byte 49, giving 0x010f4240.
    cb[45] = 4;
    cb[49] = 0x01;
    EXPECT_EQ(coinbase_height(cb.data(), cb.size()), 0x010f4240);
    cb[45] = 1;
    EXPECT_EQ(coinbase_height(cb.data(), cb.size()), 0x4240);
    // A buffer of 46 bytes ends right after the push length byte, so no height can be read and the
    // result is 0.
    EXPECT_EQ(coinbase_height(cb.data(), 46), 0); // ends before the height
    EXPECT_EQ(coinbase_height(cb.data(), 20), 0);
    std::vector<uint8_t> single(60, 0);
    single[40] = 0xff; // one 0xff is no input index
    EXPECT_EQ(coinbase_height(single.data(), single.size()), 0);
}

TEST_F(JobToWorkTest, XelisNotifyAndWork)
{
    opt_hoo = false;
    opt_xel = true;
    {
        std::lock_guard<std::mutex> guard(session.work_lock);
        // 224 hex characters make a 112-byte work template. Bytes 48 to 79 are 0xaa and bytes 80
        // to 111 are 0xbb, so later checks can see that those regions are kept.
        std::memset(session.miner_work_hex, '0', 224);
        std::memset(session.miner_work_hex + 96, 'a', 64);
        std::memset(session.miner_work_hex + 160, 'b', 64);
        session.next_diff = 4294967296.0;
    }
    log_capture log;
    // Without xelis_ready the job is refused, just as HooHash is refused without a notify.
    EXPECT_FALSE(job_to_work(session, work));
    EXPECT_TRUE(log.has("XELIS: dropping or deferring job, subscribe not complete"));
    session.xelis_ready = true;

    json_error_t err;
    // Params are job id, timestamp hex, a 32-byte header hash, and two further zero values.
    json_t *params = json_loads(("[\"x1\", \"1a2b\", \"" + std::string(64, 'c') + "\", 0, 0]").c_str(), 0, &err);
    ASSERT_TRUE(stratum_xelis_notify(session, params));
    json_decref(params);
    ASSERT_TRUE(job_to_work(session, work));
    EXPECT_STREQ(work.job_id, "x1");
    // The header hash fills bytes 0 to 31. The timestamp 1a2b is written big-endian into the next
    // 8 bytes. Bytes 40 to 47 are zero and are where the nonce goes, per miner_work_nonce_offset.
    // The a and b regions of the template follow unchanged.
    EXPECT_EQ(bin2hex(work.miner_work, 112), std::string(64, 'c') + "0000000000001a2b" + std::string(16, '0') +
                                                std::string(64, 'a') + std::string(64, 'b'));
    EXPECT_EQ(work.miner_work_len, 112u);
    EXPECT_EQ(work.miner_work_nonce_offset, 40u);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(work.target)[28], 1);
    EXPECT_EQ(work.targetdiff, 4294967296.0);

    // A header hash of the wrong length is logged but the notify still returns true.
    params = json_loads(R"(["x2", "1", "short", 0, 0])", 0, &err);
    EXPECT_TRUE(stratum_xelis_notify(session, params));
    EXPECT_TRUE(log.has("XELIS header_work_hash incorrect length: 5, value: short"));
    json_decref(params);
    // Only three params is refused outright.
    params = json_loads(R"(["x2", "1", "h"])", 0, &err);
    EXPECT_FALSE(stratum_xelis_notify(session, params));
    json_decref(params);
}
