// AES rounds against the FIPS-197 Appendix B trace, and the wide multiply
// against the compiler's 128-bit integers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "legacy/legacy.h"
namespace {

struct aes_step {
    uint8_t start[16];
    uint8_t key[16];
    uint8_t next[16];
};

// FIPS-197 Appendix B: the state at the start of a round, that round's key
// from the expansion, and the state at the start of the next round.
const aes_step fips197_trace[] = {
    {{0x19, 0x3d, 0xe3, 0xbe, 0xa0, 0xf4, 0xe2, 0x2b, 0x9a, 0xc6, 0x8d, 0x2a, 0xe9, 0xf8, 0x48, 0x08},
     {0xa0, 0xfa, 0xfe, 0x17, 0x88, 0x54, 0x2c, 0xb1, 0x23, 0xa3, 0x39, 0x39, 0x2a, 0x6c, 0x76, 0x05},
     {0xa4, 0x9c, 0x7f, 0xf2, 0x68, 0x9f, 0x35, 0x2b, 0x6b, 0x5b, 0xea, 0x43, 0x02, 0x6a, 0x50, 0x49}},
    {{0xa4, 0x9c, 0x7f, 0xf2, 0x68, 0x9f, 0x35, 0x2b, 0x6b, 0x5b, 0xea, 0x43, 0x02, 0x6a, 0x50, 0x49},
     {0xf2, 0xc2, 0x95, 0xf2, 0x7a, 0x96, 0xb9, 0x43, 0x59, 0x35, 0x80, 0x7a, 0x73, 0x59, 0xf6, 0x7f},
     {0xaa, 0x8f, 0x5f, 0x03, 0x61, 0xdd, 0xe3, 0xef, 0x82, 0xd2, 0x4a, 0xd2, 0x68, 0x32, 0x46, 0x9a}},
};

class LegacyAes : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!legacy::cpu_has_aesni())
            GTEST_SKIP() << "no AES-NI on this processor";
    }
};

TEST_F(LegacyAes, OneRoundFollowsTheFips197Trace)
{
    for (const aes_step &s : fips197_trace) {
        // alignas(16) with out + 3 and key + 1 puts the output and key off every 16-byte boundary,
        // and the input stays aligned, so aes_round_once is shown to accept operands at any
        // address.
        alignas(16) uint8_t in[16], out[32], key[17];
        memcpy(in, s.start, 16);
        memcpy(key + 1, s.key, 16); // operands may stand anywhere
        legacy::aes_round_once(in, out + 3, key + 1);
        EXPECT_EQ(memcmp(out + 3, s.next, 16), 0);
        // The source buffer must be read only: a distinct output must leave `in` exactly as it
        // was.
        EXPECT_EQ(memcmp(in, s.start, 16), 0) << "input changed";
        // In place.
        legacy::aes_round_once(in, in, key + 1);
        // Passing the same pointer as input and output must give the same next state as the
        // out-of-place call above.
        EXPECT_EQ(memcmp(in, s.next, 16), 0);
    }
}

TEST_F(LegacyAes, TenRoundsAreTenSingleRounds)
{
    std::mt19937 rng(197);
    // Even iterations copy the first round key into all ten slots and odd ones keep ten random
    // keys, so both a repeated key and a fresh key per round are covered.
    for (int n = 0; n < 20; n++) {
        alignas(16) uint8_t keys[160], state[16], expected[16];
        for (auto &b : keys)
            b = uint8_t(rng());
        for (auto &b : state)
            b = uint8_t(rng());
        // Ten copies of one key, then ten different keys.
        if (n % 2 == 0)
            for (int i = 1; i < 10; i++)
                memcpy(keys + 16 * i, keys, 16);
        memcpy(expected, state, 16);
        // The expected state is built from ten single rounds using the keys at offsets 0, 16, …,
        // 144. aes_rounds_ten must consume the 160 key bytes in that same order.
        for (int i = 0; i < 10; i++)
            legacy::aes_round_once(expected, expected, keys + 16 * i);
        legacy::aes_rounds_ten(state, keys);
        EXPECT_EQ(memcmp(state, expected, 16), 0);
    }
}

TEST(LegacyMultiply, FullProductOfTwo64BitWords)
{
    const uint64_t max = ~0ull;
    struct product {
        uint64_t a, b, low, high;
    };
    // Worked rows: max * max = 2^128 - 2^65 + 1, so low is 1 and high is max - 1; max * 2 = 2^65 -
    // 2, so low is max - 1 and high is 1; 0xffffffff squared is 2^64 - 2^33 + 1, which still fits
    // in the low word.
    const product table[] = {
        {max, max, 1, max - 1},
        {0, max, 0, 0},
        {3, 5, 15, 0},
        {1ull << 32, 1ull << 32, 0, 1},
        {1ull << 63, 2, 0, 1},
        {max, 2, max - 1, 1},
        {0xffffffffull, 0xffffffffull, 0xfffffffe00000001ull, 0},
    };
    for (const product &p : table) {
        // high starts as a nonzero value, so a call that never writes it fails on every row that
        // expects 0.
        uint64_t high = 0xdead;
        EXPECT_EQ(legacy::mul_64x64_128(p.a, p.b, &high), p.low) << p.a << " * " << p.b;
        EXPECT_EQ(high, p.high) << p.a << " * " << p.b;
    }
    std::mt19937_64 rng(128);
    for (int n = 0; n < 1000; n++) {
        // Shifting b right by n % 64 sweeps its width from 64 bits down to 1 bit, so the high word
        // ranges from full down to small or zero.
        uint64_t a = rng(), b = rng() >> (n % 64), high;
        // The compiler's unsigned __int128 product is the independent reference; its low and high
        // 64 bits are compared separately.
        unsigned __int128 p = (unsigned __int128)a * b;
        ASSERT_EQ(legacy::mul_64x64_128(a, b, &high), uint64_t(p));
        ASSERT_EQ(high, uint64_t(p >> 64));
    }
}

} // namespace
