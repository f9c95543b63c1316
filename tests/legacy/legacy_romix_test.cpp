// Scrypt ROMix cores: every core and path, through its own entry point,
// against a plain RFC 7914 ROMix, and inside scrypt against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "legacy/legacy.h"
#include "legacy/romix_body.h"
#include "tests/legacy/legacy_support.h"

using namespace legacy_test;

namespace {

using xop_shape_ops = legacy::ops128<legacy::shift_rotate128, true, true>;
// Instantiates the three-lane romix_body with xop_shape_ops, whose rotate policy is
// shift_rotate128. Unlike scrypt_romix_x3_xop, it is marked runnable on every host.
void scrypt_romix_x3_xop_shape(void *X, void *V, uint64_t N) { legacy::romix_body<xop_shape_ops, 3>::run(X, V, N); }

uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Salsa20/8 with the input added, natural order.
void salsa8_reference(uint32_t x[16])
{
    uint32_t b[16];
    memcpy(b, x, sizeof b);
    auto qr = [&](int a, int bb, int c, int d) {
        b[bb] ^= rotl(b[a] + b[d], 7);
        b[c] ^= rotl(b[bb] + b[a], 9);
        b[d] ^= rotl(b[c] + b[bb], 13);
        b[a] ^= rotl(b[d] + b[c], 18);
    };
    // Four double rounds make the eight rounds of Salsa20/8.
    for (int i = 0; i < 4; i++) {
        qr(0, 4, 8, 12);
        qr(5, 9, 13, 1);
        qr(10, 14, 2, 6);
        qr(15, 3, 7, 11);
        qr(0, 1, 2, 3);
        qr(5, 6, 7, 4);
        qr(10, 11, 8, 9);
        qr(15, 12, 13, 14);
    }
    for (int k = 0; k < 16; k++)
        x[k] += b[k];
}

// scryptBlockMix and scryptROMix of RFC 7914 with r = 1.
void blockmix_reference(uint32_t b[32])
{
    // With r = 1 the block is two 64-byte halves. y0 mixes the second half XOR the first, and y1
    // mixes y0 XOR the second half; the output is y0 then y1.
    uint32_t y0[16], y1[16];
    for (int k = 0; k < 16; k++)
        y0[k] = b[16 + k] ^ b[k];
    salsa8_reference(y0);
    for (int k = 0; k < 16; k++)
        y1[k] = y0[k] ^ b[16 + k];
    salsa8_reference(y1);
    memcpy(b, y0, 64);
    memcpy(b + 16, y1, 64);
}

void romix_reference(uint8_t block[128], uint64_t n)
{
    uint32_t x[32];
    memcpy(x, block, 128);
    // V holds n blocks of 32 words (128 bytes); a zero n leaves it empty and skips both loops.
    std::vector<uint32_t> v(32 * n);
    for (uint64_t i = 0; i < n; i++) {
        memcpy(&v[32 * i], x, 128);
        blockmix_reference(x);
    }
    for (uint64_t i = 0; i < n; i++) {
        // x[16] is the first word of the last 64-byte half. For example, with n = 16 and x[16] =
        // 0x12345, j = 5.
        uint64_t j = x[16] % n; // Integerify mod N
        for (int k = 0; k < 32; k++)
            x[k] ^= v[32 * j + k];
        blockmix_reference(x);
    }
    memcpy(block, x, 128);
}

using romix_fn = void (*)(void *, void *, uint64_t);

// lanes is how many 128-byte blocks one call processes side by side. runnable comes from the host
// probes.
struct variant {
    const char *name;
    int lanes;
    bool runnable;
    romix_fn romix;
};

std::vector<variant> variants()
{
    return {
        {"x1 sse2", 1, true, legacy::scrypt_romix_x1_sse2},
        {"x1 scalar", 1, true, legacy::scrypt_romix_x1_scalar},
        {"x1", 1, true, legacy::scrypt_romix_x1},
        {"x3 sse2", 3, true, legacy::scrypt_romix_x3_sse2},
        {"x3 avx", 3, host_has_avx(), legacy::scrypt_romix_x3_avx},
        {"x3 xop", 3, host_has_xop(), legacy::scrypt_romix_x3_xop},
        {"x3 xop body, shift rotate", 3, true, scrypt_romix_x3_xop_shape},
        {"x3", 3, true, legacy::scrypt_romix_x3},
        {"x6 avx2", 6, host_has_avx2(), legacy::scrypt_romix_x6},
    };
}

class LegacyRomixVariant : public ::testing::TestWithParam<variant> {
  protected:
    void SetUp() override
    {
        // Variants needing AVX, XOP or AVX2 are skipped rather than run on a processor without
        // them.
        if (!GetParam().runnable)
            GTEST_SKIP() << GetParam().name << ": this processor cannot run it";
    }
};

INSTANTIATE_TEST_SUITE_P(Variants, LegacyRomixVariant, ::testing::ValuesIn(variants()),
                         [](const ::testing::TestParamInfo<variant> &info) {
                             // Test names may hold only letters, digits and underscores, so each
                             // other character becomes '_'. For example, "x3 xop body, shift
                             // rotate" becomes "x3_xop_body__shift_rotate".
                             std::string id = info.param.name;
                             for (char &c : id)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return id;
                         });

TEST_P(LegacyRomixVariant, EveryLaneIsRfc7914RomixOfItsOwnBlock)
{
    std::mt19937 rng(7914);
    const variant &v = GetParam();
    for (uint64_t n : {1u, 2u, 16u, 1024u}) {
        for (int offset : {0, 4, 1}) {
            SCOPED_TRACE("N " + std::to_string(n) + " offset " + std::to_string(offset));
            // X and V may stand at any address.
            std::vector<uint8_t> xbuf = random_bytes(rng, 128 * v.lanes + offset);
            // V needs n 128-byte blocks per lane. The offset shifts its start the same way as X.
            std::vector<uint8_t> vbuf(128 * v.lanes * n + offset);
            // The expected output is built by running the reference on each lane's own 128-byte
            // block, so lanes must not influence one another.
            std::vector<uint8_t> expected(xbuf.begin() + offset, xbuf.end());
            for (int l = 0; l < v.lanes; l++)
                romix_reference(expected.data() + 128 * l, n);
            v.romix(xbuf.data() + offset, vbuf.data() + offset, n);
            for (int l = 0; l < v.lanes; l++)
                EXPECT_EQ(memcmp(xbuf.data() + offset + 128 * l, expected.data() + 128 * l, 128), 0)
                    << "lane " << l;
        }
    }
}

TEST_P(LegacyRomixVariant, EqualLanesGiveEqualResults)
{
    std::mt19937 rng(3);
    auto one = random_bytes(rng, 128);
    const variant &v = GetParam();
    if (v.lanes == 1)
        GTEST_SKIP() << "one lane only";
    std::vector<uint8_t> x;
    for (int l = 0; l < v.lanes; l++)
        x.insert(x.end(), one.begin(), one.end());
    // Scratch is sized for N = 64, the value passed to romix on the next line.
    std::vector<uint8_t> scratch(128 * v.lanes * 64);
    v.romix(x.data(), scratch.data(), 64);
    // Identical inputs must give identical outputs in every lane, which catches a lane that reads
    // another lane's data or its own misplaced data.
    for (int l = 1; l < v.lanes; l++)
        EXPECT_EQ(memcmp(x.data(), x.data() + 128 * l, 128), 0) << "lane " << l;
}

// scrypt with r = 1 and p = lanes: PBKDF2-HMAC-SHA-256 around the core.
std::vector<uint8_t> scrypt_with(const variant &v, const std::string &pass, const std::string &salt, uint64_t n,
                                 std::size_t dk_len)
{
    // B is p = lanes blocks of 128 bytes, taken from one PBKDF2 iteration over the password and
    // salt.
    std::vector<uint8_t> b(128 * v.lanes), dk(dk_len);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(pass.data(), int(pass.size()), reinterpret_cast<const uint8_t *>(salt.data()),
                                int(salt.size()), 1, EVP_sha256(), int(b.size()), b.data()),
              1);
    std::vector<uint8_t> scratch(128 * v.lanes * n);
    v.romix(b.data(), scratch.data(), n);
    // The mixed B becomes the salt of the final single-iteration PBKDF2 that yields the derived
    // key.
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(pass.data(), int(pass.size()), b.data(), int(b.size()), 1, EVP_sha256(),
                                int(dk.size()), dk.data()),
              1);
    return dk;
}

