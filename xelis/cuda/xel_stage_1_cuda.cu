// The XELIS v2 module: stage 1 (BLAKE3 chunk keys and four ChaCha8 quarters)
// and the hybrid stage 3 with the final BLAKE3, one item per thread. Every
// result is bit-identical to the CPU hash; scratchpads are little-endian
// 64-bit words, as on the CPU.
#include "xelis/cuda/xel_kernels.h"

// Tables of this module, in constant memory: every thread reads the same entry
// at the same time, except in the per-pass AES round.
XG_CONSTANT uint8_t MSG_SCHEDULE[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1}, {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4}, {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};
XG_CONSTANT uint8_t aes_sbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76, 0xca, 0x82, 0xc9,
    0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0, 0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f,
    0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15, 0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07,
    0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75, 0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3,
    0x29, 0xe3, 0x2f, 0x84, 0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58,
    0xcf, 0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8, 0x51, 0xa3,
    0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2, 0xcd, 0x0c, 0x13, 0xec, 0x5f,
    0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73, 0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88,
    0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb, 0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac,
    0x62, 0x91, 0x95, 0xe4, 0x79, 0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a,
    0xae, 0x08, 0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a, 0x70,
    0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e, 0xe1, 0xf8, 0x98, 0x11,
    0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf, 0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42,
    0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};
// Threads per item group in a block; the launch geometry does not depend on it.
XG_CONSTANT int NUM_THREADS = 16;
XG_CONSTANT uint32_t g_IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// The message permutation that generates MSG_SCHEDULE row by row.
XG_CONSTANT uint32_t g_MSG_PERMUTATION[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

#define BLAKE3_DEVICE_IV g_IV
#define BLAKE3_DEVICE_SCHEDULE MSG_SCHEDULE
#include "xelis/cuda/blake3_device.h"

namespace {

constexpr uint64_t XEL_QUARTER_BYTES = XEL_SCRATCHPAD_BYTES / 4; // 109,824
constexpr uint32_t XEL_QUARTER_BLOCKS = uint32_t(XEL_QUARTER_BYTES / 64); // 1,716
constexpr uint64_t XEL_HALF_WORDS = XEL_SCRATCHPAD_BYTES / 16; // 27,456 words per half
constexpr uint64_t XEL_WORDS = 2 * XEL_HALF_WORDS;

XG_DEVICE uint32_t xel_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

XG_DEVICE uint32_t xel_rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

#define XEL_QR(a, b, c, d)                                                                                             \
    a += b;                                                                                                            \
    d = xel_rotl32(d ^ a, 16);                                                                                         \
    c += d;                                                                                                            \
    b = xel_rotl32(b ^ c, 12);                                                                                         \
    a += b;                                                                                                            \
    d = xel_rotl32(d ^ a, 8);                                                                                          \
    c += d;                                                                                                            \
    b = xel_rotl32(b ^ c, 7)

// One ChaCha8 block in the RFC 8439 layout.
XG_DEVICE void xel_chacha8_block(const uint32_t key[8], uint32_t counter, const uint32_t nonce[3], uint32_t out[16])
{
    uint32_t init[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, key[0],   key[1],   key[2],   key[3],
                         key[4],     key[5],     key[6],     key[7],     counter, nonce[0], nonce[1], nonce[2]};
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = init[i];
    for (int round = 0; round < 4; round++) {
        XEL_QR(x[0], x[4], x[8], x[12]);
        XEL_QR(x[1], x[5], x[9], x[13]);
        XEL_QR(x[2], x[6], x[10], x[14]);
        XEL_QR(x[3], x[7], x[11], x[15]);
        XEL_QR(x[0], x[5], x[10], x[15]);
        XEL_QR(x[1], x[6], x[11], x[12]);
        XEL_QR(x[2], x[7], x[8], x[13]);
        XEL_QR(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; i++)
        out[i] = x[i] + init[i];
}

XG_DEVICE void xel_stage_1_item(const uint8_t *input, uint8_t *pad)
{
    uint8_t h[32];
    xb3_hash(input, XEL_INPUT_BYTES, h);

    // Chunk keys: each hashes the previous key (H first) and the next 32
    // input bytes; the last has 16 input bytes and 16 zero bytes.
    uint8_t keys[4][32];
    uint8_t block[64];
    for (int k = 0; k < 4; k++) {
        const uint8_t *prev = k == 0 ? h : keys[k - 1];
        for (int i = 0; i < 32; i++) {
            block[i] = prev[i];
            uint32_t at = uint32_t(32 * k + i);
            block[32 + i] = at < XEL_INPUT_BYTES ? input[at] : 0;
        }
        xb3_hash(block, 64, keys[k]);
    }

    uint32_t nonce[3] = {xel_le32(h), xel_le32(h + 4), xel_le32(h + 8)};
    for (int k = 0; k < 4; k++) {
        uint32_t key[8];
        for (int i = 0; i < 8; i++)
            key[i] = xel_le32(keys[k] + 4 * i);
        uint8_t *quarter = pad + uint64_t(k) * XEL_QUARTER_BYTES;
        uint32_t out[16];
        for (uint32_t b = 0; b < XEL_QUARTER_BLOCKS; b++) {
            xel_chacha8_block(key, b, nonce, out);
            for (int i = 0; i < 8; i++)
                xg_store64(quarter + 64 * uint64_t(b) + 8 * i, uint64_t(out[2 * i]) | uint64_t(out[2 * i + 1]) << 32);
        }
        // The next quarter's nonce: the last 12 bytes of this quarter's keystream.
        nonce[0] = out[13];
        nonce[1] = out[14];
        nonce[2] = out[15];
    }
}

XG_DEVICE uint64_t xel_rotl(uint64_t x, uint64_t n)
{
    n &= 63;
    return n == 0 ? x : (x << n) | (x >> (64 - n));
}
XG_DEVICE uint64_t xel_rotr(uint64_t x, uint64_t n)
{
    n &= 63;
    return n == 0 ? x : (x >> n) | (x << (64 - n));
}

XG_DEVICE uint8_t xel_xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x >> 7) * 0x1b)); }

