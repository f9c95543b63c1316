// The AVX-512 form of the batch path: hoohash_fast.cpp's column loop with
// eight rows of a nonce per vector (sixteen per step), the non-linear steps
// eight at a time with their inputs picked from registers, and sin/cos/tan
// up to sixteen arguments per call. Every floating-point value is the one
// the AVX2 form computes, with the same operations in the same order; lane
// masks replace its blends and lookup tables, and the row sums are carried
// times 2^-10 (exact, see SUM_SCALE). The first hashes, the rows computed
// again and the final hashes are the shared ones.

// GCC 12's AVX-512 intrinsics start some results from an undefined vector,
// which it then reports as (maybe) uninitialized (GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "mining/hoohash/hoohash.h"
#include "mining/hoohash/hoohash_fast.h"
#include "mining/hoohash/hoohash_fast_pass.h"
#include "mining/hoohash/hoohash_trig_avx512.h"

namespace {

constexpr int PASS_NONCES = (int)HOOHASH_FAST_PASS;
constexpr int CHAINS = PASS_NONCES * 64; // chain n * 64 + i is row i of nonce n
constexpr int CHUNK = 256; // non-linear steps handled together: a column's, nearly always

// The row sums are kept times 2^-10 while the columns are walked: the
// linear step then needs no scaling before its switch test. Scaling by a
// power of two is exact and commutes with the rounding of every product and
// sum here (no value comes near the subnormal range: a non-zero matrix
// entry is at least 2.3e-4, and every sum is finite), so each scaled value
// is exactly 2^-10 times the literal one.
constexpr double SUM_SCALE = 0x1p-10;

struct pass_state {
    alignas(64) double p[CHAINS]; // row sums times SUM_SCALE, [nonce][row]
    hoohash_pass_input in;
    alignas(64) int32_t event[CHAINS + 16]; // chains whose step at the current column is non-linear
    // One chunk of non-linear steps: argument, transformed argument, nibble
    // and chain of each.
    alignas(64) double x[CHUNK + 8], xp[CHUNK + 8], vv[CHUNK + 8];
    alignas(64) int32_t chain[CHUNK + 8];
    // Chunk positions by band, as in the AVX2 form.
    alignas(64) int32_t band[5][CHUNK + 8];
};

enum { EXP_FAST, PRODUCT_FAST, EXP_OTHER, PRODUCT_OTHER, INV_SQRT };

inline void append_lanes(int32_t *list, int &count, __mmask8 mask, __m256i lanes)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(list + count), _mm256_maskz_compress_epi32(mask, lanes));
    count += __builtin_popcount(mask);
}

// Eight values of the chunk at list[q..q+8), built in registers (a vector
// load of values just stored one by one would wait for the stores); lanes
// from n on repeat the first, so that a vector of arguments stays within one
// range of the trigonometric functions.
inline __attribute__((always_inline)) __m512d lanes_of(const double *values, const int32_t *list, int q, int n)
{
    auto at = [&](int r) { return values[list[q + (r < n ? r : 0)]]; };
    return _mm512_setr_pd(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7));
}

// Adds the terms (y * v) * 1234.0 of function values y to their sums; a lane
// whose y is not finite takes the fallback.
inline void add_terms(pass_state *s, const int32_t *list, int q, int n, __m512d y, __m512d v)
{
    alignas(64) double term[8];
    _mm512_store_pd(term, _mm512_mul_pd(_mm512_mul_pd(_mm512_mul_pd(y, v), _mm512_set1_pd(1234.0)),
                                        _mm512_set1_pd(SUM_SCALE)));
    // Finite: |y| below infinity (NaN fails too).
    __mmask8 finite = _mm512_cmp_pd_mask(_mm512_abs_pd(y), _mm512_set1_pd(INFINITY), _CMP_LT_OQ);
    if (__builtin_expect((finite | (0xFFu << n)) != 0xFF, 0)) {
        alignas(64) double ys[8];
        _mm512_store_pd(ys, y);
        for (int r = 0; r < n; r++)
            if (!(finite >> r & 1))
                term[r] = hoohash_nonlinear_fallback(s->x[list[q + r]], ys[r]);
    }
    for (int r = 0; r < n; r++) {
        double &p = s->p[s->chain[list[q + r]]];
        p = p + term[r];
    }
}

