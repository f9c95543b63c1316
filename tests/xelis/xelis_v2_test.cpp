// XELIS v2 on the CPU: the building blocks against their published answers,
// both forms against the known answers, and the fast form against the
// reference on many inputs.
#include <gtest/gtest.h>

#include <blake3.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <immintrin.h>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mining/work.h"
#include "xelis/xelis_v2.h"
#include "xelis/xelis_v2_div.h"
#include "xelis/xelis_v2_parts.h"

namespace {

std::vector<uint8_t> unhex(const std::string &text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// name = value lines of tests/data/xelis_v2_known.txt.
const std::map<std::string, std::string> &known()
{
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> t;
        std::ifstream in(std::string(BRINDLE_SOURCE_DIR) + "/tests/data/xelis_v2_known.txt");
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find(" = ");
            if (line.empty() || line[0] == '#' || eq == std::string::npos)
                continue;
            t[line.substr(0, eq)] = line.substr(eq + 3);
        }
        return t;
    }();
    return table;
}

std::string answer(const std::string &name)
{
    auto it = known().find(name);
    EXPECT_NE(it, known().end()) << name;
    return it == known().end() ? std::string() : it->second;
}

// A thread_stage with its own scratch area, as a miner has one.
struct owned_stage {
    thread_stage *stage;
    owned_stage()
    {
        stage = static_cast<thread_stage *>(aligned_alloc(64, sizeof(thread_stage)));
        memset(static_cast<void *>(stage), 0, sizeof *stage);
        stage->scratchpad = static_cast<uint8_t *>(aligned_alloc(64, 2u << 20));
    }
    ~owned_stage()
    {
        free(stage->scratchpad);
        free(stage);
    }
};

struct scratch {
    uint8_t *bytes = static_cast<uint8_t *>(aligned_alloc(64, XELIS_SCRATCHPAD_SIZE));
    ~scratch() { free(bytes); }
};

__attribute__((target("aes"))) void aes_round_instruction(const uint8_t in[16], const uint8_t key[16],
                                                           uint8_t out[16])
{
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_aesenc_si128(s, k));
}

TEST(XelisBlocks, ChaCha)
{
    uint8_t zero_key[32] = {}, zero_nonce[12] = {}, block[64];
    xelis_chacha_block(zero_key, zero_nonce, 0, 8, block);
    EXPECT_EQ(hex(block, 8), answer("chacha8.zero_block0_head"));

    std::vector<uint8_t> key = unhex(answer("chacha20.key")), nonce = unhex(answer("chacha20.nonce"));
    ASSERT_EQ(key.size(), 32u);
    ASSERT_EQ(nonce.size(), 12u);
    xelis_chacha_block(key.data(), nonce.data(), 1, 20, block);
    EXPECT_EQ(hex(block, 64), answer("chacha20.block"));
}

TEST(XelisBlocks, AesRound)
{
    std::vector<uint8_t> in = unhex(answer("aes.round1_in")), key = unhex(answer("aes.round1_key"));
    ASSERT_EQ(in.size(), 16u);
    ASSERT_EQ(key.size(), 16u);
    uint8_t out[16];
    xelis_aes_round_ref(in.data(), key.data(), out);
    EXPECT_EQ(hex(out, 16), answer("aes.round1_out"));
    aes_round_instruction(in.data(), key.data(), out);
    EXPECT_EQ(hex(out, 16), answer("aes.round1_out"));

    // The table round and the instruction agree on arbitrary blocks too.
    std::mt19937_64 rng(7);
    for (int n = 0; n < 200; n++) {
        uint8_t block[16], k[16], ref[16], ins[16];
        for (int i = 0; i < 16; i++) {
            block[i] = uint8_t(rng());
            k[i] = uint8_t(rng());
        }
        xelis_aes_round_ref(block, k, ref);
        aes_round_instruction(block, k, ins);
        ASSERT_EQ(hex(ref, 16), hex(ins, 16)) << n;
    }
}

