// Fast stage 3: the per-pass seed with the AES round instruction, high
// products with MULX, and the 128-bit divisions by reciprocal multiplication.
// The loop is a chain of dependent steps, so what counts is the latency of
// each: two loads whose address comes from R, one operation, two stores.
#include <immintrin.h>

#include "xelis/xelis_v2.h"
#include "xelis/xelis_v2_div.h"
#include "xelis/xelis_v2_parts.h"

namespace {

typedef uint64_t word_t __attribute__((may_alias));
typedef unsigned __int128 u128;

constexpr uint64_t N = XELIS_HALF_WORDS;

// Written so that the compiler emits one ROL/ROR with the count masked.
inline uint64_t rotl(uint64_t x, uint64_t n) { return (x << (n & 63)) | (x >> (-n & 63)); }
inline uint64_t rotr(uint64_t x, uint64_t n) { return (x >> (n & 63)) | (x << (-n & 63)); }

inline uint64_t mulhi(uint64_t x, uint64_t y)
{
    unsigned long long hi;
    _mulx_u64(x, y, &hi);
    return hi;
}

inline uint64_t pass_seed(uint64_t mem_a, uint64_t mem_b)
{
    const __m128i key = _mm_loadu_si128(reinterpret_cast<const __m128i *>(xelis_round_key));
    __m128i block = _mm_set_epi64x(int64_t(mem_a), int64_t(mem_b));
    uint64_t h1 = uint64_t(_mm_cvtsi128_si64(_mm_aesenc_si128(block, key)));
    return ~(h1 ^ mem_a ^ mem_b);
}

inline uint64_t step_value(unsigned selector, uint64_t a, uint64_t b, uint64_t c, uint64_t R, uint64_t r,
                           uint64_t ij)
{
    switch (selector) {
    case 0: return rotl(c, ij) ^ b;
    case 1: return rotr(c, ij) ^ a;
    case 2: return a ^ b ^ c;
    case 3: return (a + b) * c;
    case 4: return (b - c) * a;
    case 5: return b - a + c;
    case 6: return a - b + c;
    case 7: return b * c + a;
    case 8: return c * a + b;
    case 9: return a * b * c;
    case 10: {
        uint64_t rem;
        xelis_div::div_128_64(a, b, c | 1, rem);
        return rem;
    }
    case 11: {
        uint64_t hi = rotl(R, r), rem;
        u128 t1 = (u128(b) << 64) | c, t2 = (u128(hi) << 64) | (a | 2), rem128;
        if (t2 > t1)
            return c;
        if (hi == 0) { // R = 0: a 64-bit divisor
            xelis_div::div_128_64(b, c, a | 2, rem);
            return rem;
        }
        xelis_div::div_128_128(t1, t2, rem128);
        return uint64_t(rem128);
    }
    case 12: {
        uint64_t rem;
        return xelis_div::div_128_64(c, a, b | 4, rem);
    }
    case 13: {
        uint64_t hi = rotl(R, r), rem;
        u128 t1 = (u128(hi) << 64) | b, t2 = (u128(a) << 64) | (c | 8), rem128;
        if (!(t1 > t2))
            return a ^ b;
        if (a == 0) // a 64-bit divisor; the quotient keeps its low word
            return xelis_div::div_128_64(hi, b, c | 8, rem);
        return xelis_div::div_128_128(t1, t2, rem128);
    }
    case 14: return b * c + mulhi(a, c);
    default: return a * b + c * rotr(R, r) + mulhi(c, b);
    }
}

} // namespace

void xelis_v2_stage3(uint8_t *scratchpad)
{
    word_t *A = reinterpret_cast<word_t *>(scratchpad);
    word_t *B = A + N;

    uint64_t addr_a = B[N - 1];
    uint64_t addr_b = A[N - 1] >> 32;
    uint64_t r = 0;
    for (uint64_t i = 0; i < XELIS_PASSES; i++) {
        uint64_t R = pass_seed(A[addr_a % N], B[addr_b % N]);
        for (uint64_t j = 0; j < N; j++) {
            uint64_t a = A[R % N];
            uint64_t b = B[~rotr(R, r) % N];
            uint64_t c = A[r]; // half B follows half A
            r = r + 1 == 2 * N ? 0 : r + 1;
            unsigned selector = unsigned(rotl(R, c) & 15);
            uint64_t v = step_value(selector, a, b, c, R, r, i * j);
            R = rotl(R ^ v, 1);
            uint64_t t = A[N - 1 - j] ^ R;
            A[N - 1 - j] = t;
            B[j] ^= rotr(t, R);
        }
        addr_a = R;
        addr_b = xelis_isqrt(R);
    }
}
