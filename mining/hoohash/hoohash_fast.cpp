// The miner's HooHash: per-job precomputation, BLAKE3 driven block by block,
// the pieces of a pass that every form shares (hoohash_fast_pass.h), and the
// AVX2 form of the matrix step for many nonces at once, their rows in AVX2
// lanes. Every floating-point value is computed with the same operations, in
// the same order, as in hoohash.cpp; only work that cannot change a result is
// moved or shared.
#include "mining/hoohash/hoohash_fast.h"

#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "mining/hoohash/hoohash.h"
#include "mining/hoohash/hoohash_fast_pass.h"
#include "mining/hoohash/hoohash_trig.h"

// BLAKE3's single-block compression from the library built with the program
// (its public API would buffer and recompress the header block per nonce).
extern "C" void blake3_compress_in_place(uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                                         uint64_t counter, uint8_t flags);

namespace {

constexpr uint8_t BLAKE3_CHUNK_START = 1, BLAKE3_CHUNK_END = 2, BLAKE3_ROOT = 8;
constexpr uint32_t BLAKE3_IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                   0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// sw = m * 2^-10 is exact (or both sides are tiny), so sw <= 0.02 is
// m <= 0.02 * 1024 and the last multiply can go.
constexpr double switch_limit = 0.02 * 1024.0;

void put_u64_le(uint8_t *out, uint64_t value)
{
    for (int b = 0; b < 8; b++)
        out[b] = (uint8_t)(value >> (8 * b));
}

void cv_to_bytes(const uint32_t cv[8], uint8_t out[32])
{
    for (int w = 0; w < 8; w++)
        for (int b = 0; b < 4; b++)
            out[4 * w + b] = (uint8_t)(cv[w] >> (8 * b));
}

// Header bytes 64..79 (the last 8 zero bytes and the nonce) are the final
// block of the one chunk.
void first_hash(const hoohash_job *job, uint64_t nonce, uint8_t h1[32])
{
    uint8_t block[64] = {};
    put_u64_le(block + 8, nonce);
    uint32_t cv[8];
    memcpy(cv, job->first_block_cv, sizeof cv);
    blake3_compress_in_place(cv, block, 16, 0, BLAKE3_CHUNK_END | BLAKE3_ROOT);
    cv_to_bytes(cv, h1);
}

// U(d) of the fold; row sums are almost always in [0, 2^63), where it is a
// plain conversion.
inline uint64_t truncate_u64(double d)
{
    if (__builtin_expect(d >= 0.0 && d < 0x1p63, 1))
        return (uint64_t)(int64_t)d;
    return hoohash_truncate_u64(d);
}

void final_hash(const double p[64], const uint8_t h1[32], uint8_t out[32])
{
    uint8_t block[64] = {};
    for (int k = 0; k < 32; k++) {
        uint8_t r = (uint8_t)(truncate_u64(p[2 * k]) + truncate_u64(p[2 * k + 1]));
        block[k] = r ^ h1[k];
    }
    uint32_t cv[8];
    memcpy(cv, BLAKE3_IV, sizeof cv);
    blake3_compress_in_place(cv, block, 32, 0, BLAKE3_CHUNK_START | BLAKE3_CHUNK_END | BLAKE3_ROOT);
    cv_to_bytes(cv, out);
}

double hash_mod_of(const uint8_t h1[32])
{
    uint32_t word = 0;
    for (int w = 0; w < 8; w++)
        word ^= ((uint32_t)h1[4 * w] << 24) | ((uint32_t)h1[4 * w + 1] << 16) |
                ((uint32_t)h1[4 * w + 2] << 8) | (uint32_t)h1[4 * w + 3];
    return (double)word;
}

// The end of a step whose function value y is known.
inline double finish_term(double x, double y, double v)
{
    if (__builtin_expect(std::isfinite(y), 1))
        return (y * v) * 1234.0;
    return hoohash_nonlinear_fallback(x, y);
}

// nonlinear_transform with the vector sin/cos/tan (the same values, one lane
// used): the scalar functions take twice as long on large arguments.
double nonlinear_value(double x)
{
    double xp;
    nonlinear_band band = nonlinear_prepare(x, &xp);
    if (band == BAND_INV_SQRT)
        return nonlinear_inv_sqrt(xp);
    __m256d sn, cs, tn;
    if (band == BAND_EXP_SINCOS) {
        hoohash_sincos4(_mm256_set1_pd(xp), &sn, &cs);
        return std::exp(_mm256_cvtsd_f64(sn) + _mm256_cvtsd_f64(cs));
    }
    if (nonlinear_excluded_angle(xp))
        return 0.0;
    hoohash_sincostan4(_mm256_set1_pd(xp), &sn, &cs, &tn);
    return (_mm256_cvtsd_f64(sn) * _mm256_cvtsd_f64(cs)) * _mm256_cvtsd_f64(tn);
}

// The step that goes through the non-linear function, for one nonce.
__attribute__((noinline)) double nonlinear_term(double entry, double hash_mod, double v, double nonce_mod)
{
    double x = ((entry * hash_mod) * v) + nonce_mod;
    return finish_term(x, nonlinear_value(x), v);
}

// The batch path splits each hash into its 64 rows. A row's steps depend on
// the rows before it only through its first step: non-linear when the switch
// value left by the previous row is at most 0.02, linear otherwise. So every
// row is first computed as if it started linear (row 0 always starts
// non-linear), all rows of PASS_NONCES nonces side by side, one column at a
// time; afterwards each nonce's rows are chained in order and the few whose
// first step should have been non-linear (a few per cent) are computed again.
//
// Walking the columns in step keeps the loop free of branches on the data:
// the 4-row vectors of the linear steps are the same for every nonce, and the
// chains that need the non-linear function at a column are collected and
// served together, sin/cos/tan up to eight arguments per call.
constexpr int PASS_NONCES = (int)HOOHASH_FAST_PASS;
constexpr int CHAINS = PASS_NONCES * 64; // chain n * 64 + i is row i of nonce n
constexpr int CHUNK = 64;                // non-linear steps handled together

// Positions of the set bits of a lane mask, for appending the marked lanes
// of a vector to a list without a branch.
template <int LANES, typename T> struct compress_table {
    alignas(16) T lanes[1 << LANES][LANES];
    constexpr compress_table() : lanes()
    {
        for (int mask = 0; mask < (1 << LANES); mask++) {
            int n = 0;
            for (int l = 0; l < LANES; l++)
                if (mask >> l & 1)
                    lanes[mask][n++] = (T)l;
        }
    }
};
constexpr compress_table<4, int32_t> compress;
constexpr compress_table<8, uint8_t> compress8;


struct pass_state {
    alignas(32) double p[CHAINS];     // row sums, [nonce][row]
    hoohash_pass_input in;
    int32_t event[CHAINS + 8]; // chains whose step at the current column is non-linear
    // One chunk of non-linear steps: argument, transformed argument, nibble
    // and chain of each.
    alignas(32) double x[CHUNK + 4], xp[CHUNK + 4], vv[CHUNK + 4];
    alignas(16) int32_t chain[CHUNK + 4];
    // Chunk positions by band: exp(sin + cos) and sin * cos * tan apart
    // for arguments that take the fast reduction and for the others, so
    // that the vectors of each call are alike; then 1 / sqrt.
    int32_t band[5][CHUNK + 4];
};

inline void append_lanes(int32_t *list, int &count, unsigned mask, int32_t base)
{
    __m128i lanes = _mm_load_si128(reinterpret_cast<const __m128i *>(compress.lanes[mask]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(list + count), _mm_add_epi32(lanes, _mm_set1_epi32(base)));
    count += __builtin_popcount(mask);
}

enum { EXP_FAST, PRODUCT_FAST, EXP_OTHER, PRODUCT_OTHER, INV_SQRT };

// The positions of list `b`: exp(sin + cos) or sin * cos * tan, up to eight
// per call of the trigonometric functions.
template <bool product> void serve_band(pass_state *s, int b, int count)
{
    const int32_t *list = s->band[b];
    for (int q = 0; q < count; q += 8) {
        int n = count - q < 8 ? count - q : 8;
        // Unused lanes repeat the first argument. Built in registers: a vector
        // load of values just stored one by one would wait for the stores.
        auto arg_at = [&](int r) { return s->xp[list[q + (r < n ? r : 0)]]; };
        __m256d a[2] = {_mm256_setr_pd(arg_at(0), arg_at(1), arg_at(2), arg_at(3)),
                         _mm256_setr_pd(arg_at(4), arg_at(5), arg_at(6), arg_at(7))};
        __m256d vs[2], vc[2], vt[2];
        alignas(32) double arg[8], sn[8], cs[8], tn[8];
        _mm256_store_pd(arg, a[0]);
        _mm256_store_pd(arg + 4, a[1]);
        int vectors = n > 4 ? 2 : 1;
        if constexpr (product) {
            if (vectors == 2)
                hoohash_sincostan8(a, vs, vc, vt);
            else
                hoohash_sincostan4(a[0], &vs[0], &vc[0], &vt[0]);
        } else {
            if (vectors == 2)
                hoohash_sincos8(a, vs, vc);
            else
                hoohash_sincos4(a[0], &vs[0], &vc[0]);
        }
        for (int v = 0; v < vectors; v++) {
            _mm256_store_pd(sn + 4 * v, vs[v]);
            _mm256_store_pd(cs + 4 * v, vc[v]);
            if constexpr (product)
                _mm256_store_pd(tn + 4 * v, vt[v]);
        }
        for (int r = 0; r < n; r++) {
            int e = list[q + r];
            double y;
            if constexpr (!product)
                y = std::exp(sn[r] + cs[r]);
            else if (nonlinear_excluded_angle(arg[r]))
                y = 0.0;
            else
                y = (sn[r] * cs[r]) * tn[r];
            double &p = s->p[s->chain[e]];
            p = p + finish_term(s->x[e], y, s->vv[e]);
        }
    }
}

// The non-linear steps of column j for chains event[0..count).
void nonlinear_column(pass_state *s, const hoohash_job *job, int j, const int32_t *event, int count)
{
    // The arguments, read with plain loads: gathers are slow on many
    // processors.
    for (int q = 0; q < count; q += 4) {
        int nn[4], ii[4];
        for (int r = 0; r < 4; r++) {
            nn[r] = event[q + r] >> 6;
            ii[r] = event[q + r] & 63;
        }
        const double *column = job->matrix_t[j];
        __m256d entry = _mm256_setr_pd(column[ii[0]], column[ii[1]], column[ii[2]], column[ii[3]]);
        __m256d hm = _mm256_setr_pd(s->in.hash_mod[nn[0]], s->in.hash_mod[nn[1]], s->in.hash_mod[nn[2]], s->in.hash_mod[nn[3]]);
        __m256d nm = _mm256_setr_pd(s->in.nonce_mod[nn[0]], s->in.nonce_mod[nn[1]], s->in.nonce_mod[nn[2]], s->in.nonce_mod[nn[3]]);
        __m256d vv = _mm256_setr_pd(s->in.v[nn[0]][j], s->in.v[nn[1]][j], s->in.v[nn[2]][j], s->in.v[nn[3]][j]);
        _mm256_store_pd(&s->x[q], _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(entry, hm), vv), nm));
        _mm256_store_pd(&s->vv[q], vv);
        _mm_store_si128(reinterpret_cast<__m128i *>(&s->chain[q]),
                        _mm_loadu_si128(reinterpret_cast<const __m128i *>(event + q)));
    }

