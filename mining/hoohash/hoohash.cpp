// HooHash V110 written out step by step, unoptimised: every floating-point
// operation in the order the network performs it. This is the yardstick the
// fast path is measured against, so keep it plain.
#include "mining/hoohash/hoohash.h"

#include <blake3.h>
#include <sleef.h>

#include <cmath>
#include <cstdio>
#include <cstring>

uint64_t rotl64(uint64_t x, unsigned n)
{
    // Only the low six bits of n count, and n == 0 returns early because x >> 64 would be
    // undefined.
    n &= 63;
    if (n == 0)
        return x;
    return (x << n) | (x >> (64 - n));
}

uint64_t xoshiro256pp_next(uint64_t s[4])
{
    // The output is taken from the state before this step updates it.
    uint64_t result = rotl64(s[0] + s[3], 23) + s[0];
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl64(s[3], 45);
    return result;
}

void hoohash_matrix_generate(const uint8_t seed[32], double matrix[64][64])
{
    // The generator state is the seed itself, four little-endian words.
    uint64_t s[4];
    for (int w = 0; w < 4; w++) {
        uint64_t word = 0;
        for (int b = 7; b >= 0; b--)
            word = (word << 8) | seed[w * 8 + b];
        s[w] = word;
    }
    for (int i = 0; i < 64; i++) {
        for (int j = 0; j < 64; j++) {
            uint64_t result = xoshiro256pp_next(s);
            // Only the low 32 bits are used, scaled into [0, 1000000]: 0 gives 0.0 and 0xFFFFFFFF
            // gives exactly 1000000.0.
            double low = (double)(uint32_t)result;
            matrix[i][j] = low / 4294967295.0 * 1000000.0;
        }
    }
}

static void put_u64_le(uint8_t out[8], uint64_t value)
{
    for (int b = 0; b < 8; b++)
        out[b] = (uint8_t)(value >> (8 * b));
}

void hoohash_pow(hoohash_state *state, uint8_t out[32])
{
    uint8_t timestamp[8], nonce[8];
    // The first hash covers 80 bytes: the pre-PoW hash, the timestamp, 32 zero bytes and the
    // nonce, both integers little-endian.
    const uint8_t zeros[32] = {};
    put_u64_le(timestamp, state->timestamp);
    put_u64_le(nonce, state->nonce);

    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, state->pre_pow_hash, 32);
    blake3_hasher_update(&hasher, timestamp, 8);
    blake3_hasher_update(&hasher, zeros, 32);
    blake3_hasher_update(&hasher, nonce, 8);
    uint8_t h1[32];
    blake3_hasher_finalize(&hasher, h1, 32);

    // Only the nonce's low byte reaches the matrix step.
    hoohash_matrix_multiply(state, h1, out, (uint8_t)state->nonce);
}

uint64_t hoohash_truncate_u64(double d)
{
    if (std::isnan(d))
        return 0;
    double t = std::trunc(d);
    // For example, -1.5 truncates to -1 and comes back as 2^64 - 1, while 2^64 itself gives 0.
    if (t < -9223372036854775808.0 || t >= 18446744073709551616.0)
        return 0;
    if (t < 0.0)
        return (uint64_t)(int64_t)t;
    return (uint64_t)t;
}

