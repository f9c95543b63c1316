// The three kernels, as the launchers of the runtime layers see them.
#pragma once

#include "xelis/cuda/gpu_portable.h"

constexpr uint64_t XEL_SCRATCHPAD_BYTES = 439296;
constexpr uint64_t XEL_INPUT_BYTES = 112;
constexpr uint64_t XEL_HASH_BYTES = 32;

// Item t: the 32-byte BLAKE3 hash of inputs[t*len, (t+1)*len) into outputs + 32t.
XG_KERNEL void blake3_cuda_batch_kernel(const uint8_t *inputs, uint64_t len, uint8_t *outputs, uint64_t n);
// Item t: XELIS v2 stage 1 of inputs + 112t into scratchpads + 439,296t.
XG_KERNEL void xel_stage_1_cuda(const uint8_t *inputs, uint8_t *scratchpads, uint64_t n);
// Item t: flags[t] = 1 for an item left to the CPU (its stage-1 scratchpad
// untouched), else 0 with stage 3 done in place and the final hash in hashes + 32t.
XG_KERNEL void xel_stage_3_cuda_hybrid(uint8_t *scratch, uint8_t *flags, uint8_t *hashes, int32_t n);