    // Transformed arguments and bands, each value exactly as the literal
    // function computes it: all candidates computed, the chosen one selected.
    int banded[5] = {0, 0, 0, 0, 0};
    for (int q = 0; q < count; q += 4) {
        __m256d x = _mm256_load_pd(&s->x[q]);
        __m256d c = _mm256_mul_pd(x, _mm256_set1_pd(1e-6));
        __m256d f1 = _mm256_mul_pd(
            _mm256_add_pd(c, _mm256_mul_pd(_mm256_floor_pd(_mm256_mul_pd(c, _mm256_set1_pd(0.25))), _mm256_set1_pd(-4.0))),
            _mm256_set1_pd(0.25));
        __m256d f2 = _mm256_mul_pd(
            _mm256_add_pd(c, _mm256_mul_pd(_mm256_floor_pd(_mm256_mul_pd(c, _mm256_set1_pd(0.125))), _mm256_set1_pd(-8.0))),
            _mm256_set1_pd(0.125));
        __m256d a1 = _mm256_add_pd(f1, _mm256_set1_pd(1.0));
        __m256d xp = _mm256_div_pd(x, a1);
        xp = _mm256_blendv_pd(xp, _mm256_mul_pd(x, a1), _mm256_cmp_pd(f1, _mm256_set1_pd(0.75), _CMP_LT_OQ));
        xp = _mm256_blendv_pd(xp, _mm256_sub_pd(x, a1), _mm256_cmp_pd(f1, _mm256_set1_pd(0.5), _CMP_LT_OQ));
        xp = _mm256_blendv_pd(xp, _mm256_add_pd(x, a1), _mm256_cmp_pd(f1, _mm256_set1_pd(0.25), _CMP_LT_OQ));
        _mm256_store_pd(&s->xp[q], xp);
        // With a nibble of 0 the argument is nonce_mod, at most 255, so the
        // value is exp(sin + cos) of a small x', finite, and the term
        // (y * 0.0) * 1234.0 is a zero: the sum stays as it is and the step
        // needs nothing more.
        unsigned zero = (unsigned)_mm256_movemask_pd(_mm256_cmp_pd(_mm256_load_pd(&s->vv[q]), _mm256_setzero_pd(), _CMP_EQ_OQ));
        unsigned valid = (count - q >= 4 ? 15u : (1u << (count - q)) - 1) & ~zero;
        unsigned in0 = (unsigned)_mm256_movemask_pd(_mm256_cmp_pd(f2, _mm256_set1_pd(0.33), _CMP_LT_OQ));
        unsigned in01 = (unsigned)_mm256_movemask_pd(_mm256_cmp_pd(f2, _mm256_set1_pd(0.66), _CMP_LT_OQ));
        __m256d axp = _mm256_andnot_pd(_mm256_set1_pd(-0.0), xp);
        unsigned fast = (unsigned)_mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(axp, _mm256_set1_pd(1e14), _CMP_GE_OQ),
                                                                   _mm256_cmp_pd(axp, _mm256_set1_pd(0x1p71), _CMP_LT_OQ)));
        unsigned in1 = in01 & ~in0;
        append_lanes(s->band[EXP_FAST], banded[EXP_FAST], in0 & fast & valid, q);
        append_lanes(s->band[PRODUCT_FAST], banded[PRODUCT_FAST], in1 & fast & valid, q);
        append_lanes(s->band[EXP_OTHER], banded[EXP_OTHER], in0 & ~fast & valid, q);
        append_lanes(s->band[PRODUCT_OTHER], banded[PRODUCT_OTHER], in1 & ~fast & valid, q);
        append_lanes(s->band[INV_SQRT], banded[INV_SQRT], ~in01 & valid, q);
    }

    for (int k = 0; k < banded[INV_SQRT]; k++) {
        int e = s->band[INV_SQRT][k];
        double &p = s->p[s->chain[e]];
        p = p + finish_term(s->x[e], nonlinear_inv_sqrt(s->xp[e]), s->vv[e]);
    }
    serve_band<false>(s, EXP_FAST, banded[EXP_FAST]);
    serve_band<true>(s, PRODUCT_FAST, banded[PRODUCT_FAST]);
    serve_band<false>(s, EXP_OTHER, banded[EXP_OTHER]);
    serve_band<true>(s, PRODUCT_OTHER, banded[PRODUCT_OTHER]);
}

