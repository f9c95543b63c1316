// The GPU-BLAKE3 pipeline on the host stand-in: prepared scratchpads and
// device hashes against the CPU hash, worker counts, shares in both forms,
// restarts and failures; the GPU-BLAKE3 buffers' set-up and release; the
// miner thread's dispatch into both pipelines.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <string>
#include <thread>

#include "gpu_pipeline_env.h"
#include <jansson.h>

#include "core/exit.h"
#include "mining/miner.h"
#include "mining/miner_xelis.h"
#include "pool/stratum.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

// The pipeline's first call makes its profile file in the current directory:
// the program runs in a temporary one.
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

struct blake3_ctx {
    gpu_batch_context ctx = {};
    explicit blake3_ctx(int batch) { EXPECT_EQ(gpu_blake3_ctx_init(&ctx, batch), 0); }
    ~blake3_ctx() { gpu_blake3_ctx_free(&ctx); }
};

uint64_t run(mining_work &work, uint32_t max_nonce, gpu_batch_context *ctx)
{
    uint64_t done = 0;
    scanhash_xelisv2_batch_gpu_blake3(0, &work, max_nonce, &done, ctx);
    return done;
}

TEST(Blake3Pipeline, WorkerCountsAndEveryHash)
{
    // W = 8 over 3 items, W = 1 and W = 0 (one worker): the same hashes.
    for (int workers : {8, 1, 0}) {
        SCOPED_TRACE(workers);
        pipeline_env env;
        opt_blake3gpu = true;
        opt_stage3_threads = workers;
        opt_batch_size = 3;
        blake3_ctx b(3);
        mining_work work = classic_work("b3", 900);
        EXPECT_EQ(run(work, 903, &b.ctx), 4u); // next base - start + 1
        EXPECT_EQ(work.data[19], 903u);
        EXPECT_EQ(thread_stats_array[0].hashes.load(), 3u);
        for (uint32_t i = 0; i < 3; i++) {
            std::vector<uint8_t> want = classic_hash(work, 900 + i, env.stage);
            EXPECT_EQ(memcmp(b.ctx.blake3_hashes_host[0] + 32 * i, want.data(), 32), 0) << i;
        }
        EXPECT_EQ(env.share_count(), 0u);
        work_free(work);
    }
}

TEST(Blake3Pipeline, ShortRangesAndBatchSizes)
{
    struct {
        int batch;
        uint32_t start, max;
        uint32_t end; // word 19 afterwards
    } cases[] = {
        {1, 10, 13, 13},  // three batches of one
        {2, 10, 15, 15},  // a short last batch
        {4, 10, 12, 12},  // shorter than one batch
        {4, 10, 10, 10},  // nothing to do
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.batch);
        pipeline_env env;
        opt_blake3gpu = true;
        opt_stage3_threads = 2;
        opt_batch_size = c.batch;
        blake3_ctx b(c.batch);
        mining_work work = classic_work("short", c.start);
        uint64_t done = run(work, c.max, &b.ctx);
        EXPECT_EQ(work.data[19], c.end);
        EXPECT_EQ(done, c.max > c.start ? uint64_t(c.end - c.start + 1) : 1u);
        EXPECT_EQ(thread_stats_array[0].hashes.load(), uint64_t(c.end - c.start));
        // The last hashed nonce is in the slot of the last batch.
        if (c.max > c.start) {
            uint32_t batches = (c.max - c.start + uint32_t(c.batch) - 1) / uint32_t(c.batch);
            int slot = int((batches - 1) % 2);
            uint32_t first = c.start + (batches - 1) * uint32_t(c.batch);
            std::vector<uint8_t> want = classic_hash(work, c.max - 1, env.stage);
            EXPECT_EQ(memcmp(b.ctx.blake3_hashes_host[slot] + 32 * (c.max - 1 - first), want.data(), 32), 0);
        }
        work_free(work);
    }
}

