// The large-argument path of SLEEF 3.5.1's sin, cos and tan (u35, AVX2 with
// FMA), operation for operation: the Payne-Hanek style reduction by 2*pi in
// double-double arithmetic, then each function's quadrant step and
// polynomial. Nothing may be reordered or merged here: each multiply, add
// and fused multiply-add stands for one instruction of SLEEF's, and the
// results must stay identical (tests/mining/hoohash_trig_test.cpp compares
// them with SLEEF's own functions).
#include "mining/hoohash/hoohash_trig.h"
#include "mining/hoohash/hoohash_trig_tables.h"

#include <sleef.h>

#include <bit>
#include <cstdint>

namespace {

using namespace hoohash_trig;

inline __m256d k(uint64_t bits)
{
    return _mm256_set1_pd(std::bit_cast<double>(bits));
}
inline __m256d k(double value)
{
    return _mm256_set1_pd(value);
}
inline __m256d rint4(__m256d x)
{
    return _mm256_round_pd(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
// A 4 x 64-bit lane mask narrowed to 4 x 32 bits, and back.
inline __m128i narrow(__m256d mask)
{
    __m256i packed = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(mask), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
    return _mm256_castsi256_si128(packed);
}
inline __m256d widen(__m128i mask)
{
    return _mm256_castsi256_pd(_mm256_cvtepi32_epi64(mask));
}

static_assert(reduction_table[1][0] == reduction_table[2][0] && reduction_table[1][1] == reduction_table[2][1] &&
              reduction_table[1][2] == reduction_table[2][2] && reduction_table[1][3] == reduction_table[2][3]);

// True when every lane lies in [1e14, 2^71), the range this path covers
// (NaN lanes fail the test).
inline bool in_reduction_range(__m256d x)
{
    __m256d a = _mm256_andnot_pd(k(-0.0), x);
    __m256d ok = _mm256_and_pd(_mm256_cmp_pd(a, k(1e14), _CMP_GE_OQ),
                               _mm256_cmp_pd(a, k(0x1p71), _CMP_LT_OQ));
    return _mm256_movemask_pd(ok) == 15;
}

// x reduced: hi + lo is the argument minus q quarter turns (q * pi/2), as a
// double-double.
struct reduced {
    __m256d hi, lo;
    __m128i q;
};

inline __attribute__((always_inline)) reduced reduce(__m256d a)
{
    __m256d t0, t1, t2, t3;
    __m256d magnitude = _mm256_andnot_pd(k(-0.0), a);
    if (_mm256_movemask_pd(_mm256_cmp_pd(magnitude, k(0x1p58), _CMP_LT_OQ)) == 15) {
        // Below 2^58 (nearly every argument here) only rows 0 and 1 are
        // used (row 2 is row 1 again): select, no loads.
        __m256d second = _mm256_cmp_pd(magnitude, k(0x1p56), _CMP_GE_OQ);
        auto piece = [&](int p) {
            return _mm256_blendv_pd(k(reduction_table[0][p]), k(reduction_table[1][p]), second);
        };
        t0 = piece(0), t1 = piece(1), t2 = piece(2), t3 = piece(3);
    } else {
        alignas(32) uint64_t bits[4];
        _mm256_store_si256(reinterpret_cast<__m256i *>(bits), _mm256_castpd_si256(a));
        const uint64_t(*row[4])[4];
        for (int l = 0; l < 4; l++) {
            int e = (int)(bits[l] >> 52 & 0x7ff);
            row[l] = &reduction_table[e > FIRST_EXPONENT ? e - FIRST_EXPONENT : 0];
        }
        auto piece = [&](int p) {
            return _mm256_setr_pd(std::bit_cast<double>((*row[0])[p]), std::bit_cast<double>((*row[1])[p]),
                                  std::bit_cast<double>((*row[2])[p]), std::bit_cast<double>((*row[3])[p]));
        };
        t0 = piece(0), t1 = piece(1), t2 = piece(2), t3 = piece(3);
    }

    // First piece: a * t0 exactly as a double-double, whole quarter turns off.
    __m256d x = _mm256_mul_pd(t0, a);
    __m256d xe = _mm256_fmsub_pd(a, t0, x);
    __m256d x4 = rint4(_mm256_mul_pd(x, k(4.0)));
    __m256d q0 = _mm256_sub_pd(x4, _mm256_mul_pd(rint4(x), k(4.0)));
    x = _mm256_sub_pd(x, _mm256_mul_pd(x4, k(0.25)));
    __m256d hi = _mm256_add_pd(xe, x);
    __m256d lo = _mm256_add_pd(xe, _mm256_sub_pd(x, hi));

    // Second piece.
    __m256d y = _mm256_mul_pd(t1, a);
    __m256d ye = _mm256_fmsub_pd(a, t1, y);
    lo = _mm256_add_pd(ye, lo);
    __m256d s = _mm256_add_pd(hi, y);
    __m256d v = _mm256_sub_pd(s, hi);
    __m256d err = _mm256_add_pd(_mm256_sub_pd(y, v), _mm256_sub_pd(hi, _mm256_sub_pd(s, v)));
    lo = _mm256_add_pd(err, lo);
    __m256d s4 = rint4(_mm256_mul_pd(s, k(4.0)));
    __m256d q1 = _mm256_sub_pd(s4, _mm256_mul_pd(rint4(s), k(4.0)));
    __m128i q = _mm_add_epi32(_mm256_cvttpd_epi32(q1), _mm256_cvttpd_epi32(q0));
    __m256d h = _mm256_sub_pd(s, _mm256_mul_pd(s4, k(0.25)));
    hi = _mm256_add_pd(h, lo);
    lo = _mm256_add_pd(_mm256_sub_pd(h, hi), lo);

    // Third and fourth pieces together.
    __m256d z = _mm256_mul_pd(t2, a);
    __m256d ze = _mm256_fmadd_pd(a, t3, _mm256_fmsub_pd(a, t2, z));
    lo = _mm256_add_pd(ze, lo);
    s = _mm256_add_pd(hi, z);
    v = _mm256_sub_pd(s, hi);
    err = _mm256_add_pd(_mm256_sub_pd(hi, _mm256_sub_pd(s, v)), _mm256_sub_pd(z, v));
    lo = _mm256_add_pd(lo, err);
    hi = _mm256_add_pd(s, lo);
    lo = _mm256_add_pd(_mm256_sub_pd(s, hi), lo);

    // Times 2*pi as a double-double; tiny arguments stand for themselves.
    const __m256d two_pi = k(uint64_t(0x401921fb54442d18)), two_pi_lo = k(uint64_t(0x3cb1a62633145c07));
    __m256d rh = _mm256_mul_pd(hi, two_pi);
    __m256d rl = _mm256_fmadd_pd(two_pi, lo, _mm256_fmsub_pd(hi, two_pi, rh));
    rl = _mm256_fmadd_pd(hi, two_pi_lo, rl);
    __m256d small = _mm256_cmp_pd(_mm256_andnot_pd(k(-0.0), a), k(uint64_t(0x3fe6666666666666)), _CMP_LT_OQ);
    return {_mm256_blendv_pd(rh, a, small), _mm256_andnot_pd(small, rl), q};
}

// (hi, lo) minus pi/2, or plus pi/2 in the lanes where `sign` has the sign
// bit set; applied in the lanes of `take`.
inline void quarter_turn(__m256d &hi, __m256d &lo, __m256d sign, __m256d take)
{
    __m256d ph = _mm256_xor_pd(sign, k(uint64_t(0xbff921fb54442d18)));
    __m256d pl = _mm256_xor_pd(sign, k(uint64_t(0xbc91a62633145c07)));
    __m256d nh = _mm256_add_pd(ph, hi);
    __m256d t = _mm256_sub_pd(nh, hi);
    __m256d e = _mm256_add_pd(_mm256_sub_pd(ph, t), _mm256_sub_pd(hi, _mm256_sub_pd(nh, t)));
    __m256d nl = _mm256_add_pd(_mm256_add_pd(pl, lo), e);
    hi = _mm256_blendv_pd(hi, nh, take);
    lo = _mm256_blendv_pd(lo, nl, take);
}

// c[8] + s * (c[6] + s * c[7] + s^2 * (c[4] + s * c[5]) + s^4 * (c[2] + s * c[3] + s^2 * (c[0] + s * c[1]))),
// in SLEEF's order of operations.
inline __m256d poly9(__m256d s, const uint64_t (&c)[9])
{
    __m256d s2 = _mm256_mul_pd(s, s);
    __m256d s4 = _mm256_mul_pd(s2, s2);
    __m256d a = _mm256_fmadd_pd(s, k(c[1]), k(c[0]));
    __m256d b = _mm256_fmadd_pd(s, k(c[3]), k(c[2]));
    b = _mm256_fmadd_pd(s2, a, b);
    __m256d d = _mm256_fmadd_pd(s, k(c[5]), k(c[4]));
    __m256d e = _mm256_fmadd_pd(s, k(c[7]), k(c[6]));
    e = _mm256_fmadd_pd(s2, d, e);
    e = _mm256_fmadd_pd(s4, b, e);
    return _mm256_fmadd_pd(s, e, k(c[8]));
}

// The sine polynomial on d, negated in the lanes of `negate`.
inline __m256d sin_poly(__m256d d, __m256d negate)
{
    __m256d s = _mm256_mul_pd(d, d);
    d = _mm256_xor_pd(d, _mm256_and_pd(negate, k(-0.0)));
    __m256d u = _mm256_mul_pd(poly9(s, sin_coefficients), d);
    u = _mm256_mul_pd(s, u);
    return _mm256_add_pd(u, d);
}

inline __attribute__((always_inline)) __m256d sin_of(const reduced &r)
{
    const __m128i one = _mm_set1_epi32(1);
    __m256d hi = r.hi, lo = r.lo;
    __m128i positive = narrow(_mm256_cmp_pd(_mm256_setzero_pd(), hi, _CMP_LT_OQ));
    __m256d odd = widen(_mm_sub_epi32(_mm_setzero_si128(), _mm_and_si128(r.q, one)));
    quarter_turn(hi, lo, _mm256_and_pd(hi, k(-0.0)), odd);
    // ql = ((q & 3) * 2 + (hi > 0) + 1) >> 2
    __m128i add = _mm_blendv_epi8(_mm_set1_epi32(1), _mm_set1_epi32(2), positive);
    __m128i ql = _mm_srai_epi32(_mm_add_epi32(_mm_and_si128(_mm_add_epi32(r.q, r.q), _mm_set1_epi32(6)), add), 2);
    __m256d d = _mm256_add_pd(hi, lo);
    return sin_poly(d, widen(_mm_sub_epi32(_mm_setzero_si128(), _mm_and_si128(ql, one))));
}

inline __attribute__((always_inline)) __m256d cos_of(const reduced &r)
{
    const __m128i one = _mm_set1_epi32(1);
    __m256d hi = r.hi, lo = r.lo;
    __m256d gt = _mm256_cmp_pd(_mm256_setzero_pd(), hi, _CMP_LT_OQ);
    __m128i positive = narrow(gt);
    __m256d even = widen(_mm_cmpeq_epi32(_mm_and_si128(r.q, one), _mm_setzero_si128()));
    quarter_turn(hi, lo, _mm256_and_pd(_mm256_andnot_pd(gt, k(-1.0)), k(-0.0)), even);
    // ql = ((q & 3) * 2 + (hi > 0) + 7) >> 1
    __m128i add = _mm_blendv_epi8(_mm_set1_epi32(7), _mm_set1_epi32(8), positive);
    __m128i ql = _mm_srai_epi32(_mm_add_epi32(_mm_and_si128(_mm_add_epi32(r.q, r.q), _mm_set1_epi32(6)), add), 1);
    __m256d d = _mm256_add_pd(hi, lo);
    return sin_poly(d, widen(_mm_cmpeq_epi32(_mm_and_si128(ql, _mm_set1_epi32(2)), _mm_setzero_si128())));
}

inline __attribute__((always_inline)) __m256d tan_of(const reduced &r)
{
    __m256d x = _mm256_mul_pd(_mm256_add_pd(r.hi, r.lo), k(0.5));
    __m256d s = _mm256_mul_pd(x, x);
    __m256d u = _mm256_mul_pd(x, poly9(s, tan_coefficients));
    u = _mm256_fmadd_pd(s, u, x);
    __m256d den = _mm256_fmadd_pd(u, u, k(-1.0));
    __m256d num = _mm256_mul_pd(u, k(-2.0));
    __m256d odd = widen(_mm_sub_epi32(_mm_setzero_si128(), _mm_and_si128(r.q, _mm_set1_epi32(1))));
    __m256d top = _mm256_blendv_pd(num, _mm256_xor_pd(den, k(-0.0)), odd);
    __m256d bottom = _mm256_blendv_pd(den, num, odd);
    return _mm256_div_pd(top, bottom);
}

} // namespace

void hoohash_sincos4(__m256d x, __m256d *sin_x, __m256d *cos_x)
{
    if (!in_reduction_range(x)) {
        *sin_x = Sleef_finz_sind4_u35avx2(x);
        *cos_x = Sleef_finz_cosd4_u35avx2(x);
        return;
    }
    reduced r = reduce(x);
    *sin_x = sin_of(r);
    *cos_x = cos_of(r);
}

void hoohash_sincostan4(__m256d x, __m256d *sin_x, __m256d *cos_x, __m256d *tan_x)
{
    if (!in_reduction_range(x)) {
        *sin_x = Sleef_finz_sind4_u35avx2(x);
        *cos_x = Sleef_finz_cosd4_u35avx2(x);
        *tan_x = Sleef_finz_tand4_u35avx2(x);
        return;
    }
    reduced r = reduce(x);
    *sin_x = sin_of(r);
    *cos_x = cos_of(r);
    *tan_x = tan_of(r);
}

namespace {

// Two vectors side by side: each function is one long chain of dependent
// operations, and the processor overlaps two of them where it cannot overlap
// two calls.
template <bool with_tan> void trig8(const __m256d x[2], __m256d sin_x[2], __m256d cos_x[2], __m256d tan_x[2])
{
    if (!in_reduction_range(x[0]) || !in_reduction_range(x[1])) {
        for (int v = 0; v < 2; v++) {
            if constexpr (with_tan)
                hoohash_sincostan4(x[v], &sin_x[v], &cos_x[v], &tan_x[v]);
            else
                hoohash_sincos4(x[v], &sin_x[v], &cos_x[v]);
        }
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

void hoohash_sincos8(const __m256d x[2], __m256d sin_x[2], __m256d cos_x[2])
{
    trig8<false>(x, sin_x, cos_x, nullptr);
}

void hoohash_sincostan8(const __m256d x[2], __m256d sin_x[2], __m256d cos_x[2], __m256d tan_x[2])
{
    trig8<true>(x, sin_x, cos_x, tan_x);
}
