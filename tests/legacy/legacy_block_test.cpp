// Block primitives: copy, swap and XOR loops, the Salsa20 core in SIMD order
// and its reordering, the ChaCha core; known answers from RFC 7914 and
// RFC 8439, OpenSSL's ChaCha20 and a plain scalar reference.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "legacy/legacy.h"
#include "tests/legacy/legacy_support.h"

using namespace legacy_test;

namespace {

// Only called here with counts from 7 to 18; a count of 0 would shift by 32, which is undefined
// for a 32-bit value.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Salsa20 core with `rounds` rounds (in pairs), natural order, input added.
void salsa_reference(uint32_t x[16], int rounds)
{
    // The rounds work on a copy, so the final loop can add the untouched input to the round output
    // (the feed-forward).
    uint32_t b[16];
    memcpy(b, x, sizeof b);
    auto qr = [&](int a, int bb, int c, int d) {
        b[bb] ^= rotl(b[a] + b[d], 7);
        b[c] ^= rotl(b[bb] + b[a], 9);
        b[d] ^= rotl(b[c] + b[bb], 13);
        b[a] ^= rotl(b[d] + b[c], 18);
    };
    // The rounds run as double rounds, rounds / 2 of them, so an odd count rounds down. For
    // example, 21 runs ten double rounds, which is 20 rounds, and 3 runs one double round, which
    // is 2 rounds.
    for (int i = 0; i < rounds / 2; i++) {
        // These four calls mix the columns of the 4x4 word matrix. The four calls starting at
        // qr(0, 1, 2, 3) then mix its rows.
        qr(0, 4, 8, 12);
        qr(5, 9, 13, 1);
        qr(10, 14, 2, 6);
        qr(15, 3, 7, 11);
        qr(0, 1, 2, 3);
        qr(5, 6, 7, 4);
        qr(10, 11, 8, 9);
        qr(15, 12, 13, 14);
    }
    // Each word is added modulo 2^32 to the round output.
    for (int k = 0; k < 16; k++)
        x[k] += b[k];
}

// ChaCha block function with `rounds` rounds (in pairs), input added.
void chacha_reference(uint32_t x[16], int rounds)
{
    uint32_t b[16];
    memcpy(b, x, sizeof b);
    auto qr = [&](int a, int bb, int c, int d) {
        b[a] += b[bb];
        b[d] = rotl(b[d] ^ b[a], 16);
        b[c] += b[d];
        b[bb] = rotl(b[bb] ^ b[c], 12);
        b[a] += b[bb];
        b[d] = rotl(b[d] ^ b[a], 8);
        b[c] += b[d];
        b[bb] = rotl(b[bb] ^ b[c], 7);
    };
    // Same double-round scheme as the Salsa reference: odd counts run one round fewer than they
    // name.
    for (int i = 0; i < rounds / 2; i++) {
        // The first four calls work on columns; the four starting at qr(0, 5, 10, 15) work on
        // diagonals.
        qr(0, 4, 8, 12);
        qr(1, 5, 9, 13);
        qr(2, 6, 10, 14);
        qr(3, 7, 11, 15);
        qr(0, 5, 10, 15);
        qr(1, 6, 11, 12);
        qr(2, 7, 8, 13);
        qr(3, 4, 9, 14);
    }
    for (int k = 0; k < 16; k++)
        x[k] += b[k];
}

// Parses two hex digits at a time. A trailing odd digit is dropped, and std::stoul throws on a
// pair that has no hex digit.
std::vector<uint8_t> hex(const char *s)
{
    std::vector<uint8_t> out;
    for (; s[0] && s[1]; s += 2)
        out.push_back(uint8_t(std::stoul(std::string(s, 2), nullptr, 16)));
    return out;
}

// A 64-byte block standing `offset` bytes past a 16-byte boundary.
struct block_at {
    // The 64-byte alignment makes p exactly `offset` bytes past a 16-byte boundary. The extra 80
    // bytes leave room for the offsets used here (0 to 4) with the block still inside buf.
    alignas(64) uint8_t buf[64 + 80];
    uint8_t *p;
    explicit block_at(int offset) : p(buf + offset) { memset(buf, 0, sizeof buf); }
};

TEST(LegacyBlock, SalsaCoreOnTheRfc7914Vector)
{
    const auto in = hex("7e879a214f3ec9867ca940e641718f26baee555b8c61c1b50df846116dcd3b1d"
                        "ee24f319df9b3d8514121e4b5ac5aa3276021d2909c74829edebc68db8b8c25e");
    const auto out = hex("a41f859c6608cc993b81cacb020cef05044b2181a2fd337dfd7b1c6396682f29"
                         "b4393168e3c9e6bcfe6bc5b7a06d96bae424cc102c91745c24ad673dc7618f81");
    ASSERT_EQ(in.size(), 64u);
    // The offsets are 16-byte aligned (0), 4-byte aligned but not 16-byte aligned (4), and
    // byte-misaligned (1).
    for (int offset : {0, 4, 1}) {
        SCOPED_TRACE(offset);
        // In SIMD order on both sides.
        block_at b(offset), expected(0);
        memcpy(b.p, in.data(), 64);
        memcpy(expected.p, out.data(), 64);
        // Both the input and the expected output are converted to SIMD order, one block each,
        // because salsa_core_simd reads and writes that order.
        legacy::salsa_block_shuffle(b.p, 1);
        legacy::salsa_block_shuffle(expected.p, 1);
        // Eight rounds, so this is the Salsa20/8 core with the input added.
        legacy::salsa_core_simd(b.p, 8);
        EXPECT_EQ(memcmp(b.p, expected.p, 64), 0);
        // Natural order on both sides.
        legacy::salsa_block_shuffle(b.p, 1);
        EXPECT_EQ(memcmp(b.p, out.data(), 64), 0);
    }
}

TEST(LegacyBlock, CoresMatchTheReferenceForEachRoundCount)
{
    std::mt19937 rng(7914);
    // Odd counts run one round fewer than they name.
    for (uint32_t rounds : {2u, 3u, 4u, 8u, 12u, 20u, 21u}) {
        SCOPED_TRACE(rounds);
        for (int n = 0; n < 20; n++) {
            uint32_t words[16], expected[16];
            for (auto &w : words)
                w = rng();

            memcpy(expected, words, sizeof words);
            salsa_reference(expected, int(rounds));
            // Every third iteration uses an aligned block; the others use a block 3 bytes off.
            block_at b(n % 3 == 0 ? 0 : 3);
            memcpy(b.p, words, 64);
            legacy::salsa_block_shuffle(b.p, 1);
            legacy::salsa_core_simd(b.p, rounds);
            legacy::salsa_block_shuffle(b.p, 1);
            EXPECT_EQ(memcmp(b.p, expected, 64), 0) << "salsa";

            memcpy(expected, words, sizeof words);
            chacha_reference(expected, int(rounds));
            memcpy(b.p, words, 64);
            // The ChaCha core takes natural word order, so no shuffle surrounds it.
            legacy::chacha_core_simd(b.p, rounds);
            EXPECT_EQ(memcmp(b.p, expected, 64), 0) << "chacha";
        }
    }
}

TEST(LegacyBlock, ChaChaCoreOnTheRfc8439BlockAndOpenSSLKeystream)
{
    // The state holds four constant words, eight key words, a block counter of 1 and three nonce
    // words.
    uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                          0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                          0x00000001, 0x09000000, 0x4a000000, 0x00000000};
    const uint32_t expected[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                   0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                   0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    // The core runs in place on a uint32_t array, so the result is checked word by word rather
    // than as bytes.
    legacy::chacha_core_simd(state, 20);
    for (int k = 0; k < 16; k++)
        EXPECT_EQ(state[k], expected[k]) << "word " << k;

    // OpenSSL's ChaCha20 keystream is the serialised block function output.
    std::mt19937 rng(8439);
    for (int n = 0; n < 10; n++) {
        uint8_t key[32], iv[16], zeros[64] = {}, stream[64];
        for (auto &b : key)
            b = uint8_t(rng());
        for (auto &b : iv)
            b = uint8_t(rng());
        // The context is owned by unique_ptr so it is freed even when an ASSERT below returns
        // early.
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
        int len = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key, iv), 1);
        // Encrypting 64 zero bytes leaves the first keystream block itself in `stream`.
        ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), stream, &len, zeros, 64), 1);
        uint8_t block[64];
        const uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
        // The 64-byte block is laid out as the four constants, the 32-byte key, then OpenSSL's
        // 16-byte IV.
        memcpy(block, sigma, 16);
        memcpy(block + 16, key, 32);
        memcpy(block + 48, iv, 16); // counter word, then the 96-bit nonce
        legacy::chacha_core_simd(block, 20);
        // A byte comparison with `stream` holds because the host stores words little-endian, which
        // matches the serialised block output.
        EXPECT_EQ(memcmp(block, stream, 64), 0);
    }
}

