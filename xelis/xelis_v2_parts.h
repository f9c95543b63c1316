// The building blocks of XELIS v2, shared by its two forms and open to tests:
// the layout constants, the ChaCha block, the AES round, the stage-3 step
// operations and the integer square root.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xelis/xelis_v2.h"

constexpr size_t XELIS_INPUT_LEN = 112;
constexpr size_t XELIS_HASH_SIZE = 32;
constexpr size_t XELIS_WORDS = XELIS_SCRATCHPAD_SIZE / 8;   // 54,912
constexpr size_t XELIS_HALF_WORDS = XELIS_WORDS / 2;         // 27,456: half A, then half B
constexpr size_t XELIS_QUARTER_BYTES = XELIS_SCRATCHPAD_SIZE / 4; // 109,824
constexpr uint32_t XELIS_QUARTER_BLOCKS = XELIS_QUARTER_BYTES / 64; // 1,716 ChaCha blocks
constexpr int XELIS_PASSES = 3;

// The stage-3 round key.
extern const uint8_t xelis_round_key[16];

// One ChaCha block in the RFC 8439 layout with `rounds` rounds (8 or 20):
// key words 4..11, block counter word 12, nonce words 13..15, output words
// stored little-endian.
void xelis_chacha_block(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, int rounds,
                        uint8_t out[64]);

// The four chunk keys and the four quarter nonces of stage 1, from the input.
struct xelis_stage1_seed {
    uint8_t h[32]; // BLAKE3 of the input
    uint8_t key[4][32];
    uint8_t nonce[4][12];
};
void xelis_stage1_keys(const uint8_t input[112], xelis_stage1_seed &keys);

// The reference stage 3 that also hands back R at the start of each pass
// (after the seed), for tests that look for a fault.
void xelis_v2_stage3_ref_traced(uint8_t *scratchpad, uint64_t pass_seeds[3]);

// One AES encryption round (SubBytes, ShiftRows, MixColumns, AddRoundKey),
// as the AESENC instruction does it, from the S-box table.
void xelis_aes_round_ref(const uint8_t in[16], const uint8_t key[16], uint8_t out[16]);

// The per-pass seed: one AES round over mem_b ‖ mem_a, low 64 bits of the
// result, folded with both words and negated.
uint64_t xelis_pass_seed_ref(uint64_t mem_a, uint64_t mem_b);

// floor(sqrt(n)) by the double estimate with one correction either way; near
// 2^64 the squares wrap and the rule is kept literally.
uint64_t xelis_isqrt(uint64_t n);

// The value of one stage-3 step for `selector` (0..15). r_after is the
// scratchpad index after the step's increment; i and j are pass and step.
uint64_t xelis_step_value_ref(unsigned selector, uint64_t a, uint64_t b, uint64_t c, uint64_t R,
                              uint64_t r_after, uint64_t i, uint64_t j);

static inline uint64_t xelis_rotl(uint64_t x, uint64_t n)
{
    n &= 63;
    return n ? (x << n) | (x >> (64 - n)) : x;
}

static inline uint64_t xelis_rotr(uint64_t x, uint64_t n)
{
    n &= 63;
    return n ? (x >> n) | (x << (64 - n)) : x;
}
