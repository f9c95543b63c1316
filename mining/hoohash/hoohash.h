// HooHash V110, the literal form: matrix generation, the proof of work of one
// nonce, the generator and the bands of the non-linear function. The miner's
// fast path (hoohash_fast.h) is checked against these functions bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

struct hoohash_state { double matrix[64][64]; uint64_t timestamp; uint64_t nonce; uint8_t pre_pow_hash[32]; };

void hoohash_matrix_generate(const uint8_t seed[32], double matrix[64][64]);
void hoohash_pow(hoohash_state *state, uint8_t out[32]);

// The matrix step of one nonce: h1 is the first BLAKE3 hash, only the low
// byte of the nonce arrives.
void hoohash_matrix_multiply(const hoohash_state *state, const uint8_t h1[32], uint8_t out[32],
                             uint8_t nonce_byte);
double nonlinear_transform(double x);

// The first steps of nonlinear_transform: the transformed argument x' and the
// band that decides the function of it.
enum nonlinear_band { BAND_EXP_SINCOS, BAND_SINCOSTAN, BAND_INV_SQRT };
nonlinear_band nonlinear_prepare(double x, double *xp);

// Truncates toward zero and wraps modulo 2^64 when the truncated value lies
// in [-2^63, 2^64); 0 for anything else, NaN included. A plain cast would be
// undefined outside that range.
uint64_t hoohash_truncate_u64(double d);

// The generator of the matrix: one xoshiro256++ step, and its rotation.
uint64_t rotl64(uint64_t x, unsigned n);
uint64_t xoshiro256pp_next(uint64_t s[4]);

// The bands of nonlinear_transform, each a function of the transformed
// argument x'.
double nonlinear_exp_sincos(double x);
double nonlinear_sincostan(double x);
// x' where sin * cos * tan is defined as 0.0: the doubles nearest to pi/2 and
// 3*pi/2, next to which tan is unbounded. (static: a copy compiled for AVX2
// must never be shared with code built for any x86-64.)
static inline bool nonlinear_excluded_angle(double x)
{
    return x == 1.5707963267948966 || x == 4.71238898038469;
}
double nonlinear_inv_sqrt(double x);
