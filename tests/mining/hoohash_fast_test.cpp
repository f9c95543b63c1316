// The miner's HooHash path, each form of it, against blocks of the network and
// against the literal function on many nonces and several kinds of seeds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "mining/hoohash/hoohash.h"
#include "mining/hoohash/hoohash_fast.h"
#include "support/hoohash_vectors.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

// Every test runs for each form of the batch path; a form this processor
// cannot run is skipped with a message.
class HoohashFast : public ::testing::TestWithParam<hoohash_fast_form> {
  protected:
    void SetUp() override
    {
        // The check runs before each test, so every test below may assume the form can execute.
        if (!hoohash_fast_form_available(GetParam()))
            GTEST_SKIP() << "this processor cannot run the " << hoohash_fast_form_name(GetParam())
                         << " form of the batch path; it is not tested here";
    }
    // An ASSERT inside a helper returns only from the helper: the failure is recorded, but the
    // test body goes on. A false return from the batch call fails the test here.
    void hash_batch(const hoohash_job *job, const uint64_t *nonces, size_t count, uint8_t (*out)[32])
    {
        ASSERT_TRUE(hoohash_fast_hash_batch_in(GetParam(), job, nonces, count, out));
    }
};

TEST_P(HoohashFast, ReproducesBlocksOfTheNetwork)
{
    auto vectors = load_hoohash_vectors();
    ASSERT_FALSE(vectors.empty()) << "no vectors in " BRINDLE_VECTORS_DIR;
    auto job = std::make_unique<hoohash_job>();
    for (const auto &v : vectors) {
        // The job is prepared from the vector's pre-PoW hash and timestamp. The single-nonce path
        // is checked first, then the batch paths.
        hoohash_job_prepare(job.get(), v.pre_pow_hash.data(), v.timestamp);
        uint8_t out[32];
        hoohash_fast_hash(job.get(), v.nonce, out);
        EXPECT_EQ(hex_of(out, 32), hex_of(v.pow_hash.data(), 32)) << "vector line " << v.line;

        // The vector's nonce at every place of a pass, among other nonces,
        // and first in a second pass.
        constexpr size_t count = HOOHASH_FAST_PASS + 1;
        for (size_t place = 0; place <= HOOHASH_FAST_PASS; place++) {
            uint64_t nonces[count];
            for (size_t k = 0; k < count; k++)
                nonces[k] = v.nonce + k - place;
            uint8_t outs[count][32];
            hash_batch(job.get(), nonces, count, outs);
            EXPECT_EQ(hex_of(outs[place], 32), hex_of(v.pow_hash.data(), 32))
                << "vector line " << v.line << " place " << place;
        }
    }
}

// One reference setup. seed serves as pre_pow_hash for both the literal state and the job, and
// nonces start at first_nonce.
struct seed_case {
    const char *name;
    uint8_t seed[32];
    uint64_t timestamp;
    uint64_t first_nonce;
};

std::vector<seed_case> seed_cases()
{
    std::vector<seed_case> cases;
    seed_case zero{"zero", {}, 0, 0};
    cases.push_back(zero);
    // all-0xFF takes the largest timestamp and starts 700 below the top nonce. counting starts 300
    // below 2^32, so the 0x10001 step crosses into the upper half between its first and second
    // nonce.
    seed_case ones{"all-0xFF", {}, UINT64_MAX, UINT64_MAX - 700};
    memset(ones.seed, 0xFF, 32);
    cases.push_back(ones);
    seed_case counting{"counting", {}, 1791717730261ull, (uint64_t(1) << 32) - 300};
    for (int k = 0; k < 32; k++)
        counting.seed[k] = uint8_t(k);
    cases.push_back(counting);
    std::mt19937_64 rng(20261216);
    for (int r = 0; r < 2; r++) {
        // Braced initializers evaluate left to right, so the timestamp takes the first draw and
        // first_nonce the second, the same on every run.
        seed_case random{"random", {}, rng(), rng()};
        for (auto &byte : random.seed)
            byte = uint8_t(rng());
        cases.push_back(random);
    }
    return cases;
}

