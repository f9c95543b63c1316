// The miner's HooHash path: the same value as hoohash_pow, bit for bit, at a
// fraction of its cost.
//
// Use it in two steps:
//   1. once per job, hoohash_job_prepare(job, pre_pow_hash, timestamp): builds
//      the matrix, its products for the linear steps and the BLAKE3 state
//      after the first 64 bytes of the header. A hoohash_job is about 128 KB;
//      keep it in the miner thread's own (node-local) memory, not on the
//      stack. The first call also sets BLAKE3's CPU-feature cache, a plain
//      global: make one before starting the miner threads.
//   2. per batch of nonces, hoohash_fast_hash_batch(job, nonces, count, out):
//      out[k] receives the hash of nonces[k]. Nonces are hashed
//      HOOHASH_FAST_PASS at a time, the rows of all of them side by side in
//      AVX2 or AVX-512 vectors (see the forms below), so that their
//      sin/cos/tan calls can be made several arguments at a time; a multiple
//      of HOOHASH_FAST_PASS keeps every pass full, and HOOHASH_FAST_BATCH (a
//      few milliseconds of work on one core) is the size the miner uses. Any
//      count works, 0 included. It needs about 64 KB of stack.
//      hoohash_fast_hash(job, nonce, out) does one nonce on its own, for
//      a check outside the hot loop.
// Every output is 32 bytes in BLAKE3's order, exactly as hoohash_pow writes
// it. Nothing allocates, locks or keeps state between calls; a prepared job
// is read-only, so several threads may hash from one.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t HOOHASH_FAST_PASS = 32;
constexpr size_t HOOHASH_FAST_BATCH = 256;

struct hoohash_job {
    alignas(64) double matrix[64][64]; // as hoohash_matrix_generate builds it
    alignas(64) double linear[64][64]; // matrix * 0.0001, the factor of the linear steps
    alignas(64) double matrix_t[64][64]; // both again, column by column
    alignas(64) double linear_t[64][64];
    uint32_t first_block_cv[8];        // BLAKE3 chaining value after header bytes 0..63
    uint64_t timestamp;
    uint8_t pre_pow_hash[32];
};

void hoohash_job_prepare(hoohash_job *job, const uint8_t pre_pow_hash[32], uint64_t timestamp);
void hoohash_fast_hash(const hoohash_job *job, uint64_t nonce, uint8_t out[32]);
void hoohash_fast_hash_batch(const hoohash_job *job, const uint64_t *nonces, size_t count,
                             uint8_t (*out)[32]);

// The batch path comes in one form per instruction set, all giving the same
// hashes. hoohash_fast_hash_batch runs the best form the processor and its
// operating system support, picked once from CPUID and XGETBV on the first
// call (hoohash_global_init makes that call before the miners start).
enum hoohash_fast_form { HOOHASH_FAST_AVX2, HOOHASH_FAST_AVX512 };
hoohash_fast_form hoohash_fast_form_in_use();
const char *hoohash_fast_form_name(hoohash_fast_form form);
bool hoohash_fast_form_available(hoohash_fast_form form);
// The batch in the given form, for tests and benchmarks; false, and nothing
// written, when this processor cannot run it.
bool hoohash_fast_hash_batch_in(hoohash_fast_form form, const hoohash_job *job, const uint64_t *nonces,
                                size_t count, uint8_t (*out)[32]);
// The choice itself, from CPUID leaf 1 (ECX), leaf 7 subleaf 0 (EBX) and XCR0:
// AVX-512 needs F, DQ and VL, and the operating system saving the opmask and
// all ZMM state.
hoohash_fast_form hoohash_fast_pick_form(uint32_t leaf1_ecx, uint32_t leaf7_ebx, uint64_t xcr0);
