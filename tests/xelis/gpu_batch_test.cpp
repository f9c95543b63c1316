// The batch context's release, the synchronous stage-1 run and the context
// record, on the host stand-in, with the registry checked after each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "xelis/cuda/hostgpu.h"
#include "xelis/cuda/xel_kernels.h"
#include "xelis/gpu.h"

namespace {

struct Batch : ::testing::Test {
    void SetUp() override { hostgpu_reset({hostgpu_device{}}); }
    void TearDown() override
    {
        EXPECT_TRUE(hostgpu_live_objects().empty()) << hostgpu_live_objects().front();
        EXPECT_TRUE(hostgpu_faults().empty()) << hostgpu_faults().front();
    }
};

template <typename T> void device(T *&p, size_t bytes)
{
    ASSERT_EQ(gpu_malloc(reinterpret_cast<void **>(&p), bytes), gpu_success);
}

template <typename T> void pinned(T *&p, size_t bytes)
{
    ASSERT_EQ(gpu_host_alloc(reinterpret_cast<void **>(&p), bytes), gpu_success);
}

// The hybrid fields as the miner thread fills them.
void fill_hybrid(gpu_batch_context &ctx, int batch, int slots)
{
    ctx.batch_size = batch;
    for (int s = 0; s < slots; s++) {
        pinned(ctx.scratchpads[s], batch * XEL_SCRATCHPAD_BYTES);
        ctx.cpu_outputs[s] = static_cast<uint8_t *>(malloc(batch * XEL_SCRATCHPAD_BYTES));
        device(ctx.d_inputs[s], batch * XEL_INPUT_BYTES);
        device(ctx.d_outputs[s], batch * XEL_SCRATCHPAD_BYTES);
        pinned(ctx.batchdata[s], batch * XEL_INPUT_BYTES);
        ASSERT_EQ(gpu_stream_create(&ctx.stream[s]), gpu_success);
        ASSERT_EQ(gpu_event_create(&ctx.event[s]), gpu_success);
        device(ctx.flags[s], batch);
        device(ctx.hashes[s], batch * XEL_HASH_BYTES);
        pinned(ctx.flags_host[s], batch);
        pinned(ctx.hashes_host[s], batch * XEL_HASH_BYTES);
        ctx.packed_size[s] = batch * XEL_SCRATCHPAD_BYTES;
        ctx.packed[s] = static_cast<uint8_t *>(malloc(ctx.packed_size[s]));
    }
}

TEST_F(Batch, FreeAsyncBatchContextReleasesEverythingOnce)
{
    // Both slots full, and a set-up that stopped half-way in slot 1.
    for (int slots : {2, 1}) {
        gpu_batch_context ctx = {};
        fill_hybrid(ctx, 4, slots);
        ASSERT_EQ(hostgpu_live_objects().size(), size_t(slots) * 10);
        free_async_batch_ctx(&ctx);
        EXPECT_TRUE(hostgpu_live_objects().empty());
        gpu_batch_context zero = {};
        zero.batch_size = 4;
        EXPECT_EQ(memcmp(&ctx, &zero, sizeof ctx), 0) << "every field is null again";
        free_async_batch_ctx(&ctx);
        free_async_batch_ctx(nullptr);
    }
}

std::vector<uint8_t> self_test_inputs(int n)
{
    std::vector<uint8_t> in(size_t(n) * 112, 0);
    for (int k = 0; k < n; k++) {
        memset(&in[size_t(k) * 112], 'B', 76);
        uint32_t nonce = 1000u + uint32_t(k);
        for (int b = 0; b < 4; b++)
            in[size_t(k) * 112 + 76 + size_t(b)] = uint8_t(nonce >> (24 - 8 * b));
    }
    return in;
}

TEST_F(Batch, SynchronousStage1RunWritesEveryItem)
{
    gpu_context ctx;
    ASSERT_EQ(xel_gpu_context_init(&ctx, 0), 0);
    EXPECT_EQ(ctx.device, 0);
    const int n = 3;
    std::vector<uint8_t> in = self_test_inputs(n), out(n * XEL_SCRATCHPAD_BYTES + 1, 0xee);
    ASSERT_EQ(xel_stage_1_gpu_run(&ctx, in.data(), out.data(), n), 0);
    EXPECT_EQ(out.back(), 0xee);
    // Item 0 opens with the self-test's first row; items differ.
    const uint8_t row0[8] = {0xa0, 0x15, 0xa7, 0x38, 0xb5, 0xfb, 0xf5, 0xb9};
    EXPECT_EQ(memcmp(out.data(), row0, 8), 0);
    EXPECT_NE(memcmp(out.data(), out.data() + XEL_SCRATCHPAD_BYTES, 64), 0);
    // Grid: at least every multiprocessor filled.
    auto launches = hostgpu_launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(int(launches[0].grid), xel_stage_1_max_blocks(128, gpu_kernel_xel_stage_1));
    EXPECT_FALSE(launches[0].on_default_stream);
    EXPECT_EQ(xel_gpu_context_destroy(&ctx), gpu_success);
}

TEST_F(Batch, QueuedStage1RunDoesNotWait)
{
    // CUDA cannot be used in a child forked after the parent used it: the
    // child of the death test starts afresh and builds its own state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int n = 2;
    std::vector<uint8_t> in = self_test_inputs(n), out(n * XEL_SCRATCHPAD_BYTES);
    uint8_t *d_in = nullptr, *d_pads = nullptr;
    gpu_stream_t s = nullptr;
    ASSERT_EQ(gpu_stream_create(&s), gpu_success);
    ASSERT_EQ(gpu_malloc(reinterpret_cast<void **>(&d_in), n * 112), gpu_success);
    ASSERT_EQ(gpu_malloc(reinterpret_cast<void **>(&d_pads), n * XEL_SCRATCHPAD_BYTES), gpu_success);
    ASSERT_EQ(gpu_memcpy_async(d_in, in.data(), n * 112, gpu_memcpy_host_to_device, s), gpu_success);
    EXPECT_EQ(xel_stage_1_gpu_run_async(d_in, d_pads, n, s), 0);
    EXPECT_EQ(gpu_stream_query(s), gpu_error_not_ready);
    ASSERT_EQ(gpu_memcpy_async(out.data(), d_pads, out.size(), gpu_memcpy_device_to_host, s), gpu_success);
    ASSERT_EQ(gpu_stream_synchronize(s), gpu_success);
    const uint8_t row0[4] = {0xa0, 0x15, 0xa7, 0x38};
    EXPECT_EQ(memcmp(out.data(), row0, 4), 0);
    EXPECT_EQ(hostgpu_launches().at(0).grid, unsigned(xel_stage_1_max_blocks(128, gpu_kernel_xel_stage_1)));

    // A launch that fails ends the process, as the synchronous run does.
    hostgpu_fail_call("cudaLaunchKernel", 1, gpu_error_launch_out_of_resources);
    EXPECT_EXIT(xel_stage_1_gpu_run_async(d_in, d_pads, n, s), ::testing::ExitedWithCode(5),
                "\\[INSTRUMENT\\]\\[ASYNC\\] Kernel launch failed: too many resources requested for launch\n"
                "TRY PASSING A SMALLER VALUE TO --batch-size");
    hostgpu_reset({hostgpu_device{}});
}

// Each runtime call of the synchronous run (but the releases, whose failure
// leaves their object by definition) fails in turn, in a child process: the
// run either ends the process through its launch check (status 5, the error
// left by the failed call) or returns with nothing left allocated but the
// context's stream. After an illegal address nothing can be released, as
// with CUDA, so those runs only have to end.
TEST_F(Batch, EveryCallOfTheSynchronousRunFailingInTurn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process per child, as CUDA needs
    gpu_context ctx;
    std::vector<uint8_t> in = self_test_inputs(2), out(2 * XEL_SCRATCHPAD_BYTES);
    xel_gpu_context_init(&ctx, 0);
    auto known_end = [](int status) {
        return WIFEXITED(status) && (WEXITSTATUS(status) == 5 || WEXITSTATUS(status) == 10);
    };
    for (const char *call : {"cudaGetDeviceProperties", "cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags",
                             "cudaMalloc", "cudaMemcpyAsync", "cudaEventCreate", "cudaEventRecord",
                             "cudaLaunchKernel", "cudaStreamSynchronize", "cudaEventElapsedTime"})
        for (int nth : {1, 2})
            for (int code : {gpu_error_memory_allocation, gpu_error_illegal_address}) {
                EXPECT_EXIT(
                    {
                        hostgpu_fail_call(call, nth, code);
                        xel_stage_1_gpu_run(&ctx, in.data(), out.data(), 2);
                        std::vector<std::string> live = hostgpu_live_objects();
                        bool clean = live.size() == 1 && live[0] == "stream";
                        _exit(clean || code == gpu_error_illegal_address ? 10 : 12);
                    },
                    known_end, "")
                    << call << " " << nth << " code " << code;
            }
    EXPECT_EQ(xel_gpu_context_destroy(&ctx), gpu_success);
}

TEST_F(Batch, FailedCopiesAndWaitsAreReportedWithoutLeaks)
{
    // (A failed upload leaves its error for the launch check, which ends the
    // process with status 5: the start-up tests run that.)
    struct failure {
        const char *call;
        int nth;
    };
    for (failure f : {failure{"cudaMemcpyAsync", 2}, failure{"cudaStreamSynchronize", 1}}) {
        const char *call = f.call;
        int nth = f.nth;
        {
            hostgpu_reset({hostgpu_device{}});
            gpu_context ctx;
            xel_gpu_context_init(&ctx, 0);
            hostgpu_fail_call(call, nth, gpu_error_memory_allocation);
            std::vector<uint8_t> in = self_test_inputs(2), out(2 * XEL_SCRATCHPAD_BYTES);
            int rc = xel_stage_1_gpu_run(&ctx, in.data(), out.data(), 2);
            EXPECT_EQ(rc, -1) << call << " " << nth;
            gpu_get_last_error();
            EXPECT_EQ(xel_gpu_context_destroy(&ctx), gpu_success);
            EXPECT_TRUE(hostgpu_live_objects().empty()) << call << " " << nth;
        }
    }
}

// A device buffer of the synchronous run that cannot be allocated is
// reported as such, before any launch on a null pointer, with nothing left.
TEST_F(Batch, SynchronousRunReportsAFailedDeviceBuffer)
{
    for (int nth : {1, 2}) {
        SCOPED_TRACE(nth);
        hostgpu_reset({hostgpu_device{}});
        gpu_context ctx;
        xel_gpu_context_init(&ctx, 0);
        std::vector<uint8_t> in = self_test_inputs(2), out(2 * XEL_SCRATCHPAD_BYTES);
        hostgpu_fail_call("cudaMalloc", nth, gpu_error_memory_allocation);
        testing::internal::CaptureStderr();
        EXPECT_EQ(xel_stage_1_gpu_run(&ctx, in.data(), out.data(), 2), -2);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("failed: out of memory"), std::string::npos) << err;
        EXPECT_TRUE(hostgpu_launches().empty());
        gpu_get_last_error();
        EXPECT_EQ(xel_gpu_context_destroy(&ctx), gpu_success);
    }
}

} // namespace