TEST(XelisBlocks, Isqrt)
{
    const uint64_t top = ~uint64_t(0), root_top = 0xFFFFFFFFull;
    struct { uint64_t n, root; } cases[] = {
        {0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4}, {17, 4}, {24, 4}, {25, 5},
        {1ull << 52, 1ull << 26},
        {(1ull << 52) - 1, (1ull << 26) - 1}, // the double rounds up to 2^52
        {(uint64_t(1) << 53) + 1, 94906265},
        // Near the top the squares wrap modulo 2^64 and the rule is taken literally.
        {top, 4294967297ull},
        {root_top * root_top, 4294967296ull},
    };
    for (auto &c : cases)
        EXPECT_EQ(xelis_isqrt(c.n), c.root) << c.n;
}

TEST(XelisBlocks, StepTable)
{
    typedef unsigned __int128 u128;
    const uint64_t a = 0x0123456789abcdefull, b = 0xfedcba9876543210ull, c = 0x0f1e2d3c4b5a6978ull;
    const uint64_t R = 0x8000000000000001ull, r = 5, i = 2, j = 7;
    const uint64_t rotl_Rr = (R << 5) | (R >> 59), rotr_Rr = (R >> 5) | (R << 59);
    u128 ab = (u128(a) << 64) | b;
    struct { unsigned selector; uint64_t v; } rows[] = {
        {0, ((c << 14) | (c >> 50)) ^ b},
        {1, ((c >> 14) | (c << 50)) ^ a},
        {2, a ^ b ^ c},
        {3, (a + b) * c},
        {4, (b - c) * a},
        {5, b - a + c},
        {6, a - b + c},
        {7, b * c + a},
        {8, c * a + b},
        {9, a * b * c},
        {10, uint64_t(ab % (c | 1))},
        // t2 = rotl(R,r):a|2 is above t1 = b:c only when its high word is.
        {11, rotl_Rr > b ? c : uint64_t(((u128(b) << 64) | c) % ((u128(rotl_Rr) << 64) | (a | 2)))},
        {12, uint64_t(((u128(c) << 64) | a) / (b | 4))},
        {13, rotl_Rr > a ? uint64_t(((u128(rotl_Rr) << 64) | b) / ((u128(a) << 64) | (c | 8))) : a ^ b},
        {14, uint64_t(((u128(b) << 64 | a) * c) >> 64)},
        {15, uint64_t((((u128(a) << 64) | c) * ((u128(rotr_Rr) << 64) | b)) >> 64)},
    };
    for (auto &row : rows)
        EXPECT_EQ(xelis_step_value_ref(row.selector, a, b, c, R, r, i, j), row.v) << row.selector;

    // Rows 0 and 1 rotate by i*j modulo 64; pass 0 leaves c as it is.
    EXPECT_EQ(xelis_step_value_ref(0, a, b, c, R, r, 0, 9), c ^ b);
    EXPECT_EQ(xelis_step_value_ref(1, a, b, c, R, r, 2, 32), c ^ a); // 64 = 0
    // Row 14 by hand: (b:a) * c, bits 64..127.
    EXPECT_EQ(xelis_step_value_ref(14, 0, 1, 3, 0, 0, 0, 0), 3u);
    EXPECT_EQ(xelis_step_value_ref(14, ~0ull, 0, 2, 0, 0, 0, 0), 1u);
}

TEST(XelisBlocks, DivisionRowsAtTheirEdges)
{
    // Row 11 with t1 = t2: b = rotl(R, r), c = a | 2; the remainder is 0.
    const uint64_t R = 0x1234, r = 4, rot = 0x12340;
    EXPECT_EQ(xelis_step_value_ref(11, 0x10, rot, 0x12, R, r, 0, 0), 0u);
    // Row 13 with t1 = t2: a = rotl(R, r), b = c | 8; the result is a XOR b.
    EXPECT_EQ(xelis_step_value_ref(13, rot, 0x18, 0x10, R, r, 0, 0), rot ^ 0x18);
    // R = 0 gives zero high words: row 11's divisor is a | 2, row 13's dividend b.
    EXPECT_EQ(xelis_step_value_ref(11, 7, 0, 100, 0, 3, 0, 0), 100u % 7);
    EXPECT_EQ(xelis_step_value_ref(11, 7, 1, 100, 0, 3, 0, 0), uint64_t(((unsigned __int128)1 << 64 | 100) % 7));
    EXPECT_EQ(xelis_step_value_ref(13, 0, 1000, 0, 0, 3, 0, 0), 1000u / 8);
    EXPECT_EQ(xelis_step_value_ref(13, 1, 1000, 0, 0, 3, 0, 0), 1u ^ 1000u); // t1 < t2
    // Row 12: a quotient wider than 64 bits keeps its low word.
    EXPECT_EQ(xelis_step_value_ref(12, 0, 4, ~0ull, 0, 0, 0, 0), ~0ull << 62);
    // Row 10: a 128-bit dividend whose high word exceeds the divisor.
    EXPECT_EQ(xelis_step_value_ref(10, ~0ull, ~0ull, 10, 0, 0, 0, 0), uint64_t(~(unsigned __int128)0 % 11));
}

