// The miner's HooHash: per-job precomputation, BLAKE3 driven block by block,
// and the matrix step for several nonces at once in AVX2 lanes. Every
// floating-point value is computed with the same operations, in the same
// order, as in hoohash.cpp; only work that cannot change a result is moved or
// shared.
#include "mining/hoohash/hoohash_fast.h"

#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include <sleef.h>

#include "mining/hoohash/hoohash.h"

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

void final_hash(const double p[64], size_t stride, const uint8_t h1[32], uint8_t out[32])
{
    uint8_t block[64] = {};
    for (int k = 0; k < 32; k++) {
        uint8_t r = (uint8_t)(hoohash_truncate_u64(p[2 * k * stride]) +
                              hoohash_truncate_u64(p[(2 * k + 1) * stride]));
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

// The forComplex fallback for a non-finite function value y: diagnostic
// lines, then a term of 0.0.
__attribute__((noinline, cold)) double fallback_term(double x, double y)
{
    double z = x * 0.1;
    while (std::isfinite(z) && z > 1e-13) {
        printf("[forComplex] Input %0.64f, Output %0.12f\n", z, y);
        z = z * 0.1;
    }
    return 0.0;
}

// The end of a step whose function value y is known.
inline double finish_term(double x, double y, double v)
{
    if (__builtin_expect(std::isfinite(y), 1))
        return (y * v) * 1234.0;
    return fallback_term(x, y);
}

// The step that goes through the non-linear function, for one nonce.
__attribute__((noinline)) double nonlinear_term(double entry, double hash_mod, double v, double nonce_mod)
{
    double x = ((entry * hash_mod) * v) + nonce_mod;
    return finish_term(x, nonlinear_transform(x), v);
}

// Nonces are hashed in groups of GROUP_LANES lanes that walk the 4,096
// steps side by side: one broadcast multiply and one add per linear step for
// all of them. A group whose step needs sin/cos/tan for some lane stops there
// and another group runs; the stopped lanes' arguments are then served four at
// a time by one vector call of each function. About 90 % of the arguments are
// above 1e14, where these calls cost far more than everything else.
constexpr int GROUP_VECS = 2;
constexpr int GROUP_LANES = 4 * GROUP_VECS;
constexpr int GROUPS = 8;
constexpr int TRIG_BATCH = 4;
constexpr unsigned READY_RING = 16; // a power of two above GROUPS
static_assert(READY_RING > GROUPS && (READY_RING & (READY_RING - 1)) == 0);

struct group {
    alignas(32) double v[64][GROUP_LANES];     // nibbles of each lane's first hash
    alignas(32) double p_out[64][GROUP_LANES]; // row sums
    alignas(32) double hash_mod[GROUP_LANES];
    alignas(32) double nonce_mod[GROUP_LANES];
    alignas(32) double p[GROUP_LANES];    // sum of the current row
    alignas(32) double m[GROUP_LANES];    // the switch value sw after the last step
    alignas(32) double term[GROUP_LANES]; // terms of the step the group stopped at
    alignas(32) double x[GROUP_LANES];    // non-linear argument of lanes waiting for sin/cos/tan
    alignas(32) double xp[GROUP_LANES];   // ... after the first band's transformation
    uint8_t h1[GROUP_LANES][32];
    size_t index[GROUP_LANES]; // positions of the nonces in the caller's arrays
    int lanes;       // lanes that carry a nonce of the batch; the others repeat the last one
    int pos;         // next step, i * 64 + j
    int outstanding; // lanes still waiting for sin/cos/tan at pos
    bool resume;     // the terms of the step at pos are complete
    bool active;
};

struct trig_entry {
    int group;
    int lane;
};

struct batch_state {
    const hoohash_job *job;
    const uint64_t *nonces;
    size_t count, next;
    uint8_t (*out)[32];
    group groups[GROUPS];
    // Lanes waiting for exp(sin + cos) and for sin * cos * tan: apart, so
    // tan is computed only for those that need it.
    trig_entry queue[2][GROUPS * GROUP_LANES];
    int queued[2];
    // Groups that can run, first in first out, filled without a branch. The
    // next group to run is then known long before the band of the last
    // step is, so the processor runs ahead instead of waiting for it.
    int ready[READY_RING];
    unsigned ready_head, ready_tail;
};

inline void push_ready(batch_state *b, int gi, bool ready)
{
    b->ready[b->ready_tail % READY_RING] = gi;
    b->ready_tail += ready;
}

void load_group(batch_state *b, group &g)
{
    if (b->next == b->count) {
        g.active = false;
        return;
    }
    g.lanes = 0;
    for (int l = 0; l < GROUP_LANES; l++) {
        if (b->next < b->count) {
            g.index[l] = b->next++;
            g.lanes++;
        } else {
            g.index[l] = g.index[l - 1];
        }
        uint64_t nonce = b->nonces[g.index[l]];
        first_hash(b->job, nonce, g.h1[l]);
        for (int k = 0; k < 32; k++) {
            g.v[2 * k][l] = (double)(g.h1[l][k] >> 4);
            g.v[2 * k + 1][l] = (double)(g.h1[l][k] & 0x0F);
        }
        g.hash_mod[l] = hash_mod_of(g.h1[l]);
        g.nonce_mod[l] = (double)(uint8_t)nonce;
        g.p[l] = 0.0;
        g.m[l] = 0.0; // sw starts at 0.0: the first step is non-linear
    }
    g.pos = 0;
    g.outstanding = 0;
    g.resume = false;
    g.active = true;
}

void finish_group(batch_state *b, group &g)
{
    for (int l = 0; l < g.lanes; l++)
        final_hash(&g.p_out[0][l], GROUP_LANES, g.h1[l], b->out[g.index[l]]);
    load_group(b, g);
}

inline __m256d lane_mask(unsigned bits)
{
    const __m256i lane_bits = _mm256_set_epi64x(8, 4, 2, 1);
    return _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(bits), lane_bits), lane_bits));
}