void hoohash_matrix_multiply(const hoohash_state *state, const uint8_t h1[32], uint8_t out[32],
                             uint8_t nonce_byte)
{
    double v[64];
    for (int k = 0; k < 32; k++) {
        // v holds the 64 nibbles of h1, high nibble first, each from 0 to 15.
        v[2 * k] = (double)(h1[k] >> 4);
        v[2 * k + 1] = (double)(h1[k] & 0x0F);
    }

    uint32_t hash_word = 0;
    for (int w = 0; w < 8; w++) {
        // The words are read big-endian and XORed, so hash_mod lies in [0, 2^32).
        uint32_t word = ((uint32_t)h1[4 * w] << 24) | ((uint32_t)h1[4 * w + 1] << 16) |
                        ((uint32_t)h1[4 * w + 2] << 8) | (uint32_t)h1[4 * w + 3];
        hash_word ^= word;
    }
    double hash_mod = (double)hash_word;
    double nonce_mod = (double)nonce_byte;

    double p[64] = {};
    // sw starts at 0.0, so row 0 begins non-linear. sw is not reset per row, so the last step of a
    // row picks the first branch of the next.
    double sw = 0.0;
    for (int i = 0; i < 64; i++) {
        for (int j = 0; j < 64; j++) {
            double term;
            if (sw <= 0.02) {
                double x = ((state->matrix[i][j] * hash_mod) * v[j]) + nonce_mod;
                double y = nonlinear_transform(x);
                if (std::isfinite(y)) {
                    // The parentheses fix the order of the multiplies, which the result depends
                    // on.
                    term = (y * v[j]) * 1234.0;
                } else {
                    // forComplex fallback; a non-finite z would never get small.
                    double z = x * 0.1;
                    while (std::isfinite(z) && z > 1e-13) {
                        printf("[forComplex] Input %0.64f, Output %0.12f\n", z, y);
                        z = z * 0.1;
                    }
                    // The loop only prints, so the term is 0.0 whenever y is not finite.
                    term = 0.0;
                }
            } else {
                term = (state->matrix[i][j] * 0.0001) * v[j];
            }
            p[i] = p[i] + term;
            // sw is (p mod 1024) / 1024. For p = 1030 it is 6/1024, about 0.0059, so the next step
            // is non-linear; for p = 2000 it is 976/1024, so the next step is linear.
            sw = (p[i] + std::floor(p[i] * 0x1p-10) * -1024.0) * 0x1p-10;
        }
    }

    uint8_t r[32];
    for (int k = 0; k < 32; k++)
        r[k] = (uint8_t)(hoohash_truncate_u64(p[2 * k]) + hoohash_truncate_u64(p[2 * k + 1]));

    uint8_t mixed[32];
    for (int k = 0; k < 32; k++)
        mixed[k] = r[k] ^ h1[k];
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, mixed, 32);
    blake3_hasher_finalize(&hasher, out, 32);
}

double nonlinear_exp_sincos(double x)
{
    return std::exp(Sleef_sind1_u35purecfma(x) + Sleef_cosd1_u35purecfma(x));
}

double nonlinear_sincostan(double x)
{
    if (nonlinear_excluded_angle(x))
        return 0.0;
    return (Sleef_sind1_u35purecfma(x) * Sleef_cosd1_u35purecfma(x)) * Sleef_tand1_u35purecfma(x);
}

double nonlinear_inv_sqrt(double x)
{
    // Adding 1 keeps the root at least 1, so the result lies in (0, 1].
    return 1.0 / std::sqrt(std::fabs(x) + 1.0);
}

nonlinear_band nonlinear_prepare(double x, double *xp)
{
    double c = x * 1e-6;
    // f1 and f2 are c's position within periods of 4 and 8, each in [0, 1). For x = 2.5e6, c =
    // 2.5, so f1 = 0.625 and x' = x * 1.625; f2 = 0.3125, which picks BAND_EXP_SINCOS.
    double f1 = (c + std::floor(c * 0.25) * -4.0) * 0.25;
    double f2 = (c + std::floor(c * 0.125) * -8.0) * 0.125;

    if (f1 < 0.25)
        *xp = x + (f1 + 1.0);
    else if (f1 < 0.5)
        *xp = x - (f1 + 1.0);
    else if (f1 < 0.75)
        *xp = x * (f1 + 1.0);
    else
        *xp = x / (f1 + 1.0);

    if (f2 < 0.33)
        return BAND_EXP_SINCOS;
    if (f2 < 0.66)
        return BAND_SINCOSTAN;
    return BAND_INV_SQRT;
}

double nonlinear_transform(double x)
{
    double xp;
    switch (nonlinear_prepare(x, &xp)) {
    case BAND_EXP_SINCOS: return nonlinear_exp_sincos(xp);
    case BAND_SINCOSTAN: return nonlinear_sincostan(xp);
    // The default case also covers BAND_INV_SQRT.
    default: return nonlinear_inv_sqrt(xp);
    }
}