void nonlinear_steps(pass_state *s, const hoohash_job *job, int j, int count)
{
    // Ids are read four at a time: pad with a real one.
    for (int r = 0; r < 3; r++)
        s->event[count + r] = s->event[0];
    for (int q = 0; q < count; q += CHUNK)
        nonlinear_column(s, job, j, s->event + q, count - q < CHUNK ? count - q : CHUNK);
}

// Row i of one nonce when its first step is non-linear.
double row_starting_nonlinear(const hoohash_job *job, const hoohash_pass_input *in, int n, int i)
{
    double p = 0.0;
    double m = 0.0;
    for (int j = 0; j < 64; j++) {
        double term;
        if (m <= switch_limit)
            term = nonlinear_term(job->matrix[i][j], in->hash_mod[n], in->v[n][j], in->nonce_mod[n]);
        else
            term = job->linear[i][j] * in->v[n][j];
        p = p + term;
        m = p + std::floor(p * 0x1p-10) * -1024.0;
    }
    return p;
}

} // namespace

void hoohash_pass_begin(const hoohash_job *job, const uint64_t *nonces, int count, hoohash_pass_input *in)
{
    for (int n = 0; n < count; n++) {
        first_hash(job, nonces[n], in->h1[n]);
        for (int k = 0; k < 32; k++) {
            in->v[n][2 * k] = (double)(in->h1[n][k] >> 4);
            in->v[n][2 * k + 1] = (double)(in->h1[n][k] & 0x0F);
        }
        in->hash_mod[n] = hash_mod_of(in->h1[n]);
        in->nonce_mod[n] = (double)(uint8_t)nonces[n];
    }
}