// One AES encryption round (SubBytes, ShiftRows, MixColumns, AddRoundKey)
// with the key "xelishash-pow-v2"; returns bytes 0..7 of the result.
XG_DEVICE uint64_t xel_aes_round_low(uint64_t lo, uint64_t hi)
{
    const uint8_t key[16] = {'x', 'e', 'l', 'i', 's', 'h', 'a', 's', 'h', '-', 'p', 'o', 'w', '-', 'v', '2'};
    uint8_t s[16], t[16];
    for (int i = 0; i < 8; i++) {
        s[i] = uint8_t(lo >> (8 * i));
        s[8 + i] = uint8_t(hi >> (8 * i));
    }
    // Byte i is row i % 4 of column i / 4; row r moves left by r columns.
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            t[r + 4 * c] = aes_sbox[s[r + 4 * ((c + r) % 4)]];
    for (int c = 0; c < 4; c++) {
        uint8_t a0 = t[4 * c], a1 = t[4 * c + 1], a2 = t[4 * c + 2], a3 = t[4 * c + 3];
        uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        s[4 * c] = a0 ^ all ^ xel_xtime(a0 ^ a1);
        s[4 * c + 1] = a1 ^ all ^ xel_xtime(a1 ^ a2);
        s[4 * c + 2] = a2 ^ all ^ xel_xtime(a2 ^ a3);
        s[4 * c + 3] = a3 ^ all ^ xel_xtime(a3 ^ a0);
    }
    uint64_t out = 0;
    for (int i = 0; i < 8; i++)
        out |= uint64_t(s[i] ^ key[i]) << (8 * i);
    return out;
}

// floor(sqrt(x)) the way the CPU hash computes it: through a double, then
// corrected by one with wrapping squares.
XG_DEVICE uint64_t xel_isqrt(uint64_t x)
{
    if (x < 2)
        return x;
    uint64_t s = uint64_t(sqrt(double(x)));
    if ((s + 1) * (s + 1) <= x)
        return s + 1;
    if (s * s > x)
        return s - 1;
    return s;
}

typedef unsigned __int128 xel_u128;

XG_DEVICE xel_u128 xel_combine(uint64_t hi, uint64_t lo) { return (xel_u128(hi) << 64) | lo; }

