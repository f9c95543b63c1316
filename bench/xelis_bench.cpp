// Single-thread XELIS v2 rates, each step alone and the whole hash, for the
// fast form and the portable reference. items_per_second is hashes per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "mining/work.h"
#include "xelis/xelis_v2.h"

namespace {

// A miner's state: the stage record and its 2 MiB scratch area, on one huge
// page where the kernel gives one (as the miner's is): stage 3's random
// reads then miss no TLB entry.
struct bench_stage {
    thread_stage *stage;
    bench_stage()
    {
        stage = static_cast<thread_stage *>(aligned_alloc(64, sizeof(thread_stage)));
        memset(static_cast<void *>(stage), 0, sizeof *stage);
        stage->scratchpad = static_cast<uint8_t *>(aligned_alloc(2u << 20, 2u << 20));
        madvise(stage->scratchpad, 2u << 20, MADV_HUGEPAGE);
        memset(stage->scratchpad, 0, 2u << 20);
    }
    ~bench_stage()
    {
        free(stage->scratchpad);
        free(stage);
    }
};

// A mining buffer laid out as the XELIS dialect's: the nonce at byte 40.
void fill_input(uint8_t input[112])
{
    for (int i = 0; i < 112; i++)
        input[i] = uint8_t(i * 37 + 11);
}

void set_nonce(uint8_t input[112], uint64_t nonce) { memcpy(input + 40, &nonce, 8); }

void run_stage1(benchmark::State &st, void (*stage1)(const uint8_t *, uint8_t *))
{
    bench_stage s;
    uint8_t input[112];
    fill_input(input);
    uint64_t nonce = 0;
    for (auto _ : st) {
        set_nonce(input, nonce++);
        stage1(input, s.stage->scratchpad);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}

void run_stage3(benchmark::State &st, void (*stage3)(uint8_t *))
{
    bench_stage s;
    uint8_t input[112];
    fill_input(input);
    xelis_v2_stage1(input, s.stage->scratchpad);
    // Each run works on the previous run's output, which is as mixed as a
    // fresh stage-1 scratchpad.
    for (auto _ : st) {
        stage3(s.stage->scratchpad);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}

void run_hash(benchmark::State &st,
              void (*hash)(const uint8_t *, size_t, uint8_t *, thread_stage *, int))
{
    bench_stage s;
    uint8_t input[112], out[32];
    fill_input(input);
    uint64_t nonce = 0;
    for (auto _ : st) {
        set_nonce(input, nonce++);
        hash(input, 112, out, s.stage, 0);
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed(st.iterations());
}

void BM_xelis_v2_stage1_fast(benchmark::State &st) { run_stage1(st, xelis_v2_stage1); }
void BM_xelis_v2_stage1_reference(benchmark::State &st) { run_stage1(st, xelis_v2_stage1_ref); }
void BM_xelis_v2_stage3_fast(benchmark::State &st) { run_stage3(st, xelis_v2_stage3); }
void BM_xelis_v2_stage3_reference(benchmark::State &st) { run_stage3(st, xelis_v2_stage3_ref); }
void BM_xelis_v2_hash_fast(benchmark::State &st) { run_hash(st, xelis_v2_hash); }
void BM_xelis_v2_hash_reference(benchmark::State &st) { run_hash(st, xelis_v2_hash_ref); }

// Stage 3's loop with every row of the operation table replaced by one XOR.
// Not the hash: the floor that the chain of index, two loads and the stores
// sets on these machines, which no faster form of the rows can go below.
// Set against BM_xelis_v2_stage3_fast it shows what the rows cost.
void chain_floor(uint8_t *scratchpad)
{
    typedef uint64_t word_t __attribute__((may_alias));
    constexpr uint64_t N = XELIS_SCRATCHPAD_SIZE / 16;
    auto rotl = [](uint64_t x, uint64_t n) { return (x << (n & 63)) | (x >> (-n & 63)); };
    auto rotr = [](uint64_t x, uint64_t n) { return (x >> (n & 63)) | (x << (-n & 63)); };
    word_t *A = reinterpret_cast<word_t *>(scratchpad), *B = A + N;
    uint64_t R = B[N - 1], r = 0;
    for (int i = 0; i < 3; i++)
        for (uint64_t j = 0; j < N; j++) {
            uint64_t a = A[R % N], b = B[~rotr(R, r) % N], c = A[r];
            r = r + 1 == 2 * N ? 0 : r + 1;
            R = rotl(R ^ a ^ b ^ c, 1);
            uint64_t t = A[N - 1 - j] ^ R;
            A[N - 1 - j] = t;
            B[j] ^= rotr(t, R);
        }
}

void BM_xelis_v2_stage3_chain_floor(benchmark::State &st) { run_stage3(st, chain_floor); }

// The final step, the same in both forms.
void BM_xelis_v2_final_blake3(benchmark::State &st)
{
    bench_stage s;
    uint8_t input[112], out[32];
    fill_input(input);
    xelis_v2_stage1(input, s.stage->scratchpad);
    for (auto _ : st) {
        xelis_v2_final(s.stage->scratchpad, out);
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed(st.iterations());
}

BENCHMARK(BM_xelis_v2_stage1_fast);
BENCHMARK(BM_xelis_v2_stage1_reference);
BENCHMARK(BM_xelis_v2_stage3_fast);
BENCHMARK(BM_xelis_v2_stage3_reference);
BENCHMARK(BM_xelis_v2_stage3_chain_floor);
BENCHMARK(BM_xelis_v2_final_blake3);
BENCHMARK(BM_xelis_v2_hash_fast);
BENCHMARK(BM_xelis_v2_hash_reference);

} // namespace
