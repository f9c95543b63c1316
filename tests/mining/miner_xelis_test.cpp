// The miner thread's XELIS v2 roads on the CPU: the nonce budget, the waits,
// the 80-byte and 112-byte scans with their shares, and the miner thread
// reaching the classic scan.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/options.h"
#include "mining/miner.h"
#include "mining/miner_xelis.h"
#include "mining/nonce_progress.h"
#include "mining/work.h"
#include "pool/devfee.h"
#include "pool/queue.h"
#include "support/log_capture.h"
#include "support/share_env.h"
#include "xelis/xelis_v2.h"

namespace {

int algo_index(const char *name)
{
    for (int i = 0; i < ALGO_COUNT; i++)
        if (algo_names[i] && strcmp(algo_names[i], name) == 0)
            return i;
    return -1;
}

// Miner slots 0..n-1 and the work I/O queue as slot n; the options the scans
// read, put back afterwards.
struct XelisFixture {
    int threads;
    std::vector<thread_slot> slots;
    thread_queue *workio_queue;
    thread_stage *stage;
    bool saved_xel = opt_xel, saved_hoo = opt_hoo, saved_bench = opt_benchmark, saved_debug = opt_debug;
    bool saved_gpu = opt_use_gpu, saved_b3 = opt_blake3gpu;
    int saved_algo = selected_algo, saved_threads = opt_threads, saved_batch = opt_batch_size;
    int saved_limit = opt_time_limit, saved_scantime = opt_scantime;
    bool saved_stratum = pool_uses_stratum.load();

    explicit XelisFixture(int n) : threads(n), slots(size_t(n) + 1)
    {
        nonce_progress_clear(); // every test's jobs are new
        opt_threads = n;
        opt_hoo = false;
        EXPECT_TRUE(alloc_restart_flags(n));
        EXPECT_TRUE(alloc_thread_stats(n));
        workio_queue = queue_new();
        for (int i = 0; i <= n; i++) {
            slots[size_t(i)] = thread_slot{};
            slots[size_t(i)].id = i;
            slots[size_t(i)].q = i == n ? workio_queue : queue_new();
        }
        thread_slots = slots.data();
        workio_thread_index = n;
        stage = static_cast<thread_stage *>(aligned_alloc(64, sizeof(thread_stage)));
        memset(static_cast<void *>(stage), 0, sizeof *stage);
        stage->scratchpad = static_cast<uint8_t *>(aligned_alloc(64, 2u << 20));
    }
    ~XelisFixture()
    {
        for (int i = 0; i <= threads; i++)
            delete slots[size_t(i)].q;
        free(restart_flags);
        free(thread_stats_array);
        restart_flags = nullptr;
        thread_stats_array = nullptr;
        thread_slots = nullptr;
        workio_thread_index = -1;
        free(stage->scratchpad);
        free(stage);
        opt_xel = saved_xel;
        opt_hoo = saved_hoo;
        opt_benchmark = saved_bench;
        opt_debug = saved_debug;
        opt_use_gpu = saved_gpu;
        opt_blake3gpu = saved_b3;
        selected_algo = saved_algo;
        opt_threads = saved_threads;
        opt_batch_size = saved_batch;
        opt_time_limit = saved_limit;
        opt_scantime = saved_scantime;
        pool_uses_stratum = saved_stratum;
    }

    // Every share submitted so far (the queue is frozen first).
    std::vector<mining_work> shares()
    {
        return drain_submitted_shares(workio_queue);
    }

    // An empty, open work I/O queue again, for a further scan.
    void fresh_queue()
    {
        delete workio_queue;
        workio_queue = queue_new();
        slots[size_t(threads)].q = workio_queue;
    }

