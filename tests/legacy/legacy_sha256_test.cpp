// Multi-lane SHA-256 transforms: every core, reached through its own entry
// point, against OpenSSL's SHA-256, lane by lane.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "legacy/legacy.h"
#include "legacy/sha256_body.h"
#include "tests/legacy/legacy_support.h"

using namespace legacy_test;

namespace {

// The XOP core's body (unrolled, sigma functions as three rotations) with the
// rotate made of two shifts, so its logic runs on processors without XOP.
using xop_shape_ops = legacy::ops128<legacy::shift_rotate128, true, true>;
// Runs the core over frame with body::finish and the four-lane K table. This gives sha256_body's
// templated core the same shape as the other four-lane cores, so sha256x4_transform_with can drive
// it.
void sha256x4_core_xop_shape(uint32_t *state, uint32_t *frame)
{
    using body = legacy::sha256_body<xop_shape_ops>;
    body::core<body::finish>(state, frame, legacy::sha256_k_x4);
}

// init fills the interleaved state. transform consumes one interleaved block of 16 words per lane,
// and swap is the byte-reversal flag.
struct variant {
    const char *name;
    int lanes;
    bool runnable;
    void (*init)(uint32_t *state);
    void (*transform)(uint32_t *state, const uint32_t *block, uint64_t swap);
};

std::vector<variant> variants()
{
    // The captureless lambdas convert to plain function pointers, each passing one specific core
    // to sha256x4_transform_with. slot goes through sha256x4_transform, and the x8 entry has its
    // own init and transform.
    return {
        {"sse2", 4, true, legacy::sha256x4_init,
         [](uint32_t *s, const uint32_t *b, uint64_t swap) {
             legacy::sha256x4_transform_with(legacy::sha256x4_core_sse2, s, b, swap);
         }},
        {"avx", 4, host_has_avx(), legacy::sha256x4_init,
         [](uint32_t *s, const uint32_t *b, uint64_t swap) {
             legacy::sha256x4_transform_with(legacy::sha256x4_core_avx, s, b, swap);
         }},
        {"xop", 4, host_has_xop(), legacy::sha256x4_init,
         [](uint32_t *s, const uint32_t *b, uint64_t swap) {
             legacy::sha256x4_transform_with(legacy::sha256x4_core_xop, s, b, swap);
         }},
        {"xop body, shift rotate", 4, true, legacy::sha256x4_init,
         [](uint32_t *s, const uint32_t *b, uint64_t swap) {
             legacy::sha256x4_transform_with(sha256x4_core_xop_shape, s, b, swap);
         }},
        {"slot", 4, true, legacy::sha256x4_init, legacy::sha256x4_transform},
        {"avx2 x8", 8, host_has_avx2(), legacy::sha256x8_init, legacy::sha256x8_transform},
    };
}

class LegacySha256Variant : public ::testing::TestWithParam<variant> {
  protected:
    void SetUp() override
    {
        if (!GetParam().runnable)
            GTEST_SKIP() << GetParam().name << ": this processor cannot run it";
    }
};

INSTANTIATE_TEST_SUITE_P(Variants, LegacySha256Variant, ::testing::ValuesIn(variants()),
                         [](const ::testing::TestParamInfo<variant> &info) {
                             std::string id = info.param.name;
                             for (char &c : id)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return id;
                         });

// Lane j's padded block b (64 bytes) into word slot i * L + j: as stream bytes
// (for swap) or as the big-endian word.
void put_block(uint32_t *block, int lanes, int lane, const uint8_t *bytes, bool stream_order)
{
    // In stream order, memcpy keeps the bytes as they lie in memory. On this x86 host that reads
    // as each big-endian word byte-reversed, so the transform must be asked to swap. Otherwise the
    // word is already the big-endian value.
    for (int i = 0; i < 16; i++) {
        uint32_t word;
        if (stream_order)
            memcpy(&word, bytes + 4 * i, 4);
        else
            word = be32(bytes + 4 * i);
        block[i * lanes + lane] = word;
    }
}

std::vector<uint8_t> lane_digest(const uint32_t *state, int lanes, int lane)
{
    std::vector<uint8_t> out(32);
    // Writing each state word big-endian gives the standard digest byte order.
    for (int i = 0; i < 8; i++)
        put_be32(out.data() + 4 * i, state[i * lanes + lane]);
    return out;
}

std::vector<uint8_t> openssl_sha256(const std::vector<uint8_t> &msg)
{
    std::vector<uint8_t> out(32);
    SHA256(msg.data(), msg.size(), out.data());
    return out;
}

// Hashes one message per lane (all of one length) with the variant; state and
// block stand `offset` words past a 64-byte boundary.
std::vector<std::vector<uint8_t>> hash_lanes(const variant &v, const std::vector<std::vector<uint8_t>> &msgs,
                                             bool stream_order, uint64_t swap, int offset)
{
    const int L = v.lanes;
    // Eight spare words let state and block start up to 8 words past a 64-byte boundary. state
    // needs 8 × L words and block 16 × L, at most 64 and 128 for L = 8.
    alignas(64) uint32_t state_buf[64 + 8];
    alignas(64) uint32_t block_buf[128 + 8];
    // An offset of 1 or 3 puts both pointers 4 or 12 bytes past the alignment.
    uint32_t *state = state_buf + offset, *block = block_buf + offset;
    v.init(state);
    std::vector<std::vector<uint8_t>> padded;
    for (auto &m : msgs)
        padded.push_back(sha256_pad(m));
    // The block count comes from lane 0, so every message must have the same length. Each 64-byte
    // block is interleaved across the lanes and run through one transform, chaining the state.
    for (std::size_t at = 0; at < padded[0].size(); at += 64) {
        for (int j = 0; j < L; j++)
            put_block(block, L, j, padded[j].data() + at, stream_order);
        v.transform(state, block, swap);
    }
    std::vector<std::vector<uint8_t>> out;
    for (int j = 0; j < L; j++)
        out.push_back(lane_digest(state, L, j));
    return out;
}

// Expected digest of the three-byte message abc, checked in every lane.
const std::vector<uint8_t> abc_digest = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                         0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                         0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};