TEST(Blake3Pipeline, ClassicShareInBatchK)
{
    pipeline_env env;
    opt_blake3gpu = true;
    opt_stage3_threads = 3;
    mining_work work = classic_work("share", 60);
    // The smallest hash of 60..69, in batch k of two-item batches.
    std::vector<std::vector<uint8_t>> hashes;
    uint32_t best = 60;
    for (uint32_t n = 60; n < 70; n++) {
        hashes.push_back(classic_hash(work, n, env.stage));
        if (!classic_le(hashes[best - 60], hashes.back()))
            best = n;
    }
    classic_target(hashes[best - 60], work.target);
    opt_batch_size = 2;
    blake3_ctx b(2);
    uint64_t done = run(work, 70, &b.ctx);
    uint32_t k = (best - 60) / 2;
    // Batch k + 1 was being prepared but is not hashed: its range is the
    // next call's.
    uint32_t after = 60 + 2 * (k + 1);
    EXPECT_EQ(work.data[19], after);
    EXPECT_EQ(done, uint64_t(after - 60 + 1));
    EXPECT_EQ(thread_stats_array[0].hashes.load(), uint64_t(2 * (k + 1)));
    std::vector<mining_work> shares = env.shares();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].data[19], best);
    for (auto &w : shares)
        work_free(w);
    // The next call goes on from there to the end, with no share again.
    run(work, 70, &b.ctx);
    EXPECT_EQ(work.data[19], 70u);
    EXPECT_EQ(thread_stats_array[0].hashes.load(), 10u);
    EXPECT_EQ(env.share_count(), 0u);
    work_free(work);
}

// The XELIS dialect's 112-byte item and its share: the hash read big-endian
// against the target, equal passes, the 64-bit nonce kept whole.
TEST(Blake3Pipeline, XelisShareEqualToTarget)
{
    pipeline_env env;
    opt_blake3gpu = true;
    opt_xel = true;
    opt_stage3_threads = 2;
    opt_batch_size = 2;
    blake3_ctx b(2);
    mining_work work{};
    for (int i = 0; i < 112; i++)
        work.miner_work[i] = uint8_t(i * 7 + 1);
    work.miner_work_len = 112;
    work.miner_work_nonce_offset = 40;
    work.job_id = strdup("xel");
    const uint32_t start = 0x80000010u;
    work.data[19] = start;
    std::vector<std::vector<uint8_t>> hashes;
    int best = 0;
    for (int i = 0; i < 4; i++) {
        uint8_t input[112];
        memcpy(input, work.miner_work, 112);
        uint64_t nonce = uint64_t(start) + uint64_t(i);
        memcpy(input + 40, &nonce, 8);
        std::vector<uint8_t> h(32);
        xelis_v2_hash(input, 112, h.data(), env.stage, 0);
        hashes.push_back(h);
        if (memcmp(h.data(), hashes[size_t(best)].data(), 32) < 0)
            best = i;
    }
    const std::vector<uint8_t> &h = hashes[size_t(best)];
    for (int w = 0; w < 8; w++) {
        const uint8_t *p = h.data() + 4 * (7 - w);
        work.target[w] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    run(work, start + 4, &b.ctx);
    std::vector<mining_work> shares = env.shares();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].xel_nonce, uint64_t(start) + uint64_t(best));
    for (auto &w : shares)
        work_free(w);
    work_free(work);
}

TEST(Blake3Pipeline, RestartEndsBeforeTheNextUpload)
{
    pipeline_env env;
    opt_blake3gpu = true;
    opt_stage3_threads = 2;
    opt_batch_size = 2;
    blake3_ctx b(2);
    mining_work work = classic_work("restart", 0);
    restart_flags[0].flag.store(1);
    uint64_t done = run(work, 100, &b.ctx);
    // Batch 0 was prepared, nothing went to the device: nothing is claimed.
    EXPECT_EQ(hostgpu_call_count("cudaLaunchKernel"), 0);
    EXPECT_EQ(work.data[19], 0u);
    EXPECT_EQ(done, 1u);
    work_free(work);
}

