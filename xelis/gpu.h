// The program's side of the GPU: start-up (device listing and the context),
// the per-thread batch context, the kernel launchers and the `bench` self-test.
// Every CUDA call goes through the runtime layer of xelis/cuda/gpu_runtime.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xelis/cuda/gpu_runtime.h"

// The selected device and the stream of the self-test.
struct gpu_context {
    int device;
    gpu_stream_t stream;
};

extern gpu_context *gpu_ctx; // made at start-up in a GPU mode, null until then
extern bool gpu_ctx_ready;

// A miner thread's double-buffered GPU buffers: every field once per slot.
// Host-heap fields come from malloc; `scratchpads`, `batchdata`, `flags_host`
// and `hashes_host` from cudaHostAlloc; `scratchpad_blake3_batch_host` and
// `blake3_hashes_host` from cudaMallocHost. Every host buffer of an
// asynchronous copy is pinned: a copy from the device into pageable memory
// holds the host until the device is done, and one from pageable memory may
// wait for the stream. A zero-filled record holds nothing.
struct gpu_batch_context {
    // Hybrid pipeline.
    uint8_t *scratchpads[2];   // pinned, batch x 439,296: both hybrid kernels work here
    uint8_t *cpu_outputs[2];   // host, batch x 439,296
    uint8_t *d_inputs[2];      // device, batch x 112
    uint8_t *d_outputs[2];     // device, batch x 439,296
    uint8_t *batchdata[2];     // pinned, batch x 112: items built before the upload
    gpu_stream_t stream[2];
    gpu_event_t event[2];
    uint8_t *flags[2];         // device, batch: 1 = hard item
    uint8_t *hashes[2];        // device, batch x 32
    uint8_t *flags_host[2];    // pinned, batch
    uint8_t *hashes_host[2];   // pinned, batch x 32
    uint8_t *packed[2];        // host, batch x 439,296: stage-1 pads of the hard items
    std::size_t packed_size[2];
    // GPU-BLAKE3 pipeline.
    uint8_t *scratchpad_blake3_batch_host[2]; // pinned, batch x 439,296
    uint8_t *scratchpad_blake3_batch_dev[2];  // device, batch x 439,296
    uint8_t *blake3_hashes_dev[2];            // device, batch x 32
    uint8_t *blake3_hashes_host[2];           // pinned, batch x 32
    std::size_t scratchpad_blake3_batch_host_size[2];
    std::size_t scratchpad_blake3_batch_dev_size[2];
    std::size_t blake3_hashes_dev_size[2];
    std::size_t blake3_hashes_host_size[2];
    int batch_size;
};

// The compute capabilities this build has machine code for (the CUDA build's
// architectures), and the same as text for messages.
bool gpu_build_has_machine_code(int major, int minor);
constexpr const char *GPU_BUILD_CAPABILITIES = "7.5, 8.0, 8.6, 8.7 and 8.9";

// Start-up step of the GPU modes (use-gpu, async-gpu, bench, blake3gpu,
// list-gpu): gpu_take_thread_counts, then gpu_prepare_device.
bool gpu_startup();
// Its part without a runtime call: one miner thread, the thread count to the
// stage workers.
void gpu_take_thread_counts();
// Its part with the runtime: the device listing, the context, the self-test.
// A process that forks must run it after the fork: CUDA does not work in a
// child forked after its parent used it. Ends the process with status 1 after
// list-gpu and on a device or context error (putting changed registers back
// first). Returns true when the `bench` self-test has run and main is to
// return 0.
bool gpu_prepare_device();

// The `bench` self-test: stage 1 of 16 fixed items on the device and the
// first 512 bytes of item 0's scratchpad. Returns 0; ends the process with
// status 1 when a buffer (its own or the run's device buffers) cannot be
// allocated or the run fails.
int gpu_self_test();

// The GPU part of the orderly exit: with use-gpu and a context, waits (about
// two seconds at most) until no other thread holds device buffers, then
// releases the context and resets the device. When a holder stays, it ends
// without the reset, which would free memory that thread still uses.
void gpu_release_at_exit();

// A thread that is about to hold device buffers says so; false once the
// process is ending (then it must not start). It says gpu_user_leave once it
// has released them all.
bool gpu_user_enter();
void gpu_user_leave();

// Makes the device chosen at start-up (gpu-id) the calling thread's current
// device. CUDA keeps the current device per host thread and a new thread
// starts on device 0, so every thread runs this before its first runtime
// call. The runtime's result.
int gpu_use_chosen_device();

// The chosen device's properties as read at start-up; null before.
const gpu_device_prop *gpu_chosen_device_prop();

// Both hybrid kernels on `stream`, ceil(n / 128) blocks of 128; 0, or -1 after
// "Stage1 kernel launch failed: %s" / "Hybrid kernel launch failed: %s" on
// standard error. Does not wait.
int launch_xel_hybrid_batch(uint8_t *d_inputs, uint8_t *d_flags, uint8_t *d_hashes, int n, gpu_stream_t stream,
                            uint8_t *scratch);

// The BLAKE3 kernel over n scratchpads, then waits for `stream`; 0, -1 for a
// launch error, -2 for an execution error (each reported on standard error).
int launch_blake3_cuda_batch(uint8_t *d_scratchpads, uint8_t *d_hashes, int n, gpu_stream_t stream);

// Stage 1 of n items from host memory into host memory on the context's
// stream, waiting for the result. 0; -1 when a copy or the wait failed; -2
// when a device buffer could not be allocated (nothing is left allocated);
// a launch error ends the process with status 5.
int xel_stage_1_gpu_run(gpu_context *ctx, const uint8_t *inputs, uint8_t *output, uint64_t n);

// Stage 1 of n items already on the device, queued on `stream` without a wait.
// 0; a launch error ends the process with status 5.
int xel_stage_1_gpu_run_async(const uint8_t *d_inputs, uint8_t *d_scratch, int n, gpu_stream_t stream);

// Multiprocessors of the current device times the kernel's resident blocks
// at this block size (0 when either query fails).
int xel_stage_1_max_blocks(int threads_per_block, gpu_kernel_id kernel);

// Stores the device, selects it and creates the context's stream; returns 0.
int xel_gpu_context_init(gpu_context *ctx, int device);
// Destroys the context's stream; the runtime's result.
int xel_gpu_context_destroy(gpu_context *ctx);

// Releases every hybrid buffer, stream and event of both slots and nulls the
// fields; a null field is skipped, so a second call releases nothing.
void free_async_batch_ctx(gpu_batch_context *ctx);
