// Consecutive calls of every XELIS v2 road (the hybrid pipeline, the
// GPU-BLAKE3 pipeline on classic and XELIS items, the 112-byte and the 80-byte
// CPU scans) on one job with an easy target, checked against the CPU hash:
// every nonce whose hash meets the target is submitted exactly once, no nonce
// is hashed twice, no range is skipped, and the hash counter counts exactly
// what was hashed. Also a copy to or from the device that fails: its batch is
// not tested and its range comes back to the next call.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <unistd.h>

#include "gpu_pipeline_env.h"
#include "mining/miner_xelis.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// The GPU-BLAKE3 pipeline's first call makes its profile file in the current
// directory: the program runs in a temporary one.
struct in_temp_dir : ::testing::Environment {
    temp_dir dir;
    std::string before;
    void SetUp() override
    {
        char *cwd = getcwd(nullptr, 0);
        before = cwd ? cwd : "/";
        free(cwd);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
    }
    void TearDown() override { EXPECT_EQ(chdir(before.c_str()), 0); }
};
const auto *const temp_cwd = ::testing::AddGlobalTestEnvironment(new in_temp_dir);

enum class road { hybrid, blake3_classic, blake3_xelis, scan112, scan80 };

const char *road_name(road r)
{
    switch (r) {
    case road::hybrid:
        return "hybrid";
    case road::blake3_classic:
        return "GPU-BLAKE3 classic";
    case road::blake3_xelis:
        return "GPU-BLAKE3 XELIS";
    case road::scan112:
        return "112-byte scan";
    case road::scan80:
        return "80-byte scan";
    }
    return "?";
}

bool xelis_items(road r) { return r == road::blake3_xelis || r == road::scan112; }
bool pipeline(road r) { return r == road::hybrid || r == road::blake3_classic || r == road::blake3_xelis; }

constexpr int BATCH = 4;

// One road set up on one job over the nonces [0, end), with what it needs
// from the options and the device.
struct road_run {
    road r;
    uint64_t end;
    pipeline_env &env;
    mining_work work{};
    gpu_batch_context ctx = {};
    std::vector<std::vector<uint8_t>> hashes; // the CPU hash of every nonce
    uint64_t position = 0;                    // where the scans and GPU-BLAKE3 go on

    road_run(road road_, uint64_t end_, pipeline_env &e, const std::string &job) : r(road_), end(end_), env(e)
    {
        opt_xel = xelis_items(r);
        opt_use_gpu = r == road::hybrid;
        opt_blake3gpu = r == road::blake3_classic || r == road::blake3_xelis;
        opt_batch_size = BATCH;
        opt_stage3_threads = 2;
        if (opt_xel) {
            for (int i = 0; i < 112; i++)
                work.miner_work[i] = uint8_t(i * 29 + 3);
            work.miner_work_len = 112;
            work.miner_work_nonce_offset = 40;
            work.job_id = strdup(job.c_str());
        } else {
            work = classic_work(job.c_str(), 0);
        }
        for (uint64_t n = 0; n < end; n++)
            hashes.push_back(reference(n));
        if (r == road::hybrid) {
            EXPECT_EQ(gpu_hybrid_ctx_init(&ctx, BATCH), 0);
        } else if (pipeline(r)) {
            EXPECT_EQ(gpu_blake3_ctx_init(&ctx, BATCH), 0);
        }
    }
    ~road_run()
    {
        if (r == road::hybrid)
            free_async_batch_ctx(&ctx);
        else if (pipeline(r))
            gpu_blake3_ctx_free(&ctx);
        work_free(work);
    }

    std::vector<uint8_t> reference(uint64_t nonce)
    {
        if (!opt_xel)
            return classic_hash(work, uint32_t(nonce), env.stage);
        uint8_t input[112];
        memcpy(input, work.miner_work, 112);
        memcpy(input + 40, &nonce, 8);
        std::vector<uint8_t> h(32);
        xelis_v2_hash(input, 112, h.data(), env.stage, 0);
        return h;
    }

    // a is not above b by the road's share rule.
    bool not_above(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) const
    {
        return opt_xel ? memcmp(a.data(), b.data(), 32) <= 0 : classic_le(a, b);
    }

    // The target is the hash of rank `rank` (from the smallest): that hash
    // comes back.
    std::vector<uint8_t> target_of_rank(size_t rank)
    {
        std::vector<std::vector<uint8_t>> sorted = hashes;
        std::sort(sorted.begin(), sorted.end(),
                  [&](const auto &a, const auto &b) { return a != b && not_above(a, b); });
        const std::vector<uint8_t> &h = sorted[rank];
        if (opt_xel) {
            for (int w = 0; w < 8; w++) {
                const uint8_t *p = h.data() + 4 * (7 - w);
                work.target[w] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
            }
        } else {
            classic_target(h, work.target);
        }
        return h;
    }

    std::vector<uint64_t> expected_shares(const std::vector<uint8_t> &target_hash) const
    {
        std::vector<uint64_t> out;
        for (uint64_t n = 0; n < end; n++)
            if (not_above(hashes[n], target_hash))
                out.push_back(n);
        return out;
    }

