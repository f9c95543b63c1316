// The literal HooHash: blocks of the network, matrix generation, the
// non-linear function and its bands, the fold's truncation, and that the
// hashing code is compiled without fused multiply-adds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "mining/hoohash/fp_probe.h"
#include "mining/hoohash/hoohash.h"
#include "mining/hoohash/hoohash_helpers.h"
#include "support/hoohash_vectors.h"

namespace {

// Builds a heap state for one vector: the 32-byte pre-PoW hash is copied in first because the
// matrix is generated from the copy in the state. Timestamp and nonce are set last, since the
// matrix does not depend on them.
std::unique_ptr<hoohash_state> state_for(const hoohash_vector &v)
{
    auto state = std::make_unique<hoohash_state>();
    memcpy(state->pre_pow_hash, v.pre_pow_hash.data(), 32);
    hoohash_matrix_generate(state->pre_pow_hash, state->matrix);
    state->timestamp = v.timestamp;
    state->nonce = v.nonce;
    return state;
}

TEST(HoohashReference, ReproducesBlocksOfTheNetwork)
{
    auto vectors = load_hoohash_vectors();
    ASSERT_FALSE(vectors.empty()) << "no vectors in " BRINDLE_VECTORS_DIR;
    for (const auto &v : vectors) {
        auto state = state_for(v);
        uint8_t out[32];
        // Both the plain hashing routine and its copying variant must give the network's exact
        // hash for every vector.
        hoohash_pow(state.get(), out);
        EXPECT_EQ(hex_of(out, 32), hex_of(v.pow_hash.data(), 32)) << "vector line " << v.line;
        hoohash_pow_copy(state.get(), out);
        EXPECT_EQ(hex_of(out, 32), hex_of(v.pow_hash.data(), 32)) << "vector line " << v.line;
    }
}

TEST(HoohashReference, WholeNonceEntersFirstHashOnlyLowByteTheMatrixStep)
{
    auto vectors = load_hoohash_vectors();
    ASSERT_FALSE(vectors.empty());
    auto state = state_for(vectors[0]);
    uint8_t a[32], b[32];
    state->nonce = 0x17;
    hoohash_pow(state.get(), a);
    // Adding 2^32 leaves the low 32 bits, and so the low byte 0x17, unchanged. The full hashes
    // must still differ, which shows the bits above the low byte reach the first hash.
    state->nonce = 0x17 + (uint64_t(1) << 32);
    hoohash_pow(state.get(), b);
    EXPECT_NE(hex_of(a, 32), hex_of(b, 32));

    // The matrix step sees only the low byte: one h1 with two nonces that
    // share it gives one result.
    uint8_t h1[32];
    for (int k = 0; k < 32; k++)
        h1[k] = uint8_t(k * 37 + 11);
    // uint8_t(0x1234) is 0x34, so this call and the next see the same byte; 0x35 differs only in
    // that byte and must change the result.
    hoohash_matrix_multiply(state.get(), h1, a, uint8_t(0x1234));
    hoohash_matrix_multiply(state.get(), h1, b, uint8_t(0x34));
    EXPECT_EQ(hex_of(a, 32), hex_of(b, 32));
    hoohash_matrix_multiply(state.get(), h1, b, uint8_t(0x35));
    EXPECT_NE(hex_of(a, 32), hex_of(b, 32));
}

// Packs four words into 32 bytes, least significant byte first: words[3] = 0x0102 puts 0x02 in
// seed[24] and 0x01 in seed[25].
uint8_t seed_from_words(uint8_t seed[32], const uint64_t words[4])
{
    for (int w = 0; w < 4; w++)
        for (int b = 0; b < 8; b++)
            seed[w * 8 + b] = uint8_t(words[w] >> (8 * b));
    return 0;
}

TEST(HoohashReference, MatrixEdgeEntries)
{
    // result = rotl(s0 + s3, 23) + s0; with s0 = 0 the low 32 bits of the
    // first result are the chosen ones.
    struct {
        // Stored already rotated left by 41, so the generator's rotation by 23 brings it back (41
        // + 23 = 64). The first output is then s3's original value, e.g. low bits 0x80000000 give
        // 2147483648 / 4294967295 * 1e6, just over 500000.
        uint64_t s3;
        double expected;
    } cases[] = {
        {rotl64(0x00000000FFFFFFFFull, 41), 1000000.0},
        {rotl64(0xFFFFFFFF00000000ull, 41), 0.0},
        {rotl64(0x0000000080000000ull, 41), 2147483648.0 / 4294967295.0 * 1000000.0},
    };
    for (const auto &c : cases) {
        uint64_t words[4] = {0, 0, 0, c.s3};
        uint8_t seed[32];
        seed_from_words(seed, words);
        auto matrix = std::make_unique<double[][64]>(64);
        hoohash_matrix_generate(seed, matrix.get());
        // matrix[0][0] is the first generator output, scaled from its low 32 bits.
        EXPECT_EQ(matrix[0][0], c.expected);
    }

    uint8_t zero[32] = {};
    auto matrix = std::make_unique<double[][64]>(64);
    hoohash_matrix_generate(zero, matrix.get());
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 64; j++)
            ASSERT_EQ(matrix[i][j], 0.0);

