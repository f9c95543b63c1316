// The one body of the vector ROMix cores (scrypt with r = 1), over a vector
// policy and a number of chains run in lock step: one or three 128-bit
// chains (one block each), or three 256-bit chains of two blocks each (the
// low and high halves of every row). Internal linkage throughout.
//
// Blocks are held in SIMD order, X0 and X1 four rows each. An entry of V
// holds, chain after chain, the rows of X0 XOR X1 and then the rows of X1,
// so the first XOR of BlockMix is folded into the stored entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "legacy/salsa_body.h"

namespace legacy {
namespace {

// The index of each block of a row-0 vector of X1 (word 16 of the block).
LEGACY_INLINE void romix_indices(__m128i x1_row0, uint64_t mask, uint64_t (&j)[1])
{
    j[0] = uint32_t(_mm_cvtsi128_si32(x1_row0)) & mask;
}

// Row `offset` of an entry, for a 128-bit chain.
LEGACY_INLINE __m128i romix_entry_row(const uint8_t *v, std::size_t entry_bytes, const uint64_t (&j)[1],
                                      std::size_t offset)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + j[0] * entry_bytes + offset));
}

#ifdef __AVX2__
LEGACY_INLINE void romix_indices(__m256i x1_row0, uint64_t mask, uint64_t (&j)[2])
{
    j[0] = uint32_t(_mm_cvtsi128_si32(_mm256_castsi256_si128(x1_row0))) & mask;
    j[1] = uint32_t(_mm_cvtsi128_si32(_mm256_extracti128_si256(x1_row0, 1))) & mask;
}

// A 256-bit row gathered from two entries: the even block's 16 bytes from its
// entry, the odd block's from the next 16 bytes of its own.
LEGACY_INLINE __m256i romix_entry_row(const uint8_t *v, std::size_t entry_bytes, const uint64_t (&j)[2],
                                      std::size_t offset)
{
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + j[0] * entry_bytes + offset));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + j[1] * entry_bytes + offset + 16));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}
#endif

template <class P, int C> struct romix_body {
    using V = typename P::vec;
    using S = salsa_body<P, C>;
    using rows = typename S::rows;
    static constexpr int L = P::lanes;
    static constexpr int H = L / 4; // blocks per vector
    static constexpr std::size_t entry_bytes = std::size_t(C) * 8 * sizeof(V);

    // The blocks of X (natural order, 128 bytes each) into SIMD-order rows.
    static LEGACY_INLINE void load_x(const uint8_t *x, rows &x0, rows &x1)
    {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++)
            #pragma GCC unroll 16
            for (int half = 0; half < 2; half++) {
                alignas(32) uint32_t tmp[4 * L];
                #pragma GCC unroll 16
                for (int s = 0; s < H; s++) {
                    uint32_t nat[16];
                    memcpy(nat, x + (c * H + s) * 128 + half * 64, 64);
                    #pragma GCC unroll 16
                    for (int p = 0; p < 16; p++)
                        tmp[(p / 4) * L + s * 4 + p % 4] = nat[salsa_simd_order[p]];
                }
                #pragma GCC unroll 16
                for (int r = 0; r < 4; r++)
                    (half ? x1 : x0)[c][r] = P::load(tmp + r * L);
            }
    }

    static LEGACY_INLINE void store_x(uint8_t *x, const rows &x0, const rows &x1)
    {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++)
            #pragma GCC unroll 16
            for (int half = 0; half < 2; half++) {
                alignas(32) uint32_t tmp[4 * L];
                #pragma GCC unroll 16
                for (int r = 0; r < 4; r++)
                    P::store(tmp + r * L, (half ? x1 : x0)[c][r]);
                #pragma GCC unroll 16
                for (int s = 0; s < H; s++) {
                    uint32_t nat[16];
                    #pragma GCC unroll 16
                    for (int p = 0; p < 16; p++)
                        nat[salsa_simd_order[p]] = tmp[(p / 4) * L + s * 4 + p % 4];
                    memcpy(x + (c * H + s) * 128 + half * 64, nat, 64);
                }
            }
    }

    // X0 = H(X0 XOR X1) was prepared by the caller up to the XOR; then
    // X1 = H(X1 XOR X0) with the new X0.
    static LEGACY_INLINE void blockmix_rest(rows &x0, rows &x1)
    {
        S::salsa8(x0);
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++)
            #pragma GCC unroll 16
            for (int r = 0; r < 4; r++)
                x1[c][r] = P::xor_(x1[c][r], x0[c][r]);
        S::salsa8(x1);
    }

    static LEGACY_INLINE void run(void *xp, void *vp, uint64_t n)
    {
        if (n == 0 || (n & (n - 1)) != 0)
            return;
        auto *x = static_cast<uint8_t *>(xp);
        auto *v = static_cast<uint8_t *>(vp);
        rows x0, x1;
        load_x(x, x0, x1);

        for (uint64_t i = 0; i < n; i++) {
            uint8_t *entry = v + i * entry_bytes;
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++)
                #pragma GCC unroll 16
                for (int r = 0; r < 4; r++) {
                    x0[c][r] = P::xor_(x0[c][r], x1[c][r]);
                    P::storeu(entry + (c * 8 + r) * sizeof(V), x0[c][r]);
                    P::storeu(entry + (c * 8 + 4 + r) * sizeof(V), x1[c][r]);
                }
            blockmix_rest(x0, x1);
        }

        const uint64_t mask = n - 1;
        for (uint64_t i = 0; i < n; i++) {
            uint64_t j[C][H];
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++)
                romix_indices(x1[c][0], mask, j[c]);
            // X ^= entry, then the first XOR of BlockMix: with the entry made
            // from X0', X1', X0 becomes X0 ^ X1 ^ (X0' ^ X1') and X1 becomes
            // X1 ^ X1'.
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++)
                #pragma GCC unroll 16
                for (int r = 0; r < 4; r++) {
                    V e0 = romix_entry_row(v, entry_bytes, j[c], (c * 8 + r) * sizeof(V));
                    V e1 = romix_entry_row(v, entry_bytes, j[c], (c * 8 + 4 + r) * sizeof(V));
                    x0[c][r] = P::xor_(P::xor_(x0[c][r], x1[c][r]), e0);
                    x1[c][r] = P::xor_(x1[c][r], e1);
                }
            blockmix_rest(x0, x1);
        }
        store_x(x, x0, x1);
    }
};

} // namespace
} // namespace legacy