// Lengths, counts and round counts that name no work touch no memory: the
// buffers are exactly as long as the call names, so any access past them is
// caught by AddressSanitizer.
TEST(LegacyBlock, NoWorkMeansNoMemoryTouched)
{
    // Each heap buffer is 63 bytes, one short of a block, so AddressSanitizer reports any
    // whole-block access.
    auto a = std::make_unique<uint8_t[]>(63), b = std::make_unique<uint8_t[]>(63);
    for (int i = 0; i < 63; i++) {
        a[i] = uint8_t(i);
        b[i] = uint8_t(200 - i);
    }
    // Every length is below 64, so none holds a whole block, and the copy, swap and XOR loops must
    // not read or write anything.
    for (uint32_t len : {0u, 1u, 63u}) {
        legacy::simd_block_copy(a.get(), b.get(), len);
        legacy::simd_block_swap(a.get(), b.get(), len);
        legacy::simd_block_xor(a.get(), b.get(), len);
    }
    // A shuffle count of zero blocks must leave `a` untouched.
    legacy::salsa_block_shuffle(a.get(), 0);
    for (int i = 0; i < 63; i++) {
        EXPECT_EQ(a[i], uint8_t(i));
        EXPECT_EQ(b[i], uint8_t(200 - i));
    }

    uint8_t block[64], kept[64];
    for (int i = 0; i < 64; i++)
        block[i] = kept[i] = uint8_t(i * 7);
    // Rounds 0 and 1 both give zero double rounds. An unchanged block also shows that the input is
    // not added when no round runs; otherwise the words would double.
    for (uint32_t rounds : {0u, 1u}) {
        legacy::salsa_core_simd(block, rounds);
        legacy::chacha_core_simd(block, rounds);
        EXPECT_EQ(memcmp(block, kept, 64), 0) << rounds << " rounds";
    }
}