TEST_P(HoohashFast, AgreesWithReferenceOverManyNonces)
{
    constexpr size_t per_seed = 2000;
    // state feeds hoohash_pow and job feeds the batch path; both are built from the same seed and
    // timestamp.
    auto state = std::make_unique<hoohash_state>();
    auto job = std::make_unique<hoohash_job>();
    for (const auto &c : seed_cases()) {
        memcpy(state->pre_pow_hash, c.seed, 32);
        // The matrix must be generated from the seed before hoohash_pow reads the state.
        hoohash_matrix_generate(state->pre_pow_hash, state->matrix);
        state->timestamp = c.timestamp;
        hoohash_job_prepare(job.get(), c.seed, c.timestamp);

        // Odd count: full batches, a half batch and single nonces at the end.
        std::vector<uint64_t> nonces(per_seed + 5);
        for (size_t k = 0; k < nonces.size(); k++)
            nonces[k] = c.first_nonce + k * 0x10001ull; // wraps past 2^64 for all-0xFF
        std::vector<std::array<uint8_t, 32>> fast(nonces.size());
        hash_batch(job.get(), nonces.data(), nonces.size(), reinterpret_cast<uint8_t(*)[32]>(fast.data()));
        int mismatches = 0;
        for (size_t k = 0; k < nonces.size(); k++) {
            state->nonce = nonces[k];
            uint8_t expected[32];
            hoohash_pow(state.get(), expected);
            // Only the first three mismatches per seed are printed. The count checked after the
            // loop still includes all of them.
            if (memcmp(expected, fast[k].data(), 32) != 0 && ++mismatches <= 3)
                ADD_FAILURE() << c.name << " nonce " << nonces[k] << ": " << hex_of(fast[k].data(), 32)
                              << " != " << hex_of(expected, 32);
            // Every 97th nonce (indices 0, 97, 194, …) is also checked through the single-nonce
            // entry.
            if (k % 97 == 0) {
                uint8_t single[32];
                hoohash_fast_hash(job.get(), nonces[k], single);
                EXPECT_EQ(memcmp(single, expected, 32), 0) << c.name << " nonce " << nonces[k];
            }
        }
        EXPECT_EQ(mismatches, 0) << c.name;
    }
}

TEST_P(HoohashFast, BatchesOfAnySize)
{
    auto vectors = load_hoohash_vectors();
    ASSERT_FALSE(vectors.empty());
    // The case is built from the second vector of the set.
    const auto &v = vectors[1];
    auto job = std::make_unique<hoohash_job>();
    hoohash_job_prepare(job.get(), v.pre_pow_hash.data(), v.timestamp);

    // Nothing to do: nothing written.
    uint8_t untouched[1][32] = {{0xAA}};
    hash_batch(job.get(), nullptr, 0, untouched);
    EXPECT_EQ(untouched[0][0], 0xAA);

    // Partial passes, and one nonce repeated within and across passes.
    for (size_t count : {1u, 3u, 9u, 17u, 63u}) {
        std::vector<uint64_t> nonces(count);
        // Indices 0, 3, 6, … get the vector's nonce, so it repeats within a batch and, for counts
        // past one pass, across passes. The other indices get v.nonce + k.
        for (size_t k = 0; k < count; k++)
            nonces[k] = k % 3 == 0 ? v.nonce : v.nonce + k;
        std::vector<std::array<uint8_t, 32>> out(count);
        hash_batch(job.get(), nonces.data(), count, reinterpret_cast<uint8_t(*)[32]>(out.data()));
        for (size_t k = 0; k < count; k++) {
            uint8_t expected[32];
            hoohash_fast_hash(job.get(), nonces[k], expected);
            EXPECT_EQ(hex_of(out[k].data(), 32), hex_of(expected, 32)) << "count " << count << " index " << k;
            // Every repeat of the vector's nonce must also match the network's PoW hash.
            if (nonces[k] == v.nonce) {
                EXPECT_EQ(hex_of(out[k].data(), 32), hex_of(v.pow_hash.data(), 32));
            }
        }
    }
}

