// The GPU miner thread as it has to run on real devices, on the host
// stand-in: the chosen device in every thread that calls the runtime, pinned
// host memory for every asynchronous copy of the pipelines, and device errors
// that cannot pass ending the program while the others pause the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "core/exit.h"
#include "gpu_pipeline_env.h"
#include "mining/miner_xelis.h"
#include "support/log_capture.h"
#include "xelis/gpu.h"
#include "xelis/gpu_failure.h"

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

// A device error that cannot pass (the device has no machine code of this
// build, or a sticky error) ends the program through the orderly exit with
// status 5 and a message naming the device and its compute capability,
// instead of calling the failing device again and again.
TEST(GpuErrorsDeathTest, ErrorsThatCannotPassEndTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string no_code = "cannot go on: 209 \\(no kernel image is available for execution on the device\\)"
                                "(.|\n)*This build has GPU code for compute capability 7\\.5, 8\\.0, 8\\.6, 8\\.7 "
                                "and 8\\.9 only";
    const std::string sticky = "cannot go on: 700 \\(an illegal memory access was encountered\\)"
                               "(.|\n)*The device cannot be used again until the program is restarted";
    struct {
        const char *name;
        pipeline_mode mode;
        const char *fail; // the call that meets the sticky error, else none
        std::string pattern;
    } cases[] = {
        {"hybrid, no machine code", hybrid, nullptr, "GPU device 1 \\(Fake H, compute 9\\.0\\) " + no_code},
        {"BLAKE3, no machine code", blake3, nullptr, "GPU device 1 \\(Fake H, compute 9\\.0\\) " + no_code},
        {"hybrid, sticky at a launch", hybrid, "cudaLaunchKernel", "GPU device 0 \\(Fake A, compute 8\\.6\\) " + sticky},
        {"hybrid, sticky in a stream", hybrid, "cudaStreamQuery", "GPU device 0 \\(Fake A, compute 8\\.6\\) " + sticky},
        {"BLAKE3, sticky in a wait", blake3, "cudaStreamSynchronize", "GPU device 0 \\(Fake A, compute 8\\.6\\) " + sticky},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                dup2(2, 1); // the log on standard error, where the death test looks
                pipeline_env env;
                hostgpu_reset({fake("Fake A", 8, 6, 8192), fake("Fake H", 9, 0, 8192)});
                opt_use_gpu = c.mode == hybrid;
                opt_blake3gpu = c.mode == blake3;
                opt_batch_size = 2;
                chosen_device chosen(c.fail ? 0 : 1);
                gpu_batch_context *ctx = miner_gpu_setup();
                if (c.fail)
                    hostgpu_fail_call(c.fail, 1, gpu_error_illegal_address);
                pass(env, ctx, c.mode, 0, 4);
                fprintf(stderr, "the pass returned\n");
            },
            testing::ExitedWithCode(5), c.pattern + "(.|\n)*Cleaning up, please wait");
    }
}

// On a device without machine code of this build each pipeline returns at
// its first failed launch, without claiming the range, instead of going on
// through the rest of it: the thread can then end the program.
TEST(GpuErrors, PipelinesReturnAtAnErrorThatCannotPass)
{
    for (pipeline_mode mode : {hybrid, blake3}) {
        SCOPED_TRACE(mode == hybrid ? "hybrid" : "BLAKE3");
        pipeline_env env;
        hostgpu_reset({fake("Fake H", 9, 0, 8192)});
        opt_use_gpu = mode == hybrid;
        opt_blake3gpu = mode == blake3;
        opt_batch_size = 2;
        opt_stage3_threads = 2;
        gpu_batch_context *ctx = miner_gpu_setup();
        ASSERT_NE(ctx, nullptr);
        mining_work work = classic_work(mode == hybrid ? "unusable-h" : "unusable-b", 0);
        uint64_t done = 0;
        testing::internal::CaptureStderr();
        if (mode == hybrid)
            Scanhash_xelisv2_batch_hybrid_async(0, &work, 100, &done, ctx);
        else
            scanhash_xelisv2_batch_gpu_blake3(0, &work, 100, &done, ctx);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(hostgpu_launches().size(), 1u);
        EXPECT_EQ(work.data[19], 0u);
        EXPECT_EQ(gpu_take_failure(), gpu_error_no_kernel_image);
        miner_gpu_teardown(ctx);
        work_free(work);
    }
}

