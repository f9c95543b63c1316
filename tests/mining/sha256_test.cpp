// Scalar SHA-256 compression and double SHA-256 against OpenSSL.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <vector>

#include "mining/sha256.h"

namespace {

// Reference double SHA-256 from two one-shot OpenSSL calls, the second hashing the 32-byte first
// digest rather than the original data.
std::vector<uint8_t> openssl_double(const std::vector<uint8_t> &data)
{
    uint8_t first[SHA256_DIGEST_LENGTH];
    std::vector<uint8_t> second(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), first);
    SHA256(first, sizeof first, second.data());
    return second;
}

// The code under test writes its 32-byte double digest into a vector, so EXPECT_EQ can compare it
// directly with the OpenSSL result.
std::vector<uint8_t> ours(const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> out(32);
    sha256_double(out.data(), data.data(), data.size());
    return out;
}

// The same seed always gives the same bytes, so a failing length can be reproduced; each generator
// output keeps only its low byte.
std::vector<uint8_t> random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(gen());
    return v;
}

TEST(Sha256, DoubleMatchesOpenSslAtPaddingBoundaries)
{
    // 55 still fits the length in its block, 56..63 need a second block, 64
    // ends with a block that starts with the marker.
    for (std::size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 1000u}) {
        // Each length gets its own seed, so the lengths do not share a common prefix of data.
        auto data = random_bytes(len, unsigned(len) + 1);
        EXPECT_EQ(ours(data), openssl_double(data)) << "length " << len;
    }
}

TEST(Sha256, DoubleOfEmptyStringIsTheKnownDigest)
{
    static const uint8_t expected[32] = {
        0x5d, 0xf6, 0xe0, 0xe2, 0x76, 0x13, 0x59, 0xd3, 0x0a, 0x82, 0x75, 0x05, 0x8e, 0x29, 0x9f, 0xcc,
        0x03, 0x81, 0x53, 0x45, 0x45, 0xf5, 0x5c, 0xf4, 0x3e, 0x41, 0x98, 0x3f, 0x5d, 0x4c, 0x94, 0x56,
    };
    uint8_t out[32];
    // A null pointer with length zero has to be accepted as the empty message.
    sha256_double(out, nullptr, 0);
    EXPECT_EQ(0, std::memcmp(out, expected, 32));
}

TEST(Sha256, CompressTakesWordsAsGiven)
{
    // "abc" padded into one block, already as big-endian words.
    uint32_t block[16] = {0x61626380};
    // The last word is the message length in bits: 3 bytes times 8 gives 24.
    block[15] = 24;
    uint32_t state[8];
    std::memcpy(state, sha256_initial_state, sizeof state);
    // No byte swapping happens here, so the state words should match the standard digest words
    // exactly.
    sha256_compress(state, block);
    const uint32_t expected[8] = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
                                  0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(state[i], expected[i]) << "word " << i;
}

} // namespace
