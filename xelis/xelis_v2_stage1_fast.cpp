// Fast stage 1: the four quarters' ChaCha8 keystreams at once, eight blocks
// per AVX2 iteration (two consecutive blocks of each quarter, one per 32-bit
// lane). The quarter nonces come first, from block 1,715 of the quarter
// before, so all four quarters can run side by side.
#include <immintrin.h>

#include "xelis/xelis_v2.h"
#include "xelis/xelis_v2_parts.h"

namespace {

// Native-order load. It agrees with the reference's little-endian load32 only on a little-endian
// host, as x86 is.
inline uint32_t le32(const uint8_t *p)
{
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

// Rotating each 32-bit lane by 16 or 8 only moves whole bytes, so one shuffle replaces two shifts
// and an OR.
inline __m256i rotl16(__m256i x)
{
    const __m256i shuffle = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                             2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(x, shuffle);
}

inline __m256i rotl8(__m256i x)
{
    const __m256i shuffle = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                             3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    return _mm256_shuffle_epi8(x, shuffle);
}

// Used only with n of 12 and 7, so both shift counts stay within 1..31.
template <int n> inline __m256i rotl(__m256i x)
{
    return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

inline void quarter(__m256i &a, __m256i &b, __m256i &c, __m256i &d)
{
    a = _mm256_add_epi32(a, b); d = rotl16(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d); b = rotl<12>(_mm256_xor_si256(b, c));
    a = _mm256_add_epi32(a, b); d = rotl8(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d); b = rotl<7>(_mm256_xor_si256(b, c));
}

// Rows x[0..7] (lane L = word i of block L) become out[L] = words 0..7 of
// block L.
inline void transpose8(const __m256i x[8], __m256i out[8])
{
    // Two rounds of unpacks interleave words within each 128-bit half. permute2x128 then joins the
    // low halves (0x20) or the high halves (0x31), so out[L] and out[L + 4] come from the same
    // pair.
    __m256i t0 = _mm256_unpacklo_epi32(x[0], x[1]), t1 = _mm256_unpackhi_epi32(x[0], x[1]);
    __m256i t2 = _mm256_unpacklo_epi32(x[2], x[3]), t3 = _mm256_unpackhi_epi32(x[2], x[3]);
    __m256i t4 = _mm256_unpacklo_epi32(x[4], x[5]), t5 = _mm256_unpackhi_epi32(x[4], x[5]);
    __m256i t6 = _mm256_unpacklo_epi32(x[6], x[7]), t7 = _mm256_unpackhi_epi32(x[6], x[7]);
    __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Lanes 2q and 2q+1 belong to quarter q.
inline __m256i per_quarter(uint32_t q0, uint32_t q1, uint32_t q2, uint32_t q3)
{
    return _mm256_setr_epi32(int(q0), int(q0), int(q1), int(q1), int(q2), int(q2), int(q3), int(q3));
}

} // namespace

void xelis_v2_stage1(const uint8_t input[112], uint8_t *scratchpad)
{
    xelis_stage1_seed keys;
    xelis_stage1_keys(input, keys);

    __m256i init[16];
    init[0] = _mm256_set1_epi32(0x61707865);
    init[1] = _mm256_set1_epi32(0x3320646e);
    init[2] = _mm256_set1_epi32(0x79622d32);
    init[3] = _mm256_set1_epi32(0x6b206574);
    for (int i = 0; i < 8; i++)
        init[4 + i] = per_quarter(le32(keys.key[0] + 4 * i), le32(keys.key[1] + 4 * i), le32(keys.key[2] + 4 * i),
                                  le32(keys.key[3] + 4 * i));
    // Even lanes start at block 0 and odd lanes at block 1 of their quarter. The counter rises by
    // 2 each iteration, so iteration p computes blocks 2p and 2p + 1.
    init[12] = _mm256_setr_epi32(0, 1, 0, 1, 0, 1, 0, 1);
    for (int i = 0; i < 3; i++)
        init[13 + i] = per_quarter(le32(keys.nonce[0] + 4 * i), le32(keys.nonce[1] + 4 * i),
                                   le32(keys.nonce[2] + 4 * i), le32(keys.nonce[3] + 4 * i));
    const __m256i two = _mm256_set1_epi32(2);

    // 1,716 blocks are even, so 858 iterations cover every block of each quarter with no tail.
    for (uint32_t pair = 0; pair < XELIS_QUARTER_BLOCKS / 2; pair++) {
        __m256i x[16];
        for (int i = 0; i < 16; i++)
            x[i] = init[i];
        for (int round = 0; round < 8; round += 2) {
            quarter(x[0], x[4], x[8], x[12]);
            quarter(x[1], x[5], x[9], x[13]);
            quarter(x[2], x[6], x[10], x[14]);
            quarter(x[3], x[7], x[11], x[15]);
            quarter(x[0], x[5], x[10], x[15]);
            quarter(x[1], x[6], x[11], x[12]);
            quarter(x[2], x[7], x[8], x[13]);
            quarter(x[3], x[4], x[9], x[14]);
        }
        // Same feed-forward as the reference, lane by lane.
        for (int i = 0; i < 16; i++)
            x[i] = _mm256_add_epi32(x[i], init[i]);
        // x[0..7] hold words 0..7 and x[8..15] words 8..15 of the eight blocks. After the
        // transposes, low[L] and high[L] are the two 32-byte halves of block L.
        __m256i low[8], high[8];
        transpose8(x, low);
        transpose8(x + 8, high);
        // Lane L writes block 2 * pair + (L & 1) of quarter L / 2. For example, pair 5, lane 3
        // writes block 11 of quarter 1, at byte 109,824 + 704.
        for (int lane = 0; lane < 8; lane++) {
            uint8_t *block = scratchpad + size_t(lane / 2) * XELIS_QUARTER_BYTES +
                             (size_t(pair) * 2 + size_t(lane & 1)) * 64;
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(block), low[lane]);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(block + 32), high[lane]);
        }
        init[12] = _mm256_add_epi32(init[12], two);
    }
}