    // Every entry lies in [0, 1000000] and follows the generator in row-major order.
    uint8_t seed[32];
    for (int k = 0; k < 32; k++)
        seed[k] = uint8_t(k);
    hoohash_matrix_generate(seed, matrix.get());
    uint64_t s[4];
    // Reads the seed back as little-endian words, mirroring seed_from_words: seed bytes 0..7 give
    // s[0] = 0x0706050403020100.
    for (int w = 0; w < 4; w++) {
        s[w] = 0;
        for (int b = 7; b >= 0; b--)
            s[w] = s[w] << 8 | seed[w * 8 + b];
    }
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 64; j++) {
            // Dividing by 2^32 - 1 maps the low 32 bits onto [0, 1000000], with 0xFFFFFFFF giving
            // exactly 1000000. The inner loop over j makes the expected order row-major.
            double expected = double(uint32_t(xoshiro256pp_next(s))) / 4294967295.0 * 1000000.0;
            ASSERT_EQ(matrix[i][j], expected) << i << "," << j;
            ASSERT_GE(matrix[i][j], 0.0);
            ASSERT_LE(matrix[i][j], 1000000.0);
        }
}

TEST(HoohashReference, GeneratorAndRotation)
{
    uint64_t s[4] = {1, 2, 3, 4};
    EXPECT_EQ(xoshiro256pp_next(s), 41943041u); // rotl(5, 23) + 1
    EXPECT_EQ(rotl64(0x8000000000000001ull, 1), 3u);
    EXPECT_EQ(rotl64(0x1234, 0), 0x1234u);
    // Rotation counts act modulo 64: 64 behaves as 0 and 68 as 4, so 0x1234 becomes 0x12340.
    EXPECT_EQ(rotl64(0x1234, 64), 0x1234u);
    EXPECT_EQ(rotl64(0x1234, 68), 0x12340u);
}

TEST(HoohashReference, NonlinearTransformKnownPoints)
{
    // c = 0: f1 = f2 = 0, x' = 1, exponential band.
    double at_zero = nonlinear_transform(0.0);
    EXPECT_EQ(at_zero, nonlinear_exp_sincos(1.0));
    EXPECT_NEAR(at_zero, 3.98196, 1e-5);
    EXPECT_EQ(at_zero, std::exp(std::sin(1.0) + std::cos(1.0)));

    // c = 2: f1 = 0.5 so x' = x * 1.5; f2 = 0.25, still the exponential band.
    EXPECT_EQ(nonlinear_transform(2000000.0), nonlinear_exp_sincos(3000000.0));

    // c = 3 (f2 = 0.375): middle band; f1 = 0.75 so x' = x / 1.75.
    EXPECT_EQ(nonlinear_transform(3000000.0), nonlinear_sincostan(3000000.0 / 1.75));
    // c = 6 (f2 = 0.75): last band; f1 = 0.5 so x' = x * 1.5.
    EXPECT_EQ(nonlinear_transform(6000000.0), 1.0 / std::sqrt(9000000.0 + 1.0));
    // c = 1 (f1 = 0.25): x' = x - 1.25.
    EXPECT_EQ(nonlinear_transform(1000000.0), nonlinear_exp_sincos(1000000.0 - 1.25));
}

TEST(HoohashReference, ExcludedAnglesGiveZero)
{
    const double half_pi = 1.5707963267948966;
    const double three_half_pi = 4.71238898038469;
    uint64_t bits;
    // Pins each literal to one exact double, because only those two inputs give zero while the
    // next double up is computed normally.
    memcpy(&bits, &half_pi, 8);
    EXPECT_EQ(bits, 0x3FF921FB54442D18u);
    memcpy(&bits, &three_half_pi, 8);
    EXPECT_EQ(bits, 0x4012D97C7F3321D2u);

    for (double angle : {half_pi, three_half_pi}) {
        double result = nonlinear_sincostan(angle);
        EXPECT_EQ(result, 0.0);
        // Needed because EXPECT_EQ treats -0.0 as equal to 0.0; the result must be +0.0.
        EXPECT_FALSE(std::signbit(result));
        // Their neighbours are computed, and tan is huge there.
        double next = nonlinear_sincostan(std::nextafter(angle, 10.0));
        EXPECT_TRUE(std::isfinite(next));
        EXPECT_NE(next, 0.0);
    }
    // Both signs give 1 / sqrt(3 + 1) = 0.5, so the sign of the input is dropped before the square
    // root.
    EXPECT_EQ(nonlinear_inv_sqrt(-3.0), 0.5);
    EXPECT_EQ(nonlinear_inv_sqrt(3.0), 0.5);
}