void hoohash_pass_finish(const hoohash_job *job, const hoohash_pass_input *in, const double *row_sums,
                         int count, uint8_t (*out)[32])
{
    // Chain the rows: recompute those that start non-linear.
    double rows[64];
    for (int n = 0; n < count; n++) {
        rows[0] = row_sums[n * 64];
        for (int i = 1; i < 64; i++) {
            double prev = rows[i - 1];
            double m = prev + std::floor(prev * 0x1p-10) * -1024.0;
            rows[i] = m <= switch_limit ? row_starting_nonlinear(job, in, n, i) : row_sums[n * 64 + i];
        }
        final_hash(rows, in->h1[n], out[n]);
    }
}

__attribute__((noinline, cold)) double hoohash_nonlinear_fallback(double x, double y)
{
    double z = x * 0.1;
    while (std::isfinite(z) && z > 1e-13) {
        printf("[forComplex] Input %0.64f, Output %0.12f\n", z, y);
        z = z * 0.1;
    }
    return 0.0;
}

namespace {

void hash_pass(const hoohash_job *job, const uint64_t *nonces, int count, uint8_t (*out)[32], pass_state *s)
{
    hoohash_pass_begin(job, nonces, count, &s->in);

    // Column 0: row 0 starts non-linear (sw is 0.0), the others are taken
    // to start linear.
    int events = 0;
    for (int n = 0; n < count; n++) {
        for (int i = 0; i < 64; i++)
            s->p[n * 64 + i] = 0.0 + job->linear_t[0][i] * s->in.v[n][0];
        s->p[n * 64] = 0.0;
        s->event[events++] = n * 64;
    }
    nonlinear_steps(s, job, 0, events);

    // With t = p * 2^-10 (exact), p + floor(t) * -1024 is 1024 * (t - floor(t))
    // rounded, and scaling by 1024 commutes with rounding: sw is exactly
    // t - floor(t).
    const __m256d limit = _mm256_set1_pd(0.02);
    const __m256d scale = _mm256_set1_pd(0x1p-10);
    for (int j = 1; j < 64; j++) {
        events = 0;
        for (int k = 0; k < 16; k += 2) {
            const __m256d lin0 = _mm256_load_pd(&job->linear_t[j][4 * k]);
            const __m256d lin1 = _mm256_load_pd(&job->linear_t[j][4 * k + 4]);
            __m256i base = _mm256_set1_epi32(4 * k);
            for (int n = 0; n < count; n++) {
                double *pp = &s->p[n * 64 + 4 * k];
                const __m256d vj = _mm256_broadcast_sd(&s->in.v[n][j]);
                __m256d p0 = _mm256_load_pd(pp), p1 = _mm256_load_pd(pp + 4);
                __m256d t0 = _mm256_mul_pd(p0, scale), t1 = _mm256_mul_pd(p1, scale);
                __m256d m0 = _mm256_sub_pd(t0, _mm256_round_pd(t0, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
                __m256d m1 = _mm256_sub_pd(t1, _mm256_round_pd(t1, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
                __m256d hit0 = _mm256_cmp_pd(m0, limit, _CMP_LE_OQ), hit1 = _mm256_cmp_pd(m1, limit, _CMP_LE_OQ);
                // A chain that waits for the non-linear function adds +0.0
                // here, which leaves its sum as it is (a sum is never -0.0).
                _mm256_store_pd(pp, _mm256_add_pd(p0, _mm256_andnot_pd(hit0, _mm256_mul_pd(lin0, vj))));
                _mm256_store_pd(pp + 4, _mm256_add_pd(p1, _mm256_andnot_pd(hit1, _mm256_mul_pd(lin1, vj))));
                unsigned mask = (unsigned)_mm256_movemask_pd(hit0) | (unsigned)_mm256_movemask_pd(hit1) << 4;
                __m256i lanes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(compress8.lanes[mask])));
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(s->event + events), _mm256_add_epi32(lanes, base));
                events += __builtin_popcount(mask);
                base = _mm256_add_epi32(base, _mm256_set1_epi32(64));
            }
        }
        if (events)
            nonlinear_steps(s, job, j, events);
    }

    hoohash_pass_finish(job, &s->in, s->p, count, out);
}

} // namespace

void hoohash_job_prepare(hoohash_job *job, const uint8_t pre_pow_hash[32], uint64_t timestamp)
{
    memcpy(job->pre_pow_hash, pre_pow_hash, 32);
    job->timestamp = timestamp;
    hoohash_matrix_generate(pre_pow_hash, job->matrix);
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 64; j++)
            job->linear[i][j] = job->matrix[i][j] * 0.0001;
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 64; j++) {
            job->matrix_t[j][i] = job->matrix[i][j];
            job->linear_t[j][i] = job->linear[i][j];
        }

    // Header bytes 0..63: pre-PoW hash, timestamp, the first 24 zero bytes.
    uint8_t block[64] = {};
    memcpy(block, pre_pow_hash, 32);
    put_u64_le(block + 32, timestamp);
    memcpy(job->first_block_cv, BLAKE3_IV, sizeof job->first_block_cv);
    blake3_compress_in_place(job->first_block_cv, block, 64, 0, BLAKE3_CHUNK_START);
}

