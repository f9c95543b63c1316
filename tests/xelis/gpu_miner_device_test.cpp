// The GPU miner thread as it has to run on real devices, on the host
// stand-in: the chosen device in every thread that calls the runtime, pinned
// host memory for every asynchronous copy of the pipelines, and device errors
// that cannot pass ending the program while the others pause the thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/exit.h"
#include "gpu_pipeline_env.h"
#include "mining/miner_xelis.h"
#include "support/log_capture.h"
#include "xelis/gpu.h"

namespace {

hostgpu_device fake(const char *name, int major, int minor, std::size_t mib)
{
    hostgpu_device d;
    d.name = name;
    d.major = major;
    d.minor = minor;
    d.total_mem = mib << 20;
    return d;
}

// Start-up as main runs it, choosing `gpu_id`; put back by the destructor.
struct chosen_device {
    int saved_id = opt_gpu_id;
    explicit chosen_device(int gpu_id)
    {
        opt_gpu_id = gpu_id;
        EXPECT_FALSE(gpu_startup());
    }
    ~chosen_device()
    {
        if (gpu_ctx) {
            xel_gpu_context_destroy(gpu_ctx);
            delete gpu_ctx;
        }
        gpu_ctx = nullptr;
        gpu_ctx_ready = false;
        exit_release_gpu = nullptr;
        opt_gpu_id = saved_id;
    }
};

enum pipeline_mode { hybrid, blake3 };

// One pass of the miner thread over nonces start..end - 1 in the mode's
// pipeline (both modes' buffers exist when both were set up).
void pass(pipeline_env &env, gpu_batch_context *ctx, pipeline_mode mode, uint32_t start, uint32_t end)
{
    bool saved = opt_use_gpu;
    opt_use_gpu = mode == hybrid;
    opt_blake3gpu = opt_blake3gpu || mode == blake3;
    // A new job each time: the hybrid pipeline goes on where a job stopped.
    static int jobs = 0;
    std::string job = (mode == hybrid ? "device-h" : "device-b") + std::to_string(jobs++);
    mining_work work = classic_work(job.c_str(), start);
    xelis_pass(&env.slots[0], work, env.stage, start, end, 0, ctx);
    work_free(work);
    opt_use_gpu = saved;
}

// With a 4,096 MiB device 0 and an 8,192 MiB device 1, --gpu-id 1: the miner
// thread (a new thread, which CUDA starts on device 0) sets up, launches and
// releases on device 1, and the orderly exit, from yet another thread, resets
// device 1.
TEST(GpuChosenDevice, EveryThreadWorksOnTheChosenDevice)
{
    pipeline_env env;
    hostgpu_reset({fake("Small", 8, 6, 4096), fake("Large", 8, 6, 8192)});
    opt_use_gpu = true;
    opt_blake3gpu = true;
    opt_batch_size = 2;
    chosen_device chosen(1);
    ASSERT_NE(gpu_ctx, nullptr);

    std::size_t used_small = 1, used_large = 0, free_bytes = 0, total = 0;
    std::thread miner([&] {
        gpu_batch_context *ctx = miner_gpu_setup();
        used_small = hostgpu_device_used(0);
        used_large = hostgpu_device_used(1);
        gpu_mem_get_info(&free_bytes, &total);
        pass(env, ctx, hybrid, 0, 4);
        pass(env, ctx, blake3, 10, 14);
        miner_gpu_teardown(ctx);
    });
    miner.join();
    EXPECT_EQ(used_small, 0u);
    EXPECT_GT(used_large, 0u);
    EXPECT_EQ(total, std::size_t(8192) << 20);
    EXPECT_EQ(thread_stats_array[0].hashes.load(), 8u);
    std::vector<hostgpu_launch> launches = hostgpu_launches();
    ASSERT_FALSE(launches.empty());
    for (const hostgpu_launch &l : launches)
        EXPECT_EQ(l.device, 1) << l.kernel;
    EXPECT_EQ(hostgpu_device_used(1), 0u);

    // What a miner still holds when the program ends goes with the reset of
    // the chosen device, whichever thread runs the exit.
    void *held = nullptr;
    std::thread([&] {
        gpu_set_device(opt_gpu_id);
        gpu_malloc(&held, 4096);
    }).join();
    EXPECT_EQ(hostgpu_device_used(1), 4096u);
    std::thread(gpu_release_at_exit).join();
    EXPECT_EQ(hostgpu_device_used(1), 0u);
    EXPECT_FALSE(gpu_ctx_ready);
}

// Every asynchronous copy of both pipelines has pinned host memory on its
// host side, so that no submission waits for its own kernels.
TEST(GpuPinnedCopies, EveryAsynchronousCopyOfThePipelinesUsesPinnedMemory)
{
    pipeline_env env;
    opt_use_gpu = true;
    opt_blake3gpu = true;
    opt_batch_size = 2;
    opt_stage3_threads = 2;
    gpu_batch_context *ctx = miner_gpu_setup();
    ASSERT_NE(ctx, nullptr);
    hostgpu_set_hard_items([](uint64_t item) { return item == 1; });
    pass(env, ctx, hybrid, 0, 4);
    pass(env, ctx, blake3, 10, 14);
    EXPECT_EQ(thread_stats_array[0].hashes.load(), 8u);
    miner_gpu_teardown(ctx);

    std::vector<hostgpu_copy> copies = hostgpu_copies();
    int into_host = 0;
    for (size_t i = 0; i < copies.size(); i++) {
        EXPECT_TRUE(copies[i].host_pinned) << "copy " << i << " of " << copies[i].bytes << " bytes, kind "
                                           << copies[i].kind;
        into_host += copies[i].to_host;
    }
    // Per hybrid batch the upload and two result copies, per BLAKE3 batch
    // the upload and the hashes.
    EXPECT_EQ(copies.size(), 10u);
    EXPECT_EQ(into_host, 6);
}

} // namespace
