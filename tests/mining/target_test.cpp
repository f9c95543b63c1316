// Share test, share difficulty, ratios and the figures recorded for a share.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "mining/target.h"

namespace {

// Every line the log sink hands over during a test, in order; SetUp clears it, so each test sees
// only its own output.
std::vector<std::string> lines;
// Copies exactly length bytes, so the text handed over need not end in a NUL.
void capture_line(const char *text, std::size_t length) { lines.emplace_back(text, length); }
void capture_syslog(int, const char *) {}
// The sink that SetUp installs: log lines go to capture_line, syslog calls are dropped.
const log_sink capture = {capture_line, capture_syslog};

// SetUp and TearDown both set opt_debug, opt_hoo and opt_show_diff to the same values, so a test
// may change any of them without the change reaching the next test.
struct TargetTest : ::testing::Test {
    void SetUp() override
    {
        lines.clear();
        log_set_sink(&capture);
        opt_debug = false;
        opt_hoo = false;
        opt_show_diff = true;
    }
    void TearDown() override
    {
        log_set_sink(nullptr);
        opt_debug = false;
        opt_hoo = false;
        opt_show_diff = true;
    }
    // True when any captured line contains text anywhere; the order of lines is not checked.
    static bool logged(const std::string &text)
    {
        for (const auto &l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
};

// 32 big-endian bytes from a hex text of up to 64 digits, right-aligned.
std::vector<uint8_t> be_bytes(const std::string &hex)
{
    // Pads on the left to 64 digits, so "1" becomes 63 zeros and a 1, giving out[31] == 1 and
    // every other byte 0; the text must hold at most 64 digits.
    std::string padded = std::string(64 - hex.size(), '0') + hex;
    std::vector<uint8_t> out(32);
    for (int i = 0; i < 32; i++)
        out[i] = uint8_t(std::stoul(padded.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Word 7 is the most significant: the highest word that differs decides, and equal values count as
// <=; the last flagged case shows the words compare unsigned, 0x80000000 above 0x7fffffff.
TEST_F(TargetTest, HashLeTargetComparesFromTheTopWord)
{
    struct Case {
        uint32_t hash[8];
        uint32_t target[8];
        bool le;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}, true},                       // equal
        {{0, 0, 0, 0, 0, 0, 0, 9}, {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, 8}, false},       // word 7 one above
        {{~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, 7}, {0, 0, 0, 0, 0, 0, 0, 8}, true},        // word 7 below
        {{2, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}, false},                     // only word 0
        {{0, 0, 0, 0, 0, 0, 0, 0x80000000u}, {0, 0, 0, 0, 0, 0, 0, 0x7fffffffu}, false}, // unsigned
        {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hash_le_target(c.hash, c.target), c.le);
    // With opt_debug off the comparison writes nothing to the log.
    EXPECT_TRUE(lines.empty());
}

TEST_F(TargetTest, HashLeTargetDebugLines)
{
    opt_debug = true;
    const uint32_t low[8] = {1, 0, 0, 0, 0, 0, 0, 0x0a0b0c0d};
    const uint32_t high[8] = {2, 0, 0, 0, 0, 0, 0, 0x0a0b0c0d};
    EXPECT_TRUE(hash_le_target(low, high));
    ASSERT_EQ(lines.size(), 1u);
    // Both values are printed as eight-digit hex words from word 7 down to word 0: 0a0b0c0d, six
    // zero words (48 zeros), then word 0.
    EXPECT_NE(lines[0].find("DEBUG: hash <= target\nHash:   0a0b0c0d" + std::string(48, '0') + "00000001\nTarget: "
                            "0a0b0c0d" + std::string(48, '0') + "00000002"),
              std::string::npos)
        << lines[0];
    lines.clear();
    // Swapping the arguments makes hash > target, which is logged as a false positive.
    EXPECT_FALSE(hash_le_target(high, low));
    EXPECT_TRUE(logged("DEBUG: hash > target (false positive)"));
}

// The difficulty is (2^224 - 1) / target, the debug test shows that maximum as 56 f digits, and a
// zero target gives DBL_MAX instead of a division.
TEST_F(TargetTest, DifficultyTable)
{
    // Expected values are the exact quotients truncated toward zero.
    struct Case {
        const char *value;
        double difficulty;
    } cases[] = {
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 1.0},               // 2^224 - 1
        {"100000000000000000000000000000000000000000000000000000000", 0x1.fffffffffffffp-1}, // 2^224
        {"1", 0x1.fffffffffffffp+223},
        {"ffffffff", 0x1.00000001p+192},
        {"ffff0000000000000000000000000000000000000000000000000000", 0x1.000100010001p+0},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 0x1.fffffffffffffp-33},
        {"0", DBL_MAX},
    };
    for (const auto &c : cases) {
        auto bytes = be_bytes(c.value);
        // Exact equality holds because each expected double is the truncated quotient, not a
        // rounded one.
        EXPECT_EQ(difficulty_from_target(bytes.data()), c.difficulty) << c.value;
    }
    EXPECT_TRUE(lines.empty());
}

TEST_F(TargetTest, DifficultyDebugLines)
{
    opt_debug = true;
    auto bytes = be_bytes("ffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
    EXPECT_EQ(difficulty_from_target(bytes.data()), 1.0);
    // The input is echoed as 64 digits with its leading zeros, while the mpz lines below drop
    // them.
    std::string diff1 = "00000000" + std::string(56, 'f');
    EXPECT_TRUE(logged("difficulty_from_target: input (big-endian): " + diff1));
    EXPECT_TRUE(logged("difficulty_from_target: diff1 target bytes: " + diff1));
    EXPECT_TRUE(logged("difficulty_from_target: mpz max_target hex: " + std::string(56, 'f')));
    EXPECT_TRUE(logged("difficulty_from_target: mpz target hex: " + std::string(56, 'f')));
    EXPECT_TRUE(logged("difficulty_from_target: max_target/target = 1.00000000"));

    lines.clear();
    auto zero = be_bytes("0");
    EXPECT_EQ(difficulty_from_target(zero.data()), DBL_MAX);
    EXPECT_TRUE(logged("difficulty_from_target: mpz target hex: 0"));
}

TEST_F(TargetTest, GetdoubleAndClear)
{
    uint32_t w[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(getdouble(w), 1.0);
    uint32_t top[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    // getdouble sums w[i] * 2^(32 i), so 1 in word 7 is 2^224 and {5, 3} is 3 * 2^32 + 5.
    EXPECT_EQ(getdouble(top), std::ldexp(1.0, 224));
    uint32_t mixed[8] = {5, 3, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(getdouble(mixed), 3.0 * 4294967296.0 + 5.0);

    uint256_clear(mixed);
    for (uint32_t v : mixed)
        EXPECT_EQ(v, 0u);
    EXPECT_EQ(getdouble(mixed), 0.0);
}

TEST_F(TargetTest, HashTargetRatio)
{
    const uint32_t target[8] = {0, 0, 0, 0, 0, 0, 0, 0x100};
    const uint32_t half[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
    const uint32_t zero[8] = {};
    // The ratio is target / hash: 0x100 over 0x80 gives 2.0, and a zero hash gives 0.0 instead of
    // a division.
    EXPECT_EQ(hash_target_ratio(target, target), 1.0);
    EXPECT_EQ(hash_target_ratio(half, target), 2.0);
    EXPECT_EQ(hash_target_ratio(zero, target), 0.0);
    EXPECT_TRUE(lines.empty());

    opt_show_diff = false;
    // With show-diff off the ratio is 0.0 whatever the inputs.
    EXPECT_EQ(hash_target_ratio(half, target), 0.0);

    opt_show_diff = true;
    opt_debug = true;
    hash_target_ratio(half, target);
    // The debug text lists words 0 to 7, each low byte first, so 0x80 in word 7 ends the line as
    // 80000000 and 0x100 as 00010000.
    EXPECT_TRUE(logged("hash_target_ratio: hash=" + std::string(56, '0') + "80000000"));
    EXPECT_TRUE(logged("hash_target_ratio: target=" + std::string(56, '0') + "00010000"));
    EXPECT_TRUE(logged("hash_target_ratio: dhash="));
}

TEST_F(TargetTest, HooHashShareFigures)
{
    // With opt_hoo the hash is taken as 32 bytes, least significant first, reversed and passed to
    // the difficulty computation; targetdiff and shareratio become 1.0 whatever they held (42 and
    // 7 here).
    opt_hoo = true;
    mining_work work;
    std::memset(&work, 0, sizeof work);
    work.targetdiff = 42.0;
    work.shareratio = 7.0;

    // The hash as produced, least significant byte first: its reverse is 2^224 - 1.
    uint8_t hash[32];
    // Bytes 0 to 27 are 0xff and 28 to 31 zero; reversed, that is 2^224 - 1, whose difficulty is
    // exactly 1.0.
    std::memset(hash, 0xff, 28);
    std::memset(hash + 28, 0, 4);
    work_set_target_ratio(&work, hash);
    EXPECT_EQ(work.sharediff, 1.0);
    EXPECT_EQ(work.shareratio, 1.0);
    EXPECT_EQ(work.targetdiff, 1.0);
    EXPECT_TRUE(lines.empty());

    // A hash read as 2^32 - 1 (only its first four bytes set).
    uint8_t small[32] = {0xff, 0xff, 0xff, 0xff};
    opt_debug = true;
    work_set_target_ratio(&work, small);
    // Reversed, the four 0xff bytes are the low end: (2^224 - 1) / (2^32 - 1), the same value as
    // the "ffffffff" row of the table.
    EXPECT_EQ(work.sharediff, 0x1.00000001p+192);
    EXPECT_TRUE(logged("work_set_target_ratio: hash bytes after LE->BE swap for HooHash: " + std::string(56, '0') +
                       "ffffffff"));
    EXPECT_TRUE(logged("HooHash share diff="));
    EXPECT_TRUE(logged("work_set_target_ratio: final targetdiff=1.00000000 shareratio=1.00000000"));

    // A zero hash does not divide by zero.
    uint8_t zero[32] = {};
    work_set_target_ratio(&work, zero);
    EXPECT_EQ(work.sharediff, DBL_MAX);
}

TEST_F(TargetTest, LegacyShareFigures)
{
    mining_work work;
    std::memset(&work, 0, sizeof work);
    work.target[7] = 0x100;
    work.targetdiff = 8.0;
    const uint32_t hash[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
    // Without opt_hoo the ratio is work.target / hash = 0x100 / 0x80 = 2, sharediff is targetdiff
    // * ratio = 8 * 2 = 16, and targetdiff stays as it was.
    work_set_target_ratio(&work, hash);
    EXPECT_EQ(work.shareratio, 2.0);
    EXPECT_EQ(work.sharediff, 16.0);
    EXPECT_EQ(work.targetdiff, 8.0);
    EXPECT_TRUE(logged("Legacy share diff=16.00000000 (ratio=2.00000000)"));

    // Without show-diff the figures stay as they were.
    opt_show_diff = false;
    lines.clear();
    work.shareratio = 3.0;
    work.sharediff = 4.0;
    work_set_target_ratio(&work, hash);
    EXPECT_EQ(work.shareratio, 3.0);
    EXPECT_EQ(work.sharediff, 4.0);
    EXPECT_EQ(work.targetdiff, 8.0);
    EXPECT_TRUE(lines.empty());
}

// A null work or hash returns before anything is logged, even with opt_debug on, and the zeroed
// work stays zero.
TEST_F(TargetTest, NullWorkOrHashDoesNothing)
{
    opt_debug = true;
    mining_work work;
    std::memset(&work, 0, sizeof work);
    const uint32_t hash[8] = {1};
    work_set_target_ratio(nullptr, hash);
    work_set_target_ratio(&work, nullptr);
    EXPECT_EQ(work.sharediff, 0.0);
    EXPECT_TRUE(lines.empty());
}

} // namespace