void hoohash_fast_hash(const hoohash_job *job, uint64_t nonce, uint8_t out[32])
{
    uint8_t h1[32];
    first_hash(job, nonce, h1);
    double v[64];
    for (int k = 0; k < 32; k++) {
        v[2 * k] = (double)(h1[k] >> 4);
        v[2 * k + 1] = (double)(h1[k] & 0x0F);
    }
    double hash_mod = hash_mod_of(h1);
    double nonce_mod = (double)(uint8_t)nonce;

    double p_out[64];
    double m = 0.0;
    for (int i = 0; i < 64; i++) {
        double p = 0.0;
        for (int j = 0; j < 64; j++) {
            double term;
            if (__builtin_expect(m <= switch_limit, 0))
                term = nonlinear_term(job->matrix[i][j], hash_mod, v[j], nonce_mod);
            else
                term = job->linear[i][j] * v[j];
            p = p + term;
            m = p + std::floor(p * 0x1p-10) * -1024.0;
        }
        p_out[i] = p;
    }
    final_hash(p_out, h1, out);
}

void hoohash_fast_hash_batch_avx2(const hoohash_job *job, const uint64_t *nonces, size_t count,
                                  uint8_t (*out)[32])
{
    pass_state s;
    for (size_t done = 0; done < count; done += PASS_NONCES) {
        int n = count - done < (size_t)PASS_NONCES ? (int)(count - done) : PASS_NONCES;
        hash_pass(job, nonces + done, n, out + done, &s);
    }
}