    // How many shares were submitted; they are released.
    size_t share_count()
    {
        std::vector<mining_work> all = shares();
        for (auto &work : all)
            work_free(work);
        return all.size();
    }
};

// The eight target words that equal a hash read as a big-endian number.
void target_from_hash(const uint8_t hash[32], uint32_t target[8])
{
    for (int w = 0; w < 8; w++) {
        const uint8_t *p = hash + 4 * (7 - w);
        target[w] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
}

// The XELIS dialect's mining buffer with its nonce at byte 40.
mining_work xelis_work(const char *job)
{
    mining_work work{};
    for (int i = 0; i < 112; i++)
        work.miner_work[i] = uint8_t(i * 13 + 5);
    work.miner_work_len = 112;
    work.miner_work_nonce_offset = 40;
    work.job_id = strdup(job);
    return work;
}

uint64_t nonce_in(const mining_work &work)
{
    uint64_t nonce;
    memcpy(&nonce, work.miner_work + work.miner_work_nonce_offset, 8);
    return nonce;
}

TEST(XelisBudget, MaxNonce)
{
    XelisFixture fx(1);
    opt_batch_size = 512;
    struct { uint64_t start; uint32_t end; double rate; int64_t budget; int mode; uint64_t max; } cases[] = {
        {1000, 4294967263u, 100.9, 60, 0, 1000 + 6000},       // rate truncated, times the budget
        {1000, 4294967263u, 0, 60, 0, 1000 + 0xFFFFF},        // no rate yet
        {1000, 4294967263u, 500, -3, 0, 1000 + 0xFFFFF},      // time already up
        {1000, 5000, 500, 60, 0, 5000},                       // capped at the end nonce
        {4294967200u, 4294967263u, 1e6, 60, 0, 4294967263u},  // near 2^32: capped, not wrapped
        {4294967263u, 4294967263u, 0, 0, 0, 4294967263u},     // range used up
        {5000, 4000, 0, 0, 0, 4000},                          // start beyond the end: nothing to scan
        {1000, 4294967263u, 0, 0, 1, 1000 + 512},             // hybrid GPU: the batch size
        {1000, 2000000, 0, 0, 2, 2000000},                    // GPU-BLAKE3: the rest of the range
        {1000, 4294967263u, -5, 60, 0, 1000 + 0xFFFFF},       // a bad rate gives no budget of its own
    };
    for (auto &c : cases) {
        opt_use_gpu = c.mode == 1;
        opt_blake3gpu = c.mode == 2;
        EXPECT_EQ(xelis_max_nonce(c.start, c.end, c.rate, c.budget), c.max) << c.start << " " << c.rate;
    }
}

TEST(XelisBudget, TimeBudget)
{
    XelisFixture fx(1);
    const int64_t now = 1800000000;
    opt_time_limit = 0;
    pool_uses_stratum = true;
    EXPECT_EQ(xelis_time_budget(now, 0), 60);
    pool_uses_stratum = false;
    opt_scantime = 5;
    current_work_time = now - 2;
    EXPECT_EQ(xelis_time_budget(now, 0), 3);
    // The time limit shortens it once mining has started.
    pool_uses_stratum = true;
    opt_time_limit = 100;
    EXPECT_EQ(xelis_time_budget(now, now - 90), 10);
    EXPECT_EQ(xelis_time_budget(now, 0), 60);
    current_work_time = 0;
}

TEST(XelisWaits, DialectWaitsForTheFeeSessionAndAJob)
{
    XelisFixture fx(1);
    log_capture log;
    opt_xel = true;
    opt_benchmark = false;
    pool_uses_stratum = true;
    devfee_ready = 0;
    EXPECT_TRUE(xelis_wait_devfee());
    devfee_ready = 1;
    EXPECT_FALSE(xelis_wait_devfee());

    mining_work none{};
    EXPECT_TRUE(xelis_wait_for_work(none));
    EXPECT_TRUE(log.has("No work job waiting ..."));
    mining_work job = xelis_work("j1");
    EXPECT_FALSE(xelis_wait_for_work(job));
    opt_benchmark = true;
    EXPECT_FALSE(xelis_wait_for_work(none));

    // Outside the dialect: no fee wait; classic work waits for a header.
    opt_xel = false;
    opt_benchmark = false;
    devfee_ready = 0;
    EXPECT_FALSE(xelis_wait_devfee());
    selected_algo = algo_index("xelisv2");
    EXPECT_TRUE(xelis_wait_for_work(none));
    none.data[0] = 1;
    EXPECT_FALSE(xelis_wait_for_work(none));
    work_free(job);
}

TEST(XelisScan112, HashEqualToTargetIsAShare)
{
    XelisFixture fx(4);
    opt_xel = true;
    log_capture log;
    mining_work work = xelis_work("job-a");
    // The hash of nonce 2 (thread 2's first nonce) becomes the target.
    uint8_t input[112], hash[32];
    memcpy(input, work.miner_work, 112);
    uint64_t two = 2;
    memcpy(input + 40, &two, 8);
    xelis_v2_hash_ref(input, 112, hash, fx.stage, 2);
    target_from_hash(hash, work.target);

    thread_slot *slot = &fx.slots[2];
    EXPECT_EQ(scanhash_xelis(slot, work, fx.stage, 3), 1u);
    EXPECT_EQ(work.xel_nonce, 2u);
    EXPECT_EQ(fx.stage->xel_scan_nonce, 6u);
    EXPECT_STREQ(fx.stage->last_job_id, "job-a");
    EXPECT_TRUE(log.has("SHARE FOUND!! by thread 2"));
    EXPECT_EQ(thread_stats_array[2].hashes.load(), 1u);
    std::vector<mining_work> shares = fx.shares();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(nonce_in(shares[0]), 2u);
    EXPECT_EQ(shares[0].xel_nonce, 2u);
    EXPECT_STREQ(shares[0].job_id, "job-a");
    for (auto &s : shares)
        work_free(s);

    // One below the hash: not a share.
    fx.fresh_queue();
    work.xel_nonce = 0;
    fx.stage->last_job_id[0] = '\0';
    nonce_progress_clear(); // a job never seen again
    int w = 0;
    while (work.target[w] == 0)
        work.target[w++] = 0xFFFFFFFF;
    work.target[w]--;
    devfee_active = 1;
    EXPECT_EQ(scanhash_xelis(slot, work, fx.stage, 3), 1u);
    EXPECT_EQ(work.xel_nonce, 0u);
    EXPECT_EQ(fx.share_count(), 0u);
    devfee_active = 0;
    work_free(work);
}

TEST(XelisScan112, DevFeeShareLine)
{
    XelisFixture fx(1);
    opt_xel = true;
    log_capture log;
    mining_work work = xelis_work("fee");
    memset(work.target, 0xFF, sizeof work.target);
    devfee_active = 1;
    EXPECT_EQ(scanhash_xelis(&fx.slots[0], work, fx.stage, 1), 1u);
    devfee_active = 0;
    EXPECT_TRUE(log.has("SHARE FOUND!! by DevFee thread 0"));
    EXPECT_EQ(fx.share_count(), 1u);
    work_free(work);
}

TEST(XelisScan112, StartPositions)
{
    XelisFixture fx(4);
    opt_xel = true;
    opt_debug = true;
    log_capture log;
    // A job id longer than the 63 characters the thread keeps.
    std::string long_id(100, 'x');
    mining_work work = xelis_work(long_id.c_str());
    thread_slot *slot = &fx.slots[1];

    // A new job starts at the thread's id.
    EXPECT_EQ(scanhash_xelis(slot, work, fx.stage, 6), 2u); // nonces 1 and 5
    EXPECT_EQ(fx.stage->xel_scan_nonce, 9u);
    EXPECT_EQ(std::string(fx.stage->last_job_id), long_id.substr(0, 63));
    // The same job goes on where it stopped, long id or not.
    EXPECT_EQ(scanhash_xelis(slot, work, fx.stage, 10), 1u); // nonce 9
    EXPECT_EQ(fx.stage->xel_scan_nonce, 13u);

    // A share found earlier on the job does not send the scan back: 9 was
    // hashed already.
    work.xel_nonce = 5;
    EXPECT_EQ(scanhash_xelis(slot, work, fx.stage, 17), 1u); // nonce 13
    EXPECT_EQ(fx.stage->xel_scan_nonce, 17u);

    // Never before the nonce after the work's share: xel_nonce + threads.
    work.xel_nonce = 100;
    EXPECT_EQ(scanhash_xelis(slot, work, fx.stage, 105), 1u); // nonce 104
    EXPECT_EQ(fx.stage->xel_scan_nonce, 108u);
    EXPECT_TRUE(log.has("Restarting Thread 1 at nonce 104"));

    // A raised restart flag stops the scan before any hash.
    work.xel_nonce = 0;
    restart_flags[1].flag.store(1);
    EXPECT_EQ(scanhash_xelis(slot, work, fx.stage, 1000), 0u);
    restart_flags[1].flag.store(0);
    EXPECT_EQ(fx.share_count(), 0u); // the work's target is zero
    work_free(work);
}

// A job that comes back after another (a fee interlude) goes on after the
// highest nonce reached on it; another buffer under the same id is another
// job.
TEST(XelisScan112, AJobThatComesBackGoesOnWhereItStopped)
{
    XelisFixture fx(1);
    opt_xel = true;
    mining_work a = xelis_work("back"), fee = xelis_work("fee-job"), other = xelis_work("back");
    other.miner_work[100] ^= 1;
    EXPECT_EQ(scanhash_xelis(&fx.slots[0], a, fx.stage, 5), 5u);     // 0..4
    EXPECT_EQ(scanhash_xelis(&fx.slots[0], fee, fx.stage, 3), 3u);   // 0..2
    EXPECT_EQ(scanhash_xelis(&fx.slots[0], a, fx.stage, 8), 3u);     // 5..7
    EXPECT_EQ(nonce_in(a), 7u);
    EXPECT_EQ(scanhash_xelis(&fx.slots[0], fee, fx.stage, 5), 2u);   // 3..4
    EXPECT_EQ(scanhash_xelis(&fx.slots[0], other, fx.stage, 2), 2u); // 0..1
    EXPECT_EQ(fx.share_count(), 0u);
    work_free(a);
    work_free(fee);
    work_free(other);
}

TEST(XelisScan112, WorkWithoutJobOrBufferIsNotHashed)
{
    XelisFixture fx(1);
    opt_xel = true;
    log_capture log;
    mining_work work = xelis_work("j");
    free(work.job_id);
    work.job_id = nullptr;
    EXPECT_EQ(scanhash_xelis(&fx.slots[0], work, fx.stage, 100), 0u);
    EXPECT_TRUE(log.has("scanhash_xelis: work->job_id is NULL! Not hashing."));

    work.job_id = strdup("j");
    work.miner_work_len = 0;
    EXPECT_EQ(scanhash_xelis(&fx.slots[0], work, fx.stage, 100), 0u);
    EXPECT_TRUE(log.has("scanhash_xelis: mining buffer len is 0!"));

    // A nonce that would not fit inside the buffer is never written.
    work.miner_work_len = 112;
    for (uint64_t offset : {uint64_t(105), uint64_t(200), ~uint64_t(0)}) {
        work.miner_work_nonce_offset = offset;
        EXPECT_EQ(scanhash_xelis(&fx.slots[0], work, fx.stage, 100), 0u) << offset;
    }
    EXPECT_EQ(thread_stats_array[0].hashes.load(), 0u);
    work_free(work);
}

// The 80-byte input: data words 0..19 big-endian, nonce in bytes 76..79.
void classic_input(const mining_work &work, uint32_t nonce, uint8_t input[80])
{
    for (int i = 0; i < 20; i++) {
        uint32_t v = i == 19 ? nonce : work.data[i];
        input[4 * i] = uint8_t(v >> 24);
        input[4 * i + 1] = uint8_t(v >> 16);
        input[4 * i + 2] = uint8_t(v >> 8);
        input[4 * i + 3] = uint8_t(v);
    }
}

mining_work classic_work()
{
    mining_work work{};
    for (int i = 0; i < 19; i++)
        work.data[i] = 0x01020304u * uint32_t(i + 1);
    return work;
}

TEST(XelisScan80, NoncesInGroupsThenOneByOne)
{
    struct { int threads, id; uint32_t start; uint64_t max; std::vector<uint32_t> nonces; } cases[] = {
        {2, 1, 10, 24, {11, 13, 15, 17, 19, 21, 23}}, // one group of four, then three single nonces
        {2, 1, 10, 26, {11, 13, 15, 17, 19, 21, 23, 25}}, // two whole groups
        {1, 0, 7, 9, {7, 8}},                          // no whole group
        {3, 2, 50, 52, {}},                            // the first nonce is already past the end
    };
    for (auto &c : cases) {
        XelisFixture fx(c.threads);
        selected_algo = algo_index("xelisv2");
        mining_work work = classic_work();
        memset(work.target, 0xFF, sizeof work.target); // every hash is a share
        uint32_t start = c.start;
        EXPECT_EQ(xelis_scan80(&fx.slots[size_t(c.id)], work, fx.stage, start, c.max), c.nonces.size());
        EXPECT_EQ(start, c.max);
        EXPECT_EQ(work.data[19], c.max);
        std::vector<uint32_t> seen;
        for (auto &share : fx.shares()) {
            seen.push_back(share.data[19]);
            work_free(share);
        }
        EXPECT_EQ(seen, c.nonces) << c.threads << " threads, id " << c.id;
    }
}

TEST(XelisScan80, HashEqualToTargetIsAShare)
{
    XelisFixture fx(1);
    log_capture log;
    mining_work work = classic_work();
    uint8_t input[80], hash[32];
    classic_input(work, 41, input);
    xelis_v2_hash_ref(input, 80, hash, fx.stage, 0);
    for (int w = 0; w < 8; w++)
        memcpy(&work.target[w], hash + 4 * w, 4); // the hash's own words
    uint32_t start = 41;
    EXPECT_EQ(xelis_scan80(&fx.slots[0], work, fx.stage, start, 42), 1u);
    EXPECT_TRUE(log.has("SHARE FOUND!! by thread 0 with nonce 41"));
    std::vector<mining_work> shares = fx.shares();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].data[19], 41u);
    uint8_t again[32];
    classic_input(shares[0], shares[0].data[19], input);
    xelis_v2_hash_ref(input, 80, again, fx.stage, 0);
    EXPECT_EQ(memcmp(again, hash, 32), 0); // the share carries what was hashed
    work_free(shares[0]);

