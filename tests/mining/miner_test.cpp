// Miner set-up arithmetic and the HooHash pass end to end inside the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/exit.h"
#include "core/host.h"
#include "core/options.h"
#include "mining/benchmark_work.h"
#include "mining/hoohash/hoohash.h"
#include "mining/hoohash/hoohash_fast.h"
#include "mining/hoohash/hoohash_init.h"
#include "mining/miner.h"
#include "mining/work.h"
#include "pool/queue.h"
#include "support/fake_host.h"

namespace {

TEST(Miner, EndNonce)
{
    EXPECT_EQ(miner_end_nonce(0, 1), 4294967263u);
    EXPECT_EQ(miner_end_nonce(2, 4), 3221225437u);
    EXPECT_EQ(miner_end_nonce(3, 4), 1073741823u * 4 - 32);
}

TEST(Miner, CpuChoice)
{
    std::vector<std::vector<int>> nodes = {{0, 1, 2, 3}, {4, 5, 6, 7}};
    struct { int id, nprocs; const std::vector<std::vector<int>> *nodes; int cpu; } cases[] = {
        {0, 8, nullptr, 0}, {9, 8, nullptr, 1}, {0, 8, &nodes, 0}, {1, 8, &nodes, 4},
        {2, 8, &nodes, 1},  {7, 8, &nodes, 7},  {8, 8, &nodes, 0}, // node 0 has no 5th CPU
        {1, 4, &nodes, 1}, // CPU 4 is not below num_processors
    };
    for (auto &c : cases)
        EXPECT_EQ(miner_choose_cpu(c.id, c.nprocs, c.nodes), c.cpu) << c.id;
}

TEST(Miner, BindingAndAffinitySpread)
{
    EXPECT_EQ(miner_bind_cpu(0, 4, 3, -1, 1), -1);   // one processor: never bound
    EXPECT_EQ(miner_bind_cpu(0, 1, 3, -1, 8), -1);   // one thread, no mask: not bound
    EXPECT_EQ(miner_bind_cpu(1, 4, 3, -1, 8), 3);    // the chosen CPU
    // A mask of 0b1100 spreads four miners over CPUs 2 and 3.
    int expect[] = {2, 3, 2, 3};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(miner_bind_cpu(i, 4, 0, 0xC, 8), expect[i]);
    EXPECT_EQ(miner_bind_cpu(0, 4, 0, 0x4, 8), 2);
    EXPECT_EQ(miner_bind_cpu(0, 4, 0, 0x100, 4), -1); // no usable bit
}

// Thread i runs on the i-th CPU the process was given, modulo their count;
// with every CPU given that is CPU i mod num_processors, as before.
TEST(Miner, CpuChoiceAmongTheGivenCpus)
{
    const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7}, two = {1, 2}, odd = {1, 3, 5, 7};
    std::vector<std::vector<int>> nodes = {{0, 1, 2, 3}, {4, 5, 6, 7}};
    struct {
        const std::vector<int> *given;
        const std::vector<std::vector<int>> *nodes;
        std::vector<int> cpus; // of threads 0, 1, 2, ...
    } cases[] = {
        {&all, nullptr, {0, 1, 2, 3, 4, 5, 6, 7, 0, 1}},
        {&two, nullptr, {1, 2, 1, 2}},
        {&odd, nullptr, {1, 3, 5, 7, 1}},
        {&all, &nodes, {0, 4, 1, 5, 2, 6, 3, 7, 0}}, // NUMA: as before
        {&odd, &nodes, {1, 5, 3, 7, 1, 3}},          // NUMA: the given CPUs of each node
        {&two, &nodes, {1, 2, 2, 2}},                // node 1 has none: the fallback
    };
    for (auto &c : cases) {
        for (int id = 0; id < int(c.cpus.size()); id++)
            EXPECT_EQ(miner_choose_cpu(id, 8, c.nodes, *c.given), c.cpus[size_t(id)])
                << "thread " << id << " of " << c.given->size() << " CPUs" << (c.nodes ? ", NUMA" : "");
    }
}

