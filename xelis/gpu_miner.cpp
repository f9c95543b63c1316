// A miner thread's batch context in the GPU modes: the buffers of the
// GPU-BLAKE3 and hybrid pipelines, allocated once at the thread's start and
// released at its end.
#include "xelis/gpu_miner.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include <blake3.h>

#include "core/exit.h"
#include "core/log.h"
#include "core/options.h"
#include "xelis/cuda/xel_kernels.h"

namespace {

// Sets up and releases a miner thread's buffers for the two GPU pipelines. miner_gpu_setup
// registers the thread as a device user and makes the chosen device current. It then fills a
// zeroed context with the GPU-BLAKE3 set (gpu_blake3_ctx_init), the hybrid set
// (gpu_hybrid_ctx_init), or both, each kept in two slots indexed by s. Every failed init step
// releases what was already allocated, which works because unset pointers stay null.
// miner_gpu_teardown releases both sets whatever the modes and then leaves the device. This
// constant is the number of hybrid slots.
constexpr int HYBRID_BUFFERS = 2;

void **as_void(uint8_t **p) { return reinterpret_cast<void **>(p); }

// Fills in free and total device memory; returns false after printing the error when the query
// fails.
bool free_memory(std::size_t &free_bytes, std::size_t &total_bytes)
{
    int rc = gpu_mem_get_info(&free_bytes, &total_bytes);
    if (rc != gpu_success) {
        fprintf(stderr, "cudaMemGetInfo failed: %s\n", gpu_get_error_string(rc));
        return false;
    }
    return true;
}

// One buffer of a slot from `alloc` (cudaMalloc or cudaHostAlloc, named by
// `call`); false, after a line naming the buffer, when it cannot be had.
bool slot_buffer(int (*alloc)(void **, std::size_t), const char *call, uint8_t *&p, const char *name, int s,
                 std::size_t bytes)
{
    int rc = alloc(as_void(&p), bytes);
    if (rc == gpu_success)
        return true;
    // Nulled on failure, so the slot never keeps a pointer from a failed call.
    p = nullptr;
    fprintf(stderr, "%s %s[%d] failed: %s\n", call, name, s, gpu_get_error_string(rc));
    return false;
}

// Allocates every buffer of slot s for `batch` items in a fixed order and stops at the first
// failure, leaving earlier buffers for the caller to release. Per item, d_inputs and batchdata
// take XEL_INPUT_BYTES. The pinned scratchpads, device d_outputs, and malloc'd cpu_outputs and
// packed take XEL_SCRATCHPAD_BYTES each. Device flags and flags_host take one byte each, and
// hashes and hashes_host take XEL_HASH_BYTES each. The slot's stream and event come last.
bool hybrid_slot(gpu_batch_context *ctx, int s, std::size_t batch)
{
    const std::size_t input_bytes = batch * XEL_INPUT_BYTES;
    const std::size_t output_bytes = batch * XEL_SCRATCHPAD_BYTES;
    // Same size as the inputs: one XEL_INPUT_BYTES record per item.
    const std::size_t batchdata_bytes = batch * XEL_INPUT_BYTES;
    if (opt_debug)
        log_message(LOG_DEBUG, "Buffer[%d] input_bytes: %zu, output_bytes: %zu, batchdata_bytes: %zu", s, input_bytes,
                    output_bytes, batchdata_bytes);
    if (!slot_buffer(gpu_host_alloc, "cudaHostAlloc", ctx->scratchpads[s], "scratchpads", s, output_bytes))
        return false;
    ctx->cpu_outputs[s] = static_cast<uint8_t *>(malloc(output_bytes));
    if (!ctx->cpu_outputs[s]) {
        fprintf(stderr, "malloc cpu_outputs[%d] failed\n", s);
        return false;
    }
    std::size_t free_bytes = 0, total_bytes = 0;
    if (!slot_buffer(gpu_malloc, "cudaMalloc", ctx->d_inputs[s], "d_inputs", s, input_bytes))
        return false;
    // Queried after each device allocation only to log the memory left when debugging, yet a
    // failed query still fails the slot.
    if (!free_memory(free_bytes, total_bytes))
        return false;
    if (opt_debug)
        log_message(LOG_DEBUG, "After d_inputs[%d] alloc: free GPU mem: %zu", s, free_bytes);
    if (!slot_buffer(gpu_malloc, "cudaMalloc", ctx->d_outputs[s], "d_outputs", s, output_bytes))
        return false;
    if (!free_memory(free_bytes, total_bytes))
        return false;
    if (opt_debug)
        log_message(LOG_DEBUG, "After d_outputs[%d] alloc: free GPU mem: %zu", s, free_bytes);
    // Uploaded while the host goes on: pinned memory, like the results.
    if (!slot_buffer(gpu_host_alloc, "cudaHostAlloc", ctx->batchdata[s], "batchdata", s, batchdata_bytes))
        return false;
    if (!slot_buffer(gpu_malloc, "cudaMalloc", ctx->flags[s], "flags", s, batch))
        return false;
    if (!slot_buffer(gpu_malloc, "cudaMalloc", ctx->hashes[s], "hashes", s, batch * XEL_HASH_BYTES))
        return false;
    // The results are copied in while the host goes on.
    if (!slot_buffer(gpu_host_alloc, "cudaHostAlloc", ctx->flags_host[s], "flags_host", s, batch))
        return false;
    if (!slot_buffer(gpu_host_alloc, "cudaHostAlloc", ctx->hashes_host[s], "hashes_host", s, batch * XEL_HASH_BYTES))
        return false;
    ctx->packed[s] = static_cast<uint8_t *>(malloc(output_bytes));
    if (!ctx->packed[s]) {
        fprintf(stderr, "malloc packed[%d] failed\n", s);
        return false;
    }
    // Records the capacity of packed in bytes.
    ctx->packed_size[s] = output_bytes;
    int rc = gpu_stream_create(&ctx->stream[s]);
    if (rc != gpu_success) {
        // Nulled so a failed create leaves no handle in the slot.
        ctx->stream[s] = nullptr;
        fprintf(stderr, "cudaStreamCreate failed for stream[%d]: %s\n", s, gpu_get_error_string(rc));
        return false;
    }
    rc = gpu_event_create(&ctx->event[s]);
    if (rc != gpu_success) {
        ctx->event[s] = nullptr;
        fprintf(stderr, "cudaEventCreate failed for event[%d]: %s\n", s, gpu_get_error_string(rc));
        return false;
    }
    return true;
}

} // namespace