// A step where `events` marks the lanes that take the non-linear function:
// the others get their linear terms, lanes in the last band get theirs here,
// lanes that need sin/cos/tan queue up, and the group yields. Nothing here
// branches on a long computation, so the next group starts at once.
inline void event_step(batch_state *b, int gi, unsigned events)
{
    group &g = b->groups[gi];
    const int j = g.pos & 63;
    const __m256d linear = _mm256_set1_pd(b->job->linear[g.pos >> 6][j]);
    const __m256d entry = _mm256_set1_pd(b->job->matrix[g.pos >> 6][j]);
    int waiting_total = 0;
#pragma GCC unroll 4
    for (int k = 0; k < GROUP_VECS; k++) {
        __m256d vv = _mm256_load_pd(&g.v[j][4 * k]);
        __m256d term = _mm256_mul_pd(linear, vv);
        unsigned lanes = events >> (4 * k) & 15;
        if (lanes) {
            // The argument and band of the function for the four lanes at
            // once, each value exactly as the literal function computes it
            // (all candidates computed, the chosen one selected), and no
            // branch on them: the next group runs while they are computed.
            __m256d x = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(entry, _mm256_load_pd(&g.hash_mod[4 * k])), vv),
                                      _mm256_load_pd(&g.nonce_mod[4 * k]));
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
            __m256d in_band1 = _mm256_cmp_pd(f2, _mm256_set1_pd(0.33), _CMP_LT_OQ);
            __m256d in_band12 = _mm256_cmp_pd(f2, _mm256_set1_pd(0.66), _CMP_LT_OQ);
            __m256d y = _mm256_div_pd(_mm256_set1_pd(1.0),
                                      _mm256_sqrt_pd(_mm256_add_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), xp),
                                                                   _mm256_set1_pd(1.0))));
            __m256d last = _mm256_andnot_pd(in_band12, lane_mask(lanes));
            term = _mm256_blendv_pd(term, _mm256_mul_pd(_mm256_mul_pd(y, vv), _mm256_set1_pd(1234.0)), last);
            _mm256_store_pd(&g.x[4 * k], x);
            _mm256_store_pd(&g.xp[4 * k], xp);
            // 1/sqrt(|x'| + 1) is not finite only for a NaN x' (never in practice).
            unsigned odd = (unsigned)_mm256_movemask_pd(_mm256_and_pd(
                _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), y), _mm256_set1_pd(INFINITY), _CMP_NLT_UQ), last));
            if (__builtin_expect(odd != 0, 0)) {
                alignas(32) double ys[4], xs[4], ts[4];
                _mm256_store_pd(ys, y);
                _mm256_store_pd(xs, x);
                _mm256_store_pd(ts, term);
                for (; odd; odd &= odd - 1) {
                    int r = __builtin_ctz(odd);
                    ts[r] = finish_term(xs[r], ys[r], g.v[j][4 * k + r]);
                }
                term = _mm256_load_pd(ts);
            }
            unsigned band1 = (unsigned)_mm256_movemask_pd(in_band1);
            unsigned waiting = (unsigned)_mm256_movemask_pd(in_band12) & lanes;
            for (; lanes; lanes &= lanes - 1) {
                int r = __builtin_ctz(lanes);
                int q = 1 - (int)(band1 >> r & 1);
                b->queue[q][b->queued[q]] = {gi, 4 * k + r};
                b->queued[q] += (int)(waiting >> r & 1);
            }
            waiting_total += __builtin_popcount(waiting);
        }
        _mm256_store_pd(&g.term[4 * k], term);
    }
    g.outstanding = waiting_total;
    g.resume = waiting_total == 0;
}


