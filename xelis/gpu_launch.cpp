// Host-side launchers of the three kernels, the synchronous and queued
// stage-1 runs, and the GPU context record.
#include <cstdio>

#include "core/exit.h"
#include "core/options.h"
#include "xelis/cuda/xel_kernels.h"
#include "xelis/gpu.h"
#include "xelis/gpu_failure.h"

namespace {

// Launches the XELIS stage-1, hybrid stage-3 and BLAKE3 kernels and checks each launch, and runs
// stage 1 in two ways: end to end with its own buffers and a final wait (xel_stage_1_gpu_run), or
// only queued on device buffers the caller owns (xel_stage_1_gpu_run_async). Both stage-1 runs
// size their grid with stage_1_grid and end the process when the launch itself fails. The
// gpu_context record pairs a device with a stream created on it, so xel_gpu_context_init must run
// before any run that uses ctx->stream. This constant is the threads per block of the stage-1 and
// stage-3 kernels.
constexpr unsigned XEL_BLOCK = 128;
// Threads per block of the BLAKE3 kernel.
constexpr unsigned BLAKE3_BLOCK = 256;

gpu_dim3 dim(unsigned x)
{
    gpu_dim3 d;
    d.x = x;
    return d;
}

// Blocks for a stage-1 run: one per 128 items at least, and enough to fill
// every multiprocessor at the kernel's occupancy.
unsigned stage_1_grid(uint64_t n, int device)
{
    // Ceiling division: n = 1000 gives (1000 + 127) / 128 = 8 blocks, and n = 0 gives 0.
    uint64_t blocks = (n + XEL_BLOCK - 1) / XEL_BLOCK;
    gpu_device_prop p;
    int resident = 0;
    if (gpu_get_device_properties(&p, device) == gpu_success &&
        gpu_occupancy_max_active_blocks(&resident, gpu_kernel_xel_stage_1, int(XEL_BLOCK), 0, 0) == gpu_success) {
        // With 40 multiprocessors and 16 resident blocks each, the fill is 640, so the 8 blocks
        // above grow to 640. A negative occupancy counts as none. When either query fails, the
        // plain count stands.
        uint64_t fill = uint64_t(p.multi_processor_count) * uint64_t(resident > 0 ? resident : 0);
        if (fill > blocks)
            blocks = fill;
    }
    // Clamped to the largest value the unsigned grid dimension can hold.
    return blocks > 0xffffffffu ? 0xffffffffu : unsigned(blocks);
}

// Reports a failed stage-1 launch under the mode tag and ends the process with status 5. It never
// returns, so callers release their buffers before calling it.
[[noreturn]] void stage_1_launch_failed(const char *mode, int rc)
{
    fprintf(stderr, "[INSTRUMENT][%s] Kernel launch failed: %s\n", mode, gpu_get_error_string(rc));
    fprintf(stderr, "TRY PASSING A SMALLER VALUE TO --batch-size\n");
    end_process(5);
}

} // namespace

int launch_xel_hybrid_batch(uint8_t *d_inputs, uint8_t *d_flags, uint8_t *d_hashes, int n, gpu_stream_t stream,
                            uint8_t *scratch)
{
    // Zero or negative n gives no blocks and passes an item count of zero.
    int blocks = n > 0 ? (n + int(XEL_BLOCK) - 1) / int(XEL_BLOCK) : 0;
    // Both kernels go on the same stream, so stage 3 starts only after stage 1 has finished
    // writing scratch.
    gpu_launch_xel_stage_1_cuda(dim(unsigned(blocks)), dim(XEL_BLOCK), 0, stream, d_inputs, scratch,
                                uint64_t(n > 0 ? n : 0));
    // Only launch errors are caught here. Nothing waits for the stream, so faults during execution
    // surface at a later call on it.
    int rc = gpu_get_last_error();
    if (rc != gpu_success) {
        fprintf(stderr, "Stage1 kernel launch failed: %s\n", gpu_get_error_string(rc));
        gpu_note_failure(rc);
        return -1;
    }
    gpu_launch_xel_stage_3_cuda_hybrid(dim(unsigned(blocks)), dim(XEL_BLOCK), 0, stream, scratch, d_flags, d_hashes, n);
    rc = gpu_get_last_error();
    if (rc != gpu_success) {
        fprintf(stderr, "Hybrid kernel launch failed: %s\n", gpu_get_error_string(rc));
        gpu_note_failure(rc);
        return -1;
    }
    return 0;
}

int launch_blake3_cuda_batch(uint8_t *d_scratchpads, uint8_t *d_hashes, int n, gpu_stream_t stream)
{
    // The same ceiling division, over 256-thread blocks.
    int blocks = n > 0 ? (n + int(BLAKE3_BLOCK) - 1) / int(BLAKE3_BLOCK) : 0;
    gpu_launch_blake3_cuda_batch(dim(unsigned(blocks)), dim(BLAKE3_BLOCK), 0, stream, d_scratchpads,
                                 XEL_SCRATCHPAD_BYTES, d_hashes, uint64_t(n > 0 ? n : 0));
    int rc = gpu_get_last_error();
    if (rc != gpu_success) {
        fprintf(stderr, "[TDEBUG] CUDA kernel launch failed at batchsize %d :  %s\n", n, gpu_get_error_string(rc));
        gpu_note_failure(rc);
        return -1;
    }
    // Unlike the hybrid launcher, this one blocks until the batch is done, so d_hashes is complete
    // on return. -1 means the launch failed and -2 means the execution failed.
    rc = gpu_stream_synchronize(stream);
    if (rc != gpu_success) {
        fprintf(stderr, "[TDEBUG] CUDA kernel execution failed: %s\n", gpu_get_error_string(rc));
        gpu_note_failure(rc);
        return -2;
    }
    return 0;
}