// The positions of list `b`: exp(sin + cos) or sin * cos * tan, up to
// sixteen per call of the trigonometric functions.
template <bool product> void serve_band(pass_state *s, int b, int count)
{
    const int32_t *list = s->band[b];
    for (int q = 0; q < count; q += 16) {
        const int n = count - q < 16 ? count - q : 16, vectors = n > 8 ? 2 : 1;
        alignas(64) __m512d a[2], sn[2], cs[2], tn[2];
        for (int v = 0; v < vectors; v++)
            a[v] = lanes_of(s->xp, list, q + 8 * v, n - 8 * v);
        if constexpr (product) {
            if (vectors == 2)
                hoohash_sincostan16_avx512(a, sn, cs, tn);
            else
                hoohash_sincostan8_avx512(a, sn, cs, tn);
        } else {
            if (vectors == 2)
                hoohash_sincos16_avx512(a, sn, cs);
            else
                hoohash_sincos8_avx512(a, sn, cs);
        }
        for (int v = 0; v < vectors; v++) {
            const int used = n - 8 * v < 8 ? n - 8 * v : 8;
            __m512d y;
            if constexpr (product) {
                __mmask8 excluded = _mm512_cmp_pd_mask(a[v], _mm512_set1_pd(1.5707963267948966), _CMP_EQ_OQ) |
                                    _mm512_cmp_pd_mask(a[v], _mm512_set1_pd(4.71238898038469), _CMP_EQ_OQ);
                y = _mm512_maskz_mov_pd((__mmask8)~excluded, _mm512_mul_pd(_mm512_mul_pd(sn[v], cs[v]), tn[v]));
            } else {
                // exp is glibc's, one value at a time.
                alignas(64) double e[8];
                _mm512_store_pd(e, _mm512_add_pd(sn[v], cs[v]));
                for (int r = 0; r < 8; r++)
                    e[r] = r < used ? std::exp(e[r]) : 0.0;
                y = _mm512_load_pd(e);
            }
            add_terms(s, list, q + 8 * v, used, y, lanes_of(s->vv, list, q + 8 * v, used));
        }
    }
}

