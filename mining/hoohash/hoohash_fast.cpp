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

// The step that goes through the non-linear function.
__attribute__((noinline)) double nonlinear_term(double entry, double hash_mod, double v, double nonce_mod)
{
    double x = ((entry * hash_mod) * v) + nonce_mod;
    double y = nonlinear_transform(x);
    if (std::isfinite(y))
        return (y * v) * 1234.0;
    double z = x * 0.1;
    while (std::isfinite(z) && z > 1e-13) {
        printf("[forComplex] Input %0.64f, Output %0.12f\n", z, y);
        z = z * 0.1;
    }
    return 0.0;
}

// NV vectors of four lanes each: one nonce per lane, all lanes at the same
// matrix entry. The linear steps of all lanes are one broadcast multiply and
// add; a lane whose switch value asks for the non-linear function gets it on
// its own.
template <int NV>
void hash_lanes(const hoohash_job *job, const uint64_t *nonces, uint8_t (*out)[32])
{
    constexpr int L = 4 * NV;
    uint8_t h1[L][32];
    alignas(32) double v[64][L];
    alignas(32) double hash_mod[L], nonce_mod[L];
    alignas(32) double p_out[64][L];

    for (int lane = 0; lane < L; lane++) {
        first_hash(job, nonces[lane], h1[lane]);
        for (int k = 0; k < 32; k++) {
            v[2 * k][lane] = (double)(h1[lane][k] >> 4);
            v[2 * k + 1][lane] = (double)(h1[lane][k] & 0x0F);
        }
        hash_mod[lane] = hash_mod_of(h1[lane]);
        nonce_mod[lane] = (double)(uint8_t)nonces[lane];
    }

    const __m256d limit = _mm256_set1_pd(switch_limit);
    const __m256d scale = _mm256_set1_pd(0x1p-10);
    const __m256d minus_1024 = _mm256_set1_pd(-1024.0);
    __m256d m[NV];
    for (int k = 0; k < NV; k++)
        m[k] = _mm256_setzero_pd(); // sw starts at 0.0: the first step is non-linear

    for (int i = 0; i < 64; i++) {
        __m256d p[NV];
        for (int k = 0; k < NV; k++)
            p[k] = _mm256_setzero_pd();
        for (int j = 0; j < 64; j++) {
            const __m256d a = _mm256_broadcast_sd(&job->linear[i][j]);
            __m256d term[NV];
            unsigned events = 0;
            for (int k = 0; k < NV; k++) {
                events |= (unsigned)_mm256_movemask_pd(_mm256_cmp_pd(m[k], limit, _CMP_LE_OQ)) << (4 * k);
                term[k] = _mm256_mul_pd(a, _mm256_load_pd(&v[j][4 * k]));
            }
            if (__builtin_expect(events != 0, 0)) {
                alignas(32) double t[L];
                for (int k = 0; k < NV; k++)
                    _mm256_store_pd(&t[4 * k], term[k]);
                do {
                    int lane = __builtin_ctz(events);
                    events &= events - 1;
                    t[lane] = nonlinear_term(job->matrix[i][j], hash_mod[lane], v[j][lane], nonce_mod[lane]);
                } while (events);
                for (int k = 0; k < NV; k++)
                    term[k] = _mm256_load_pd(&t[4 * k]);
            }
            for (int k = 0; k < NV; k++) {
                p[k] = _mm256_add_pd(p[k], term[k]);
                __m256d whole = _mm256_round_pd(_mm256_mul_pd(p[k], scale), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
                m[k] = _mm256_add_pd(p[k], _mm256_mul_pd(whole, minus_1024));
            }
        }
        for (int k = 0; k < NV; k++)
            _mm256_store_pd(&p_out[i][4 * k], p[k]);
    }

    for (int lane = 0; lane < L; lane++)
        final_hash(&p_out[0][lane], L, h1[lane], out[lane]);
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
    size_t done = 0;
    for (; done + 8 <= count; done += 8)
        hash_lanes<2>(job, nonces + done, out + done);
    for (; done + 4 <= count; done += 4)
        hash_lanes<1>(job, nonces + done, out + done);
    for (; done < count; done++)
        hoohash_fast_hash(job, nonces[done], out[done]);
}