// Both device buffers live only inside this call: each return path frees what was allocated, and a
// failed launch frees them before ending the process. Returns -2 when an allocation fails, -1 when
// a copy or the final wait fails, and otherwise 0 with output holding n scratchpads.
int xel_stage_1_gpu_run(gpu_context *ctx, const uint8_t *inputs, uint8_t *output, uint64_t n)
{
    uint8_t *d_inputs = nullptr, *d_scratch = nullptr;
    // Without its buffers the kernel would run on null pointers, and the
    // launch check would blame the batch size.
    int rc = gpu_malloc(reinterpret_cast<void **>(&d_inputs), n * XEL_INPUT_BYTES);
    if (rc != gpu_success) {
        fprintf(stderr, "[SYNC] cudaMalloc of %zu bytes of inputs failed: %s\n", std::size_t(n * XEL_INPUT_BYTES),
                gpu_get_error_string(rc));
        return -2;
    }
    rc = gpu_malloc(reinterpret_cast<void **>(&d_scratch), n * XEL_SCRATCHPAD_BYTES);
    if (rc != gpu_success) {
        fprintf(stderr, "[SYNC] cudaMalloc of %zu bytes of scratchpads failed: %s\n",
                std::size_t(n * XEL_SCRATCHPAD_BYTES), gpu_get_error_string(rc));
        gpu_free(d_inputs);
        return -2;
    }
    // The copy's status is kept and checked only at the end; stream order makes the kernel read
    // the inputs only after they are copied.
    int copy_in = gpu_memcpy_async(d_inputs, inputs, n * XEL_INPUT_BYTES, gpu_memcpy_host_to_device, ctx->stream);

    unsigned blocks = stage_1_grid(n, ctx->device);
    gpu_event_t start = nullptr, stop = nullptr;
    gpu_event_create(&start);
    gpu_event_create(&stop);
    // Start is queued after the copy-in and stop before the copy-out, so the measured span covers
    // the kernel on the stream.
    gpu_event_record(start, ctx->stream);
    gpu_launch_xel_stage_1_cuda(dim(blocks), dim(XEL_BLOCK), 0, ctx->stream, d_inputs, d_scratch, n);
    rc = gpu_get_last_error();
    if (rc != gpu_success) {
        gpu_event_destroy(start);
        gpu_event_destroy(stop);
        gpu_free(d_inputs);
        gpu_free(d_scratch);
        stage_1_launch_failed("SYNC", rc);
    }
    gpu_event_record(stop, ctx->stream);
    int copy_out =
        gpu_memcpy_async(output, d_scratch, n * XEL_SCRATCHPAD_BYTES, gpu_memcpy_device_to_host, ctx->stream);
    // One wait covers the copy-in, the kernel and the copy-out; output may be read only after it.
    int sync = gpu_stream_synchronize(ctx->stream);

    float ms = 0;
    // Read only after the wait, when both events have completed.
    gpu_event_elapsed_time(&ms, start, stop);
    if (opt_debug)
        printf("[PROFILE] Kernel+Transfer: %.3f ms (batch size=%zu)\n", double(ms), std::size_t(n));

    gpu_event_destroy(start);
    gpu_event_destroy(stop);
    gpu_free(d_inputs);
    gpu_free(d_scratch);
    // The result is only good when both copies were queued and the stream finished.
    return copy_in == gpu_success && copy_out == gpu_success && sync == gpu_success ? 0 : -1;
}

// Queues stage 1 on the caller's stream without waiting, so d_scratch is filled only once the
// stream reaches the kernel. The caller owns both buffers. Returns 0 or ends the process.
int xel_stage_1_gpu_run_async(const uint8_t *d_inputs, uint8_t *d_scratch, int n, gpu_stream_t stream)
{
    int device = 0;
    // The grid is sized for whichever device is current on the calling thread.
    gpu_get_device(&device);
    unsigned blocks = stage_1_grid(uint64_t(n > 0 ? n : 0), device);
    gpu_launch_xel_stage_1_cuda(dim(blocks), dim(XEL_BLOCK), 0, stream, d_inputs, d_scratch, uint64_t(n > 0 ? n : 0));
    int rc = gpu_get_last_error();
    if (rc != gpu_success)
        stage_1_launch_failed("ASYNC", rc);
    return 0;
}

// Gives how many blocks of `kernel` at threads_per_block fit on the current device at once:
// multiprocessors times resident blocks each, or 0 when any query fails.
int xel_stage_1_max_blocks(int threads_per_block, gpu_kernel_id kernel)
{
    int device = 0, resident = 0;
    gpu_device_prop p;
    if (gpu_get_device(&device) != gpu_success || gpu_get_device_properties(&p, device) != gpu_success ||
        gpu_occupancy_max_active_blocks(&resident, kernel, threads_per_block, 0, 0) != gpu_success)
        return 0;
    return p.multi_processor_count * resident;
}

// The device is made current before the stream is created, so the stream belongs to it. The result
// is 0 whatever the two calls report.
int xel_gpu_context_init(gpu_context *ctx, int device)
{
    ctx->device = device;
    gpu_set_device(device);
    gpu_stream_create(&ctx->stream);
    return 0;
}

// Destroys only the stream and returns its status; the device selection stays as it was.
int xel_gpu_context_destroy(gpu_context *ctx) { return gpu_stream_destroy(ctx->stream); }