TEST(Blake3Pipeline, FailedDeviceStepsAreNotTested)
{
    for (const char *call : {"cudaLaunchKernel", "cudaStreamSynchronize"}) {
        SCOPED_TRACE(call);
        pipeline_env env;
        opt_blake3gpu = true;
        opt_stage3_threads = 2;
        opt_batch_size = 2;
        blake3_ctx b(2);
        mining_work work = classic_work("fail", 0);
        for (int w = 0; w < 8; w++)
            work.target[w] = 0xffffffffu; // every tested hash is a share
        hostgpu_fail_call(call, 1, gpu_error_launch_out_of_resources);
        testing::internal::CaptureStderr();
        run(work, 4, &b.ctx);
        testing::internal::GetCapturedStderr();
        // Batch 0 failed: it is neither tested nor counted, and the call ends
        // with its range unclaimed.
        EXPECT_EQ(env.share_count(), 0u);
        EXPECT_EQ(thread_stats_array[0].hashes.load(), 0u);
        EXPECT_EQ(work.data[19], 0u);
        // The next call hashes it; both of its items are shares.
        run(work, 4, &b.ctx);
        std::vector<mining_work> shares = env.shares();
        ASSERT_EQ(shares.size(), 2u);
        EXPECT_EQ(shares[0].data[19], 0u);
        EXPECT_EQ(shares[1].data[19], 1u);
        EXPECT_EQ(work.data[19], 2u);
        EXPECT_EQ(thread_stats_array[0].hashes.load(), 2u);
        for (auto &w : shares)
            work_free(w);
        work_free(work);
    }
}

TEST(Blake3SetUp, EveryAllocationFailingInTurn)
{
    const char *messages[] = {
        "cudaMallocHost scratchpad_blake3_batch_host[0] failed for 878592 bytes (batch_size=2, SCRATCHPAD_SIZE=439296)",
        "cudaMalloc scratchpad_blake3_batch_dev[0] failed for 878592 bytes (batch_size=2, SCRATCHPAD_SIZE=439296)",
        "cudaMalloc blake3_hashes_dev[0] failed for 64 bytes (batch_size=2, HASHSIZE=32)",
        "cudaMallocHost blake3_hashes_host[0] failed for 64 bytes (batch_size=2, HASHSIZE=32)",
        "cudaMallocHost scratchpad_blake3_batch_host[1] failed for 878592 bytes (batch_size=2, SCRATCHPAD_SIZE=439296)",
        "cudaMalloc scratchpad_blake3_batch_dev[1] failed for 878592 bytes (batch_size=2, SCRATCHPAD_SIZE=439296)",
        "cudaMalloc blake3_hashes_dev[1] failed for 64 bytes (batch_size=2, HASHSIZE=32)",
        "cudaMallocHost blake3_hashes_host[1] failed for 64 bytes (batch_size=2, HASHSIZE=32)",
    };
    for (int nth = 1; nth <= 9; nth++) {
        SCOPED_TRACE(nth);
        hostgpu_reset({hostgpu_device{}});
        hostgpu_fail_call("alloc", nth, gpu_error_memory_allocation);
        log_capture log;
        gpu_batch_context ctx = {};
        int rc = gpu_blake3_ctx_init(&ctx, 2);
        EXPECT_TRUE(log.has("Requesting 3.35 MiB for GPU batch context (scratchpads + hashes, all buffers)"));
        if (nth <= 8) {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(log.has(messages[nth - 1]));
            EXPECT_TRUE(hostgpu_live_objects().empty());
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(ctx.blake3_hashes_host_size[1], 64u);
            EXPECT_EQ(hostgpu_live_objects().size(), 8u);
        }
        gpu_blake3_ctx_free(&ctx);
        EXPECT_EQ(ctx.scratchpad_blake3_batch_dev_size[0], 0u);
        EXPECT_TRUE(hostgpu_live_objects().empty());
        EXPECT_TRUE(hostgpu_faults().empty());
    }
}

// The miner thread's set-up ends the process with status 6 on a bad batch
// size or a failed buffer, after the set-up's own message.
TEST(MinerGpuSetUpDeathTest, StatusSixOnBadBatchSizeOrBuffer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        bool blake3;
        int batch;
        const char *fail;
        const char *pattern;
    } cases[] = {
        {true, 0, nullptr, "Invalid batch_size: 0 \\(must be >0 and <64000\\)(.|\n)*Failed to initialize GPU batch context"},
        {false, 2, "cudaMalloc", "Failed to initialize GPU batch context"},
        {true, 2, "alloc", "Failed to initialize GPU batch context"},
    };
    for (auto &c : cases) {
        EXPECT_EXIT(
            {
                dup2(2, 1); // the log on standard error, where the death test looks
                hostgpu_reset({hostgpu_device{}});
                if (c.fail)
                    hostgpu_fail_call(c.fail, 1, gpu_error_memory_allocation);
                opt_blake3gpu = c.blake3;
                opt_use_gpu = !c.blake3;
                opt_batch_size = c.batch;
                miner_gpu_setup();
            },
            testing::ExitedWithCode(6), c.pattern);
    }
}