int gpu_blake3_ctx_init(gpu_batch_context *ctx, int batch_size)
{
    if (batch_size < 1) {
        log_message(LOG_ERR, "Invalid batch_size: %d (must be >0 and <64000)", batch_size);
        return -1;
    }
    const std::size_t batch = std::size_t(batch_size);
    // Stored before any allocation, so batch_size is set even when init fails.
    ctx->batch_size = batch_size;
    log_message(LOG_INFO, "Requesting %.2f MiB for GPU batch context (scratchpads + hashes, all buffers)",
                double(batch) * 1757312.0 / 1048576.0);
    const std::size_t pad_bytes = batch * XEL_SCRATCHPAD_BYTES, hash_bytes = batch * XEL_HASH_BYTES;
    // Both slots get the same four buffers. Any failure frees everything allocated so far, in
    // either slot, through gpu_blake3_ctx_free, which skips the null pointers a zeroed context
    // starts with.
    for (int s = 0; s < 2; s++) {
        if (gpu_malloc_host(as_void(&ctx->scratchpad_blake3_batch_host[s]), pad_bytes) != gpu_success) {
            // Nulled before the release, so gpu_blake3_ctx_free does not free what the failed call
            // left there.
            ctx->scratchpad_blake3_batch_host[s] = nullptr;
            log_message(LOG_ERR,
                        "cudaMallocHost scratchpad_blake3_batch_host[%d] failed for %zu bytes (batch_size=%d, "
                        "SCRATCHPAD_SIZE=%d)",
                        s, pad_bytes, batch_size, int(XEL_SCRATCHPAD_BYTES));
            gpu_blake3_ctx_free(ctx);
            return -1;
        }
        // Each size is recorded only after its allocation succeeds.
        ctx->scratchpad_blake3_batch_host_size[s] = pad_bytes;
        if (gpu_malloc(as_void(&ctx->scratchpad_blake3_batch_dev[s]), pad_bytes) != gpu_success) {
            ctx->scratchpad_blake3_batch_dev[s] = nullptr;
            log_message(LOG_ERR,
                        "cudaMalloc scratchpad_blake3_batch_dev[%d] failed for %zu bytes (batch_size=%d, "
                        "SCRATCHPAD_SIZE=%d)",
                        s, pad_bytes, batch_size, int(XEL_SCRATCHPAD_BYTES));
            gpu_blake3_ctx_free(ctx);
            return -1;
        }
        ctx->scratchpad_blake3_batch_dev_size[s] = pad_bytes;
        if (gpu_malloc(as_void(&ctx->blake3_hashes_dev[s]), hash_bytes) != gpu_success) {
            ctx->blake3_hashes_dev[s] = nullptr;
            log_message(LOG_ERR, "cudaMalloc blake3_hashes_dev[%d] failed for %zu bytes (batch_size=%d, HASHSIZE=%d)",
                        s, hash_bytes, batch_size, int(XEL_HASH_BYTES));
            gpu_blake3_ctx_free(ctx);
            return -1;
        }
        ctx->blake3_hashes_dev_size[s] = hash_bytes;
        if (gpu_malloc_host(as_void(&ctx->blake3_hashes_host[s]), hash_bytes) != gpu_success) {
            ctx->blake3_hashes_host[s] = nullptr;
            log_message(LOG_ERR,
                        "cudaMallocHost blake3_hashes_host[%d] failed for %zu bytes (batch_size=%d, HASHSIZE=%d)", s,
                        hash_bytes, batch_size, int(XEL_HASH_BYTES));
            gpu_blake3_ctx_free(ctx);
            return -1;
        }
        ctx->blake3_hashes_host_size[s] = hash_bytes;
    }
    return 0;
}

