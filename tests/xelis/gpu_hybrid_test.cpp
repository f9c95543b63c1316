// The hybrid pipeline on the host stand-in: every hash against the CPU hash,
// with and without hard items; the nonce counter across calls; restarts,
// failed launches, shares; and the hybrid buffers' set-up and release.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "gpu_pipeline_env.h"
#include "support/log_capture.h"

namespace {

struct hybrid_ctx {
    gpu_batch_context ctx = {};
    explicit hybrid_ctx(int batch) { EXPECT_EQ(gpu_hybrid_ctx_init(&ctx, batch), 0); }
    ~hybrid_ctx() { free_async_batch_ctx(&ctx); }
};

// Runs the pipeline; the easy/hard lines it printed come back in `out`.
uint64_t run(mining_work &work, uint32_t max_nonce, gpu_batch_context *ctx, std::string *out = nullptr)
{
    uint64_t done = 12345;
    testing::internal::CaptureStdout();
    Scanhash_xelisv2_batch_hybrid_async(0, &work, max_nonce, &done, ctx);
    std::string text = testing::internal::GetCapturedStdout();
    if (out)
        *out = text;
    return done;
}

TEST(Hybrid, EveryHashMatchesTheCpuHashWithAndWithoutHardItems)
{
    struct {
        const char *name;
        std::function<bool(uint64_t)> hard;
    } cases[] = {
        {"none hard", nullptr},
        {"items 0 and 2 hard", [](uint64_t t) { return t == 0 || t == 2; }},
        {"all hard", [](uint64_t) { return true; }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        pipeline_env env;
        opt_use_gpu = true;
        opt_batch_size = 3;
        hybrid_ctx h(3);
        hostgpu_set_hard_items(c.hard);
        mining_work work = classic_work(c.name, 500);
        std::string out;
        // Two batches, one per slot: 500..502 in slot 0, 503..504 (short) in slot 1.
        EXPECT_EQ(run(work, 505, &h.ctx, &out), 5u);
        EXPECT_EQ(work.data[19], 505u);
        EXPECT_EQ(thread_stats_array[0].hashes.load(), 5u);
        for (uint32_t n = 500; n < 505; n++) {
            int s = n < 503 ? 0 : 1;
            uint32_t i = n < 503 ? n - 500 : n - 503;
            std::vector<uint8_t> want = classic_hash(work, n, env.stage);
            EXPECT_EQ(memcmp(h.ctx.hashes_host[s] + 32 * i, want.data(), 32), 0) << "nonce " << n;
        }
        int hard0 = c.hard ? (c.hard(1) ? 3 : 2) : 0, hard1 = c.hard ? (c.hard(1) ? 2 : 1) : 0;
        EXPECT_NE(out.find("Batch 0: " + std::to_string(3 - hard0) + " easy, " + std::to_string(hard0) + " hard cases"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("Batch 1: " + std::to_string(2 - hard1) + " easy, " + std::to_string(hard1) + " hard cases"),
                  std::string::npos)
            << out;
        EXPECT_EQ(env.share_count(), 0u);
        work_free(work);
    }
}

// Hard items are finished even when the workers cannot all have a scratch
// area of their own: every hash is right and the count is what was hashed.
int scratch_areas_left;
void *few_scratch_areas(std::size_t bytes)
{
    return scratch_areas_left-- > 0 ? aligned_alloc(64, bytes) : nullptr;
}

TEST(Hybrid, HardItemsAreFinishedWithoutScratchAreas)
{
    void *(*saved)(std::size_t) = hard_case_scratch_alloc;
    for (int areas : {0, 1}) {
        SCOPED_TRACE(areas);
        pipeline_env env;
        opt_use_gpu = true;
        opt_batch_size = 3;
        hybrid_ctx h(3);
        hostgpu_set_hard_items([](uint64_t) { return true; });
        hard_case_scratch_alloc = few_scratch_areas;
        scratch_areas_left = areas;
        mining_work work = classic_work(areas ? "hard-one" : "hard-none", 500);
        EXPECT_EQ(run(work, 503, &h.ctx), 3u);
        hard_case_scratch_alloc = saved;
        EXPECT_EQ(thread_stats_array[0].hashes.load(), 3u);
        for (uint32_t i = 0; i < 3; i++) {
            std::vector<uint8_t> want = classic_hash(work, 500 + i, env.stage);
            EXPECT_EQ(memcmp(h.ctx.hashes_host[0] + 32 * i, want.data(), 32), 0) << "nonce " << 500 + i;
        }
        work_free(work);
    }
    hard_case_scratch_alloc = saved;
}

TEST(Hybrid, SameJobContinuesNewJobStartsAgain)
{
    pipeline_env env;
    opt_use_gpu = true;
    opt_batch_size = 2;
    hybrid_ctx h(2);
    mining_work work = classic_work("cont-a", 100);
    EXPECT_EQ(run(work, 103, &h.ctx), 3u);
    EXPECT_EQ(work.data[19], 103u);
    // The same job goes on from 103 whatever word 19 says.
    work.data[19] = 100;
    EXPECT_EQ(run(work, 104, &h.ctx), 1u);
    EXPECT_EQ(work.data[19], 104u);
    std::vector<uint8_t> want = classic_hash(work, 103, env.stage);
    EXPECT_EQ(memcmp(h.ctx.hashes_host[0], want.data(), 32), 0);
    // A range already used up hashes nothing.
    EXPECT_EQ(run(work, 104, &h.ctx), 0u);
    EXPECT_EQ(work.data[19], 104u);
    // A new job starts at its own word 19.
    free(work.job_id);
    work.job_id = strdup("cont-b");
    work.data[19] = 7;
    EXPECT_EQ(run(work, 8, &h.ctx), 1u);
    EXPECT_EQ(work.data[19], 8u);
    want = classic_hash(work, 7, env.stage);
    EXPECT_EQ(memcmp(h.ctx.hashes_host[0], want.data(), 32), 0);
    work_free(work);
}

TEST(Hybrid, ShareSetsNonceAndCountAndIsSubmittedOnce)
{
    pipeline_env env;
    opt_use_gpu = true;
    opt_batch_size = 2;
    hybrid_ctx h(2);
    mining_work work = classic_work("share", 40);
    // The target is the smallest hash of 40..45, so exactly that nonce (it may
    // be the last item of its batch) is a share; a hard item among them.
    std::vector<std::vector<uint8_t>> hashes;
    uint32_t best = 40;
    for (uint32_t n = 40; n < 46; n++) {
        hashes.push_back(classic_hash(work, n, env.stage));
        if (!classic_le(hashes[best - 40], hashes.back()))
            best = n;
    }
    classic_target(hashes[best - 40], work.target);
    hostgpu_set_hard_items([](uint64_t t) { return t == 1; });
    uint64_t done = run(work, 46, &h.ctx);
    EXPECT_EQ(work.data[19], best);
    // Hashed: every batch up to and including the share's.
    EXPECT_EQ(done, uint64_t((best - 40) / 2 * 2 + 2));
    EXPECT_EQ(thread_stats_array[0].hashes.load(), done);
    std::vector<mining_work> shares = env.shares();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].data[19], best);
    for (auto &w : shares)
        work_free(w);
    // The next call of the job goes on after the share's batch and finds no
    // share again.
    uint64_t rest = run(work, 46, &h.ctx);
    EXPECT_EQ(done + rest, 6u);
    EXPECT_EQ(env.share_count(), 0u);
    work_free(work);
}

TEST(Hybrid, RestartDrainsWithFinalBatchLines)
{
    pipeline_env env;
    opt_use_gpu = true;
    opt_batch_size = 2;
    hybrid_ctx h(2);
    // The restart comes while the device works on the first batch.
    hostgpu_set_hard_items([](uint64_t) {
        restart_flags[0].flag.store(1);
        return false;
    });
    mining_work work = classic_work("restart", 0);
    std::string out;
    uint64_t done = run(work, 1000, &h.ctx, &out);
    EXPECT_NE(out.find("[INFO] Final Batch"), std::string::npos) << out;
    // Both batches in flight were examined; nothing further was claimed.
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(work.data[19], 4u);
    restart_flags[0].flag.store(0);
    hostgpu_set_hard_items(nullptr);
    EXPECT_EQ(run(work, 6, &h.ctx), 2u);
    EXPECT_EQ(work.data[19], 6u);
    work_free(work);
}

TEST(Hybrid, FailedLaunchDrainsAndTheRangeIsHashedLater)
{
    for (int nth : {1, 2, 3, 4}) {
        SCOPED_TRACE(nth);
        pipeline_env env;
        opt_use_gpu = true;
        opt_batch_size = 2;
        hybrid_ctx h(2);
        log_capture log;
        std::string job = "fail-" + std::to_string(nth); // a new job: the counter starts at 10
        mining_work work = classic_work(job.c_str(), 10);
        // Launches 1/2 are batch 0's kernels, 3/4 batch 1's.
        hostgpu_fail_call("cudaLaunchKernel", nth, gpu_error_launch_out_of_resources);
        uint64_t done = run(work, 14, &h.ctx);
        EXPECT_TRUE(log.has("GPU STAGE1 (hybrid) code failed with RC -1!!!!\n")) << log.lines().size();
        uint64_t first = nth <= 2 ? 0 : 2;
        EXPECT_EQ(done, first);
        EXPECT_EQ(work.data[19], 10 + first);
        // Retried by the next call, not inside this one.
        EXPECT_EQ(run(work, 14, &h.ctx), 4 - first);
        EXPECT_EQ(work.data[19], 14u);
        work_free(work);
    }
}

TEST(Hybrid, StreamErrorEndsTheCallAndLosesNoRange)
{
    pipeline_env env;
    opt_use_gpu = true;
    opt_batch_size = 2;
    hybrid_ctx h(2);
    mining_work work = classic_work("sync", 0);
    hostgpu_fail_call("cudaStreamQuery", 1, gpu_error_launch_out_of_resources);
    hostgpu_fail_call("cudaStreamSynchronize", 1, gpu_error_launch_out_of_resources);
    uint64_t done = run(work, 4, &h.ctx);
    // Whatever was lost is hashed by the next call: the total is the range.
    done += run(work, 4, &h.ctx);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(work.data[19], 4u);
    work_free(work);
}

// Twenty batches of one item: the rolling averages are reported once in
// twenty batches (whatever batches came before in this process), and with
// debug every batch has its own lines.
TEST(Hybrid, RollingAveragesAndBatchLines)
{
    pipeline_env env;
    opt_use_gpu = true;
    opt_debug = true;
    opt_batch_size = 1;
    hybrid_ctx h(1);
    mining_work work = classic_work("rolling", 0);
    log_capture log;
    EXPECT_EQ(run(work, 20, &h.ctx), 20u);
    EXPECT_TRUE(log.contains("GPU rolling avg: ")) << log.lines().size();
    EXPECT_TRUE(log.contains("End-to-End (GPU+CPU) rolling avg: "));
    EXPECT_TRUE(log.contains(" H/s (last "));
    EXPECT_TRUE(log.contains("Scanhash_xelisv2_batch_hybrid_async() - batch size is 1"));
    EXPECT_TRUE(log.contains("Job assigned: nonce base=0, max_nonce=20, range=21"));
    EXPECT_TRUE(log.contains("GPU batch: 1 hashes in "));
    EXPECT_TRUE(log.contains("End-to-End batch: 1 hashes in "));
    EXPECT_TRUE(log.contains("Kernel for batch 1: "));
    EXPECT_TRUE(log.contains("D2H for batch 0: "));
    work_free(work);
}

TEST(Hybrid, ExitingReturnsWithoutTouchingTheDevice)
{
    pipeline_env env;
    opt_use_gpu = true;
    opt_batch_size = 2;
    hybrid_ctx h(2);
    mining_work work = classic_work("exit", 0);
    int calls = hostgpu_call_count("*");
    exiting = 1;
    run(work, 4, &h.ctx);
    exiting = 0;
    EXPECT_EQ(hostgpu_call_count("*"), calls);
    EXPECT_EQ(work.data[19], 0u);
    work_free(work);
}

TEST(HybridSetUp, EveryFailureReleasesWhatWasMade)
{
    struct {
        const char *call;
        int code;
        std::string message; // a line on standard error
    } cases[] = {
        {"cudaHostAlloc", 2, "cudaHostAlloc scratchpads[0] failed"},
        {"cudaMalloc", 2, "cudaMalloc d_inputs[0] failed"},
        {"cudaMemGetInfo", 1, "cudaMemGetInfo failed"},
        {"cudaStreamCreate", 2, "cudaStreamCreate failed for stream[0]"},
        {"cudaEventCreate", 2, "cudaEventCreate failed for event[0]"},
    };
    for (auto &c : cases)
        for (int nth = 1; nth <= 5; nth++) {
            SCOPED_TRACE(std::string(c.call) + " " + std::to_string(nth));
            hostgpu_reset({hostgpu_device{}});
            hostgpu_fail_call(c.call, nth, c.code);
            gpu_batch_context ctx = {};
            testing::internal::CaptureStderr();
            int rc = gpu_hybrid_ctx_init(&ctx, 2);
            std::string err = testing::internal::GetCapturedStderr();
            if (hostgpu_call_count(c.call) >= nth) {
                EXPECT_EQ(rc, -1);
                if (nth == 1) {
                    EXPECT_NE(err.find(c.message), std::string::npos) << err;
                }
                EXPECT_TRUE(hostgpu_live_objects().empty());
            } else {
                EXPECT_EQ(rc, 0);
            }
            free_async_batch_ctx(&ctx);
            EXPECT_TRUE(hostgpu_live_objects().empty());
            EXPECT_TRUE(hostgpu_faults().empty());
        }
}

TEST(HybridSetUp, MessagesAndBadBatchSize)
{
    hostgpu_reset({hostgpu_device{}});
    bool saved = opt_debug;
    opt_debug = true;
    log_capture log;
    gpu_batch_context ctx = {};
    ASSERT_EQ(gpu_hybrid_ctx_init(&ctx, 4), 0);
    EXPECT_TRUE(log.has("Building HYBRID memory structs with batch size of 4 and 2 buffers"));
    EXPECT_TRUE(log.has("Buffer[1] input_bytes: 448, output_bytes: 1757184, batchdata_bytes: 448"));
    EXPECT_TRUE(log.has("Hybrid memory allocation done"));
    EXPECT_TRUE(log.has("One off re-usable memory allocation done"));
    EXPECT_EQ(ctx.packed_size[1], 4 * 439296u);
    free_async_batch_ctx(&ctx);
    EXPECT_EQ(gpu_hybrid_ctx_init(&ctx, 0), -1);
    EXPECT_TRUE(log.has("Invalid batch_size: 0 (must be >0 and <64000)"));
    opt_debug = saved;
    EXPECT_TRUE(hostgpu_live_objects().empty());
}

} // namespace