    // One call of the road as the miner thread makes it. The scans take at
    // most five nonces a call, so that their calls follow one another too.
    // The count the call reports comes back.
    uint64_t call()
    {
        uint64_t done = 0;
        switch (r) {
        case road::hybrid:
            Scanhash_xelisv2_batch_hybrid_async(0, &work, uint32_t(end), &done, &ctx);
            position = work.data[19]; // the share's nonce after a share
            break;
        case road::blake3_classic:
        case road::blake3_xelis:
            work.data[19] = uint32_t(position);
            scanhash_xelisv2_batch_gpu_blake3(0, &work, uint32_t(end), &done, &ctx);
            position = work.data[19];
            break;
        case road::scan112:
            position = std::min(position + 5, end);
            done = scanhash_xelis(&env.slots[0], work, env.stage, position);
            break;
        case road::scan80: {
            uint32_t start = uint32_t(position);
            done = xelis_scan80(&env.slots[0], work, env.stage, start, std::min<uint64_t>(position + 5, end));
            position = start;
            break;
        }
        }
        return done;
    }

    // The nonces of the shares submitted since the last look.
    std::vector<uint64_t> submitted()
    {
        std::vector<uint64_t> out;
        for (mining_work &share : env.shares()) {
            out.push_back(opt_xel ? share.xel_nonce : share.data[19]);
            work_free(share);
        }
        return out;
    }
};

std::string list(const std::vector<uint64_t> &v)
{
    std::string s;
    for (uint64_t n : v)
        s += std::to_string(n) + " ";
    return s;
}

// Calls the road until a call hashes nothing (a bounded number of calls) and
// checks the whole range: each share once, each nonce hashed once. With
// `all_shares` every hash meets the target, so after each call the shares
// are exactly the nonces hashed so far.
void cover_the_range(road_run &run, const std::vector<uint64_t> &want, bool all_shares = false)
{
    std::vector<uint64_t> got;
    uint64_t hashed = 0;
    for (uint64_t calls = 0; calls < 4 * run.end + 4; calls++) {
        uint64_t before = thread_stats_array[0].hashes.load();
        uint64_t position = run.position;
        uint64_t reported = run.call();
        uint64_t counted = thread_stats_array[0].hashes.load() - before;
        std::vector<uint64_t> shares = run.submitted();
        got.insert(got.end(), shares.begin(), shares.end());
        hashed += counted;
        if (run.r == road::blake3_classic || run.r == road::blake3_xelis) {
            // What the call claimed is what it hashed.
            EXPECT_EQ(run.position - position, counted) << "call from " << position;
        } else {
            EXPECT_EQ(reported, counted) << "after call " << calls;
        }
        if (all_shares) {
            std::vector<uint64_t> sorted = got, prefix;
            std::sort(sorted.begin(), sorted.end());
            for (uint64_t n = 0; n < hashed; n++)
                prefix.push_back(n);
            EXPECT_EQ(sorted, prefix) << "after call " << calls;
        }
        if (counted == 0 && shares.empty() && run.position >= run.end)
            break;
    }
    std::vector<uint64_t> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a share twice: " << list(got);
    EXPECT_EQ(sorted, want) << "submitted " << list(got) << "\nwanted " << list(want);
    EXPECT_EQ(hashed, run.end) << "nonces hashed, by the counter";
}

TEST(NonceCoverage, EveryRoadSubmitsEachShareOnceAndHashesEachNonceOnce)
{
    const uint64_t end = 16;
    for (road r : {road::hybrid, road::blake3_classic, road::blake3_xelis, road::scan112, road::scan80}) {
        SCOPED_TRACE(road_name(r));
        pipeline_env env;
        road_run run(r, end, env, std::string("cover-") + road_name(r));
        if (r == road::hybrid) // some items finished on the CPU
            hostgpu_set_hard_items([](uint64_t item) { return item % 3 == 1; });
        // About four in ten nonces are shares; some batch of four holds two.
        std::vector<uint64_t> want = run.expected_shares(run.target_of_rank(6));
        ASSERT_EQ(want.size(), 7u);
        bool two_in_a_batch = false;
        for (size_t i = 1; i < want.size(); i++)
            two_in_a_batch = two_in_a_batch || want[i] / BATCH == want[i - 1] / BATCH;
        ASSERT_TRUE(two_in_a_batch) << list(want);
        cover_the_range(run, want);
    }
}

// A copy that cannot be queued is a failed launch: with every hash a share,
// nothing of its batch is submitted or counted, one line says so, and the
// calls that follow hash the whole range once.
TEST(NonceCoverage, FailedCopyLeavesItsBatchUntestedAndItsRangeForLater)
{
    // The hybrid pipeline copies a batch's inputs up, then its flags and
    // hashes down; the GPU-BLAKE3 pipeline its scratchpads up and its hashes
    // down. The nth copy of the calls in turn fails.
    struct {
        road r;
        int nth;
    } cases[] = {
        {road::hybrid, 1}, {road::hybrid, 2}, {road::hybrid, 3}, {road::hybrid, 4}, {road::hybrid, 6},
        {road::blake3_classic, 1}, {road::blake3_classic, 2}, {road::blake3_xelis, 1}, {road::blake3_xelis, 4},
    };
    const uint64_t end = 12;
    int job = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(road_name(c.r)) + ", copy " + std::to_string(c.nth));
        pipeline_env env;
        road_run run(c.r, end, env, "copy-" + std::to_string(job++));
        memset(run.work.target, 0xff, sizeof run.work.target);
        std::vector<uint64_t> every;
        for (uint64_t n = 0; n < end; n++)
            every.push_back(n);
        log_capture log;
        hostgpu_fail_call("cudaMemcpyAsync", c.nth, gpu_error_invalid_value);
        testing::internal::CaptureStderr();
        cover_the_range(run, every, true);
        testing::internal::GetCapturedStderr();
        size_t lines = 0;
        for (const std::string &line : log.messages())
            lines += line.find("copy failed") != std::string::npos;
        EXPECT_EQ(lines, 1u);
    }
}

} // namespace