// Any other device error leaves the program running: the thread pauses
// before its next try, and a pass without an error does not pause.
TEST(GpuErrors, OtherErrorsPauseBeforeTheNextTry)
{
    for (pipeline_mode mode : {hybrid, blake3}) {
        SCOPED_TRACE(mode == hybrid ? "hybrid" : "BLAKE3");
        pipeline_env env;
        opt_use_gpu = mode == hybrid;
        opt_blake3gpu = mode == blake3;
        opt_batch_size = 2;
        gpu_batch_context *ctx = miner_gpu_setup();
        ASSERT_NE(ctx, nullptr);
        log_capture log;
        hostgpu_fail_call("cudaLaunchKernel", 1, gpu_error_launch_out_of_resources);
        pass(env, ctx, mode, 0, 4);
        EXPECT_TRUE(log.has("GPU call failed: 701 (too many resources requested for launch), trying again in 1 second"))
            << log.lines().size();
        log.clear();
        pass(env, ctx, mode, 4, 8);
        EXPECT_FALSE(log.contains("GPU call failed"));
        // A copy that fails is a failed call too: without the pause the
        // thread would try again at once, as often as the copy fails.
        hostgpu_fail_call("cudaMemcpyAsync", 1, gpu_error_invalid_value);
        pass(env, ctx, mode, 8, 12);
        EXPECT_TRUE(log.contains("GPU call failed: 1 (invalid argument), trying again in 1 second"));
        EXPECT_EQ(exiting.load(), 0);
        miner_gpu_teardown(ctx);
    }
}

// Device errors that come after a device fell off the bus (unknown,
// devices unavailable, context destroyed) never pass: they end the program
// like the sticky errors.
TEST(GpuErrorsDeathTest, ErrorsOfALostDeviceEndTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        int code;
        const char *text;
    } cases[] = {{999, "unknown error"},
                 {46, "CUDA-capable device\\(s\\) is/are busy or unavailable"},
                 {709, "context is destroyed"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                pipeline_env env;
                hostgpu_reset({fake("Fake A", 8, 6, 8192)});
                opt_use_gpu = true;
                opt_batch_size = 2;
                chosen_device chosen(0);
                gpu_batch_context *ctx = miner_gpu_setup();
                hostgpu_fail_call("cudaLaunchKernel", 1, c.code);
                pass(env, ctx, hybrid, 0, 4);
                fprintf(stderr, "the pass returned\n");
            },
            testing::ExitedWithCode(5),
            std::string("GPU device 0 \\(Fake A, compute 8\\.6\\) cannot go on: ") + std::to_string(c.code) + " \\(" +
                c.text + "\\)(.|\n)*The device cannot be used again until the program is restarted");
    }
}

// Any error that comes back unchanged on ten tries in a row cannot pass
// either; the thread does not try for ever with a warning every second.
TEST(GpuErrorsDeathTest, AnErrorRepeatedTenTimesEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            pipeline_env env;
            restart_flags[0].flag = 1; // no pause between the tries
            for (int i = 0; i < 9; i++) {
                gpu_note_failure(gpu_error_memory_allocation);
                gpu_settle_failure(0);
            }
            fprintf(stderr, "nine tries\n");
            gpu_note_failure(gpu_error_memory_allocation);
            gpu_settle_failure(0);
            fprintf(stderr, "went on\n");
        },
        testing::ExitedWithCode(5),
        "nine tries\n(.|\n)*GPU device 0 \\(Brindle host stand-in GPU, compute 8\\.6\\) cannot go on: 2 \\(out of "
        "memory\\)");
}

// Errors that change, or that a pass without an error interrupts, are tried
// again without end.
TEST(GpuErrors, ChangingOrInterruptedErrorsAreTriedAgain)
{
    pipeline_env env;
    restart_flags[0].flag = 1;
    log_capture log;
    for (int i = 0; i < 30; i++) {
        gpu_note_failure(i % 2 ? gpu_error_launch_out_of_resources : gpu_error_memory_allocation);
        gpu_settle_failure(0);
    }
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 9; i++) {
            gpu_note_failure(gpu_error_memory_allocation);
            gpu_settle_failure(0);
        }
        gpu_settle_failure(0); // a pass without an error
    }
    EXPECT_EQ(exiting.load(), 0);
    EXPECT_FALSE(log.contains("cannot go on"));
    EXPECT_TRUE(log.contains("GPU call failed: 2 (out of memory), trying again in 1 second"));
}

// The exit's GPU release as the tests see it: the release itself, then (for
// a bounded time) the miner thread's end, then what the stand-in saw.
std::atomic<bool> test_miner_done{false};
void release_and_report()
{
    gpu_release_at_exit();
    for (int i = 0; i < 100 && !test_miner_done.load() && hostgpu_faults().empty(); i++)
        usleep(10000);
    usleep(100000); // a thread still using what the reset freed shows it now
    std::vector<std::string> faults = hostgpu_faults();
    fprintf(stderr, "resets: %d, faults: %zu\n", hostgpu_call_count("cudaDeviceReset"), faults.size());
    for (const std::string &f : faults)
        fprintf(stderr, "fault: %s\n", f.c_str());
}

// The miner thread as mining_thread runs it in the hybrid mode, over large
// ranges of a slow device: each call takes many seconds.
void slow_miner(pipeline_env &env)
{
    gpu_batch_context *ctx = miner_gpu_setup();
    mining_work work = classic_work("slow", 0);
    while (!exiting.load()) {
        uint64_t done = 0;
        gpu_take_failure();
        Scanhash_xelisv2_batch_hybrid_async(0, &work, work.data[19] + 1000, &done, ctx);
        gpu_settle_failure(0);
    }
    miner_gpu_teardown(ctx);
    work_free(work);
    (void)env;
    test_miner_done = true;
}

