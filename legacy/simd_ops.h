// The small vector vocabulary the generic SHA-256 and Salsa20 bodies are
// written in, one policy per vector width and rotate instruction.
//
// Included only by the variant files (and by tests that build a body with a
// policy of their own). Everything here has internal linkage: each variant
// file compiles its own copy with its own instruction-set flags, so the linker
// can never keep an AVX copy of a helper for the SSE2 file.
#pragma once

#include <immintrin.h>
#ifdef __XOP__
#include <x86intrin.h>
#endif

#include <cstdint>

#define LEGACY_INLINE inline __attribute__((always_inline))

namespace legacy {
namespace {

// Left rotation of every 32-bit lane as a pair of shifts joined by XOR.
struct shift_rotate128 {
    template <int n> static LEGACY_INLINE __m128i rotl(__m128i x)
    {
        return _mm_xor_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
    }
};

#ifdef __XOP__
// The XOP vector rotate (a positive count rotates left).
struct xop_rotate128 {
    template <int n> static LEGACY_INLINE __m128i rotl(__m128i x) { return _mm_roti_epi32(x, n); }
};
#endif

// 128-bit vectors. The same intrinsics give SSE2 two-operand code or AVX
// three-operand code, according to the file's flags.
//  Rotate:   how rotations are made;
//  Rotating: whether the SHA-256 sigma functions are written as three
//            rotations (for a native rotate) or as grouped shifts;
//  Unrolled: straight-line SHA-256 cores rather than loops.
template <class Rotate, bool Rotating, bool Unrolled> struct ops128 {
    using vec = __m128i;
    static constexpr int lanes = 4;
    static constexpr bool rotating = Rotating;
    static constexpr bool unrolled = Unrolled;

    static LEGACY_INLINE vec load(const void *p) { return _mm_load_si128(static_cast<const __m128i *>(p)); }
    static LEGACY_INLINE void store(void *p, vec x) { _mm_store_si128(static_cast<__m128i *>(p), x); }
    static LEGACY_INLINE vec loadu(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
    static LEGACY_INLINE void storeu(void *p, vec x) { _mm_storeu_si128(static_cast<__m128i *>(p), x); }
    static LEGACY_INLINE vec set1(uint32_t v) { return _mm_set1_epi32(int(v)); }
    static LEGACY_INLINE vec add(vec a, vec b) { return _mm_add_epi32(a, b); }
    static LEGACY_INLINE vec xor_(vec a, vec b) { return _mm_xor_si128(a, b); }
    static LEGACY_INLINE vec and_(vec a, vec b) { return _mm_and_si128(a, b); }
    static LEGACY_INLINE vec or_(vec a, vec b) { return _mm_or_si128(a, b); }
    // (NOT a) AND b
    static LEGACY_INLINE vec andnot(vec a, vec b) { return _mm_andnot_si128(a, b); }
    template <int n> static LEGACY_INLINE vec shl(vec x) { return _mm_slli_epi32(x, n); }
    template <int n> static LEGACY_INLINE vec shr(vec x) { return _mm_srli_epi32(x, n); }
    template <int n> static LEGACY_INLINE vec rotl(vec x) { return Rotate::template rotl<n>(x); }
    // Byte reversal of every 32-bit lane with shifts only (no byte shuffle in
    // SSE2): exchange the 16-bit halves, then the bytes of each half.
    static LEGACY_INLINE vec bswap(vec x)
    {
        x = _mm_xor_si128(_mm_slli_epi32(x, 16), _mm_srli_epi32(x, 16));
        return _mm_xor_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
    }
    // Lane k takes old lane k - 1 (up), k + 1 (down) or k + 2 (by two).
    static LEGACY_INLINE vec lanes_up(vec x) { return _mm_shuffle_epi32(x, 0x93); }
    static LEGACY_INLINE vec lanes_down(vec x) { return _mm_shuffle_epi32(x, 0x39); }
    static LEGACY_INLINE vec lanes_two(vec x) { return _mm_shuffle_epi32(x, 0x4e); }
};

using sse2_ops = ops128<shift_rotate128, false, false>;
using avx_ops = ops128<shift_rotate128, false, true>;
#ifdef __XOP__
using xop_ops = ops128<xop_rotate128, true, true>;
#endif

#ifdef __AVX2__
struct shift_rotate256 {
    template <int n> static LEGACY_INLINE __m256i rotl(__m256i x)
    {
        return _mm256_xor_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
    }
};

// 256-bit vectors. Lane shuffles act within each 128-bit half, so a vector
// can carry the same row of two independent blocks.
struct avx2_ops {
    using vec = __m256i;
    static constexpr int lanes = 8;
    static constexpr bool rotating = false;
    static constexpr bool unrolled = true;

    static LEGACY_INLINE vec load(const void *p) { return _mm256_load_si256(static_cast<const __m256i *>(p)); }
    static LEGACY_INLINE void store(void *p, vec x) { _mm256_store_si256(static_cast<__m256i *>(p), x); }
    static LEGACY_INLINE vec loadu(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
    static LEGACY_INLINE void storeu(void *p, vec x) { _mm256_storeu_si256(static_cast<__m256i *>(p), x); }
    static LEGACY_INLINE vec set1(uint32_t v) { return _mm256_set1_epi32(int(v)); }
    static LEGACY_INLINE vec add(vec a, vec b) { return _mm256_add_epi32(a, b); }
    static LEGACY_INLINE vec xor_(vec a, vec b) { return _mm256_xor_si256(a, b); }
    static LEGACY_INLINE vec and_(vec a, vec b) { return _mm256_and_si256(a, b); }
    static LEGACY_INLINE vec or_(vec a, vec b) { return _mm256_or_si256(a, b); }
    static LEGACY_INLINE vec andnot(vec a, vec b) { return _mm256_andnot_si256(a, b); }
    template <int n> static LEGACY_INLINE vec shl(vec x) { return _mm256_slli_epi32(x, n); }
    template <int n> static LEGACY_INLINE vec shr(vec x) { return _mm256_srli_epi32(x, n); }
    template <int n> static LEGACY_INLINE vec rotl(vec x) { return shift_rotate256::rotl<n>(x); }
    static LEGACY_INLINE vec bswap(vec x)
    {
        x = _mm256_xor_si256(_mm256_slli_epi32(x, 16), _mm256_srli_epi32(x, 16));
        return _mm256_xor_si256(_mm256_slli_epi16(x, 8), _mm256_srli_epi16(x, 8));
    }
    static LEGACY_INLINE vec lanes_up(vec x) { return _mm256_shuffle_epi32(x, 0x93); }
    static LEGACY_INLINE vec lanes_down(vec x) { return _mm256_shuffle_epi32(x, 0x39); }
    static LEGACY_INLINE vec lanes_two(vec x) { return _mm256_shuffle_epi32(x, 0x4e); }
};
#endif

} // namespace
} // namespace legacy