    // One below: no share. With benchmark word 7 becomes 0xCFF for the full
    // test, while the quick test keeps the noted word.
    fx.fresh_queue();
    work.target[0]--;
    if (work.target[0] == 0xFFFFFFFF)
        work.target[1]--;
    start = 41;
    EXPECT_EQ(xelis_scan80(&fx.slots[0], work, fx.stage, start, 42), 1u);
    EXPECT_EQ(fx.share_count(), 0u);

    fx.fresh_queue();
    opt_benchmark = true;
    uint32_t word7 = work.target[7];
    start = 41;
    xelis_scan80(&fx.slots[0], work, fx.stage, start, 42);
    EXPECT_EQ(work.target[7], 0xCFFu);
    EXPECT_EQ(fx.share_count(), word7 <= 0xCFF ? 1u : 0u);
}

// The miner thread itself reaches the 80-byte scan for XELIS v2 on classic
// (here benchmark) work, and stops on its restart flag and `exiting`.
TEST(XelisMinerThread, ClassicWorkIsHashed)
{
    XelisFixture fx(1);
    selected_algo = algo_index("xelisv2");
    opt_benchmark = true;
    pool_uses_stratum = false;
    opt_time_limit = 0;
    opt_scantime = 5;
    std::thread miner(mining_thread, &fx.slots[0]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (thread_stats_array[0].hashes.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(thread_stats_array[0].hashes.load(), 3u);
    exiting = 1;
    restart_flags[0].flag.store(1);
    miner.join();
    exiting = 0;
    fx.share_count();
}

} // namespace