// The non-linear steps of column j for chains event[0..count); the ids after
// them, up to a multiple of eight, are real chains too.
void nonlinear_column(pass_state *s, const hoohash_job *job, int j, const int32_t *event, int count)
{
    // The arguments. Everything a step needs is in registers: the column's
    // 64 matrix entries and the pass's 32 hash_mod, nonce_mod and nibble
    // values, picked per lane by permutes (gathers are slow on many
    // processors: microcoded, or slowed by mitigations). Nonces past the
    // pass's count are never picked.
    __m512d entries[8], hash_mods[4], nonce_mods[4], nibbles[4];
    alignas(64) double nibble[PASS_NONCES];
    for (int n = 0; n < PASS_NONCES; n++)
        nibble[n] = s->in.v[n][j];
    for (int c = 0; c < 8; c++)
        entries[c] = _mm512_loadu_pd(&job->matrix_t[j][8 * c]);
    for (int c = 0; c < 4; c++) {
        hash_mods[c] = _mm512_load_pd(&s->in.hash_mod[8 * c]);
        nonce_mods[c] = _mm512_load_pd(&s->in.nonce_mod[8 * c]);
        nibbles[c] = _mm512_load_pd(&nibble[8 * c]);
    }
    // Entry idx & 31 of t[0..4) (idx & 15 within a pair, bit 4 picks the pair).
    auto pick32 = [](const __m512d *t, __m512i idx) {
        __m512d low = _mm512_permutex2var_pd(t[0], idx, t[1]), high = _mm512_permutex2var_pd(t[2], idx, t[3]);
        return _mm512_mask_blend_pd(_mm512_test_epi64_mask(idx, _mm512_set1_epi64(16)), low, high);
    };
    for (int q = 0; q < count; q += 8) {
        __m256i ev = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(event + q));
        __m512i row = _mm512_cvtepu32_epi64(ev); // its low 6 bits
        __m512i nonce = _mm512_srli_epi64(row, 6);
        __m512d entry = _mm512_mask_blend_pd(_mm512_test_epi64_mask(row, _mm512_set1_epi64(32)),
                                             pick32(entries, row), pick32(entries + 4, row));
        __m512d hm = pick32(hash_mods, nonce), nm = pick32(nonce_mods, nonce), vv = pick32(nibbles, nonce);
        _mm512_store_pd(&s->x[q], _mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(entry, hm), vv), nm));
        _mm512_store_pd(&s->vv[q], vv);
        _mm256_store_si256(reinterpret_cast<__m256i *>(&s->chain[q]), ev);
    }

    // Transformed arguments and bands, each value exactly as the literal
    // function computes it: all candidates computed, the chosen one kept.
    int banded[5] = {0, 0, 0, 0, 0};
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int q = 0; q < count; q += 8) {
        __m512d x = _mm512_load_pd(&s->x[q]);
        __m512d c = _mm512_mul_pd(x, _mm512_set1_pd(1e-6));
        __m512d f1 = _mm512_mul_pd(
            _mm512_add_pd(c, _mm512_mul_pd(_mm512_roundscale_pd(_mm512_mul_pd(c, _mm512_set1_pd(0.25)), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC),
                                           _mm512_set1_pd(-4.0))),
            _mm512_set1_pd(0.25));
        __m512d f2 = _mm512_mul_pd(
            _mm512_add_pd(c, _mm512_mul_pd(_mm512_roundscale_pd(_mm512_mul_pd(c, _mm512_set1_pd(0.125)), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC),
                                           _mm512_set1_pd(-8.0))),
            _mm512_set1_pd(0.125));
        __m512d a1 = _mm512_add_pd(f1, _mm512_set1_pd(1.0));
        __m512d xp = _mm512_div_pd(x, a1);
        xp = _mm512_mask_mov_pd(xp, _mm512_cmp_pd_mask(f1, _mm512_set1_pd(0.75), _CMP_LT_OQ), _mm512_mul_pd(x, a1));
        xp = _mm512_mask_mov_pd(xp, _mm512_cmp_pd_mask(f1, _mm512_set1_pd(0.5), _CMP_LT_OQ), _mm512_sub_pd(x, a1));
        xp = _mm512_mask_mov_pd(xp, _mm512_cmp_pd_mask(f1, _mm512_set1_pd(0.25), _CMP_LT_OQ), _mm512_add_pd(x, a1));
        _mm512_store_pd(&s->xp[q], xp);
        // A nibble of 0 makes the term a zero (see the AVX2 form).
        __mmask8 zero = _mm512_cmp_pd_mask(_mm512_load_pd(&s->vv[q]), _mm512_setzero_pd(), _CMP_EQ_OQ);
        __mmask8 valid = (__mmask8)((count - q >= 8 ? 0xFFu : (1u << (count - q)) - 1) & ~zero);
        __mmask8 in0 = _mm512_cmp_pd_mask(f2, _mm512_set1_pd(0.33), _CMP_LT_OQ);
        __mmask8 in01 = _mm512_cmp_pd_mask(f2, _mm512_set1_pd(0.66), _CMP_LT_OQ);
        __m512d axp = _mm512_abs_pd(xp);
        __mmask8 fast = _mm512_cmp_pd_mask(axp, _mm512_set1_pd(1e14), _CMP_GE_OQ) &
                        _mm512_cmp_pd_mask(axp, _mm512_set1_pd(0x1p71), _CMP_LT_OQ);
        __mmask8 in1 = in01 & ~in0;
        __m256i at = _mm256_add_epi32(lane, _mm256_set1_epi32(q));
        append_lanes(s->band[EXP_FAST], banded[EXP_FAST], in0 & fast & valid, at);
        append_lanes(s->band[PRODUCT_FAST], banded[PRODUCT_FAST], in1 & fast & valid, at);
        append_lanes(s->band[EXP_OTHER], banded[EXP_OTHER], in0 & ~fast & valid, at);
        append_lanes(s->band[PRODUCT_OTHER], banded[PRODUCT_OTHER], in1 & ~fast & valid, at);
        append_lanes(s->band[INV_SQRT], banded[INV_SQRT], ~in01 & valid, at);
    }

    // 1 / sqrt(|x'| + 1), correctly rounded in every lane as in the scalar
    // function.
    const int32_t *list = s->band[INV_SQRT];
    for (int q = 0; q < banded[INV_SQRT]; q += 8) {
        int n = banded[INV_SQRT] - q < 8 ? banded[INV_SQRT] - q : 8;
        __m512d xp = lanes_of(s->xp, list, q, n);
        __m512d y = _mm512_div_pd(_mm512_set1_pd(1.0), _mm512_sqrt_pd(_mm512_add_pd(_mm512_abs_pd(xp), _mm512_set1_pd(1.0))));
        add_terms(s, list, q, n, y, lanes_of(s->vv, list, q, n));
    }
    serve_band<false>(s, EXP_FAST, banded[EXP_FAST]);
    serve_band<true>(s, PRODUCT_FAST, banded[PRODUCT_FAST]);
    serve_band<false>(s, EXP_OTHER, banded[EXP_OTHER]);
    serve_band<true>(s, PRODUCT_OTHER, banded[PRODUCT_OTHER]);
}

