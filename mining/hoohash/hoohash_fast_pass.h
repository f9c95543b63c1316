// What every form of the batch path shares (hoohash_fast.cpp holds these
// pieces; each form's file holds its own column loop): a pass of up to
// HOOHASH_FAST_PASS nonces begins with their first hashes and nibbles, leaves
// the sums of all their rows computed as if each row started linear to the
// form, and ends with the rows chained in order, those that start non-linear
// computed again, and the final hashes.
#pragma once

#include <cstdint>

#include "mining/hoohash/hoohash_fast.h"

struct hoohash_pass_input {
    alignas(64) double v[HOOHASH_FAST_PASS][64]; // nibbles as doubles
    alignas(64) double hash_mod[HOOHASH_FAST_PASS];
    alignas(64) double nonce_mod[HOOHASH_FAST_PASS];
    uint8_t h1[HOOHASH_FAST_PASS][32];
};

void hoohash_pass_begin(const hoohash_job *job, const uint64_t *nonces, int count, hoohash_pass_input *in);
// row_sums[n * 64 + i] is row i of nonce n, taken to start linear (row 0:
// non-linear).
void hoohash_pass_finish(const hoohash_job *job, const hoohash_pass_input *in, const double *row_sums,
                         int count, uint8_t (*out)[32]);

// The forComplex fallback for a non-finite function value y of argument x:
// the diagnostic lines, then the term 0.0.
double hoohash_nonlinear_fallback(double x, double y);

// The forms. Each needs the instruction set it is named after.
void hoohash_fast_hash_batch_avx2(const hoohash_job *job, const uint64_t *nonces, size_t count,
                                  uint8_t (*out)[32]);
void hoohash_fast_hash_batch_avx512(const hoohash_job *job, const uint64_t *nonces, size_t count,
                                    uint8_t (*out)[32]);
