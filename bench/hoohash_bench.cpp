// Single-thread HooHash rates: the literal function and the miner's path,
// both over one fixed job.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "mining/hoohash/hoohash.h"
#include "mining/hoohash/hoohash_fast.h"

namespace {

// A real job of the network, so the matrix and the band mix are typical.
const uint8_t job_pre_pow_hash[32] = {
    0x1a, 0x15, 0xbf, 0xf2, 0x4e, 0xb2, 0x72, 0xda, 0x4a, 0xdc, 0x88, 0x0d, 0xba, 0x1d, 0xd1, 0x7c,
    0xee, 0x20, 0x4d, 0xc1, 0x2d, 0x03, 0x9e, 0x92, 0xe7, 0x6b, 0x2d, 0xc7, 0x34, 0xe1, 0x7c, 0x73};
const uint64_t job_timestamp = 1791717730261ull;
const uint64_t job_first_nonce = 81001670438518223ull;

void BM_hoohash_reference(benchmark::State &st)
{
    auto state = std::make_unique<hoohash_state>();
    memcpy(state->pre_pow_hash, job_pre_pow_hash, 32);
    hoohash_matrix_generate(state->pre_pow_hash, state->matrix);
    state->timestamp = job_timestamp;
    state->nonce = job_first_nonce;
    uint8_t out[32];
    for (auto _ : st) {
        hoohash_pow(state.get(), out);
        benchmark::DoNotOptimize(out);
        state->nonce++;
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_hoohash_reference);

// Batches as the miner hashes them, in the form `form` (or the miner's own
// choice).
void run_batches(benchmark::State &st, bool in_use, hoohash_fast_form form)
{
    if (in_use)
        form = hoohash_fast_form_in_use();
    if (!hoohash_fast_form_available(form)) {
        st.SkipWithError("this processor cannot run that form");
        return;
    }
    st.SetLabel(hoohash_fast_form_name(form));
    auto job = std::make_unique<hoohash_job>();
    hoohash_job_prepare(job.get(), job_pre_pow_hash, job_timestamp);
    uint64_t nonces[HOOHASH_FAST_BATCH];
    uint8_t out[HOOHASH_FAST_BATCH][32];
    uint64_t next = job_first_nonce;
    for (auto _ : st) {
        for (auto &nonce : nonces)
            nonce = next++;
        if (in_use)
            hoohash_fast_hash_batch(job.get(), nonces, HOOHASH_FAST_BATCH, out);
        else
            hoohash_fast_hash_batch_in(form, job.get(), nonces, HOOHASH_FAST_BATCH, out);
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed(st.iterations() * HOOHASH_FAST_BATCH);
}

// What the miner runs: the job prepared once, nonces in the miner's batches,
// the form picked for this processor.
void BM_hoohash_fast(benchmark::State &st)
{
    run_batches(st, true, HOOHASH_FAST_AVX2);
}
BENCHMARK(BM_hoohash_fast);

// Each form forced, to compare them on one processor.
void BM_hoohash_fast_in(benchmark::State &st, hoohash_fast_form form)
{
    run_batches(st, false, form);
}
BENCHMARK_CAPTURE(BM_hoohash_fast_in, avx2, HOOHASH_FAST_AVX2);
BENCHMARK_CAPTURE(BM_hoohash_fast_in, avx512, HOOHASH_FAST_AVX512);

// One nonce per call, for callers that cannot batch.
void BM_hoohash_fast_single(benchmark::State &st)
{
    auto job = std::make_unique<hoohash_job>();
    hoohash_job_prepare(job.get(), job_pre_pow_hash, job_timestamp);
    uint64_t nonce = job_first_nonce;
    uint8_t out[32];
    for (auto _ : st) {
        hoohash_fast_hash(job.get(), nonce++, out);
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_hoohash_fast_single);

} // namespace