TEST_P(LegacySha256Variant, AbcInEveryLaneWithAndWithoutByteSwap)
{
    struct form {
        bool stream_order;
        uint64_t swap;
    };
    // Any bit of the 64-bit flag selects the reversal.
    const form forms[] = {{true, 1}, {true, 2}, {true, 0x100000000ull}, {true, ~0ull}, {false, 0}};
    // Bit 32 alone and all bits set must both count. The last form gives big-endian words with
    // swap 0, the unswapped path.
    const variant &v = GetParam();
    for (const form &f : forms) {
        SCOPED_TRACE("swap " + std::to_string(f.swap));
        std::vector<std::vector<uint8_t>> msgs(v.lanes, std::vector<uint8_t>{'a', 'b', 'c'});
        for (auto &d : hash_lanes(v, msgs, f.stream_order, f.swap, 0))
            EXPECT_EQ(d, abc_digest);
    }
}

TEST_P(LegacySha256Variant, IndependentLanesOverChainedBlocksAtUnalignedAddresses)
{
    std::mt19937 rng(1907);
    // 55 bytes is the longest one-block message, 56 the shortest of two; 200
    // takes four.
    const std::size_t lengths[] = {0, 1, 55, 56, 63, 64, 119, 200};
    const variant &v = GetParam();
    for (std::size_t len : lengths) {
        for (int offset : {0, 1, 3}) {
            // Offsets 0 and 3 use stream order with swap 1, and offset 1 uses big-endian words
            // with swap 0, so both paths meet unaligned buffers. Padded, the lengths take 1, 1, 1,
            // 2, 2, 2, 2 and 4 blocks.
            bool swap = offset != 1;
            SCOPED_TRACE("length " + std::to_string(len) + " offset " + std::to_string(offset));
            std::vector<std::vector<uint8_t>> msgs;
            for (int j = 0; j < v.lanes; j++)
                msgs.push_back(random_bytes(rng, len));
            // The bool swap serves as both stream_order and the 0-or-1 flag.
            auto got = hash_lanes(v, msgs, swap, swap, offset);
            for (int j = 0; j < v.lanes; j++)
                EXPECT_EQ(got[j], openssl_sha256(msgs[j])) << "lane " << j;
        }
    }
}