void lane_done(batch_state *b, int gi)
{
    // No branch: the count is rarely known in time for one.
    group &g = b->groups[gi];
    g.outstanding--;
    g.resume = g.outstanding == 0;
    push_ready(b, gi, g.resume);
}

// The term of a lane of queue q from its sin, cos (and tan).
template <int q> inline void finish_trig(batch_state *b, const trig_entry &e, double sn, double cs, double tn)
{
    group &g = b->groups[e.group];
    int l = e.lane;
    double y;
    if constexpr (q == 0)
        y = std::exp(sn + cs);
    else if (g.xp[l] == 1.5707963267948966 || g.xp[l] == 4.71238898038469)
        y = 0.0; // tan is unbounded next to these two; the network defines them as 0
    else
        y = (sn * cs) * tn;
    g.term[l] = finish_term(g.x[l], y, g.v[g.pos & 63][l]);
    lane_done(b, e.group);
}

// sin, cos (and tan) of up to four waiting lanes of queue q, one vector call
// of each.
template <int q> void serve_trig(batch_state *b)
{
    int n = b->queued[q] < TRIG_BATCH ? b->queued[q] : TRIG_BATCH;
    b->queued[q] -= n;
    const trig_entry *queue = &b->queue[q][b->queued[q]];
    alignas(32) double arg[TRIG_BATCH], sn[TRIG_BATCH], cs[TRIG_BATCH], tn[TRIG_BATCH];
    for (int r = 0; r < TRIG_BATCH; r++) {
        const trig_entry &e = queue[r < n ? r : 0];
        arg[r] = b->groups[e.group].xp[e.lane];
    }
    __m256d a = _mm256_load_pd(arg);
    _mm256_store_pd(sn, Sleef_finz_sind4_u35avx2(a));
    _mm256_store_pd(cs, Sleef_finz_cosd4_u35avx2(a));
    if constexpr (q == 1)
        _mm256_store_pd(tn, Sleef_finz_tand4_u35avx2(a));

    // A full call is the usual case: a loop of fixed length.
    if (n == TRIG_BATCH) {
#pragma GCC unroll 4
        for (int r = 0; r < TRIG_BATCH; r++)
            finish_trig<q>(b, queue[r], sn[r], cs[r], tn[r]);
    } else {
        for (int r = 0; r < n; r++)
            finish_trig<q>(b, queue[r], sn[r], cs[r], tn[r]);
    }
}