std::vector<uint8_t> openssl_scrypt(const std::string &pass, const std::string &salt, uint64_t n, int p,
                                    std::size_t dk_len)
{
    std::vector<uint8_t> dk(dk_len);
    // A maxmem of 0 leaves OpenSSL's default memory limit in force. r is fixed at 1 and p equals
    // the lane count.
    EXPECT_EQ(EVP_PBE_scrypt(pass.data(), pass.size(), reinterpret_cast<const uint8_t *>(salt.data()), salt.size(),
                             n, 1, uint64_t(p), 0, dk.data(), dk.size()),
              1);
    return dk;
}

TEST_P(LegacyRomixVariant, ScryptAroundTheCoreMatchesRfc7914AndOpenSSL)
{
    // RFC 7914, section 12: empty password and salt, N = 16, r = 1, p = 1.
    const std::vector<uint8_t> rfc = {
        0x77, 0xd6, 0x57, 0x62, 0x38, 0x65, 0x7b, 0x20, 0x3b, 0x19, 0xca, 0x42, 0xc1, 0x8a, 0x04, 0x97,
        0xf1, 0x6b, 0x48, 0x44, 0xe3, 0x07, 0x4a, 0xe8, 0xdf, 0xdf, 0xfa, 0x3f, 0xed, 0xe2, 0x14, 0x42,
        0xfc, 0xd0, 0x06, 0x9d, 0xed, 0x09, 0x48, 0xf8, 0x32, 0x6a, 0x75, 0x3a, 0x0f, 0xc8, 0x1f, 0x17,
        0xe8, 0xd3, 0xe0, 0xfb, 0x2e, 0x0d, 0x36, 0x28, 0xcf, 0x35, 0xe2, 0x0c, 0x38, 0xd1, 0x89, 0x06};
    const variant &v = GetParam();
    // The published vector has p = 1, so it applies only to one-lane variants.
    if (v.lanes == 1) {
        EXPECT_EQ(scrypt_with(v, "", "", 16, 64), rfc);
    }
    // p = lanes: the lanes are scrypt's parallel blocks.
    EXPECT_EQ(scrypt_with(v, "pleaseletmein", "SodiumChloride", 1024, 64),
              openssl_scrypt("pleaseletmein", "SodiumChloride", 1024, v.lanes, 64));
}