// The divisions of the fast stage 3 against the compiler's 128-bit ones.
TEST(XelisBlocks, FastDivisionsAreExact)
{
    typedef unsigned __int128 u128;
    std::mt19937_64 rng(128);
    auto exact_reciprocal = [](uint64_t d) { return uint64_t(((u128(~d) << 64) | ~uint64_t(0)) / d); };
    std::vector<uint64_t> divisors = {1ull << 63, (1ull << 63) + 1, ~0ull, ~0ull - 1, 0xC000000000000000ull,
                                      0x8000000001000000ull, 0x80FFFFFFFFFFFFFFull, 0xFF00000000000000ull};
    for (int i = 0; i < 256; i++) // every table entry, at both ends of its range
        for (uint64_t low : {uint64_t(0), (uint64_t(1) << 55) - 1})
            divisors.push_back((uint64_t(256 + i) << 55) | low);
    for (int i = 0; i < 200000; i++)
        divisors.push_back(rng() | (1ull << 63));
    for (uint64_t d : divisors)
        ASSERT_EQ(xelis_div::reciprocal(d), exact_reciprocal(d)) << std::hex << d;

    for (int i = 0; i < 300000; i++) {
        uint64_t hi = rng(), lo = rng(), d = rng();
        int shape = i % 5;
        if (shape == 1)
            d >>= rng() % 64; // divisors of every length
        else if (shape == 2)
            d = rng() % 16;
        else if (shape == 3)
            hi >>= rng() % 64;
        d |= 1;
        u128 n = (u128(hi) << 64) | lo;
        uint64_t rem;
        uint64_t q = xelis_div::div_128_64(hi, lo, d, rem);
        ASSERT_EQ(q, uint64_t(n / d)) << std::hex << hi << " " << lo << " " << d;
        ASSERT_EQ(rem, uint64_t(n % d)) << std::hex << hi << " " << lo << " " << d;

        // A divisor with a high word, from 1 up to all ones.
        uint64_t dh = shape == 4 ? 1 + rng() % 3 : (rng() >> (rng() % 64)) | 1;
        u128 dd = (u128(dh) << 64) | rng();
        if (n < dd)
            std::swap(n, dd);
        if (uint64_t(dd >> 64) == 0)
            continue;
        u128 rem128;
        q = xelis_div::div_128_128(n, dd, rem128);
        ASSERT_EQ(q, uint64_t(n / dd));
        ASSERT_TRUE(rem128 == n % dd);
    }
    // Edges: the largest quotient, equal operands, the largest dividend.
    uint64_t rem;
    EXPECT_EQ(xelis_div::div_128_64(~0ull - 1, ~0ull, ~0ull, rem), ~0ull);
    EXPECT_EQ(rem, ~0ull - 1);
    EXPECT_EQ(xelis_div::div_128_64(~0ull, ~0ull, 1, rem), ~0ull);
    EXPECT_EQ(rem, 0u);
    u128 rem128, all = ~u128(0);
    EXPECT_EQ(xelis_div::div_128_128(all, all, rem128), 1u);
    EXPECT_TRUE(rem128 == 0);
    EXPECT_EQ(xelis_div::div_128_128(all, (u128(1) << 64) | 0, rem128), ~0ull);
    EXPECT_TRUE(rem128 == ~0ull);
}