TEST(HoohashReference, TruncationToU64)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        double d;
        uint64_t expected;
    } cases[] = {
        {-1.5, 0xFFFFFFFFFFFFFFFFull},
        {-0.5, 0},
        {0.99, 0},
        {1234.9, 1234},
        {0x1p63, 0x8000000000000000ull},
        {0x1p64, 0},
        {0x1p64 - 2048.0, 0xFFFFFFFFFFFFF800ull},
        {-0x1p63, 0x8000000000000000ull},
        {-0x1p63 - 2048.0, 0},
        {nan, 0},
        {inf, 0},
        {-inf, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hoohash_truncate_u64(c.d), c.expected) << c.d;
}

TEST(HoohashReference, HashingCodeIsCompiledWithoutContraction)
{
    // a * b = 1 - 2^-60 rounds to 1.0, so the separate operations give 0 while
    // a fused multiply-add keeps -2^-60.
    volatile double a = 1.0 + 0x1p-30, b = 1.0 - 0x1p-30, c = -1.0;
    // Confirms that std::fma really keeps the -2^-60 term; without this, the probe's 0.0 would
    // show nothing.
    ASSERT_EQ(std::fma(a, b, c), -0x1p-60);
    EXPECT_EQ(hoohash_probe_mul_add(a, b, c), 0.0);
}

TEST(HoohashReference, ByteAndHexHelpers)
{
    const uint8_t bytes[4] = {0x01, 0xab, 0xff, 0x00};
    // The hex string is heap memory released with free, as is the buffer returned by hex_to_bytes.
    char *hex = bytes_to_hex(bytes, 4);
    ASSERT_NE(hex, nullptr);
    EXPECT_STREQ(hex, "01abff00");
    size_t count = 0;
    uint8_t *back = hex_to_bytes(hex, &count);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(memcmp(back, bytes, 4), 0);
    free(back);
    free(hex);

    testing::internal::CaptureStderr();
    // An odd length is rejected with a message on stderr; the next two lines show that a non-hex
    // character, including a space, is rejected too.
    EXPECT_EQ(hex_to_bytes("abc", &count), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid hex string length.\n");
    EXPECT_EQ(hex_to_bytes("0g", &count), nullptr);
    EXPECT_EQ(hex_to_bytes(" f", &count), nullptr);

    uint8_t *reversed = reverse_copy_bytes(bytes, 4);
    ASSERT_NE(reversed, nullptr);
    EXPECT_EQ(hex_of(reversed, 4), "00ffab01");
    free(reversed);
    uint8_t *copy = memdup_bytes(bytes, 4);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(copy, bytes, 4), 0);
    free(copy);

    uint8_t words_in[32];
    for (int k = 0; k < 32; k++)
        words_in[k] = uint8_t(k);
    uint64_t words[4];
    // Big-endian words: the first byte of each group of eight is the most significant.
    bytes_to_u64x4_be(words_in, words);
    EXPECT_EQ(words[0], 0x0001020304050607u);
    EXPECT_EQ(words[3], 0x18191a1b1c1d1e1fu);
    // Only the first two words are given, and the remaining six start at zero; bswap_words8
    // reverses the bytes within each 32-bit word.
    uint32_t in[8] = {0x01020304, 0xaabbccdd}, out[8];
    bswap_words8(in, out);
    EXPECT_EQ(out[0], 0x04030201u);
    EXPECT_EQ(out[1], 0xddccbbaau);

    BigInt value;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(bigint_big_endian(&value, bytes, 4));
    bigint_print(&value);
    print_hex_line(bytes, 2);
    // bigint_big_endian prints the input and its reversed bytes. bigint_print writes each stored
    // byte in decimal with no separator (0, 255, 171, 1 gives 02551711), and print_hex_line prints
    // only the first two bytes.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Before Big endian: 01abff00\nBig endian: 00ffab01\n02551711\n01ab\n");
    bigint_free(&value);
    // Freeing resets the value to an empty one: null bytes and zero length.
    EXPECT_EQ(value.bytes, nullptr);
    EXPECT_EQ(value.length, 0u);

    testing::internal::CaptureStdout();
    // The hash tests assume round-to-nearest, the default floating-point rounding direction.
    print_rounding_mode();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "current rounding direction:  FE_TONEAREST\n");
}

} // namespace