TEST(MinerGpuSetUp, SetUpAndTeardownOfBothModes)
{
    pipeline_env env;
    opt_batch_size = 2;
    log_capture log;
    EXPECT_EQ(miner_gpu_setup(), nullptr); // no GPU mode
    opt_blake3gpu = true;
    gpu_batch_context *ctx = miner_gpu_setup();
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(log.has("thread_stage is initialised for CPU fallback"));
    miner_gpu_teardown(ctx);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(log.has("Cleaning up GPU Blake3 ctx"));
    EXPECT_TRUE(hostgpu_live_objects().empty());
    opt_blake3gpu = false;
    opt_use_gpu = true;
    ctx = miner_gpu_setup();
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(ctx->stream[1], nullptr);
    miner_gpu_teardown(ctx);
    EXPECT_TRUE(log.has("Cleaning up async ctx"));
    EXPECT_TRUE(hostgpu_live_objects().empty());
}

// xelis_pass hands XELIS v2 work to the pipeline of the mode: classic work to
// the hybrid pipeline, XELIS dialect work to the GPU-BLAKE3 pipeline; every
// share is right against the CPU hash and the target.
TEST(MinerGpuDispatch, EachModeReachesItsPipeline)
{
    pipeline_env env;
    opt_batch_size = 2;
    opt_stage3_threads = 2;
    for (int mode = 0; mode < 2; mode++) {
        SCOPED_TRACE(mode);
        opt_use_gpu = mode == 0;
        opt_blake3gpu = mode == 1;
        gpu_batch_context *ctx = miner_gpu_setup();
        ASSERT_NE(ctx, nullptr);
        mining_work work = classic_work(mode == 0 ? "dispatch-h" : "dispatch-b", 0);
        for (int w = 0; w < 8; w++)
            work.target[w] = 0xffffffffu;
        work.target[7] = 0x3fffffffu; // about one hash in four
        uint32_t start = 20;
        uint64_t before = thread_stats_array[0].hashes.load();
        xelis_pass(&env.slots[0], work, env.stage, start, 26, 0, ctx);
        EXPECT_GT(thread_stats_array[0].hashes.load(), before);
        for (auto &share : env.shares()) {
            std::vector<uint8_t> h = classic_hash(work, share.data[19], env.stage);
            uint32_t words[8];
            memcpy(words, h.data(), 32);
            EXPECT_LE(words[7], work.target[7]);
            work_free(share);
        }
        miner_gpu_teardown(ctx);
        work_free(work);
    }
}

// XELIS dialect work as the session builds it (notify, then job_to_work)
// reaches the GPU-BLAKE3 pipeline through xelis_pass; every share carries a
// nonce whose CPU hash is within the work's target.
TEST(MinerGpuDispatch, XelisSessionWorkThroughTheGpuBlake3Pipeline)
{
    pipeline_env env;
    opt_blake3gpu = true;
    opt_xel = true;
    opt_batch_size = 2;
    opt_stage3_threads = 2;
    bool saved_hoo = opt_hoo;
    opt_hoo = false;
    stratum_session session{"User"};
    {
        std::lock_guard<std::mutex> guard(session.work_lock);
        std::memset(session.miner_work_hex, '0', 224);
        std::memset(session.miner_work_hex + 96, '5', 64);
        std::memset(session.miner_work_hex + 160, '9', 64);
        session.next_diff = 3.0; // a share in about three hashes
        session.xelis_ready = true;
    }
    json_error_t err;
    json_t *params = json_loads(("[\"gpu-x\", \"65f0\", \"" + std::string(64, 'd') + "\", 0, 0]").c_str(), 0, &err);
    ASSERT_TRUE(stratum_xelis_notify(session, params));
    json_decref(params);
    mining_work work{};
    ASSERT_TRUE(job_to_work(session, work));
    gpu_batch_context *ctx = miner_gpu_setup();
    ASSERT_NE(ctx, nullptr);
    uint32_t start = 0;
    xelis_pass(&env.slots[0], work, env.stage, start, 8, 0, ctx);
    EXPECT_GE(thread_stats_array[0].hashes.load(), 2u);
    std::vector<mining_work> shares = env.shares();
    // The pipeline stops after its first batch (two items) with a share.
    EXPECT_GE(shares.size(), 1u);
    EXPECT_LE(shares.size(), 2u);
    for (auto &share : shares) {
        uint8_t input[112], hash[32];
        memcpy(input, work.miner_work, 112);
        memcpy(input + 40, &share.xel_nonce, 8);
        xelis_v2_hash(input, 112, hash, env.stage, 0);
        EXPECT_TRUE(xelis_hash_le_target(hash, work.target)) << share.xel_nonce;
        EXPECT_LT(share.xel_nonce, 8u);
        work_free(share);
    }
    miner_gpu_teardown(ctx);
    work_free(work);
    opt_hoo = saved_hoo;
}

