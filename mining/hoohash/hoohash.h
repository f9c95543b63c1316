// HooHash V110, the literal form: matrix generation, the proof of work of one
// nonce and the small helpers around them. The miner's fast path
// (hoohash_fast.h) is checked against these functions bit for bit.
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

// Byte buffer of a big integer.
struct BigInt {
    uint8_t *bytes;
    size_t length;
};

void print_rounding_mode();
uint8_t *memdup_bytes(const uint8_t *src, size_t n);       // null when out of memory
uint8_t *reverse_copy_bytes(const uint8_t *src, size_t n); // null when out of memory
bool bigint_big_endian(BigInt *out, const uint8_t *buffer, size_t n);
char *bytes_to_hex(const uint8_t *bytes, size_t n);         // null when out of memory
// Lowercase hex text to bytes; null for an odd length, a non-hex character or
// out of memory. *count receives the byte count.
uint8_t *hex_to_bytes(const char *hex, size_t *count);
void bytes_to_u64x4_be(const uint8_t in[32], uint64_t out[4]);
void copy_hash32(uint8_t dst[32], const uint8_t src[32]);
uint64_t rotl64(uint64_t x, unsigned n);
uint64_t xoshiro256pp_next(uint64_t s[4]);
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
void bswap_words8(const uint32_t in[8], uint32_t out[8]);
void print_hex_line(const uint8_t *bytes, size_t n);
void hoohash_pow_copy(hoohash_state *state, uint8_t out[32]);
bool bigint_alloc(BigInt *value, size_t n); // false when out of memory
void bigint_free(BigInt *value);
void bigint_print(const BigInt *value);
