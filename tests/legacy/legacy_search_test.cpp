// Double-SHA-256 nonce searches: every routine, through its own entry point,
// against OpenSSL's double SHA-256 of the 80-byte header.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "legacy/legacy.h"
#include "legacy/sha256_body.h"
#include "mining/sha256.h"
#include "tests/legacy/legacy_support.h"

using namespace legacy_test;

namespace {

using xop_shape_ops = legacy::ops128<legacy::shift_rotate128, true, true>;
// Runs sha256_body's search with ops128 built on shift_rotate128 and the four-lane K, IV and
// pad-term tables. Its variant entry is runnable on every host, so the body it shares with the xop
// entry gets checked even where XOP is absent.
void sha256d_search_x4_xop_shape(uint32_t *hash, uint32_t *data, const uint32_t *midstate, const uint32_t *prehash)
{
    legacy::sha256_body<xop_shape_ops>::search(hash, data, midstate, prehash, legacy::sha256_k_x4,
                                               legacy::sha256_iv_x4, legacy::sha256d_pad_terms_x4);
}

using search_fn = void (*)(uint32_t *, uint32_t *, const uint32_t *, const uint32_t *);

// One search routine under test. name becomes the test id, runnable gates it in SetUp, and search
// is called with the interleaved buffers.
struct variant {
    const char *name;
    // Lane count, and also the stride of every word-major buffer: word i of lane j sits at i *
    // lanes + j, so the stride is 4 or 8 here.
    int lanes;
    bool runnable;
    search_fn search;
};

// The host checks run once, when the suite is instantiated. sse2, the shift-rotate body and slot
// are always runnable; avx, xop and avx2 x8 run only where the processor reports the feature.
std::vector<variant> variants()
{
    return {
        {"sse2", 4, true, legacy::sha256d_search_x4_sse2},
        {"avx", 4, host_has_avx(), legacy::sha256d_search_x4_avx},
        {"xop", 4, host_has_xop(), legacy::sha256d_search_x4_xop},
        {"xop body, shift rotate", 4, true, sha256d_search_x4_xop_shape},
        {"slot", 4, true, legacy::sha256d_search_x4},
        {"avx2 x8", 8, host_has_avx2(), legacy::sha256d_search_x8},
    };
}

class LegacySearchVariant : public ::testing::TestWithParam<variant> {
  protected:
    void SetUp() override
    {
        // Skipping before the body runs keeps an instruction set the processor lacks from ever
        // being executed.
        if (!GetParam().runnable)
            GTEST_SKIP() << GetParam().name << ": this processor cannot run it";
    }
};

INSTANTIATE_TEST_SUITE_P(Variants, LegacySearchVariant, ::testing::ValuesIn(variants()),
                         [](const ::testing::TestParamInfo<variant> &info) {
                             // Test names may hold only letters, digits and underscores. So "avx2
                             // x8" becomes avx2_x8, and "xop body, shift rotate" becomes
                             // xop_body__shift_rotate.
                             std::string id = info.param.name;
                             // The cast keeps bytes above 0x7f from reaching isalnum as negative
                             // values, which it does not accept.
                             for (char &c : id)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return id;
                         });

// What a caller prepares once per header (one lane): the first block's state,
// the second block's schedule with its partial sums, the state after round 2.
struct prepared {
    uint32_t midstate[8];
    uint32_t prehash[8];
    uint32_t w[64];
};

// midstate is the compression of header bytes 0..63 from the initial state. w holds the second
// block's nonce-free words, plus partial sums of later schedule words that leave out every term
// reaching back to W3. W3 is the nonce; it stays zero here, and set_lane fills it.
prepared prepare(const uint8_t header[80])
{
    prepared p{};
    uint32_t block[16];
    for (int i = 0; i < 16; i++)
        block[i] = be32(header + 4 * i);
    memcpy(p.midstate, sha256_initial_state, sizeof p.midstate);
    sha256_compress(p.midstate, block);

    uint32_t *w = p.w;
    for (int i = 0; i < 4; i++)
        w[i] = be32(header + 64 + 4 * i);
    // Word 4 opens the padding with the 0x80 byte, and words 5..14 stay zero from p{}. Word 15 is
    // 640, the 80-byte header's length in bits.
    w[4] = 0x80000000;
    w[15] = 640;
    // W16 and W17 are complete, because their other terms are zero padding words. 18, 19, 20, 22,
    // 23, 24, 30 and 31 are partial: e.g. w[18] lacks σ0(W3), and w[20] lacks σ1(W18), both of
    // which need the nonce.
    w[16] = small_sigma0(w[1]) + w[0];
    w[17] = small_sigma1(w[15]) + small_sigma0(w[2]) + w[1];
    w[18] = small_sigma1(w[16]) + w[11] + w[2];
    w[19] = small_sigma1(w[17]) + w[12] + small_sigma0(w[4]);
    w[20] = w[13] + small_sigma0(w[5]) + w[4];
    w[22] = w[15] + small_sigma0(w[7]) + w[6];
    w[23] = w[16] + small_sigma0(w[8]) + w[7];
    w[24] = w[17] + small_sigma0(w[9]) + w[8];
    w[30] = small_sigma0(w[15]) + w[14];
    w[31] = small_sigma0(w[16]) + w[15];

    uint32_t v[8];
    memcpy(v, p.midstate, sizeof v);
    // Rounds 0..2 read only W0..W2, which come before the nonce, so their result is shared by
    // every nonce of the header.
    rounds(v, w, 0, 3);
    // The state is stored rotated. prehash[0] = v[3], which after three rounds still equals
    // midstate[0]; the rotation runs through to prehash[5] = v[0], the newest a.
    for (int k = 0; k < 8; k++)
        p.prehash[k] = v[(k + 3) % 8];
    return p;
}

// The full schedule of the second header block with `nonce`.
void full_schedule(const uint8_t header[80], uint32_t nonce, uint32_t w[64])
{
    // Zeroing first makes words 5..14 the zero padding. W3 takes the nonce as the same big-endian
    // word value that openssl_word7 writes to bytes 76..79.
    memset(w, 0, 64 * sizeof(uint32_t));
    for (int i = 0; i < 3; i++)
        w[i] = be32(header + 64 + 4 * i);
    w[3] = nonce;
    w[4] = 0x80000000;
    w[15] = 640;
    schedule(w);
}

// Big-endian word 7 of SHA-256(SHA-256(header with nonce)).
uint32_t openssl_word7(const uint8_t header[80], uint32_t nonce)
{
    uint8_t h[80], d1[32], d2[32];
    memcpy(h, header, 80);
    put_be32(h + 76, nonce);
    SHA256(h, 80, d1);
    SHA256(d1, 32, d2);
    // Digest bytes 28..31, read big-endian, are state word 7: the word search writes to hash row
    // 7.
    return be32(d2 + 28);
}

const char genesis_hex[] = "01000000000000000000000000000000000000000000000000000000000000000000000"
                           "03ba3edfd7a7b12b27ac72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a29ab5f49"
                           "ffff001d1dac2b7c";

std::vector<uint8_t> from_hex(const char *hex)
{
    std::vector<uint8_t> out;
    // Two hex digits are read per byte, and a lone trailing digit is dropped. A pair that does not
    // start with a hex digit makes stoul throw std::invalid_argument.
    for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(uint8_t(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// Lanes laid out word-major for one call, each lane with its own header.
struct lanes_buffers {
    // L must be at most 8: hash, midstate and prehash hold 8 words × 8 lanes, and data holds 64 ×
    // 8.
    int L;
    alignas(64) uint32_t hash[64];
    alignas(64) uint32_t data[512];
    alignas(64) uint32_t midstate[64];
    alignas(64) uint32_t prehash[64];

    explicit lanes_buffers(int lanes) : L(lanes) {}
    void set_lane(int j, const prepared &p, uint32_t nonce)
    {
        // All 64 schedule words are copied, partial sums and zeros included. Word 3 is then
        // overwritten with this lane's nonce.
        for (int t = 0; t < 64; t++)
            data[t * L + j] = p.w[t];
        data[3 * L + j] = nonce;
        for (int i = 0; i < 8; i++) {
            midstate[i * L + j] = p.midstate[i];
            prehash[i * L + j] = p.prehash[i];
        }
    }
};

TEST_P(LegacySearchVariant, GenesisHeaderNonceGivesZeroWord7)
{
    std::vector<uint8_t> header = from_hex(genesis_hex);
    ASSERT_EQ(header.size(), 80u);
    const uint32_t nonce = 0x1dac2b7c;
    // The header and nonce are confirmed against OpenSSL first, so a failure below points at the
    // search routine.
    ASSERT_EQ(openssl_word7(header.data(), nonce), 0u);
    prepared p = prepare(header.data());
    const variant &v = GetParam();
    // For each position at, lane j gets nonce + (j - at), so the known nonce sits in lane at with
    // its neighbours around it. With 4 lanes and at = 2, the nonces are n-2, n-1, n, n+1.
    for (int at = 0; at < v.lanes; at++) {
        // The buffers are fresh for each position, because search rewrites scratch schedule words
        // in data.
        lanes_buffers b(v.lanes);
        for (int j = 0; j < v.lanes; j++)
            b.set_lane(j, p, nonce + uint32_t(j - at));
        v.search(b.hash, b.data, b.midstate, b.prehash);
        EXPECT_EQ(b.hash[7 * v.lanes + at], 0u) << "lane " << at;
    }
}

TEST_P(LegacySearchVariant, EveryNonceOfARangeMatchesOpenSSL)
{
    std::vector<uint8_t> header = from_hex(genesis_hex);
    prepared p = prepare(header.data());
    const variant &v = GetParam();
    lanes_buffers b(v.lanes);
    for (int j = 0; j < v.lanes; j++)
        b.set_lane(j, p, 0);
    // W[0..2] are folded into the prehash and must not be read.
    for (int t = 0; t < 3; t++)
        for (int j = 0; j < v.lanes; j++)
            b.data[t * v.lanes + j] = 0xdeadbeef;
    // Every hash word gets a distinct pattern, so the checks after the loop can tell that search
    // wrote nothing outside row 7.
    for (int i = 0; i < 64; i++)
        b.hash[i] = 0xa5a50000u + i;
    // These are the partial sums prepare placed in data. They must come out unchanged, because the
    // loop reuses the buffer and rewrites only the nonce row between calls.
    const uint32_t entry[8] = {18, 19, 20, 22, 23, 24, 30, 31};
    // The snapshot is taken after the poison words are stored.
    std::vector<uint32_t> kept(b.data, b.data + 64 * v.lanes);

    // The loop covers 2048 nonces, 0x1dac2800 through 0x1dac2fff, which includes 0x1dac2b7c. 2048
    // divides by both 4 and 8, so the last call ends exactly at the range end.
    for (uint32_t base = 0x1dac2800; base < 0x1dac2800 + 2048; base += v.lanes) {
        for (int j = 0; j < v.lanes; j++)
            b.data[3 * v.lanes + j] = base + j;
        v.search(b.hash, b.data, b.midstate, b.prehash);
        for (int j = 0; j < v.lanes; j++) {
            uint32_t nonce = base + j;
            ASSERT_EQ(b.hash[7 * v.lanes + j], openssl_word7(header.data(), nonce)) << "nonce " << nonce;
            uint32_t w[64];
            full_schedule(header.data(), nonce, w);
            // The words search leaves in data as scratch must equal the full schedule for that
            // nonce, e.g. W21 and W63.
            for (int t : {21, 25, 26, 27, 28, 29, 32, 40, 63})
                ASSERT_EQ(b.data[t * v.lanes + j], w[t]) << "scratch W[" << t << "]";
        }
    }
    for (int i = 0; i < 7 * v.lanes; i++)
        EXPECT_EQ(b.hash[i], 0xa5a50000u + i) << "hash word " << i;
    for (int t : entry)
        for (int j = 0; j < v.lanes; j++)
            EXPECT_EQ(b.data[t * v.lanes + j], kept[t * v.lanes + j]) << "partial sum W[" << t << "]";
    // W4..W17 hold the fixed block words and the complete W16 and W17; they must survive every
    // call.
    for (int t = 4; t < 18; t++)
        for (int j = 0; j < v.lanes; j++)
            EXPECT_EQ(b.data[t * v.lanes + j], kept[t * v.lanes + j]) << "W[" << t << "]";
}

TEST_P(LegacySearchVariant, EachLaneMayHoldItsOwnHeader)
{
    // The seed is fixed, so a failing round repeats. Each lane gets its own random header and
    // nonce, which shows the lanes share no state.
    std::mt19937 rng(2009);
    const variant &v = GetParam();
    for (int round = 0; round < 20; round++) {
        lanes_buffers b(v.lanes);
        std::vector<std::vector<uint8_t>> headers;
        std::vector<uint32_t> nonces;
        for (int j = 0; j < v.lanes; j++) {
            headers.push_back(random_bytes(rng, 80));
            nonces.push_back(uint32_t(rng()));
            b.set_lane(j, prepare(headers[j].data()), nonces[j]);
        }
        v.search(b.hash, b.data, b.midstate, b.prehash);
        for (int j = 0; j < v.lanes; j++)
            EXPECT_EQ(b.hash[7 * v.lanes + j], openssl_word7(headers[j].data(), nonces[j])) << "lane " << j;
    }
}

TEST(LegacySearch, EmptySlotRunsTheSelectorFirst)
{
    // Both dispatch slots are emptied, so the next call must pick its routines before it can hash.
    legacy::sha256x4_core_slot.store(nullptr);
    legacy::sha256d_search_x4_slot.store(nullptr);
    std::vector<uint8_t> header = from_hex(genesis_hex);
    prepared p = prepare(header.data());
    lanes_buffers b(4);
    for (int j = 0; j < 4; j++)
        b.set_lane(j, p, 0x1dac2b7c);
    legacy::sha256d_search_x4(b.hash, b.data, b.midstate, b.prehash);
    // With all four lanes at the known nonce, row 7 (indices 28..31 for L = 4) must be zero in
    // each lane.
    for (int j = 0; j < 4; j++)
        EXPECT_EQ(b.hash[28 + j], 0u);
    // The call leaves both slots filled, for this test and any later one.
    EXPECT_NE(legacy::sha256d_search_x4_slot.load(), nullptr);
    EXPECT_NE(legacy::sha256x4_core_slot.load(), nullptr);
}

} // namespace