void nonlinear_steps(pass_state *s, const hoohash_job *job, int j, int count)
{
    // Ids are read eight at a time: pad with a real one.
    for (int r = 0; r < 7; r++)
        s->event[count + r] = s->event[0];
    for (int q = 0; q < count; q += CHUNK)
        nonlinear_column(s, job, j, s->event + q, count - q < CHUNK ? count - q : CHUNK);
}

void hash_pass(const hoohash_job *job, const uint64_t *nonces, int count, uint8_t (*out)[32], pass_state *s)
{
    hoohash_pass_begin(job, nonces, count, &s->in);

    // Column 0: row 0 starts non-linear (sw is 0.0), the others are taken
    // to start linear.
    int events = 0;
    for (int n = 0; n < count; n++) {
        for (int i = 0; i < 64; i++)
            s->p[n * 64 + i] = 0.0 + (job->linear_t[0][i] * SUM_SCALE) * s->in.v[n][0];
        s->p[n * 64] = 0.0;
        s->event[events++] = n * 64;
    }
    nonlinear_steps(s, job, 0, events);

    // sw <= 0.02 as t - floor(t) <= 0.02 with t = p * 2^-10, the scaled sum
    // (see the AVX2 form), t - floor(t) in one instruction. It rounds toward minus
    // infinity where the difference is inexact, but that happens only for
    // t in (-1, 0) and a difference above 0.5, so the comparison with 0.02
    // comes out as in the AVX2 form; sums are always finite.
    const __m512d limit = _mm512_set1_pd(0.02);
    const __m512d scale = _mm512_set1_pd(SUM_SCALE);
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (int j = 1; j < 64; j++) {
        events = 0;
        for (int k = 0; k < 64; k += 16) {
            const __m512d lin0 = _mm512_mul_pd(_mm512_loadu_pd(&job->linear_t[j][k]), scale);
            const __m512d lin1 = _mm512_mul_pd(_mm512_loadu_pd(&job->linear_t[j][k + 8]), scale);
            __m512i base = _mm512_add_epi32(lanes, _mm512_set1_epi32(k));
            for (int n = 0; n < count; n++) {
                double *pp = &s->p[n * 64 + k];
                const __m512d vj = _mm512_set1_pd(s->in.v[n][j]);
                __m512d p0 = _mm512_load_pd(pp), p1 = _mm512_load_pd(pp + 8);
                __m512d m0 = _mm512_reduce_pd(p0, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
                __m512d m1 = _mm512_reduce_pd(p1, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
                // Lanes that go on linearly: not (m <= 0.02).
                __mmask8 go0 = _mm512_cmp_pd_mask(m0, limit, _CMP_NLE_UQ), go1 = _mm512_cmp_pd_mask(m1, limit, _CMP_NLE_UQ);
                // A chain that waits for the non-linear function keeps its sum.
                _mm512_store_pd(pp, _mm512_mask_add_pd(p0, go0, p0, _mm512_mul_pd(lin0, vj)));
                _mm512_store_pd(pp + 8, _mm512_mask_add_pd(p1, go1, p1, _mm512_mul_pd(lin1, vj)));
                __mmask16 hit = _mm512_knot(_mm512_kunpackb(go1, go0));
                _mm512_storeu_si512(s->event + events, _mm512_maskz_compress_epi32(hit, base));
                events += __builtin_popcount(hit);
                base = _mm512_add_epi32(base, _mm512_set1_epi32(64));
            }
        }
        if (events)
            nonlinear_steps(s, job, j, events);
    }

    for (int c = 0; c < count * 64; c += 8)
        _mm512_store_pd(&s->p[c], _mm512_mul_pd(_mm512_load_pd(&s->p[c]), _mm512_set1_pd(1.0 / SUM_SCALE)));
    hoohash_pass_finish(job, &s->in, s->p, count, out);
}

} // namespace

void hoohash_fast_hash_batch_avx512(const hoohash_job *job, const uint64_t *nonces, size_t count,
                                    uint8_t (*out)[32])
{
    pass_state s;
    for (size_t done = 0; done < count; done += PASS_NONCES) {
        int n = count - done < (size_t)PASS_NONCES ? (int)(count - done) : PASS_NONCES;
        hash_pass(job, nonces + done, n, out + done, &s);
    }
}
