// The host BLAKE3 tree hasher against the BLAKE3 C library: plain, keyed and
// extended output, across block, chunk and level boundaries; its pinned
// memory comes from the stand-in, whose registry must end empty.
#include <gtest/gtest.h>

#include <blake3.h>
#include <string>
#include <vector>

#include "xelis/cuda/hostgpu.h"
#include "xelis/gpu_blake3_tree.h"

namespace {

// Reference digest from the BLAKE3 C library: keyed mode when key is non-null, and out_len bytes
// of output, so lengths past 32 use extended output.
std::vector<uint8_t> library(const std::vector<uint8_t> &in, const uint8_t *key, size_t out_len)
{
    blake3_hasher h;
    if (key)
        blake3_hasher_init_keyed(&h, key);
    else
        blake3_hasher_init(&h);
    blake3_hasher_update(&h, in.data(), in.size());
    std::vector<uint8_t> out(out_len);
    blake3_hasher_finalize(&h, out.data(), out_len);
    return out;
}

struct Blake3Tree : ::testing::Test {
    void SetUp() override { hostgpu_reset({hostgpu_device{}}); }
    void TearDown() override
    {
        EXPECT_TRUE(hostgpu_live_objects().empty());
        EXPECT_TRUE(hostgpu_faults().empty());
    }
};

TEST_F(Blake3Tree, EqualsTheLibrary)
{
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = uint8_t(0xa0 + i);
    const size_t MiB = 1 << 20;
    struct sized {
        size_t len;
        size_t out_len;
    };
    // Lengths sit on and around the 64-byte block and 1024-byte chunk boundaries and past 1 MiB;
    // output lengths of 33, 64 and 200 cover extended output.
    for (sized c : {sized{0, 32}, sized{1, 32}, sized{64, 32}, sized{65, 32}, sized{1023, 32}, sized{1024, 32},
                    sized{1025, 200}, sized{2048, 32}, sized{3 * 1024 + 1, 64}, sized{MiB, 32}, sized{MiB + 1, 200},
                    sized{3 * MiB + 5, 33}}) {
        std::vector<uint8_t> in(c.len);
        for (size_t i = 0; i < c.len; i++)
            in[i] = uint8_t(i % 251);
        // Each input is hashed twice, unkeyed with a null key and then keyed.
        for (const uint8_t *k : {static_cast<const uint8_t *>(nullptr), static_cast<const uint8_t *>(key)}) {
            std::vector<uint8_t> got(c.out_len);
            ASSERT_EQ(blake3_tree_hash(in.data(), in.size(), k, got.data(), got.size()), 0);
            EXPECT_EQ(got, library(in, k, c.out_len)) << c.len << " bytes" << (k ? ", keyed" : "");
        }
    }
}

TEST_F(Blake3Tree, LevelsCarryAndReserve)
{
    // 2,049 chunks: level 0 fills twice and is carried into level 1.
    const size_t chunks = 2049;
    // Seven bytes short, so the last of the 2,049 chunks holds 1,017 bytes but still counts as a
    // chunk.
    std::vector<uint8_t> in(chunks * 1024 - 7);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = uint8_t(i * 13);
    blake3_tree_hasher h;
    blake3_tree_init(&h, in.size());
    ASSERT_EQ(blake3_tree_reserve(&h), 0);
    EXPECT_GE(h.levels[0].nodes.capacity, 1025u);
    EXPECT_EQ(h.device_nodes_size, (1024u + 1) * 1200);
    for (size_t at = 0; at < in.size(); at += 1024) {
        ASSERT_EQ(blake3_tree_add_chunk(&h, in.data() + at, std::min<size_t>(1024, in.size() - at)), 0);
        // A level that reaches 1,024 nodes is carried before add_chunk returns, so level 0 never
        // stays full.
        ASSERT_LT(h.levels[0].count, 1024u);
    }
    // After two carries of 1,024 chunks, level 0 keeps the last chunk and level 1 keeps the two
    // carried nodes.
    EXPECT_EQ(h.levels[0].count, 1u);
    EXPECT_EQ(h.levels[1].count, 2u);
    uint8_t out[32];
    ASSERT_EQ(blake3_tree_finalize(&h, out, 32), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 32), library(in, nullptr, 32));
    // Finalizing a second time and adding after finalizing are both refused.
    EXPECT_NE(blake3_tree_finalize(&h, out, 32), 0); // once only
    EXPECT_NE(blake3_tree_add_chunk(&h, in.data(), 1), 0);
    blake3_tree_release(&h);

    // A small input reserves a small device buffer; an empty one none.
    blake3_tree_init(&h, 5000);
    ASSERT_EQ(blake3_tree_reserve(&h), 0);
    // 5,000 bytes span five chunks, since 5000 / 1024 rounds up to 5.
    EXPECT_EQ(h.device_nodes_size, 5u * 1200);
    // A chunk longer than 1,024 bytes is refused.
    EXPECT_NE(blake3_tree_add_chunk(&h, in.data(), 1025), 0);
    blake3_tree_release(&h);
    blake3_tree_init(&h, 0);
    ASSERT_EQ(blake3_tree_reserve(&h), 0);
    EXPECT_EQ(h.device_nodes, nullptr);
    blake3_tree_release(&h);
}

TEST_F(Blake3Tree, AllocationFailuresAreReturned)
{
    std::vector<uint8_t> in(3 * 1024 * 1024);
    uint8_t out[32];
    // The reservation, the device buffer, and a growth of level 1 fail in turn.
    struct failure {
        const char *call;
        int nth;
    };
    for (failure f : {failure{"cudaMallocHost", 1}, failure{"cudaMalloc", 1}, failure{"cudaMallocHost", 2}}) {
        hostgpu_fail_call(f.call, f.nth, 2);
        EXPECT_EQ(blake3_tree_hash(in.data(), in.size(), nullptr, out, 32), 2) << f.call << " " << f.nth;
        // Whatever was allocated before the failure has been freed.
        EXPECT_TRUE(hostgpu_live_objects().empty()) << f.call << " " << f.nth;
        // The reset clears the registered fault before the next case.
        hostgpu_reset({hostgpu_device{}});
    }
}

} // namespace