TEST(XelisKnownAnswer, ZeroInputIntermediates)
{
    uint8_t input[112] = {};
    xelis_stage1_seed seed;
    xelis_stage1_keys(input, seed);
    EXPECT_EQ(hex(seed.h, 32), answer("zero.h"));
    EXPECT_EQ(hex(seed.nonce[0], 12), answer("zero.h").substr(0, 24));
    EXPECT_EQ(hex(seed.nonce[1], 12), answer("zero.n1"));

    scratch ref, fast;
    xelis_v2_stage1_ref(input, ref.bytes);
    xelis_v2_stage1(input, fast.bytes);
    EXPECT_EQ(hex(ref.bytes, 32), answer("zero.stage1_head"));
    EXPECT_EQ(memcmp(ref.bytes, fast.bytes, XELIS_SCRATCHPAD_SIZE), 0);

    uint64_t seeds[3];
    xelis_v2_stage3_ref_traced(ref.bytes, seeds);
    char text[64];
    snprintf(text, sizeof text, "%016llx %016llx %016llx", (unsigned long long)seeds[0],
             (unsigned long long)seeds[1], (unsigned long long)seeds[2]);
    EXPECT_EQ(std::string(text), answer("zero.pass_r"));
    xelis_v2_stage3(fast.bytes);
    EXPECT_EQ(memcmp(ref.bytes, fast.bytes, XELIS_SCRATCHPAD_SIZE), 0);
}

TEST(XelisKnownAnswer, ZeroInputHashBothForms)
{
    owned_stage s;
    uint8_t input[112] = {}, out[32];
    xelis_v2_hash(input, 112, out, s.stage, 0);
    EXPECT_EQ(hex(out, 32), answer("zero.hash"));
    memset(out, 0, sizeof out);
    xelis_v2_hash_ref(input, 112, out, s.stage, 0);
    EXPECT_EQ(hex(out, 32), answer("zero.hash"));
}

// ThreadSanitizer has nothing to find in this single-threaded code and slows
// it down twentyfold; the plain and the AddressSanitizer builds run all inputs.
#ifdef __SANITIZE_THREAD__
constexpr int random_inputs = 30;
#else
constexpr int random_inputs = 300;
#endif

TEST(XelisFastPath, EqualsReferenceOnRandomInputs)
{
    owned_stage s;
    scratch ref, fast;
    std::mt19937_64 rng(0x5eed);
    for (int n = 0; n < random_inputs; n++) {
        uint8_t input[112];
        for (auto &byte : input)
            byte = uint8_t(rng());
        // Stage by stage, so that a difference names its stage.
        xelis_v2_stage1_ref(input, ref.bytes);
        xelis_v2_stage1(input, fast.bytes);
        ASSERT_EQ(memcmp(ref.bytes, fast.bytes, XELIS_SCRATCHPAD_SIZE), 0) << "stage 1, input " << n;
        xelis_v2_stage3_ref(ref.bytes);
        xelis_v2_stage3(fast.bytes);
        ASSERT_EQ(memcmp(ref.bytes, fast.bytes, XELIS_SCRATCHPAD_SIZE), 0) << "stage 3, input " << n;
        uint8_t want[32], got[32];
        xelis_v2_final(ref.bytes, want);
        xelis_v2_hash(input, 112, got, s.stage, 0);
        ASSERT_EQ(hex(got, 32), hex(want, 32)) << "input " << n;
    }
}

TEST(XelisFastPath, EightyByteInputIsZeroFilled)
{
    owned_stage fast_stage, ref_stage;
    std::mt19937_64 rng(80);
    for (int n = 0; n < 20; n++) {
        uint8_t previous[112], input[112] = {};
        for (auto &byte : previous)
            byte = uint8_t(rng());
        for (int i = 0; i < 80; i++)
            input[i] = uint8_t(rng());
        uint8_t out[32], want[32];
        // A 112-byte hash first leaves its tail in the stage's buffer.
        xelis_v2_hash(previous, 112, out, fast_stage.stage, 0);
        ASSERT_EQ(memcmp(fast_stage.stage->input, previous, 112), 0);
        xelis_v2_hash(input, 80, out, fast_stage.stage, 0);
        xelis_v2_hash_ref(input, 112, want, ref_stage.stage, 0);
        ASSERT_EQ(hex(out, 32), hex(want, 32)) << n;
        xelis_v2_hash_ref(previous, 112, out, ref_stage.stage, 0);
        xelis_v2_hash_ref(input, 80, out, ref_stage.stage, 0);
        ASSERT_EQ(hex(out, 32), hex(want, 32)) << n;
    }
}

} // namespace