TEST(Miner, AffinityMaskAmongTheGivenCpus)
{
    const std::vector<int> two = {1, 2};
    // Mask 0b1110 with CPUs 1 and 2 given: the miners spread over 1 and 2.
    int expect[] = {1, 2, 1, 2};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(miner_bind_cpu(i, 4, 1, 0xE, 8, two), expect[i]);
    EXPECT_EQ(miner_bind_cpu(0, 4, 1, 0x9, 8, two), -1); // none of its CPUs given
    // No mask: the chosen CPU (already one of the given).
    EXPECT_EQ(miner_bind_cpu(1, 2, 2, -1, 8, two), 2);
    EXPECT_EQ(miner_bind_cpu(0, 1, 2, -1, 8, two), -1);
}

TEST(Miner, NiceValues)
{
    struct { int p; bool bench; int nice; } cases[] = {
        {0, false, 19}, {0, true, 18}, {1, false, 5}, {2, false, 0}, {3, false, -5}, {4, true, -10}, {5, false, -15},
    };
    for (auto &c : cases)
        EXPECT_EQ(miner_nice_value(c.p, c.bench), c.nice) << c.p;
}

TEST(Miner, StartNonce)
{
    EXPECT_EQ(miner_start_nonce(0, 4294967263u, 1, 0, 0), 0u);
    EXPECT_EQ(miner_start_nonce(100, 99, 4, 3, 12345), 103u); // span 1 when the end is below the base
    uint32_t span = (3221225437u - 1000) / 4;
    EXPECT_EQ(miner_start_nonce(1000, 3221225437u, 4, 2, 7), 1000 + span * 2 + 7);
}

TEST(Miner, ShareTestIsStrictlyBelowOnReversedBytes)
{
    uint8_t target[32] = {};
    target[0] = 0x00;
    target[1] = 0x10;
    uint8_t hash[32] = {};
    hash[30] = 0x10; // reversed: byte 1 = 0x10, the rest 0 -> equal to target
    EXPECT_FALSE(hoohash_is_share(hash, target));
    hash[0] = 0x01; // reversed byte 31 = 1: above the target
    EXPECT_FALSE(hoohash_is_share(hash, target));
    hash[30] = 0x0F;
    EXPECT_TRUE(hoohash_is_share(hash, target));
}

// Runs `threads` miners' HooHash passes over one job with an all-0xFF target,
// collects shares from the work I/O queue, stops them with the restart flag.
struct PassFixture {
    int threads;
    std::vector<thread_slot> slots;
    thread_queue *workio_queue;

    explicit PassFixture(int n) : threads(n), slots(size_t(n) + 1)
    {
        hoohash_global_init();
        opt_threads = n;
        opt_hoo = true;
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
    }
    ~PassFixture()
    {
        for (int i = 0; i <= threads; i++)
            delete slots[size_t(i)].q;
        free(restart_flags);
        free(thread_stats_array);
        restart_flags = nullptr;
        thread_stats_array = nullptr;
        thread_slots = nullptr;
        workio_thread_index = -1;
        opt_hoo = false;
    }
};