// The orderly exit comes while the miner thread is in the middle of a
// pipeline call that outlasts the exit's first second. The thread leaves the
// call and releases its buffers; only then is the device reset. Without the
// wait the reset frees what the thread still uses.
TEST(GpuExitDeathTest, TheResetWaitsForTheMinerToLeaveThePipeline)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            pipeline_env env;
            opt_use_gpu = true;
            opt_batch_size = 1;
            chosen_device chosen(0);
            exit_release_gpu = release_and_report;
            hostgpu_set_kernel_delay(std::chrono::milliseconds(400));
            std::thread(slow_miner, std::ref(env)).detach();
            for (int i = 0; i < 500 && hostgpu_launches().size() < 3; i++)
                usleep(10000);
            cleanup_and_exit(0);
        },
        testing::ExitedWithCode(0), "Cleaning up complete(.|\n)*resets: 2, faults: 0\n");
}

// A miner thread that does not give the device back within about two
// seconds: the exit ends without the reset rather than pull its memory away.
TEST(GpuExitDeathTest, WithoutTheMinerTheExitEndsWithoutAReset)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            pipeline_env env;
            opt_use_gpu = true;
            opt_batch_size = 1;
            chosen_device chosen(0);
            exit_release_gpu = release_and_report;
            std::atomic<bool> set_up{false};
            std::thread([&] {
                miner_gpu_setup();
                set_up = true;
                for (;;)
                    pause(); // stuck: never back to its loop
            }).detach();
            for (int i = 0; i < 500 && !set_up.load(); i++)
                usleep(10000);
            cleanup_and_exit(0);
        },
        testing::ExitedWithCode(0), "resets: 0, faults: 0\n");
}

// The system call a thread of this process is blocked in (its number), or -1.
long blocked_in(pid_t tid)
{
    FILE *f = fopen(("/proc/self/task/" + std::to_string(tid) + "/syscall").c_str(), "re");
    long number = -1;
    if (f) {
        if (fscanf(f, "%ld", &number) != 1)
            number = -1;
        fclose(f);
    }
    return number;
}

// The GPU miner thread of the next test, once it has its buffers.
std::atomic<pid_t> holder_tid{0};

// The exit's GPU release, once the holder has parked in the exit it called
// second: only then does it matter whether it still holds the device.
void release_after_the_holder_parks()
{
    for (int i = 0; i < 2000 && blocked_in(holder_tid.load()) != SYS_pause; i++)
        usleep(10000);
    fprintf(stderr, "holder parked: %s\n", blocked_in(holder_tid.load()) == SYS_pause ? "yes" : "no");
    release_and_report();
}

// A GPU miner thread that calls the exit itself (its time limit, a failed
// set-up) just after another thread began it waits there for ever; it lets
// the device go first, so that the exit still resets it.
TEST(GpuExitDeathTest, ASecondCallerOfTheExitGivesTheDeviceBack)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            pipeline_env env;
            opt_use_gpu = true;
            opt_batch_size = 1;
            chosen_device chosen(0);
            exit_release_gpu = release_after_the_holder_parks;
            std::thread([] {
                miner_gpu_setup();
                holder_tid = pid_t(syscall(SYS_gettid));
                for (int i = 0; i < 2000 && !exiting.load(); i++)
                    usleep(10000);
                cleanup_and_exit(3); // second: the first caller ends the process
            }).detach();
            for (int i = 0; i < 2000 && holder_tid.load() == 0; i++)
                usleep(10000);
            cleanup_and_exit(0);
        },
        testing::ExitedWithCode(0), "holder parked: yes\n(.|\n)*Cleaning up complete(.|\n)*resets: 2, faults: 0\n");
}

// Once the program is ending neither pipeline starts another batch.
TEST(GpuExit, PipelinesStartNoBatchOnceExiting)
{
    for (pipeline_mode mode : {hybrid, blake3}) {
        SCOPED_TRACE(mode == hybrid ? "hybrid" : "BLAKE3");
        pipeline_env env;
        opt_use_gpu = mode == hybrid;
        opt_blake3gpu = mode == blake3;
        opt_batch_size = 2;
        opt_stage3_threads = 2;
        gpu_batch_context *ctx = miner_gpu_setup();
        ASSERT_NE(ctx, nullptr);
        mining_work work = classic_work(mode == hybrid ? "ending-h" : "ending-b", 0);
        uint64_t done = 0;
        exiting = 1;
        if (mode == hybrid)
            Scanhash_xelisv2_batch_hybrid_async(0, &work, 100, &done, ctx);
        else
            scanhash_xelisv2_batch_gpu_blake3(0, &work, 100, &done, ctx);
        exiting = 0;
        EXPECT_TRUE(hostgpu_launches().empty()) << hostgpu_launches().size();
        EXPECT_EQ(work.data[19], 0u);
        miner_gpu_teardown(ctx);
        work_free(work);
    }
}

} // namespace
