// The GPU side of a miner thread: the batch context it owns in the GPU modes
// (set up at its start, released at its end) and the two pipelines that take
// its XELIS v2 work.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xelis/gpu.h"

struct mining_work;

// Buffers of the GPU-BLAKE3 mode into a zeroed context: per slot the pinned
// and device scratchpads and the device and pinned hashes. 0, or -1 after
// the message of the failed step with everything released again.
int gpu_blake3_ctx_init(gpu_batch_context *ctx, int batch_size);
// Releases the GPU-BLAKE3 buffers of both slots and zeroes their sizes.
void gpu_blake3_ctx_free(gpu_batch_context *ctx);

// Buffers, streams and events of the hybrid mode into a zeroed context. 0, or
// -1 after the message of the failed step with everything released again.
int gpu_hybrid_ctx_init(gpu_batch_context *ctx, int batch_size);

// Lets BLAKE3 settle its instruction-set choice in the calling thread, once,
// before any pipeline worker hashes.
void gpu_pipeline_prime_hash();

// Set-up at the start of a miner thread: null outside the GPU modes and once
// the process is ending, else the thread's batch context. Ends the process
// with status 1 when the record cannot be allocated and with status 6 when
// its buffers cannot be set up.
gpu_batch_context *miner_gpu_setup();

// Release at the end of a miner thread; ctx is null afterwards. The orderly
// exit waits for it before it resets the device.
void miner_gpu_teardown(gpu_batch_context *&ctx);

// The hybrid pipeline (GPU stage 1 and 3, hard items on the CPU) over the
// nonces of `work` below max_nonce. Both pipelines return soon once the
// process is ending (`exiting`), with nothing of theirs left on the device. `hashes_done` is the number of items
// hashed; every share of a tested batch is submitted, and the call returns
// after the first batch with shares, data word 19 holding the last share's
// nonce; else data word 19 is the first nonce not hashed. The nonce counter
// goes on across calls of one job.
void Scanhash_xelisv2_batch_hybrid_async(int thr_id, mining_work *work, uint32_t max_nonce, uint64_t *hashes_done,
                                         gpu_batch_context *ctx);
// Finishes every hard item: item hard[k] from its stage-1 scratchpad at
// packed + k * 439,296, its hash into hashes + 32 * hard[k]. The pads in
// packed may be overwritten.
void run_hard_cases_on_cpu(const int32_t *hard, int32_t hard_count, uint8_t *packed, uint8_t *hashes);
// The worker routine of run_hard_cases_on_cpu.
void *hard_case_worker(void *arg);
// Where run_hard_cases_on_cpu takes each worker's 439,296-byte scratch area
// (64-byte aligned heap memory, released with free); tests make it fail.
extern void *(*hard_case_scratch_alloc)(std::size_t bytes);
// Releases the pipeline's process-wide events (the miner thread's end).
void hybrid_pipeline_release();

// The GPU-BLAKE3 pipeline (stages 1 and 3 on CPU workers, the final BLAKE3 on
// the device). On return data word 19 holds the first nonce not claimed and
// hashes_done = that nonce - start + 1.
void scanhash_xelisv2_batch_gpu_blake3(int thr_id, mining_work *work, uint32_t max_nonce, uint64_t *hashes_done,
                                       gpu_batch_context *ctx);
// The worker routine of the GPU-BLAKE3 pipeline.
void *cpu_stage_worker(void *arg);