XG_DEVICE uint64_t xel_operation(uint64_t selector, uint64_t a, uint64_t b, uint64_t c, uint64_t R, uint64_t r,
                                 uint64_t i, uint64_t j)
{
    switch (selector) {
    case 0:
        return xel_rotl(c, i * j) ^ b;
    case 1:
        return xel_rotr(c, i * j) ^ a;
    case 2:
        return a ^ b ^ c;
    case 3:
        return (a + b) * c;
    case 4:
        return (b - c) * a;
    case 5:
        return b - a + c;
    case 6:
        return a - b + c;
    case 7:
        return b * c + a;
    case 8:
        return c * a + b;
    case 9:
        return a * b * c;
    case 10:
        return uint64_t(xel_combine(a, b) % xel_u128(c | 1));
    case 11: {
        xel_u128 t1 = xel_combine(b, c), t2 = xel_combine(xel_rotl(R, r), a | 2);
        return t2 > t1 ? c : uint64_t(t1 % t2);
    }
    case 12:
        return uint64_t(xel_combine(c, a) / xel_u128(b | 4));
    case 13: {
        xel_u128 t1 = xel_combine(xel_rotl(R, r), b), t2 = xel_combine(a, c | 8);
        return t1 > t2 ? uint64_t(t1 / t2) : a ^ b;
    }
    case 14:
        return uint64_t((xel_combine(b, a) * xel_u128(c)) >> 64);
    default:
        return uint64_t((xel_combine(a, c) * xel_combine(xel_rotr(R, r), b)) >> 64);
    }
}

XG_DEVICE void xel_stage_3_item(uint8_t *pad)
{
    uint8_t *A = pad;
    uint8_t *B = pad + 8 * XEL_HALF_WORDS;
    uint64_t addr_a = xg_load64(B + 8 * (XEL_HALF_WORDS - 1));
    uint64_t addr_b = xg_load64(A + 8 * (XEL_HALF_WORDS - 1)) >> 32;
    uint64_t r = 0;
    for (uint64_t i = 0; i < 3; i++) {
        uint64_t mem_a = xg_load64(A + 8 * (addr_a % XEL_HALF_WORDS));
        uint64_t mem_b = xg_load64(B + 8 * (addr_b % XEL_HALF_WORDS));
        uint64_t R = ~(xel_aes_round_low(mem_b, mem_a) ^ mem_a ^ mem_b);
        xel_stage_3_pass_seed(i, R);
        for (uint64_t j = 0; j < XEL_HALF_WORDS; j++) {
            uint64_t a = xg_load64(A + 8 * (R % XEL_HALF_WORDS));
            uint64_t b = xg_load64(B + 8 * (~xel_rotr(R, r) % XEL_HALF_WORDS));
            uint64_t c = xg_load64(pad + 8 * r);
            r = r + 1 == XEL_WORDS ? 0 : r + 1;
            uint64_t selector = xel_rotl(R, c) & 15;
            uint64_t v = xel_operation(selector, a, b, c, R, r, i, j);
            R = xel_rotl(R ^ v, 1);
            uint8_t *at = A + 8 * (XEL_HALF_WORDS - 1 - j);
            uint64_t t = xg_load64(at) ^ R;
            xg_store64(at, t);
            xg_store64(B + 8 * j, xg_load64(B + 8 * j) ^ xel_rotr(t, R));
        }
        addr_a = R;
        addr_b = xel_isqrt(R);
    }
}

} // namespace

XG_KERNEL void xel_stage_1_cuda(const uint8_t *inputs, uint8_t *scratchpads, uint64_t n)
{
    uint64_t t = XG_THREAD_INDEX;
    if (t >= n)
        return;
    xel_stage_1_item(inputs + t * XEL_INPUT_BYTES, scratchpads + t * XEL_SCRATCHPAD_BYTES);
}

XG_KERNEL void xel_stage_3_cuda_hybrid(uint8_t *scratch, uint8_t *flags, uint8_t *hashes, int32_t n)
{
    uint64_t t = XG_THREAD_INDEX;
    if (n <= 0 || t >= uint64_t(n))
        return;
    // Every item is finished here; only the stand-in's hook sends some to the
    // CPU, which finds their stage-1 scratchpads untouched.
    if (xel_item_forced_hard(t)) {
        flags[t] = 1;
        return;
    }
    uint8_t *pad = scratch + t * XEL_SCRATCHPAD_BYTES;
    xel_stage_3_item(pad);
    xb3_hash(pad, XEL_SCRATCHPAD_BYTES, hashes + t * XEL_HASH_BYTES);
    flags[t] = 0;
}
