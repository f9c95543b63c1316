// The legacy SIMD cores against OpenSSL, one thread: SHA-256 transform time
// per block, double-SHA-256 nonces per second, and scrypt ROMix hashes per
// second for each lane count at N = 1024 and N = 16384. Variants the
// processor cannot run are skipped.
#include <benchmark/benchmark.h>
#include <cpuid.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <cstring>
#include <vector>

#include "legacy/legacy.h"

namespace {

bool has_xop()
{
    unsigned a, b, c, d;
    return __get_cpuid(0x80000001, &a, &b, &c, &d) && ((c >> 11) & 1);
}

bool runnable(benchmark::State &st, bool ok)
{
    if (!ok)
        st.SkipWithError("this processor cannot run the variant");
    return ok;
}

// Time per block, as a rate inverted: the counter reads as seconds per block.
void per_block(benchmark::State &st, int lanes)
{
    st.counters["per_block"] =
        benchmark::Counter(double(st.iterations()) * lanes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    st.SetItemsProcessed(st.iterations() * lanes);
}

void BM_sha256x4_transform(benchmark::State &st, legacy::sha256x4_core_fn core, bool ok)
{
    if (!runnable(st, ok))
        return;
    alignas(64) uint32_t state[32], block[64];
    legacy::sha256x4_init(state);
    for (int i = 0; i < 64; i++)
        block[i] = uint32_t(i * 0x9e3779b9u);
    for (auto _ : st) {
        legacy::sha256x4_transform_with(core, state, block, 1);
        benchmark::DoNotOptimize(state);
    }
    per_block(st, 4);
}
BENCHMARK_CAPTURE(BM_sha256x4_transform, sse2, legacy::sha256x4_core_sse2, true);
BENCHMARK_CAPTURE(BM_sha256x4_transform, avx, legacy::sha256x4_core_avx, __builtin_cpu_supports("avx"));
BENCHMARK_CAPTURE(BM_sha256x4_transform, xop, legacy::sha256x4_core_xop, has_xop());

void BM_sha256x8_transform(benchmark::State &st)
{
    if (!runnable(st, legacy::cpu_has_avx2()))
        return;
    alignas(64) uint32_t state[64], block[128];
    legacy::sha256x8_init(state);
    for (int i = 0; i < 128; i++)
        block[i] = uint32_t(i * 0x9e3779b9u);
    for (auto _ : st) {
        legacy::sha256x8_transform(state, block, 1);
        benchmark::DoNotOptimize(state);
    }
    per_block(st, 8);
}
BENCHMARK(BM_sha256x8_transform);

// OpenSSL's SHA-256 as a caller that hashes in a loop uses it: the digest
// looked up once and one context reused. The one-shot SHA256() looks the
// implementation up on every call, which costs several times the hashing
// itself and would flatter every core compared with it.
struct openssl_sha256 {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ~openssl_sha256()
    {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }
#else
    const EVP_MD *md = EVP_sha256();
    ~openssl_sha256() { EVP_MD_CTX_free(ctx); }
#endif
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();

    openssl_sha256() = default;
    openssl_sha256(const openssl_sha256 &) = delete;
    openssl_sha256 &operator=(const openssl_sha256 &) = delete;

    bool usable(benchmark::State &st) const
    {
        if (!md || !ctx)
            st.SkipWithError("OpenSSL has no SHA-256 context");
        return md && ctx;
    }
    bool digest(const uint8_t *bytes, size_t n, uint8_t out[32])
    {
        unsigned length = 0;
        return EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, bytes, n) == 1 &&
               EVP_DigestFinal_ex(ctx, out, &length) == 1;
    }
};

// OpenSSL's SHA-256 of a 55-byte message: one block with its set-up.
void BM_openssl_sha256_block(benchmark::State &st)
{
    openssl_sha256 sha;
    if (!sha.usable(st))
        return;
    uint8_t msg[55] = {}, out[32] = {};
    for (auto _ : st) {
        if (!sha.digest(msg, sizeof msg, out)) {
            st.SkipWithError("SHA-256 failed");
            break;
        }
        msg[0] = out[0];
    }
    per_block(st, 1);
}
BENCHMARK(BM_openssl_sha256_block);

using search_fn = void (*)(uint32_t *, uint32_t *, const uint32_t *, const uint32_t *);

// The search's cost does not depend on the words, so any prepared-looking
// arrays serve; the nonces advance as a miner's would.
void BM_sha256d_search(benchmark::State &st, search_fn search, int lanes, bool ok)
{
    if (!runnable(st, ok))
        return;
    alignas(64) uint32_t hash[64] = {}, data[512] = {}, midstate[64], prehash[64];
    for (int i = 0; i < 64; i++) {
        midstate[i] = uint32_t(i * 0x01000193u);
        prehash[i] = uint32_t(i * 0x9e3779b9u);
    }
    for (int j = 0; j < lanes; j++)
        data[4 * lanes + j] = 0x80000000;
    uint32_t nonce = 0;
    for (auto _ : st) {
        for (int j = 0; j < lanes; j++)
            data[3 * lanes + j] = nonce++;
        search(hash, data, midstate, prehash);
        benchmark::DoNotOptimize(hash);
    }
    st.SetItemsProcessed(st.iterations() * lanes);
}
BENCHMARK_CAPTURE(BM_sha256d_search, sse2, legacy::sha256d_search_x4_sse2, 4, true);
BENCHMARK_CAPTURE(BM_sha256d_search, avx, legacy::sha256d_search_x4_avx, 4, __builtin_cpu_supports("avx"));
BENCHMARK_CAPTURE(BM_sha256d_search, xop, legacy::sha256d_search_x4_xop, 4, has_xop());
BENCHMARK_CAPTURE(BM_sha256d_search, avx2_x8, legacy::sha256d_search_x8, 8, legacy::cpu_has_avx2() == 1);

// OpenSSL's double SHA-256 of an 80-byte header, one nonce per call.
void BM_openssl_sha256d_header(benchmark::State &st)
{
    openssl_sha256 sha;
    if (!sha.usable(st))
        return;
    uint8_t header[80] = {}, first[32], second[32];
    uint32_t nonce = 0;
    for (auto _ : st) {
        memcpy(header + 76, &nonce, 4);
        nonce++;
        if (!sha.digest(header, sizeof header, first) || !sha.digest(first, sizeof first, second)) {
            st.SkipWithError("SHA-256 failed");
            break;
        }
        benchmark::DoNotOptimize(second);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_openssl_sha256d_header);

using romix_fn = void (*)(void *, void *, uint64_t);

// Hashes per second: one call makes `lanes` ROMix results.
void BM_scrypt_romix(benchmark::State &st, romix_fn romix, int lanes, bool ok)
{
    if (!runnable(st, ok))
        return;
    const uint64_t n = uint64_t(st.range(0));
    std::vector<uint8_t> x(128 * lanes, 0x5c), scratch(128 * lanes * n);
    for (auto _ : st) {
        romix(x.data(), scratch.data(), n);
        benchmark::DoNotOptimize(x.data());
    }
    st.SetItemsProcessed(st.iterations() * lanes);
}
BENCHMARK_CAPTURE(BM_scrypt_romix, x1_sse2, legacy::scrypt_romix_x1_sse2, 1, true)->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(BM_scrypt_romix, x1_scalar, legacy::scrypt_romix_x1_scalar, 1, true)->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(BM_scrypt_romix, x3_sse2, legacy::scrypt_romix_x3_sse2, 3, true)->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(BM_scrypt_romix, x3_avx, legacy::scrypt_romix_x3_avx, 3, __builtin_cpu_supports("avx"))
    ->Arg(1024)
    ->Arg(16384);
BENCHMARK_CAPTURE(BM_scrypt_romix, x3_xop, legacy::scrypt_romix_x3_xop, 3, has_xop())->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(BM_scrypt_romix, x6_avx2, legacy::scrypt_romix_x6, 6, legacy::cpu_has_avx2() == 1)
    ->Arg(1024)
    ->Arg(16384);

// OpenSSL's whole scrypt (r = 1, p = 1): ROMix with PBKDF2 around it.
void BM_openssl_scrypt(benchmark::State &st)
{
    const uint64_t n = uint64_t(st.range(0));
    uint8_t key[32];
    for (auto _ : st) {
        if (EVP_PBE_scrypt("password", 8, reinterpret_cast<const uint8_t *>("salt"), 4, n, 1, 1, 0, key,
                           sizeof key) != 1) {
            st.SkipWithError("EVP_PBE_scrypt failed");
            break;
        }
        benchmark::DoNotOptimize(key);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_openssl_scrypt)->Arg(1024)->Arg(16384);

} // namespace