TEST(LegacySha256, EightLaneInitGivesTheFourLaneWords)
{
    uint32_t x4[32], x8[64];
    legacy::sha256x4_init(x4);
    legacy::sha256x8_init(x8);
    // Both inits must put initial word i into every lane's slot i * L + j.
    for (int i = 0; i < 8; i++) {
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(x4[i * 4 + j], sha256_h0[i]);
        for (int j = 0; j < 8; j++)
            EXPECT_EQ(x8[i * 8 + j], sha256_h0[i]);
    }
}

TEST(LegacySha256, EmptySlotRunsTheSelectorFirst)
{
    // Emptying both slots makes sha256x4_transform choose a core on first use.
    legacy::sha256x4_core_slot.store(nullptr);
    legacy::sha256d_search_x4_slot.store(nullptr);
    std::vector<std::vector<uint8_t>> msgs(4, std::vector<uint8_t>{'a', 'b', 'c'});
    variant slot{"slot", 4, true, legacy::sha256x4_init, legacy::sha256x4_transform};
    // Hashing abc in four lanes through the empty slot must still give the right digest.
    for (auto &d : hash_lanes(slot, msgs, true, 1, 0))
        EXPECT_EQ(d, abc_digest);

    // The expected core follows probe_vector_isa: avx maps to the AVX core, xop to the XOP core,
    // and any other result to SSE2.
    legacy::sha256x4_core_fn expected = legacy::sha256x4_core_sse2;
    if (legacy::probe_vector_isa() == legacy::vector_isa::avx)
        expected = legacy::sha256x4_core_avx;
    if (legacy::probe_vector_isa() == legacy::vector_isa::xop)
        expected = legacy::sha256x4_core_xop;
    EXPECT_EQ(legacy::sha256x4_core_slot.load(), expected);
    // Filling the transform slot must also have filled the search slot.
    EXPECT_NE(legacy::sha256d_search_x4_slot.load(), nullptr);
}

TEST(LegacySha256, TablesHoldTheConstantsOncePerLane)
{
    // Each table holds its round constant or IV word repeated once per lane, at t * L + j.
    for (int t = 0; t < 64; t++) {
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(legacy::sha256_k_x4[t * 4 + j], sha256_k[t]);
        for (int j = 0; j < 8; j++)
            EXPECT_EQ(legacy::sha256_k_x8[t * 8 + j], sha256_k[t]);
    }
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++)
            EXPECT_EQ(legacy::sha256_iv_x8[i * 8 + j], sha256_h0[i]);
    // A padded 32-byte message has 0x80000000 at word 8 and 256 (bits) at word 15. Those constant
    // words contribute these four schedule terms, which the pad-term tables hold in four rows,
    // each repeated across the lanes.
    const uint32_t pad[4] = {small_sigma1(256), small_sigma0(0x80000000), 0x80000000, small_sigma0(256)};
    for (int r = 0; r < 4; r++) {
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(legacy::sha256d_pad_terms_x4[r * 4 + j], pad[r]);
        for (int j = 0; j < 8; j++)
            EXPECT_EQ(legacy::sha256d_pad_terms_x8[r * 8 + j], pad[r]);
    }
}

} // namespace
