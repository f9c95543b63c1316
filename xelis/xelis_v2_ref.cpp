// The portable reference form of XELIS v2: scalar ChaCha, an S-box AES round
// and plain 128-bit arithmetic, one step after the other as the algorithm
// reads. Tests hold the fast form to it; nothing on the mining road calls it.
#include <cstring>

#include "xelis/xelis_v2.h"
#include "xelis/xelis_v2_parts.h"

namespace {

// Little-endian by byte shifts, so the result does not depend on host byte order or alignment;
// load64 and store64 are built from this pair, low word first.
uint32_t load32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint64_t load64(const uint8_t *p)
{
    return uint64_t(load32(p)) | uint64_t(load32(p + 4)) << 32;
}

void store64(uint8_t *p, uint64_t v)
{
    store32(p, uint32_t(v));
    store32(p + 4, uint32_t(v >> 32));
}

// Called only from quarter_round with n of 16, 12, 8 or 7, so the shift by 32 - n never reaches
// 32.
uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void quarter_round(uint32_t *x, int a, int b, int c, int d)
{
    x[a] += x[b]; x[d] = rotl32(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl32(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl32(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl32(x[b] ^ x[c], 7);
}

const uint8_t sbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Doubling in GF(2^8) with reduction by 0x1b when the top bit falls out; for example 0x80 shifts
// to 0x00 and becomes 0x1b.
uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

typedef unsigned __int128 u128;

// The operand order in each case of xelis_step_value_ref depends on this: hi fills the top 64
// bits.
u128 combine(uint64_t hi, uint64_t lo) { return (u128(hi) << 64) | lo; }

} // namespace

// Sixteen bytes used as-is as the AddRoundKey operand, loaded the same way by the reference and
// the AES-NI pass seed.
const uint8_t xelis_round_key[16] = {'x', 'e', 'l', 'i', 's', 'h', 'a', 's', 'h', '-', 'p', 'o', 'w', '-', 'v', '2'};

void xelis_chacha_block(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, int rounds,
                        uint8_t out[64])
{
    uint32_t init[16];
    init[0] = 0x61707865; // "expand 32-byte k"
    init[1] = 0x3320646e;
    init[2] = 0x79622d32;
    init[3] = 0x6b206574;
    for (int i = 0; i < 8; i++)
        init[4 + i] = load32(key + 4 * i);
    init[12] = counter;
    for (int i = 0; i < 3; i++)
        init[13 + i] = load32(nonce + 4 * i);
    uint32_t x[16];
    memcpy(x, init, sizeof x);
    // Each pass is a column round then a diagonal round, so rounds = 8 runs four passes and 20
    // runs ten.
    for (int round = 0; round < rounds; round += 2) {
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
    // Feed-forward: the starting state is added back word by word, wrapping mod 2^32, before the
    // little-endian store.
    for (int i = 0; i < 16; i++)
        store32(out + 4 * i, x[i] + init[i]);
}

void xelis_aes_round_ref(const uint8_t in[16], const uint8_t key[16], uint8_t out[16])
{
    // Byte 4c + r is row r of column c.
    uint8_t s[16];
    // SubBytes and ShiftRows in one pass: row r of column c takes the byte from column (c + r) mod
    // 4. For example, s[6] (column 1, row 2) reads in[14].
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            s[4 * c + r] = sbox[in[4 * ((c + r) % 4) + r]];
    // MixColumns without a multiply table. 2*c0 ^ 3*c1 ^ c2 ^ c3 is rewritten as c0 ^ all ^
    // xtime(c0 ^ c1), and the same holds for each rotation of the rows. The key byte then supplies
    // AddRoundKey.
    for (int c = 0; c < 4; c++) {
        const uint8_t *col = s + 4 * c;
        uint8_t all = uint8_t(col[0] ^ col[1] ^ col[2] ^ col[3]);
        for (int r = 0; r < 4; r++)
            out[4 * c + r] = uint8_t(col[r] ^ all ^ xtime(uint8_t(col[r] ^ col[(r + 1) % 4])) ^ key[4 * c + r]);
    }
}

// mem_b fills bytes 0..7 and mem_a bytes 8..15, the same order as _mm_set_epi64x(mem_a, mem_b) in
// the fast form. Only the low 8 result bytes are kept.
uint64_t xelis_pass_seed_ref(uint64_t mem_a, uint64_t mem_b)
{
    uint8_t block[16], result[16];
    store64(block, mem_b);
    store64(block + 8, mem_a);
    xelis_aes_round_ref(block, xelis_round_key, result);
    uint64_t h1 = load64(result);
    return ~(h1 ^ mem_a ^ mem_b);
}

// n < 2 returns at once, so s is at least 1 below and s - 1 cannot wrap. For n = 15: sqrt gives s
// = 3, 16 > 15 and 9 <= 15, so 3 is returned.
uint64_t xelis_isqrt(uint64_t n)
{
    if (n < 2)
        return n;
    uint64_t s = uint64_t(__builtin_sqrt(double(n)));
    if ((s + 1) * (s + 1) <= n)
        return s + 1;
    if (s * s > n)
        return s - 1;
    return s;
}

uint64_t xelis_step_value_ref(unsigned selector, uint64_t a, uint64_t b, uint64_t c, uint64_t R,
                              uint64_t r_after, uint64_t i, uint64_t j)
{
    // Masking keeps the selector in 0..15, so default is reached only for 15.
    switch (selector & 15) {
    // i * j may wrap; xelis_rotl masks the count to 0..63.
    case 0: return xelis_rotl(c, i * j) ^ b;
    case 1: return xelis_rotr(c, i * j) ^ a;
    case 2: return a ^ b ^ c;
    case 3: return (a + b) * c;
    case 4: return (b - c) * a;
    case 5: return b - a + c;
    case 6: return a - b + c;
    case 7: return b * c + a;
    case 8: return c * a + b;
    case 9: return a * b * c;
    // The OR'd constants here and in cases 11 to 13 keep every divisor nonzero.
    case 10: return uint64_t(combine(a, b) % (c | 1));
    // When t2 > t1 the value is c, which is also the low word of t1 % t2 in that case, since t1's
    // low word is c.
    case 11: {
        u128 t1 = combine(b, c), t2 = combine(xelis_rotl(R, r_after), a | 2);
        return t2 > t1 ? c : uint64_t(t1 % t2);
    }
    case 12: return uint64_t(combine(c, a) / (b | 4));
    // Divides only when t1 > t2, otherwise a ^ b; the quotient keeps only its low 64 bits.
    case 13: {
        u128 t1 = combine(xelis_rotl(R, r_after), b), t2 = combine(a, c | 8);
        return t1 > t2 ? uint64_t(t1 / t2) : a ^ b;
    }
    // Only the low 128 bits of the product are kept before the shift, so this equals b * c +
    // high(a * c) mod 2^64, the fast form's expression. The default case likewise matches a * b +
    // c * rotr(R, r) + high(c * b).
    case 14: return uint64_t((combine(b, a) * c) >> 64);
    default: return uint64_t((combine(a, c) * combine(xelis_rotr(R, r_after), b)) >> 64);
    }
}

// Quarter q holds ChaCha8 blocks 0 to 1,715 under key q and nonce q, back to back. The four
// quarters fill the scratchpad exactly: 4 * 1,716 * 64 = 439,296 bytes.
void xelis_v2_stage1_ref(const uint8_t input[112], uint8_t *scratchpad)
{
    xelis_stage1_seed keys;
    xelis_stage1_keys(input, keys);
    for (int q = 0; q < 4; q++) {
        uint8_t *quarter = scratchpad + size_t(q) * XELIS_QUARTER_BYTES;
        for (uint32_t block = 0; block < XELIS_QUARTER_BLOCKS; block++)
            xelis_chacha_block(keys.key[q], keys.nonce[q], block, 8, quarter + size_t(block) * 64);
    }
}

void xelis_v2_stage3_ref(uint8_t *scratchpad)
{
    xelis_v2_stage3_ref_traced(scratchpad, nullptr);
}

void xelis_v2_stage3_ref_traced(uint8_t *scratchpad, uint64_t pass_seeds[3])
{
    const uint64_t N = XELIS_HALF_WORDS;
    uint8_t *A = scratchpad;
    uint8_t *B = scratchpad + N * 8;
    auto word = [](uint8_t *half, uint64_t k) { return load64(half + k * 8); };
    auto set = [](uint8_t *half, uint64_t k, uint64_t v) { store64(half + k * 8, v); };

    // Only the first pass takes its addresses from the last word of each half; later passes use
    // the final R and its integer square root.
    uint64_t addr_a = word(B, N - 1);
    uint64_t addr_b = word(A, N - 1) >> 32;
    // r is not reset between passes. Each pass moves it N steps, and it wraps to 0 at 2N, so pass
    // 1 starts at N (half B) and pass 2 at 0 again.
    uint64_t r = 0;
    for (uint64_t i = 0; i < XELIS_PASSES; i++) {
        uint64_t mem_a = word(A, addr_a % N);
        uint64_t mem_b = word(B, addr_b % N);
        uint64_t R = xelis_pass_seed_ref(mem_a, mem_b);
        if (pass_seeds)
            pass_seeds[i] = R;
        for (uint64_t j = 0; j < N; j++) {
            uint64_t a = word(A, R % N);
            uint64_t b = word(B, ~xelis_rotr(R, r) % N);
            // c reads the scratchpad as one array of 2N words, half A then half B.
            uint64_t c = r < N ? word(A, r) : word(B, r - N);
            // r is advanced before the step value, so r_after is the index the next step will read
            // c from.
            r = r + 1 == 2 * N ? 0 : r + 1;
            unsigned selector = unsigned(xelis_rotl(R, c) & 15);
            uint64_t v = xelis_step_value_ref(selector, a, b, c, R, r, i, j);
            R = xelis_rotl(R ^ v, 1);
            // A is rewritten from its end backwards and B from its start, each word once per pass.
            // B's rotation uses the new t and the updated R, so this order must stay.
            uint64_t t = word(A, N - 1 - j) ^ R;
            set(A, N - 1 - j, t);
            set(B, j, word(B, j) ^ xelis_rotr(t, R));
        }
        addr_a = R;
        addr_b = xelis_isqrt(R);
    }
}
