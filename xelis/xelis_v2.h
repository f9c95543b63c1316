// XELIS v2 proof of work on the CPU: stage 1 fills a 439,296-byte scratchpad
// from the input with BLAKE3 and ChaCha8, stage 3 runs the memory-hard loop
// over it, and the hash is the BLAKE3 of the whole scratchpad.
//
// Two forms side by side: the fast one (AVX2 ChaCha8, AES-NI, MULX), which the
// miner calls, and a portable reference (the *_ref names) kept for tests and
// benchmarks. Both give the same bytes for every input.
#pragma once

#include <cstddef>
#include <cstdint>

struct thread_stage;

// Bytes of the scratchpad: 54,912 little-endian 64-bit words.
constexpr size_t XELIS_SCRATCHPAD_SIZE = 439296;

// Overwrites the whole scratchpad (64-byte aligned, XELIS_SCRATCHPAD_SIZE
// bytes) from the 112-byte input.
void xelis_v2_stage1(const uint8_t input[112], uint8_t *scratchpad);

// The memory-hard loop, in place over the scratchpad.
void xelis_v2_stage3(uint8_t *scratchpad);

// The whole hash of `input_len` (80 or 112; a shorter input is zero-filled to
// 112) bytes into `output`, using the stage's input buffer and scratch area.
// With detail-timing, one sample per step goes to the rings of thread_index.
void xelis_v2_hash(const uint8_t *input, size_t input_len, uint8_t output[32], thread_stage *stage, int thread_index);

// The portable reference forms of the three.
void xelis_v2_stage1_ref(const uint8_t input[112], uint8_t *scratchpad);
void xelis_v2_stage3_ref(uint8_t *scratchpad);
void xelis_v2_hash_ref(const uint8_t *input, size_t input_len, uint8_t output[32], thread_stage *stage, int thread_index);

// BLAKE3 of the whole scratchpad: the last step of both forms.
void xelis_v2_final(const uint8_t *scratchpad, uint8_t output[32]);