void check_pass(int threads, uint64_t start_nonce)
{
    PassFixture fx(threads);
    mining_work work{};
    for (int i = 0; i < 32; i++)
        work.hoo_header[i] = uint8_t(i * 7 + 1);
    uint64_t timestamp = 1700000000123ull;
    memcpy(work.hoo_header + 32, &timestamp, 8);
    work.hoo_header_len = 40;
    work.hoo_start_nonce = start_nonce;
    memset(work.hoo_target, 0xFF, 32);

    std::vector<std::thread> miners;
    for (int i = 0; i < threads; i++)
        miners.emplace_back([&, i] {
            mining_work own{};
            work_copy(own, work);
            auto *job = static_cast<hoohash_job *>(aligned_alloc(64, (sizeof(hoohash_job) + 63) / 64 * 64));
            hoohash_pass(&fx.slots[size_t(i)], own, job);
            free(job);
            work_free(own);
        });

    // Every hash is a share with an all-ones target: wait for a few per thread.
    std::vector<workio_request *> shares;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (shares.size() < size_t(threads) * 24 && std::chrono::steady_clock::now() < deadline)
        shares.push_back(static_cast<workio_request *>(queue_pop(fx.workio_queue)));
    for (int i = 0; i < threads; i++)
        restart_flags[i].flag.store(1);
    for (auto &t : miners)
        t.join();
    queue_freeze(fx.workio_queue);
    while (void *rest = queue_pop(fx.workio_queue))
        free_workio_request(static_cast<workio_request *>(rest));

    ASSERT_GE(shares.size(), size_t(threads) * 24);
    std::set<uint64_t> seen;
    hoohash_state *state = static_cast<hoohash_state *>(malloc(sizeof(hoohash_state)));
    memcpy(state->pre_pow_hash, work.hoo_header, 32);
    state->timestamp = timestamp;
    hoohash_matrix_generate(state->pre_pow_hash, state->matrix);
    for (size_t i = 0; i < shares.size(); i++) {
        workio_request *r = shares[i];
        ASSERT_EQ(r->command, WC_SUBMIT_WORK);
        int id = r->requester->id;
        uint64_t nonce = r->work->hoo_nonce;
        ASSERT_GE(nonce, start_nonce);
        EXPECT_EQ((nonce - start_nonce) % uint64_t(threads), uint64_t(id)) << "stride of thread " << id;
        EXPECT_TRUE(seen.insert(nonce).second) << "duplicate nonce " << nonce;
        if (i % 8 == 0) { // the reference is slow: check a sample
            state->nonce = nonce;
            uint8_t expect[32];
            hoohash_pow(state, expect);
            EXPECT_EQ(memcmp(expect, r->work->hoo_pow_hash, 32), 0) << "nonce " << nonce;
        }
        free_workio_request(r);
    }
    free(state);
    uint64_t counted = 0;
    for (int i = 0; i < threads; i++)
        counted += thread_stats_array[i].hashes.load();
    EXPECT_GE(counted, seen.size());
}

// A miner's scratch area lives until the process ends, after the thread and
// its stage record are gone: a leak check then finds it kept, never lost,
// whatever copies of its address happen to linger elsewhere. (Ordinary memory
// here, as where no huge page can be had; a leak checker sees no mapping.)
TEST(MinerScratch, KeptAfterTheThreadAndItsRecordAreGone)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak check needs LeakSanitizer";
#else
    fake_host_state host;
    host.huge_map_works = false;
    fake_host_ops seams(host);
    std::thread miner([] {
        thread_stage *stage = alloc_thread_stage();
        ASSERT_NE(stage, nullptr);
        stage->scratchpad[THREAD_SCRATCH_BYTES - 1] = 1;
        free_thread_stage(stage);
    });
    miner.join();
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(MinerPass, OneThreadFindsEveryNonceInOrder) { check_pass(1, 12345); }
TEST(MinerPass, FourThreadsStrideAndKeep64BitNonces) { check_pass(4, (uint64_t(1) << 32) - 10); }

TEST(MinerPass, RaisedFlagEndsPassBeforeHashing)
{
    PassFixture fx(1);
    mining_work work{};
    work.hoo_header_len = 40;
    memset(work.hoo_target, 0xFF, 32);
    restart_flags[0].flag.store(1);
    auto *job = static_cast<hoohash_job *>(aligned_alloc(64, (sizeof(hoohash_job) + 63) / 64 * 64));
    EXPECT_EQ(hoohash_pass(&fx.slots[0], work, job), 0u);
    free(job);
    queue_freeze(fx.workio_queue);
    EXPECT_EQ(queue_pop(fx.workio_queue), nullptr);
}