// Safe on null and on repeat calls: each pointer is freed only if set, and then every pointer and
// size of both slots is zeroed, so a second call frees nothing.
void gpu_blake3_ctx_free(gpu_batch_context *ctx)
{
    if (!ctx)
        return;
    for (int s = 0; s < 2; s++) {
        if (ctx->scratchpad_blake3_batch_host[s])
            gpu_free_host(ctx->scratchpad_blake3_batch_host[s]);
        if (ctx->scratchpad_blake3_batch_dev[s])
            gpu_free(ctx->scratchpad_blake3_batch_dev[s]);
        if (ctx->blake3_hashes_dev[s])
            gpu_free(ctx->blake3_hashes_dev[s]);
        if (ctx->blake3_hashes_host[s])
            gpu_free_host(ctx->blake3_hashes_host[s]);
        ctx->scratchpad_blake3_batch_host[s] = ctx->scratchpad_blake3_batch_dev[s] = nullptr;
        ctx->blake3_hashes_dev[s] = ctx->blake3_hashes_host[s] = nullptr;
        ctx->scratchpad_blake3_batch_host_size[s] = ctx->scratchpad_blake3_batch_dev_size[s] = 0;
        ctx->blake3_hashes_dev_size[s] = ctx->blake3_hashes_host_size[s] = 0;
    }
}

int gpu_hybrid_ctx_init(gpu_batch_context *ctx, int batch_size)
{
    if (batch_size < 1) {
        log_message(LOG_ERR, "Invalid batch_size: %d (must be >0 and <64000)", batch_size);
        return -1;
    }
    ctx->batch_size = batch_size;
    if (opt_debug)
        log_message(LOG_DEBUG, "Building HYBRID memory structs with batch size of %d and %d buffers", batch_size,
                    HYBRID_BUFFERS);
    std::size_t free_bytes = 0, total_bytes = 0;
    // Memory is measured first only for logging, but a failed query fails init before anything is
    // allocated.
    if (!free_memory(free_bytes, total_bytes))
        return -1;
    if (opt_debug)
        log_message(LOG_DEBUG, "Initial free GPU memory: %zu bytes, total: %zu bytes", free_bytes, total_bytes);
    for (int s = 0; s < HYBRID_BUFFERS; s++) {
        // A failed slot, including slot 1 after slot 0 succeeded, is cleaned up by
        // free_async_batch_ctx over the whole context.
        if (!hybrid_slot(ctx, s, std::size_t(batch_size))) {
            free_async_batch_ctx(ctx);
            return -1;
        }
    }
    log_message(LOG_INFO, "Hybrid memory allocation done");
    // A failure of this final query also undoes every allocation.
    if (!free_memory(free_bytes, total_bytes)) {
        free_async_batch_ctx(ctx);
        return -1;
    }
    log_message(LOG_INFO, "After all allocations: free GPU memory: %zu bytes, total: %zu bytes", free_bytes,
                total_bytes);
    log_message(LOG_INFO, "One off re-usable memory allocation done");
    return 0;
}