TEST_P(LegacyRomixVariant, NotAPowerOfTwoTouchesNeitherXNorV)
{
    const variant &v = GetParam();
    // Zero and numbers that are not powers of two, up to 2^40 + 1, must be rejected before any
    // work. The scratch buffer holds only one block per lane, so any run would overrun it.
    for (uint64_t n : {0ull, 3ull, 6ull, 1025ull, (1ull << 40) + 1}) {
        // X and scratch are filled with distinct patterns so a write to either one is detected.
        std::vector<uint8_t> x(128 * v.lanes, 0x5a), scratch(128 * v.lanes, 0xc3);
        v.romix(x.data(), scratch.data(), n);
        EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](uint8_t b) { return b == 0x5a; })) << "N " << n;
        EXPECT_TRUE(std::all_of(scratch.begin(), scratch.end(), [](uint8_t b) { return b == 0xc3; }))
            << "N " << n;
    }
}

TEST(LegacyRomix, Salsa8ScalarIsTheRoundsWithoutTheAddition)
{
    std::mt19937 rng(8);
    for (int n = 0; n < 10; n++) {
        uint32_t x[16], with_add[16];
        for (auto &w : x)
            w = rng();
        memcpy(with_add, x, sizeof x);
        salsa8_reference(with_add);
        uint32_t rounds_only[16];
        memcpy(rounds_only, x, sizeof x);
        // salsa8_scalar must leave out the feed-forward, so adding the input back (wrapping mod
        // 2^32) must reproduce the reference.
        legacy::salsa8_scalar(rounds_only);
        for (int k = 0; k < 16; k++)
            EXPECT_EQ(rounds_only[k] + x[k], with_add[k]);
    }
}

} // namespace