// Runs group gi until it stops for sin/cos/tan or its nonces are done.
void run_group(batch_state *b, int gi)
{
    group &g = b->groups[gi];
    const hoohash_job *job = b->job;
    // With t = p * 2^-10 (exact), p + floor(t) * -1024 is 1024 * (t - floor(t))
    // rounded, and scaling by 1024 commutes with rounding: sw is exactly
    // t - floor(t), one multiply less per step.
    const __m256d limit = _mm256_set1_pd(0.02);
    const __m256d scale = _mm256_set1_pd(0x1p-10);
    __m256d p[GROUP_VECS], m[GROUP_VECS];
#pragma GCC unroll 4
    for (int k = 0; k < GROUP_VECS; k++) {
        p[k] = _mm256_load_pd(&g.p[4 * k]);
        m[k] = _mm256_load_pd(&g.m[4 * k]);
    }
    auto add_terms = [&](const __m256d *term) {
#pragma GCC unroll 4
        for (int k = 0; k < GROUP_VECS; k++) {
            p[k] = _mm256_add_pd(p[k], term[k]);
            __m256d t = _mm256_mul_pd(p[k], scale);
            m[k] = _mm256_sub_pd(t, _mm256_round_pd(t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
        }
    };
    // Stores the row sums; true when the group is through.
    auto end_row = [&](int row) {
#pragma GCC unroll 4
        for (int k = 0; k < GROUP_VECS; k++) {
            _mm256_store_pd(&g.p_out[row][4 * k], p[k]);
            p[k] = _mm256_setzero_pd();
        }
        if (row < 63)
            return false;
        finish_group(b, g);
        push_ready(b, gi, g.active);
        return true;
    };

    int row = g.pos >> 6;
    int col = g.pos & 63;
    if (g.resume) {
        // The step the group stopped at, with the terms now complete.
        g.resume = false;
        __m256d term[GROUP_VECS];
#pragma GCC unroll 4
        for (int k = 0; k < GROUP_VECS; k++)
            term[k] = _mm256_load_pd(&g.term[4 * k]);
        add_terms(term);
        if (++col == 64) {
            if (end_row(row))
                return;
            row++;
            col = 0;
        }
    }
    for (;;) {
        const double *linear = job->linear[row];
        for (; col < 64; col++) {
            __m256d hit[GROUP_VECS];
            __m256d any = _mm256_setzero_pd();
#pragma GCC unroll 4
            for (int k = 0; k < GROUP_VECS; k++) {
                hit[k] = _mm256_cmp_pd(m[k], limit, _CMP_LE_OQ);
                any = _mm256_or_pd(any, hit[k]);
            }
            if (__builtin_expect(_mm256_movemask_pd(any) != 0, 0)) {
                unsigned events = 0;
#pragma GCC unroll 4
                for (int k = 0; k < GROUP_VECS; k++)
                    events |= (unsigned)_mm256_movemask_pd(hit[k]) << (4 * k);
                g.pos = row * 64 + col;
#pragma GCC unroll 4
                for (int k = 0; k < GROUP_VECS; k++) {
                    _mm256_store_pd(&g.p[4 * k], p[k]);
                    _mm256_store_pd(&g.m[4 * k], m[k]);
                }
                // Even when the step is complete (only last-band lanes), the
                // group goes to the back of the line: no branch waits for
                // the band.
                event_step(b, gi, events);
                push_ready(b, gi, g.resume);
                return;
            }
            const __m256d a = _mm256_broadcast_sd(&linear[col]);
            __m256d term[GROUP_VECS];
#pragma GCC unroll 4
            for (int k = 0; k < GROUP_VECS; k++)
                term[k] = _mm256_mul_pd(a, _mm256_load_pd(&g.v[col][4 * k]));
            add_terms(term);
        }
        if (end_row(row))
            return;
        row++;
        col = 0;
    }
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
    final_hash(p_out, 1, h1, out);
}

void hoohash_fast_hash_batch(const hoohash_job *job, const uint64_t *nonces, size_t count,
                             uint8_t (*out)[32])
{
    batch_state b;
    b.job = job;
    b.nonces = nonces;
    b.count = count;
    b.next = 0;
    b.out = out;
    b.queued[0] = b.queued[1] = 0;
    b.ready_head = b.ready_tail = 0;
    for (int gi = 0; gi < GROUPS; gi++) {
        load_group(&b, b.groups[gi]);
        push_ready(&b, gi, b.groups[gi].active);
    }
    // Run every group that can, then serve the full queues, which makes
    // groups runnable again.
    for (;;) {
        while (b.ready_head != b.ready_tail)
            run_group(&b, b.ready[b.ready_head++ % READY_RING]);
        bool served = false;
        while (b.queued[0] >= TRIG_BATCH) {
            serve_trig<0>(&b);
            served = true;
        }
        while (b.queued[1] >= TRIG_BATCH) {
            serve_trig<1>(&b);
            served = true;
        }
        if (!served) {
            // Every group waits and no queue is full: serve a short batch.
            if (b.queued[0] + b.queued[1] == 0)
                break;
            if (b.queued[0] >= b.queued[1])
                serve_trig<0>(&b);
            else
                serve_trig<1>(&b);
        }
    }
}