TEST(LegacyBlock, LoopsHandleWholeBlocksOnly)
{
    std::mt19937 rng(200);
    // Only the three whole blocks, 192 bytes, are processed. With the one-byte offset they are
    // indices 1 to 192, and from index 193 on nothing may change.
    const uint32_t len = 200; // three blocks and 8 bytes
    auto fresh = [&] { return random_bytes(rng, len + 1); };
    // Offset by one byte: the loops take any address.
    auto a = fresh(), b = fresh();
    auto a0 = a, b0 = b;

    legacy::simd_block_copy(a.data() + 1, b.data() + 1, len);
    // After the copy, a's bytes equal b's, so the first argument is the destination.
    EXPECT_TRUE(std::equal(a.begin() + 1, a.begin() + 193, b.begin() + 1));
    EXPECT_TRUE(std::equal(a.begin() + 193, a.end(), a0.begin() + 193));
    EXPECT_EQ(a[0], a0[0]);

    a = a0;
    legacy::simd_block_swap(a.data() + 1, b.data() + 1, len);
    EXPECT_TRUE(std::equal(a.begin() + 1, a.begin() + 193, b0.begin() + 1));
    EXPECT_TRUE(std::equal(b.begin() + 1, b.begin() + 193, a0.begin() + 1));
    EXPECT_TRUE(std::equal(a.begin() + 193, a.end(), a0.begin() + 193));
    EXPECT_TRUE(std::equal(b.begin() + 193, b.end(), b0.begin() + 193));
    // Swapping a second time must restore both buffers byte for byte.
    legacy::simd_block_swap(a.data() + 1, b.data() + 1, len);
    EXPECT_EQ(a, a0);
    EXPECT_EQ(b, b0);

    // The XOR writes into the first buffer only; b must come out unchanged.
    legacy::simd_block_xor(a.data() + 1, b.data() + 1, len);
    for (std::size_t i = 1; i < 193; i++)
        ASSERT_EQ(a[i], uint8_t(a0[i] ^ b0[i])) << i;
    EXPECT_TRUE(std::equal(a.begin() + 193, a.end(), a0.begin() + 193));
    EXPECT_EQ(b, b0);

    auto c = b;
    legacy::simd_block_xor(c.data() + 1, b.data() + 1, len);
    // XOR of a buffer with an equal buffer must zero every processed byte.
    EXPECT_TRUE(std::all_of(c.begin() + 1, c.begin() + 193, [](uint8_t x) { return x == 0; }));
}

TEST(LegacyBlock, ShuffleIsItsOwnInverseAndStopsAtCount)
{
    std::mt19937 rng(16);
    auto blocks = random_bytes(rng, 3 * 64 + 1);
    auto kept = blocks;
    // Only two of the three blocks are shuffled. They end at byte 129 (1 + 128), so the third
    // block must keep its bytes.
    legacy::salsa_block_shuffle(blocks.data() + 1, 2);
    EXPECT_TRUE(std::equal(blocks.begin() + 129, blocks.end(), kept.begin() + 129));
    // Word 5 of natural order stands at position 1 of SIMD order.
    EXPECT_EQ(memcmp(blocks.data() + 1 + 4, kept.data() + 1 + 20, 4), 0);
    // In the second block, position 15 of SIMD order (offset 60) holds natural word 3 (offset 12).
    EXPECT_EQ(memcmp(blocks.data() + 1 + 64 + 60, kept.data() + 1 + 64 + 12, 4), 0);
    legacy::salsa_block_shuffle(blocks.data() + 1, 2);
    // The second shuffle restores every byte, including the untouched third block and the offset
    // byte.
    EXPECT_EQ(blocks, kept);
}

} // namespace
