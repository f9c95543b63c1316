// The large-argument path of SLEEF 3.5.1's sin, cos and tan (u35, with FMA)
// on eight lanes: hoohash_trig.cpp's reduction and polynomials written for
// AVX-512, operation for operation (lane masks in place of blends, nothing
// else changed). Nothing may be reordered or merged here; the trigonometry
// tests compare every value with SLEEF's own functions.
// GCC 12's AVX-512 intrinsics start some results from an undefined vector,
// which it then reports as (maybe) uninitialized (GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "mining/hoohash/hoohash_trig_avx512.h"

#include <sleef.h>

#include <bit>
#include <cstdint>

#include "mining/hoohash/hoohash_trig.h"
#include "mining/hoohash/hoohash_trig_tables.h"

namespace {

using namespace hoohash_trig;

inline __m512d k(uint64_t bits)
{
    return _mm512_set1_pd(std::bit_cast<double>(bits));
}
inline __m512d k(double value)
{
    return _mm512_set1_pd(value);
}
inline __m512d rint8(__m512d x)
{
    return _mm512_roundscale_pd(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// Lanes in [1e14, 2^71), the range this path covers (NaN lanes are not).
inline __mmask8 in_reduction_range(__m512d x)
{
    __m512d a = _mm512_abs_pd(x);
    return _mm512_cmp_pd_mask(a, k(1e14), _CMP_GE_OQ) & _mm512_cmp_pd_mask(a, k(0x1p71), _CMP_LT_OQ);
}

struct reduced {
    __m512d hi, lo;
    __m256i q;
};

inline __attribute__((always_inline)) reduced reduce(__m512d a)
{
    __m512d t0, t1, t2, t3;
    __m512d magnitude = _mm512_abs_pd(a);
    if (_mm512_cmp_pd_mask(magnitude, k(0x1p58), _CMP_LT_OQ) == 0xFF) {
        // Below 2^58 only rows 0 and 1 are used: select, no loads.
        __mmask8 second = _mm512_cmp_pd_mask(magnitude, k(0x1p56), _CMP_GE_OQ);
        auto piece = [&](int p) {
            return _mm512_mask_blend_pd(second, k(reduction_table[0][p]), k(reduction_table[1][p]));
        };
        t0 = piece(0), t1 = piece(1), t2 = piece(2), t3 = piece(3);
    } else {
        __m512i e = _mm512_and_si512(_mm512_srli_epi64(_mm512_castpd_si512(a), 52), _mm512_set1_epi64(0x7ff));
        __m512i row = _mm512_max_epi64(_mm512_sub_epi64(e, _mm512_set1_epi64(FIRST_EXPONENT)), _mm512_setzero_si512());
        __m512i at = _mm512_slli_epi64(row, 2);
        const double *table = reinterpret_cast<const double *>(&reduction_table[0][0]);
        auto piece = [&](int p) {
            return _mm512_i64gather_pd(_mm512_add_epi64(at, _mm512_set1_epi64(p)), table, 8);
        };
        t0 = piece(0), t1 = piece(1), t2 = piece(2), t3 = piece(3);
    }

    // First piece: a * t0 exactly as a double-double, whole quarter turns off.
    __m512d x = _mm512_mul_pd(t0, a);
    __m512d xe = _mm512_fmsub_pd(a, t0, x);
    __m512d x4 = rint8(_mm512_mul_pd(x, k(4.0)));
    __m512d q0 = _mm512_sub_pd(x4, _mm512_mul_pd(rint8(x), k(4.0)));
    x = _mm512_sub_pd(x, _mm512_mul_pd(x4, k(0.25)));
    __m512d hi = _mm512_add_pd(xe, x);
    __m512d lo = _mm512_add_pd(xe, _mm512_sub_pd(x, hi));

    // Second piece.
    __m512d y = _mm512_mul_pd(t1, a);
    __m512d ye = _mm512_fmsub_pd(a, t1, y);
    lo = _mm512_add_pd(ye, lo);
    __m512d s = _mm512_add_pd(hi, y);
    __m512d v = _mm512_sub_pd(s, hi);
    __m512d err = _mm512_add_pd(_mm512_sub_pd(y, v), _mm512_sub_pd(hi, _mm512_sub_pd(s, v)));
    lo = _mm512_add_pd(err, lo);
    __m512d s4 = rint8(_mm512_mul_pd(s, k(4.0)));
    __m512d q1 = _mm512_sub_pd(s4, _mm512_mul_pd(rint8(s), k(4.0)));
    __m256i q = _mm256_add_epi32(_mm512_cvttpd_epi32(q1), _mm512_cvttpd_epi32(q0));
    __m512d h = _mm512_sub_pd(s, _mm512_mul_pd(s4, k(0.25)));
    hi = _mm512_add_pd(h, lo);
    lo = _mm512_add_pd(_mm512_sub_pd(h, hi), lo);

    // Third and fourth pieces together.
    __m512d z = _mm512_mul_pd(t2, a);
    __m512d ze = _mm512_fmadd_pd(a, t3, _mm512_fmsub_pd(a, t2, z));
    lo = _mm512_add_pd(ze, lo);
    s = _mm512_add_pd(hi, z);
    v = _mm512_sub_pd(s, hi);
    err = _mm512_add_pd(_mm512_sub_pd(hi, _mm512_sub_pd(s, v)), _mm512_sub_pd(z, v));
    lo = _mm512_add_pd(lo, err);
    hi = _mm512_add_pd(s, lo);
    lo = _mm512_add_pd(_mm512_sub_pd(s, hi), lo);

    // Times 2*pi as a double-double; tiny arguments stand for themselves.
    const __m512d two_pi = k(uint64_t(0x401921fb54442d18)), two_pi_lo = k(uint64_t(0x3cb1a62633145c07));
    __m512d rh = _mm512_mul_pd(hi, two_pi);
    __m512d rl = _mm512_fmadd_pd(two_pi, lo, _mm512_fmsub_pd(hi, two_pi, rh));
    rl = _mm512_fmadd_pd(hi, two_pi_lo, rl);
    __mmask8 small = _mm512_cmp_pd_mask(magnitude, k(uint64_t(0x3fe6666666666666)), _CMP_LT_OQ);
    return {_mm512_mask_blend_pd(small, rh, a), _mm512_maskz_mov_pd((__mmask8)~small, rl), q};
}

// (hi, lo) minus pi/2, or plus pi/2 in the lanes where `sign` has the sign
// bit set; applied in the lanes of `take`.
inline void quarter_turn(__m512d &hi, __m512d &lo, __m512d sign, __mmask8 take)
{
    __m512d ph = _mm512_xor_pd(sign, k(uint64_t(0xbff921fb54442d18)));
    __m512d pl = _mm512_xor_pd(sign, k(uint64_t(0xbc91a62633145c07)));
    __m512d nh = _mm512_add_pd(ph, hi);
    __m512d t = _mm512_sub_pd(nh, hi);
    __m512d e = _mm512_add_pd(_mm512_sub_pd(ph, t), _mm512_sub_pd(hi, _mm512_sub_pd(nh, t)));
    __m512d nl = _mm512_add_pd(_mm512_add_pd(pl, lo), e);
    hi = _mm512_mask_mov_pd(hi, take, nh);
    lo = _mm512_mask_mov_pd(lo, take, nl);
}

inline __m512d poly9(__m512d s, const uint64_t (&c)[9])
{
    __m512d s2 = _mm512_mul_pd(s, s);
    __m512d s4 = _mm512_mul_pd(s2, s2);
    __m512d a = _mm512_fmadd_pd(s, k(c[1]), k(c[0]));
    __m512d b = _mm512_fmadd_pd(s, k(c[3]), k(c[2]));
    b = _mm512_fmadd_pd(s2, a, b);
    __m512d d = _mm512_fmadd_pd(s, k(c[5]), k(c[4]));
    __m512d e = _mm512_fmadd_pd(s, k(c[7]), k(c[6]));
    e = _mm512_fmadd_pd(s2, d, e);
    e = _mm512_fmadd_pd(s4, b, e);
    return _mm512_fmadd_pd(s, e, k(c[8]));
}

inline __m512d sin_poly(__m512d d, __mmask8 negate)
{
    __m512d s = _mm512_mul_pd(d, d);
    d = _mm512_mask_xor_pd(d, negate, d, k(-0.0));
    __m512d u = _mm512_mul_pd(poly9(s, sin_coefficients), d);
    u = _mm512_mul_pd(s, u);
    return _mm512_add_pd(u, d);
}

inline __attribute__((always_inline)) __m512d sin_of(const reduced &r)
{
    const __m256i one = _mm256_set1_epi32(1);
    __m512d hi = r.hi, lo = r.lo;
    __mmask8 positive = _mm512_cmp_pd_mask(_mm512_setzero_pd(), hi, _CMP_LT_OQ);
    __mmask8 odd = _mm256_test_epi32_mask(r.q, one);
    quarter_turn(hi, lo, _mm512_and_pd(hi, k(-0.0)), odd);
    // ql = ((q & 3) * 2 + (hi > 0) + 1) >> 2
    __m256i add = _mm256_mask_blend_epi32(positive, _mm256_set1_epi32(1), _mm256_set1_epi32(2));
    __m256i ql = _mm256_srai_epi32(_mm256_add_epi32(_mm256_and_si256(_mm256_add_epi32(r.q, r.q), _mm256_set1_epi32(6)), add), 2);
    __m512d d = _mm512_add_pd(hi, lo);
    return sin_poly(d, _mm256_test_epi32_mask(ql, one));
}

inline __attribute__((always_inline)) __m512d cos_of(const reduced &r)
{
    __m512d hi = r.hi, lo = r.lo;
    __mmask8 positive = _mm512_cmp_pd_mask(_mm512_setzero_pd(), hi, _CMP_LT_OQ);
    __mmask8 even = _mm256_testn_epi32_mask(r.q, _mm256_set1_epi32(1));
    quarter_turn(hi, lo, _mm512_maskz_mov_pd((__mmask8)~positive, k(-0.0)), even);
    // ql = ((q & 3) * 2 + (hi > 0) + 7) >> 1
    __m256i add = _mm256_mask_blend_epi32(positive, _mm256_set1_epi32(7), _mm256_set1_epi32(8));
    __m256i ql = _mm256_srai_epi32(_mm256_add_epi32(_mm256_and_si256(_mm256_add_epi32(r.q, r.q), _mm256_set1_epi32(6)), add), 1);
    __m512d d = _mm512_add_pd(hi, lo);
    return sin_poly(d, _mm256_testn_epi32_mask(ql, _mm256_set1_epi32(2)));
}

inline __attribute__((always_inline)) __m512d tan_of(const reduced &r)
{
    __m512d x = _mm512_mul_pd(_mm512_add_pd(r.hi, r.lo), k(0.5));
    __m512d s = _mm512_mul_pd(x, x);
    __m512d u = _mm512_mul_pd(x, poly9(s, tan_coefficients));
    u = _mm512_fmadd_pd(s, u, x);
    __m512d den = _mm512_fmadd_pd(u, u, k(-1.0));
    __m512d num = _mm512_mul_pd(u, k(-2.0));
    __mmask8 odd = _mm256_test_epi32_mask(r.q, _mm256_set1_epi32(1));
    __m512d top = _mm512_mask_blend_pd(odd, num, _mm512_xor_pd(den, k(-0.0)));
    __m512d bottom = _mm512_mask_blend_pd(odd, den, num);
    return _mm512_div_pd(top, bottom);
}

inline __m256d low_half(__m512d x)
{
    return _mm512_castpd512_pd256(x);
}
inline __m256d high_half(__m512d x)
{
    return _mm512_extractf64x4_pd(x, 1);
}
inline __m512d join(__m256d low, __m256d high)
{
    return _mm512_insertf64x4(_mm512_castpd256_pd512(low), high, 1);
}

// A vector with no lane in the range goes to SLEEF's own eight-lane
// functions (its deterministic "finz" ones, which give the same values on
// every instruction set); a vector with some lanes in it and some out goes
// to the four-lane functions, which sort that out per half.
template <bool with_tan> void trig8(const __m512d *x, __m512d *sin_x, __m512d *cos_x, __m512d *tan_x)
{
    const __m512d a = *x;
    const __mmask8 in_range = in_reduction_range(a);
    if (in_range == 0) {
        *sin_x = Sleef_finz_sind8_u35avx512f(a);
        *cos_x = Sleef_finz_cosd8_u35avx512f(a);
        if constexpr (with_tan)
            *tan_x = Sleef_finz_tand8_u35avx512f(a);
        return;
    }
    if (in_range != 0xFF) {
        __m256d halves[2] = {low_half(a), high_half(a)}, s[2], c[2], t[2];
        for (int h = 0; h < 2; h++) {
            if constexpr (with_tan)
                hoohash_sincostan4(halves[h], &s[h], &c[h], &t[h]);
            else
                hoohash_sincos4(halves[h], &s[h], &c[h]);
        }
        *sin_x = join(s[0], s[1]);
        *cos_x = join(c[0], c[1]);
        if constexpr (with_tan)
            *tan_x = join(t[0], t[1]);
        return;
    }
    reduced r = reduce(a);
    *sin_x = sin_of(r);
    *cos_x = cos_of(r);
    if constexpr (with_tan)
        *tan_x = tan_of(r);
}

// Two vectors side by side: each function is one long chain of dependent
// operations, and the processor overlaps two of them where it cannot overlap
// two calls.
template <bool with_tan> void trig16(const __m512d *x, __m512d *sin_x, __m512d *cos_x, __m512d *tan_x)
{
    if (in_reduction_range(x[0]) != 0xFF || in_reduction_range(x[1]) != 0xFF) {
        for (int v = 0; v < 2; v++)
            trig8<with_tan>(&x[v], &sin_x[v], &cos_x[v], with_tan ? &tan_x[v] : nullptr);
        return;
    }
    reduced r0 = reduce(x[0]), r1 = reduce(x[1]);
    sin_x[0] = sin_of(r0);
    sin_x[1] = sin_of(r1);
    cos_x[0] = cos_of(r0);
    cos_x[1] = cos_of(r1);
    if constexpr (with_tan) {
        tan_x[0] = tan_of(r0);
        tan_x[1] = tan_of(r1);
    }
}

} // namespace

void hoohash_sincos16_avx512(const __m512d x[2], __m512d sin_x[2], __m512d cos_x[2])
{
    trig16<false>(x, sin_x, cos_x, nullptr);
}

void hoohash_sincostan16_avx512(const __m512d x[2], __m512d sin_x[2], __m512d cos_x[2], __m512d tan_x[2])
{
    trig16<true>(x, sin_x, cos_x, tan_x);
}

void hoohash_sincos8_avx512(const __m512d *x, __m512d *sin_x, __m512d *cos_x)
{
    trig8<false>(x, sin_x, cos_x, nullptr);
}

void hoohash_sincostan8_avx512(const __m512d *x, __m512d *sin_x, __m512d *cos_x, __m512d *tan_x)
{
    trig8<true>(x, sin_x, cos_x, tan_x);
}
