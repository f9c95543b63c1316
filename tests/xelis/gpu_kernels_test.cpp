// The three kernels, run on the host stand-in: known XELIS v2 answers, BLAKE3
// against the BLAKE3 C library, and batches of every awkward size with grids
// larger than needed (item t's result is exactly the result of item t alone,
// and nothing past item n - 1 is touched).
#include <gtest/gtest.h>

#include <blake3.h>
#include <cstring>
#include <string>
#include <vector>

#include "core/host.h"
#include "xelis/cuda/hostgpu.h"
#include "xelis/cuda/xel_kernels.h"
#include "xelis/gpu.h"
#include "xelis/xelis_v2.h"

namespace {

constexpr uint64_t PAD = XEL_SCRATCHPAD_BYTES;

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

// Device (stand-in) memory owned by a test.
struct dev_buffer {
    uint8_t *p = nullptr;
    explicit dev_buffer(size_t bytes)
    {
        EXPECT_EQ(gpu_malloc(reinterpret_cast<void **>(&p), bytes), gpu_success);
    }
    ~dev_buffer() { gpu_free(p); }
};

void upload(uint8_t *dev, const void *host, size_t bytes)
{
    ASSERT_EQ(gpu_memcpy_async(dev, host, bytes, gpu_memcpy_host_to_device, nullptr), gpu_success);
    ASSERT_EQ(gpu_stream_synchronize(nullptr), gpu_success);
}

void download(void *host, const uint8_t *dev, size_t bytes)
{
    ASSERT_EQ(gpu_memcpy_async(host, dev, bytes, gpu_memcpy_device_to_host, nullptr), gpu_success);
    ASSERT_EQ(gpu_stream_synchronize(nullptr), gpu_success);
}

gpu_dim3 dim(unsigned x)
{
    gpu_dim3 d;
    d.x = x;
    return d;
}

// Stage 1 of one item through the kernel, alone in its launch.
void kernel_stage1(const uint8_t input[112], uint8_t *pad)
{
    dev_buffer in(112), out(PAD);
    upload(in.p, input, 112);
    gpu_launch_xel_stage_1_cuda(dim(1), dim(1), 0, nullptr, in.p, out.p, 1);
    ASSERT_EQ(gpu_get_last_error(), gpu_success);
    download(pad, out.p, PAD);
}

// The whole hash of one item: stage 1, then the hybrid kernel.
void kernel_hash(const uint8_t input[112], uint8_t out[32])
{
    dev_buffer in(112), pad(PAD), flag(1), hash(32);
    upload(in.p, input, 112);
    gpu_launch_xel_stage_1_cuda(dim(1), dim(1), 0, nullptr, in.p, pad.p, 1);
    gpu_launch_xel_stage_3_cuda_hybrid(dim(1), dim(1), 0, nullptr, pad.p, flag.p, hash.p, 1);
    ASSERT_EQ(gpu_get_last_error(), gpu_success);
    uint8_t f = 9;
    download(&f, flag.p, 1);
    ASSERT_EQ(f, 0);
    download(out, hash.p, 32);
}

// The whole hash on the CPU, through a miner's scratch area: one for the
// program, as a miner keeps its own until the process ends.
void cpu_hash(const uint8_t input[112], uint8_t out[32])
{
    static thread_stage *const stage = alloc_thread_stage();
    ASSERT_NE(stage, nullptr);
    xelis_v2_hash(input, 112, out, stage, 0);
}

// What batch results are compared with, item by item: the CPU's stage 1 (the
// portable form, which takes any alignment) and the miner's whole hash.
void (*reference_stage1)(const uint8_t input[112], uint8_t *pad) = xelis_v2_stage1_ref;
void (*reference_hash)(const uint8_t input[112], uint8_t out[32]) = cpu_hash;

struct Kernels : ::testing::Test {
    void SetUp() override { hostgpu_reset({hostgpu_device{}}); }
    void TearDown() override
    {
        EXPECT_TRUE(hostgpu_live_objects().empty());
        EXPECT_TRUE(hostgpu_faults().empty()) << hostgpu_faults().front();
    }
};

std::vector<uint8_t> batch_inputs(size_t n)
{
    // Distinct items that share most bytes, as a miner's nonces do.
    std::vector<uint8_t> in(n * 112);
    for (size_t t = 0; t < n; t++)
        for (size_t i = 0; i < 112; i++)
            in[t * 112 + i] = uint8_t(i < 76 ? 0x42 + i : i < 80 ? (t >> (8 * (79 - i))) : i * 7);
    return in;
}

TEST_F(Kernels, KnownAnswersOfTheAllZeroInput)
{
    uint8_t zero[112] = {};
    std::vector<uint8_t> pad(PAD);
    kernel_stage1(zero, pad.data());
    EXPECT_EQ(hex(pad.data(), 32), "a5159aa2bc3090b8fbc4e62d62888589849a04ba556df1ac9ea03b8efcf57c1e");
    // N1: the last 12 bytes of the first quarter.
    EXPECT_EQ(hex(pad.data() + PAD / 4 - 12, 12), "bdad1214f7dd1ae08e49db7f");
    std::vector<uint64_t> seeds;
    hostgpu_set_pass_hook([&seeds](uint64_t pass, uint64_t R) {
        EXPECT_EQ(pass, seeds.size());
        seeds.push_back(R);
    });
    uint8_t hash[32];
    kernel_hash(zero, hash);
    EXPECT_EQ(hex(hash, 32), "7edb70f0748573902728a4691e9e2d7e4043ee34c823a11390d3d6e15fbe921b");
    EXPECT_EQ(seeds, (std::vector<uint64_t>{0x74fcaea4f4887739, 0x862b481297d47e6d, 0xcec93bcdb54218f3}));
    hostgpu_set_pass_hook(nullptr);

    // H, through the BLAKE3 kernel.
    dev_buffer in(112), out(32);
    upload(in.p, zero, 112);
    gpu_launch_blake3_cuda_batch(dim(1), dim(256), 0, nullptr, in.p, 112, out.p, 1);
    uint8_t h[32];
    download(h, out.p, 32);
    EXPECT_EQ(hex(h, 32), "09da4dc6a3e1b9e7714e6d8c1b1fa803e1a25c86215539ebfa3fad46d2e06cd4");
}

TEST_F(Kernels, Blake3BatchEqualsTheBlake3Library)
{
    // Around block, chunk and subtree edges, and a whole scratchpad.
    for (uint64_t len : std::vector<uint64_t>{0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3077,
                         4096, 8193, PAD}) {
        const uint64_t n = 3;
        std::vector<uint8_t> in(n * len + 1);
        for (size_t i = 0; i < in.size(); i++)
            in[i] = uint8_t(i * 31 + (i >> 9));
        dev_buffer d_in(n * len + 1), d_out(n * 32);
        upload(d_in.p, in.data(), n * len);
        gpu_launch_blake3_cuda_batch(dim(1), dim(256), 0, nullptr, d_in.p, len, d_out.p, n);
        ASSERT_EQ(gpu_get_last_error(), gpu_success);
        uint8_t out[n * 32];
        download(out, d_out.p, sizeof out);
        for (uint64_t t = 0; t < n; t++) {
            blake3_hasher h;
            blake3_hasher_init(&h);
            blake3_hasher_update(&h, in.data() + t * len, len);
            uint8_t want[32];
            blake3_hasher_finalize(&h, want, 32);
            EXPECT_EQ(hex(out + 32 * t, 32), hex(want, 32)) << "len " << len << " item " << t;
        }
    }
}

// Stage 1 and the hybrid kernel over a batch, through the production
// launcher (exactly ceil(n / 128) blocks) or an oversized grid.
struct batch_case {
    int n;
    unsigned extra_blocks; // added to ceil(n / 128); 0: launch_xel_hybrid_batch
    std::vector<int> hard; // items the hook leaves to the CPU
};

TEST_F(Kernels, HybridBatchesGiveEachItemsOwnResult)
{
    std::vector<batch_case> cases = {
        {1, 0, {}}, {127, 0, {}}, {128, 3, {0, 127}}, {129, 0, {128}}, {257, 2, {1, 2, 200}},
    };
    for (const batch_case &c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        hostgpu_set_hard_items([&c](uint64_t t) {
            for (int h : c.hard)
                if (uint64_t(h) == t)
                    return true;
            return false;
        });
        const uint64_t n = uint64_t(c.n);
        std::vector<uint8_t> in = batch_inputs(n);
        // One spare item after the batch in every buffer, filled with a
        // pattern that must survive.
        dev_buffer d_in((n + 1) * 112), flags(n + 1), hashes((n + 1) * 32);
        uint8_t *pads = nullptr;
        ASSERT_EQ(gpu_host_alloc(reinterpret_cast<void **>(&pads), (n + 1) * PAD), gpu_success);
        memset(pads + n * PAD, 0xa5, PAD);
        std::vector<uint8_t> guard(32, 0x5a);
        upload(d_in.p, in.data(), n * 112);
        upload(flags.p + n, guard.data(), 1);
        upload(hashes.p + n * 32, guard.data(), 32);

        if (c.extra_blocks == 0) {
            ASSERT_EQ(launch_xel_hybrid_batch(d_in.p, flags.p, hashes.p, c.n, nullptr, pads), 0);
        } else {
            unsigned blocks = unsigned((n + 127) / 128) + c.extra_blocks;
            gpu_launch_xel_stage_1_cuda(dim(blocks), dim(128), 0, nullptr, d_in.p, pads, n);
            gpu_launch_xel_stage_3_cuda_hybrid(dim(blocks), dim(128), 0, nullptr, pads, flags.p, hashes.p, c.n);
            ASSERT_EQ(gpu_get_last_error(), gpu_success);
        }
        std::vector<uint8_t> f(n + 1), h((n + 1) * 32);
        download(f.data(), flags.p, n + 1);
        download(h.data(), hashes.p, (n + 1) * 32);
        ASSERT_EQ(gpu_stream_synchronize(nullptr), gpu_success);
        hostgpu_set_hard_items(nullptr); // the references are whole hashes

        // Hard items keep their stage-1 pad; check every one, and the easy
        // hashes of a spread of items and those around the block edges.
        std::vector<uint8_t> want_pad(PAD);
        for (uint64_t t = 0; t < n; t++) {
            bool hard = false;
            for (int x : c.hard)
                hard = hard || uint64_t(x) == t;
            ASSERT_EQ(f[t], hard ? 1 : 0) << t;
            if (hard) {
                reference_stage1(in.data() + t * 112, want_pad.data());
                EXPECT_EQ(memcmp(pads + t * PAD, want_pad.data(), PAD), 0) << "hard item " << t;
            } else if (n == 1 || t % 16 == 0 || t == 126 || t == 127 || t == 128 || t == n - 1) {
                uint8_t want[32];
                reference_hash(in.data() + t * 112, want);
                EXPECT_EQ(hex(h.data() + 32 * t, 32), hex(want, 32)) << "item " << t;
            }
        }
        EXPECT_EQ(f[n], 0x5a);
        EXPECT_EQ(hex(h.data() + 32 * n, 32), hex(guard.data(), 32));
        for (uint64_t i = 0; i < PAD; i++)
            if (pads[n * PAD + i] != 0xa5) {
                ADD_FAILURE() << "byte " << i << " past the batch was written";
                break;
            }
        gpu_free_host(pads);
    }
}

TEST_F(Kernels, Stage1BatchOnAnOversizedGridEqualsItemsAlone)
{
    for (int n : {1, 129, 257}) {
        const uint64_t items = uint64_t(n);
        std::vector<uint8_t> in = batch_inputs(items);
        dev_buffer d_in(items * 112), pads((items + 1) * PAD);
        upload(d_in.p, in.data(), items * 112);
        std::vector<uint8_t> tail(PAD, 0x3c);
        upload(pads.p + items * PAD, tail.data(), PAD);
        gpu_launch_xel_stage_1_cuda(dim(unsigned(items / 128 + 5)), dim(128), 0, nullptr, d_in.p, pads.p, items);
        ASSERT_EQ(gpu_get_last_error(), gpu_success);
        std::vector<uint8_t> got(PAD), want(PAD);
        for (uint64_t t : {uint64_t(0), items / 2, items - 1}) {
            download(got.data(), pads.p + t * PAD, PAD);
            reference_stage1(in.data() + t * 112, want.data());
            EXPECT_EQ(got, want) << "n " << n << " item " << t;
        }
        download(got.data(), pads.p + items * PAD, PAD);
        EXPECT_EQ(got, tail) << "n " << n;
    }
}

TEST_F(Kernels, LaunchersUseTheirFixedGeometry)
{
    struct geometry {
        int n;
        unsigned hybrid_blocks, blake3_blocks;
    };
    for (geometry g : {geometry{1, 1, 1}, geometry{128, 1, 1}, geometry{129, 2, 1}, geometry{257, 3, 2}}) {
        hostgpu_reset({hostgpu_device{}});
        hostgpu_set_hard_items([](uint64_t) { return true; }); // only the geometry matters here
        uint64_t n = uint64_t(g.n);
        dev_buffer in(n * 112), flags(n), hashes(n * 32), pads(n * PAD);
        ASSERT_EQ(launch_xel_hybrid_batch(in.p, flags.p, hashes.p, g.n, nullptr, pads.p), 0);
        ASSERT_EQ(launch_blake3_cuda_batch(pads.p, hashes.p, g.n, nullptr), 0);
        std::vector<hostgpu_launch> l = hostgpu_launches();
        ASSERT_EQ(l.size(), 3u);
        EXPECT_EQ(l[0].kernel, "xel_stage_1_cuda");
        EXPECT_EQ(l[1].kernel, "xel_stage_3_cuda_hybrid");
        EXPECT_EQ(l[2].kernel, "blake3_cuda_batch_kernel");
        EXPECT_EQ(l[0].grid, g.hybrid_blocks);
        EXPECT_EQ(l[1].grid, g.hybrid_blocks);
        EXPECT_EQ(l[0].block, 128u);
        EXPECT_EQ(l[2].grid, g.blake3_blocks);
        EXPECT_EQ(l[2].block, 256u);
        for (auto &x : l)
            EXPECT_EQ(x.shared, 0u);
    }
}

} // namespace