gpu_batch_context *miner_gpu_setup()
{
    // Outside both GPU modes the thread never registers as a device user.
    if (!opt_blake3gpu && !opt_use_gpu)
        return nullptr;
    // The exit resets the device only once this thread has let it go; when
    // the exit has already begun the thread takes nothing.
    if (!gpu_user_enter())
        return nullptr;
    // Zeroed so every buffer pointer stays null until its init sets it, which gpu_blake3_ctx_free
    // relies on when it cleans up a partial set.
    auto *ctx = static_cast<gpu_batch_context *>(calloc(1, sizeof(gpu_batch_context)));
    if (!ctx) {
        log_message(LOG_ERR, "Failed to allocate GPU batch context - not enough VRAM");
        log_message(LOG_ERR, "Trying passing a lower value to --batch-size");
        cleanup_and_exit(1);
    }
    // This thread starts on device 0: its buffers, streams and launches
    // belong on the chosen one.
    int rc = gpu_use_chosen_device();
    if (rc != gpu_success) {
        fprintf(stderr, "cudaSetDevice failed: %s\n", gpu_get_error_string(rc));
        log_message(LOG_ERR, "Failed to initialize GPU batch context");
        free(ctx);
        cleanup_and_exit(6);
    }
    // With both modes given the hybrid pipeline takes classic work and the
    // GPU-BLAKE3 pipeline XELIS dialect work, so both sets of buffers exist.
    if (opt_blake3gpu)
        rc = gpu_blake3_ctx_init(ctx, opt_batch_size);
    // Hybrid init runs only if the GPU-BLAKE3 init, when requested, succeeded. If hybrid init
    // fails, the GPU-BLAKE3 buffers are released too, so the context holds no buffers when it is
    // freed.
    if (rc == 0 && opt_use_gpu) {
        rc = gpu_hybrid_ctx_init(ctx, opt_batch_size);
        if (rc != 0)
            gpu_blake3_ctx_free(ctx);
    }
    if (rc != 0) {
        log_message(LOG_ERR, "Failed to initialize GPU batch context");
        free(ctx);
        cleanup_and_exit(6);
    }
    if (opt_blake3gpu)
        log_message(LOG_INFO, "thread_stage is initialised for CPU fallback");
    return ctx;
}

// Takes the pointer by reference so the caller's copy ends up null. gpu_user_leave is the last
// step on both paths, after all device memory has been released.
void miner_gpu_teardown(gpu_batch_context *&ctx)
{
    if (!ctx) {
        gpu_user_leave();
        return;
    }
    if (opt_blake3gpu) {
        log_message(LOG_INFO, "Cleaning up GPU Blake3 ctx");
        gpu_blake3_ctx_free(ctx);
    }
    if (opt_use_gpu) {
        log_message(LOG_INFO, "Cleaning up async ctx");
        free_async_batch_ctx(ctx);
        hybrid_pipeline_release();
    }
    // Whatever the modes, nothing stays behind.
    gpu_blake3_ctx_free(ctx);
    free_async_batch_ctx(ctx);
    free(ctx);
    ctx = nullptr;
    gpu_user_leave();
}

void gpu_pipeline_prime_hash()
{
    // BLAKE3 picks its instruction set on first use and caches the choice
    // without a lock; the pipelines' workers must not be the first to ask.
    static std::once_flag once;
    // call_once makes the first caller hash one zero byte, which forces BLAKE3's setup. Callers
    // that arrive concurrently wait until it finishes, and later ones return at once.
    std::call_once(once, [] {
        blake3_hasher hasher;
        uint8_t byte = 0, out[32];
        blake3_hasher_init(&hasher);
        blake3_hasher_update(&hasher, &byte, 1);
        blake3_hasher_finalize(&hasher, out, sizeof out);
    });
}
