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
//      AVX2 vectors, so that their sin/cos/tan calls can be made several
//      arguments at a time; a multiple of HOOHASH_FAST_PASS keeps every pass
//      full, and HOOHASH_FAST_BATCH (a few milliseconds of work on one core)
//      is the size the miner uses. Any count works, 0 included. It needs
//      about 40 KB of stack.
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
    alignas(32) double matrix[64][64]; // as hoohash_matrix_generate builds it
    alignas(32) double linear[64][64]; // matrix * 0.0001, the factor of the linear steps
    alignas(32) double matrix_t[64][64]; // both again, column by column
    alignas(32) double linear_t[64][64];
    uint32_t first_block_cv[8];        // BLAKE3 chaining value after header bytes 0..63
    uint64_t timestamp;
    uint8_t pre_pow_hash[32];
};

void hoohash_job_prepare(hoohash_job *job, const uint8_t pre_pow_hash[32], uint64_t timestamp);
void hoohash_fast_hash(const hoohash_job *job, uint64_t nonce, uint8_t out[32]);
void hoohash_fast_hash_batch(const hoohash_job *job, const uint64_t *nonces, size_t count,
                             uint8_t (*out)[32]);