// The orderly exit sets `exiting` while a pass waits for a job that may never
// come: the pass ends at the next batch, with or without a deadline of its
// own, and one that starts after the exit began hashes nothing.
TEST(MinerPass, ExitingEndsThePass)
{
    using steady = std::chrono::steady_clock;
    struct pass_case {
        const char *name;
        bool before;                 // exiting set before the pass starts
        std::chrono::seconds window; // the pass's own deadline, 0: none
    } cases[] = {
        {"set while hashing", false, std::chrono::seconds(0)},
        {"set while hashing, far deadline", false, std::chrono::seconds(600)},
        {"set before the pass", true, std::chrono::seconds(0)},
    };
    for (const pass_case &c : cases) {
        SCOPED_TRACE(c.name);
        PassFixture fx(1);
        mining_work work{};
        fill_benchmark_work(work); // a zero target: no share to collect
        const uint64_t start = work.hoo_start_nonce;
        exiting.store(c.before ? 1 : 0);
        auto *job = static_cast<hoohash_job *>(aligned_alloc(64, (sizeof(hoohash_job) + 63) / 64 * 64));
        std::atomic<bool> returned{false};
        // Sets `exiting` once hashing is under way; should the pass not see it,
        // the restart flag ends the pass much later.
        std::thread exit_side([&] {
            auto until = steady::now() + std::chrono::seconds(30);
            while (!c.before && !returned && thread_stats_array[0].hashes.load() == 0 && steady::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            exiting.store(1);
            while (!returned && steady::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            restart_flags[0].flag.store(1);
        });
        uint64_t hashed = hoohash_pass(&fx.slots[0], work, job,
                                       c.window.count() ? steady::now() + c.window : steady::time_point::max());
        const bool flag_raised = restart_flags[0].flag.load() != 0;
        returned = true;
        exit_side.join();
        exiting.store(0);
        free(job);
        EXPECT_FALSE(flag_raised) << "the pass outlived exiting";
        if (c.before)
            EXPECT_EQ(hashed, 0u);
        else
            EXPECT_GT(hashed, 0u);
        EXPECT_EQ(thread_stats_array[0].hashes.load(), hashed);
        // Where the thread would go on: right after the last nonce hashed.
        EXPECT_EQ(work.hoo_start_nonce, start + hashed);
        queue_freeze(fx.workio_queue);
        EXPECT_EQ(queue_pop(fx.workio_queue), nullptr);
        work_free(work);
    }
}

// Benchmark mode hashes the fixed HooHash job, and its passes end at their
// deadline, since no new job comes to raise the flag; the zero target is met
// by no hash, so nothing reaches the work I/O thread.
TEST(MinerPass, BenchmarkWorkIsHashedUntilTheDeadlineAndNothingIsSubmitted)
{
    PassFixture fx(1);
    mining_work work{};
    fill_benchmark_work(work);
    ASSERT_EQ(work.hoo_header_len, 40u);
    EXPECT_EQ(memcmp(work.hoo_header, benchmark_pre_pow_hash, 32), 0);
    EXPECT_EQ(memcmp(work.hoo_header + 32, &benchmark_timestamp, 8), 0);
    EXPECT_EQ(work.hoo_start_nonce, benchmark_first_nonce);
    const uint8_t zero[32] = {};
    EXPECT_EQ(memcmp(work.hoo_target, zero, 32), 0);

    auto *job = static_cast<hoohash_job *>(aligned_alloc(64, (sizeof(hoohash_job) + 63) / 64 * 64));
    std::atomic<bool> returned{false};
    // Should the deadline not end the pass, the flag does, much later.
    std::thread watchdog([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!returned && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        restart_flags[0].flag.store(1);
    });
    uint64_t hashed =
        hoohash_pass(&fx.slots[0], work, job, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    const bool flag_raised = restart_flags[0].flag.load() != 0;
    returned = true;
    watchdog.join();
    free(job);
    EXPECT_FALSE(flag_raised) << "the pass outlived its deadline";
    EXPECT_GT(hashed, 0u);
    EXPECT_EQ(thread_stats_array[0].hashes.load(), hashed);
    queue_freeze(fx.workio_queue);
    EXPECT_EQ(queue_pop(fx.workio_queue), nullptr);
}

} // namespace