// The miner's own pattern: back-to-back full batches over one job, nonces in
// counter order, checked against the literal function.
TEST_P(HoohashFast, ConsecutiveMinerBatches)
{
    // The seed is fixed and drives the random seed bytes, the timestamp and the starting nonce.
    std::mt19937_64 rng(77);
    uint8_t seed[32];
    for (auto &byte : seed)
        byte = uint8_t(rng());
    const uint64_t timestamp = rng();
    auto state = std::make_unique<hoohash_state>();
    memcpy(state->pre_pow_hash, seed, 32);
    hoohash_matrix_generate(state->pre_pow_hash, state->matrix);
    state->timestamp = timestamp;
    auto job = std::make_unique<hoohash_job>();
    hoohash_job_prepare(job.get(), seed, timestamp);

    uint64_t next = rng();
    for (int batch = 0; batch < 3; batch++) {
        uint64_t nonces[HOOHASH_FAST_BATCH];
        for (auto &nonce : nonces)
            nonce = next++;
        uint8_t out[HOOHASH_FAST_BATCH][32];
        hash_batch(job.get(), nonces, HOOHASH_FAST_BATCH, out);
        int mismatches = 0;
        for (size_t k = 0; k < HOOHASH_FAST_BATCH; k++) {
            state->nonce = nonces[k];
            uint8_t expected[32];
            hoohash_pow(state.get(), expected);
            if (memcmp(expected, out[k], 32) != 0 && ++mismatches <= 3)
                ADD_FAILURE() << "batch " << batch << " nonce " << nonces[k];
        }
        EXPECT_EQ(mismatches, 0) << "batch " << batch;
    }
}

// Both forms are always instantiated, and SetUp skips the one this processor lacks. The test names
// come out as avx2 or avx512.
INSTANTIATE_TEST_SUITE_P(Forms, HoohashFast, ::testing::Values(HOOHASH_FAST_AVX2, HOOHASH_FAST_AVX512),
                         [](const auto &info) { return std::string(info.param == HOOHASH_FAST_AVX2 ? "avx2" : "avx512"); });

// The miner's own entry point runs the form picked for this processor and
// gives the literal function's hashes.
TEST(HoohashFastForm, PickedFormHashesLikeTheLiteralFunction)
{
    std::mt19937_64 rng(2026);
    auto state = std::make_unique<hoohash_state>();
    for (auto &byte : state->pre_pow_hash)
        byte = uint8_t(rng());
    hoohash_matrix_generate(state->pre_pow_hash, state->matrix);
    state->timestamp = rng();
    auto job = std::make_unique<hoohash_job>();
    hoohash_job_prepare(job.get(), state->pre_pow_hash, state->timestamp);
    // Two full passes plus five, so the picked form also meets a partial pass at the end.
    constexpr size_t count = 2 * HOOHASH_FAST_PASS + 5;
    uint64_t nonces[count];
    for (auto &nonce : nonces)
        nonce = rng();
    uint8_t out[count][32];
    // This entry takes no form argument; it runs whichever form was picked for this processor.
    hoohash_fast_hash_batch(job.get(), nonces, count, out);
    for (size_t k = 0; k < count; k++) {
        state->nonce = nonces[k];
        uint8_t expected[32];
        hoohash_pow(state.get(), expected);
        EXPECT_EQ(hex_of(out[k], 32), hex_of(expected, 32)) << "nonce " << nonces[k];
    }
    EXPECT_TRUE(hoohash_fast_form_available(hoohash_fast_form_in_use()));
    // The printed line is what ProcessorWithoutAvx512RunsTheAvx2Form looks for in the child's
    // output.
    std::printf("form picked: %s\n", hoohash_fast_form_name(hoohash_fast_form_in_use()));
}