// The miner thread itself in each GPU mode on XELIS v2 benchmark work: its
// set-up, passes through the pipeline, and a teardown that leaves nothing on
// the device.
TEST(MinerGpuThread, BothModesHashAndReleaseEverything)
{
    int xelisv2 = -1;
    for (int i = 0; i < ALGO_COUNT; i++)
        if (algo_names[i] && strcmp(algo_names[i], "xelisv2") == 0)
            xelisv2 = i;
    ASSERT_GE(xelisv2, 0);
    for (int mode = 0; mode < 2; mode++) {
        SCOPED_TRACE(mode);
        pipeline_env env;
        int saved_algo = selected_algo, saved_limit = opt_time_limit, saved_scantime = opt_scantime;
        bool saved_bench = opt_benchmark, saved_stratum = pool_uses_stratum.load(), saved_hoo = opt_hoo;
        selected_algo = xelisv2;
        opt_hoo = false;
        opt_benchmark = true;
        pool_uses_stratum = false;
        opt_time_limit = 0;
        opt_scantime = 5;
        opt_use_gpu = mode == 0;
        opt_blake3gpu = mode == 1;
        opt_batch_size = 2;
        opt_stage3_threads = 2;
        log_capture log;
        std::thread miner(mining_thread, &env.slots[0]);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (thread_stats_array[0].hashes.load() < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(thread_stats_array[0].hashes.load(), 4u);
        exiting = 1;
        restart_flags[0].flag.store(1);
        miner.join();
        exiting = 0;
        EXPECT_TRUE(log.has(mode == 0 ? "Cleaning up async ctx" : "Cleaning up GPU Blake3 ctx"));
        selected_algo = saved_algo;
        opt_time_limit = saved_limit;
        opt_scantime = saved_scantime;
        opt_benchmark = saved_bench;
        pool_uses_stratum = saved_stratum;
        opt_hoo = saved_hoo;
        current_work_time = 0;
    }
}

// A thread count in the default configuration file does not start several
// GPU miner threads.
TEST(MinerGpuThread, ConfigurationFileKeepsOneGpuThread)
{
    using namespace std::chrono_literals;
    temp_dir home;
    std::string file = home.write(".delvmine/delvmine-conf.json", R"({"url": "stratum+tcp://127.0.0.1:9", "threads": 4})");
    // Readable by the unprivileged user the child may run as.
    chmod(home.path.c_str(), 0755);
    chmod((home.path + "/.delvmine").c_str(), 0755);
    chmod(file.c_str(), 0644);
    spawned_process p({"--use-gpu", "-u", "hoosat:x", "--api-bind", "0", "--no-color"}, {"HOME=" + home.path},
                      BRINDLE_HOSTGPU_BINARY);
    ASSERT_TRUE(p.started());
    EXPECT_TRUE(p.wait_for("miner instance started", 30s)) << p.plain_out();
    p.send(SIGINT);
    p.wait_exit(30s);
    EXPECT_NE(p.plain_out().find("] 1 GPU miner instance started"), std::string::npos) << p.plain_out();
}

} // namespace
