// No nonce of a job is hashed twice: the per-job record of how far the miners
// got, and real miner threads taken back and forth between the user's and the
// fee session's jobs (with new difficulties, restarts that change nothing and
// reconnects that bring the same job back) while every hashed nonce is noted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "core/host.h"
#include "core/options.h"
#include "mining/hoohash/hoohash_init.h"
#include "mining/miner.h"
#include "mining/nonce_progress.h"
#include "mining/work.h"
#include "pool/devfee_switch.h"
#include "pool/queue.h"
#include "pool/stratum.h"
#include "pool/stratum_session.h"
#include "support/log_capture.h"
#include "support/share_env.h"

namespace {

using namespace std::chrono_literals;

mining_work job_work(const char *id, uint8_t header_seed, uint64_t start)
{
    mining_work w{};
    std::strncpy(w.hoo_job_id, id, sizeof w.hoo_job_id - 1);
    for (int i = 0; i < 40; i++)
        w.hoo_header[i] = uint8_t(header_seed + i * 3);
    w.hoo_header_len = 40;
    w.hoo_start_nonce = start;
    return w;
}

TEST(NonceProgress, NewJobsStartAtTheirOwnStartAndKnownJobsGoOn)
{
    nonce_progress_clear();
    mining_work a = job_work("a", 1, 1000);
    EXPECT_EQ(nonce_progress_resume(a), 1000u);
    nonce_progress_note(a, 5000);
    nonce_progress_note(a, 3000); // a slower thread: the mark never goes back
    a.hoo_start_nonce = 77;       // the same job built again, with a fresh start
    EXPECT_EQ(nonce_progress_resume(a), 5000u);

    struct { const char *what; mining_work work; uint64_t expected; } cases[] = {
        {"same id, other header", job_work("a", 2, 10), 10},
        {"same header, other id", job_work("b", 1, 20), 20},
        {"same job, new target", [] { mining_work w = job_work("a", 1, 30); w.hoo_target[0] = 9; return w; }(), 5000},
        {"same job, fee session", [] { mining_work w = job_work("a", 1, 40); w.devfee_work = 1; return w; }(), 5000},
        {"longer header", [] { mining_work w = job_work("a", 1, 50); w.hoo_header_len = 48; return w; }(), 50},
    };
    for (auto &c : cases)
        EXPECT_EQ(nonce_progress_resume(c.work), c.expected) << c.what;

    // A mark for a job that is no longer remembered is dropped.
    nonce_progress_clear();
    nonce_progress_note(a, 9000);
    a.hoo_start_nonce = 5;
    EXPECT_EQ(nonce_progress_resume(a), 5u);
}

TEST(NonceProgress, TheLeastRecentlyUsedJobIsForgottenFirst)
{
    nonce_progress_clear();
    mining_work kept = job_work("kept", 7, 100), dropped = job_work("dropped", 8, 200);
    nonce_progress_resume(kept);
    nonce_progress_resume(dropped);
    nonce_progress_note(kept, 150);
    nonce_progress_note(dropped, 250);
    for (std::size_t i = 0; i + 2 < nonce_progress_jobs; i++)
        nonce_progress_resume(job_work(("j" + std::to_string(i)).c_str(), 9, i));
    nonce_progress_note(kept, 160); // used again: now the newest
    nonce_progress_resume(job_work("one more", 10, 0));
    kept.hoo_start_nonce = dropped.hoo_start_nonce = 1;
    EXPECT_EQ(nonce_progress_resume(kept), 160u);
    EXPECT_EQ(nonce_progress_resume(dropped), 1u);
}

// --- miner threads over switching jobs -----------------------------------------

constexpr int miners = 4;

// Every batch the miners hash, per thread, for the two jobs of the test.
struct nonce_log {
    std::vector<uint64_t> nonces[2][miners];
    std::atomic<uint64_t> batches[2][miners];
};
nonce_log *recorder = nullptr;

int job_index(const mining_work &work) { return std::strcmp(work.hoo_job_id, "fee-job") == 0 ? 1 : 0; }

void record_batch(const mining_work &work, int id, const uint64_t *nonces, std::size_t count)
{
    int job = job_index(work);
    std::vector<uint64_t> &list = recorder->nonces[job][id]; // this thread's own
    list.insert(list.end(), nonces, nonces + count);
    recorder->batches[job][id].fetch_add(1);
}

void *plain_map(std::size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// A session's HooHash job as the pool's notify and difficulty leave it.
void set_session_notify(stratum_session &session, const char *id, uint64_t seed, double diff)
{
    std::lock_guard<std::mutex> guard(session.work_lock);
    std::memset(session.hoo_job_id, 0, sizeof session.hoo_job_id);
    std::strncpy(session.hoo_job_id, id, sizeof session.hoo_job_id - 1);
    for (int i = 0; i < 4; i++)
        session.hoo_header[i] = seed * 0x9E3779B97F4A7C15ull + uint64_t(i);
    session.hoo_header[4] = 1700000000000ull + seed;
    session.hoo_header_len = 40;
    std::memset(session.hoo_target, 0, sizeof session.hoo_target); // no share is ever found
    session.hoo_target[31] = uint8_t(diff);                         // the difficulty shows only here
    session.next_diff = diff;
    session.hoo_ready = true;
}

// What the user's session thread does with a job: into its own work and, when
// it is the active session, into current_work, then every miner restarts.
void publish_user_job()
{
    std::lock_guard<std::mutex> guard(current_work_lock);
    ASSERT_TRUE(job_to_work(stratum, stratum.work));
    if (!devfee_active.load()) {
        ASSERT_TRUE(job_to_work(stratum, current_work));
    }
    raise_all_restart_flags();
}

enum class event { to_fee, to_user, restart_only, new_difficulty, reconnect };

struct MinersOnOneJob : ::testing::Test {
    log_capture log;
    pool_pair fee;
    host_ops ops{};
    std::vector<thread_slot> slots;
    std::vector<std::thread> threads;
    nonce_log record;
    uint64_t user_start = 0, fee_start = 0;

    void SetUp() override
    {
        hoohash_global_init();
        share_env_reset();
        opt_threads = miners;
        num_processors = 1; // no binding of the test's threads
        opt_numa = false;
        opt_cpu_priority = 2;
        opt_show_hash_meter = false;
        opt_time_limit = 0;
        ops = host_get_ops();
        ops.map_huge_2mb = plain_map;
        host_set_ops(&ops);
        nonce_progress_clear();
        for (auto &per_job : record.batches)
            for (auto &n : per_job)
                n.store(0);
        recorder = &record;
        hoohash_batch_hook.store(record_batch);

        slots.resize(miners + 1);
        for (int i = 0; i <= miners; i++) {
            slots[size_t(i)] = thread_slot{};
            slots[size_t(i)].id = i;
            slots[size_t(i)].q = queue_new();
        }
        thread_slots = slots.data();
        workio_thread_index = miners;

        fee.attach(devfee_ctx); // the fee session counts as connected
        set_session_notify(stratum, "user-job", 1, 1);
        set_session_notify(devfee_ctx, "fee-job", 2, 1);
        {
            std::lock_guard<std::mutex> guard(current_work_lock);
            ASSERT_TRUE(job_to_work(devfee_ctx, devfee_ctx.work));
            fee_start = devfee_ctx.work.hoo_start_nonce;
        }
        publish_user_job();
        {
            std::lock_guard<std::mutex> guard(current_work_lock);
            user_start = current_work.hoo_start_nonce;
        }
        user_share_count = 1000;
    }

    void TearDown() override
    {
        exiting.store(1);
        raise_all_restart_flags();
        for (auto &t : threads)
            t.join();
        exiting.store(0);
        hoohash_batch_hook.store(nullptr);
        recorder = nullptr;
        fee.detach();
        share_env_reset();
        thread_slots = nullptr;
        workio_thread_index = -1;
        for (auto &slot : slots)
            delete slot.q;
        host_set_ops(nullptr);
    }

    void start_miners()
    {
        for (int i = 0; i < miners; i++)
            threads.emplace_back([this, i] { mining_thread(&slots[size_t(i)]); });
    }

    // Every miner hashes at least two more batches of `job`.
    bool wait_for_batches(int job)
    {
        uint64_t before[miners];
        for (int i = 0; i < miners; i++)
            before[i] = record.batches[job][i].load();
        auto deadline = std::chrono::steady_clock::now() + 60s;
        for (int i = 0; i < miners; i++)
            while (record.batches[job][i].load() < before[i] + 2)
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                else
                    std::this_thread::sleep_for(1ms);
        return true;
    }

    void apply(event e)
    {
        switch (e) {
        case event::to_fee:
            devfee_share_count = 0; // 0 % so far: the fee session takes over
            devfee_switch_check();
            ASSERT_EQ(devfee_active.load(), 1);
            break;
        case event::to_user:
            devfee_share_count = 100; // well past 1.5 %: back to the user
            devfee_switch_check();
            ASSERT_EQ(devfee_active.load(), 0);
            break;
        case event::restart_only:
            raise_all_restart_flags();
            break;
        case event::new_difficulty:
            set_session_notify(stratum, "user-job", 1, 2 + double(rand() % 100));
            publish_user_job();
            break;
        case event::reconnect:
            // The connection is made again, and the pool sends the same job
            // once more: the session forgets it first, then rebuilds it.
            {
                std::lock_guard<std::mutex> guard(current_work_lock);
                std::lock_guard<std::mutex> session_guard(stratum.work_lock);
                std::memset(stratum.hoo_job_id, 0, sizeof stratum.hoo_job_id);
                std::memset(stratum.work.hoo_job_id, 0, sizeof stratum.work.hoo_job_id);
            }
            raise_all_restart_flags();
            set_session_notify(stratum, "user-job", 1, 1);
            publish_user_job();
            break;
        }
    }

    void run(const std::vector<event> &script, int rounds)
    {
        start_miners();
        ASSERT_TRUE(wait_for_batches(0));
        for (int r = 0; r < rounds; r++) {
            for (event e : script) {
                apply(e);
                ASSERT_TRUE(wait_for_batches(devfee_active.load() ? 1 : 0)) << "round " << r;
            }
        }
        exiting.store(1);
        raise_all_restart_flags();
        for (auto &t : threads)
            t.join();
        threads.clear();
        exiting.store(0);
        check(0, user_start);
        check(1, fee_start);
    }

    // Each thread keeps to its own residue of the job's start, its nonces only
    // grow (a return to the job goes on after them), and none is hashed twice.
    void check(int job, uint64_t start)
    {
        std::vector<uint64_t> all;
        for (int i = 0; i < miners; i++) {
            const std::vector<uint64_t> &list = record.nonces[job][i];
            ASSERT_FALSE(list.empty()) << "job " << job << " thread " << i;
            EXPECT_EQ(list.front(), start + uint64_t(i)) << "job " << job << " thread " << i;
            for (std::size_t k = 0; k < list.size(); k++) {
                ASSERT_EQ((list[k] - start) % miners, uint64_t(i)) << "job " << job << " thread " << i;
                if (k) {
                    ASSERT_GT(list[k], list[k - 1]) << "job " << job << " thread " << i << " went back";
                }
            }
            all.insert(all.end(), list.begin(), list.end());
        }
        std::sort(all.begin(), all.end());
        EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a nonce of job " << job << " twice";
    }
};

TEST_F(MinersOnOneJob, UserAndFeeSwitchesNeverRepeatANonce)
{
    run({event::to_fee, event::to_user, event::restart_only, event::to_fee, event::new_difficulty, event::to_user},
        5);
}

TEST_F(MinersOnOneJob, AReconnectBringingTheSameJobBackGoesOnToo)
{
    run({event::to_fee, event::reconnect, event::to_user, event::reconnect, event::restart_only}, 5);
}

} // namespace