// On a processor with AVX2 and without AVX-512 the AVX2 form is picked and
// nothing else runs: the test above again, in this program run under an
// emulated Haswell processor (an AVX-512 instruction would end it).
TEST(HoohashFastForm, ProcessorWithoutAvx512RunsTheAvx2Form)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes do not run under the emulator";
#endif
    const char *qemu = "/usr/bin/qemu-x86_64";
    // The test is skipped when the emulator is not executable at that path.
    if (access(qemu, X_OK) != 0)
        GTEST_SKIP() << "no qemu-x86_64";
    char self[4096];
    // readlink neither terminates the path nor succeeds always (it returns -1 on failure). Hence
    // one byte is kept spare, and the terminator is written at length.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = 0;
    temp_dir dir;
    std::string copy = dir.copy(self, "hoohash_fast_test");
    // An empty path means the executable could not be copied.
    ASSERT_FALSE(copy.empty()) << self;
    // The child runs the copy under qemu with the Haswell processor model, with only the
    // picked-form test selected.
    spawned_process p({"-cpu", "Haswell", copy, "--gtest_filter=HoohashFastForm.PickedFormHashesLikeTheLiteralFunction"},
                      {}, qemu);
    // Waits up to 120 seconds for a zero exit status, attaching both output streams on failure.
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(120)), 0) << p.out() << p.err();
    // The picked form must print as AVX2, and gtest's summary must show the one selected test
    // passed.
    EXPECT_NE(p.out().find("form picked: AVX2\n"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("[  PASSED  ] 1 test."), std::string::npos) << p.out();
}

// The choice from CPUID and XCR0: AVX-512 only with every feature it uses
// and with the operating system saving all of its state.
TEST(HoohashFastForm, PicksAvx512OnlyWithEverythingItNeeds)
{
    // These are the CPUID leaf 1 ECX bits for FMA and OSXSAVE and the leaf 7 EBX bits for AVX2 and
    // AVX-512 F, DQ, BW and VL. ecx and ebx set all of them.
    constexpr uint32_t fma = 1u << 12, osxsave = 1u << 27;
    constexpr uint32_t avx2 = 1u << 5, f = 1u << 16, dq = 1u << 17, vl = 1u << 31, bw = 1u << 30;
    constexpr uint32_t ecx = fma | osxsave, ebx = avx2 | f | dq | vl | bw;
    constexpr uint64_t xcr0 = 0xE7; // x87, SSE, AVX, opmask, ZMM upper halves, ZMM16-31
    struct {
        const char *name;
        uint32_t ecx, ebx;
        uint64_t xcr0;
        hoohash_fast_form want;
    } cases[] = {
        {"everything", ecx, ebx, xcr0, HOOHASH_FAST_AVX512},
        {"without BW (not used)", ecx, ebx & ~bw, xcr0, HOOHASH_FAST_AVX512},
        {"AVX2 processor", ecx, avx2, 0x7, HOOHASH_FAST_AVX2},
        {"without DQ", ecx, ebx & ~dq, xcr0, HOOHASH_FAST_AVX2},
        {"without VL", ecx, ebx & ~vl, xcr0, HOOHASH_FAST_AVX2},
        {"without F", ecx, ebx & ~f, xcr0, HOOHASH_FAST_AVX2},
        {"without AVX2", ecx, ebx & ~avx2, xcr0, HOOHASH_FAST_AVX2},
        {"without FMA", osxsave, ebx, xcr0, HOOHASH_FAST_AVX2},
        {"no OSXSAVE", fma, ebx, xcr0, HOOHASH_FAST_AVX2},
        {"OS saves no opmask", ecx, ebx, xcr0 & ~0x20ull, HOOHASH_FAST_AVX2},
        {"OS saves no ZMM upper halves", ecx, ebx, xcr0 & ~0x40ull, HOOHASH_FAST_AVX2},
        {"OS saves no ZMM16-31", ecx, ebx, xcr0 & ~0x80ull, HOOHASH_FAST_AVX2},
        {"OS saves no YMM", ecx, ebx, xcr0 & ~0x4ull, HOOHASH_FAST_AVX2},
    };
    // Each case clears one requirement from the full set, and only the BW case keeps the AVX-512
    // form. The AVX2 processor case uses xcr0 0x7, the x87, SSE and AVX bits alone. pick_form
    // takes the registers as arguments, so every combination is tested on any host.
    for (const auto &c : cases)
        EXPECT_EQ(hoohash_fast_pick_form(c.ecx, c.ebx, c.xcr0), c.want) << c.name;
}

} // namespace
