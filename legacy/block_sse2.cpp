// The block layer of NeoScrypt-type functions on 64-byte blocks: copy, swap
// and XOR over runs of blocks, the Salsa20 core in SIMD order, the reordering
// into and out of that order, and the ChaCha core, all on SSE2.
//
// Every loop tests its count before its body, so a short length, a count of
// 0 or fewer than two rounds touch nothing. Blocks may stand at any address.
#include <cstring>

#include "legacy/legacy.h"
#include "legacy/salsa_body.h"

namespace legacy {
namespace {

using P = sse2_ops;
using V = __m128i;

LEGACY_INLINE void load_block(V x[4], const void *p)
{
    for (int r = 0; r < 4; r++)
        x[r] = P::loadu(static_cast<const uint8_t *>(p) + 16 * r);
}

LEGACY_INLINE void store_block(void *p, const V x[4])
{
    for (int r = 0; r < 4; r++)
        P::storeu(static_cast<uint8_t *>(p) + 16 * r, x[r]);
}

// The rotation by 16 exchanges the 16-bit halves of each lane.
LEGACY_INLINE V rotl16(V x) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xb1), 0xb1); }

LEGACY_INLINE void chacha_quarter_rounds(V &a, V &b, V &c, V &d)
{
    a = P::add(a, b);
    d = rotl16(P::xor_(d, a));
    c = P::add(c, d);
    b = P::rotl<12>(P::xor_(b, c));
    a = P::add(a, b);
    d = P::rotl<8>(P::xor_(d, a));
    c = P::add(c, d);
    b = P::rotl<7>(P::xor_(b, c));
}

} // namespace

void simd_block_copy(void *dst, const void *src, uint32_t len)
{
    auto *d = static_cast<uint8_t *>(dst);
    auto *s = static_cast<const uint8_t *>(src);
    for (uint32_t n = len / 64; n > 0; n--, d += 64, s += 64) {
        V x[4];
        load_block(x, s);
        store_block(d, x);
    }
}

void simd_block_swap(void *first, void *second, uint32_t len)
{
    auto *a = static_cast<uint8_t *>(first);
    auto *b = static_cast<uint8_t *>(second);
    for (uint32_t n = len / 64; n > 0; n--, a += 64, b += 64) {
        V x[4], y[4];
        load_block(x, a);
        load_block(y, b);
        store_block(a, y);
        store_block(b, x);
    }
}

void simd_block_xor(void *dst, const void *src, uint32_t len)
{
    auto *d = static_cast<uint8_t *>(dst);
    auto *s = static_cast<const uint8_t *>(src);
    for (uint32_t n = len / 64; n > 0; n--, d += 64, s += 64) {
        V x[4], y[4];
        load_block(x, d);
        load_block(y, s);
        for (int r = 0; r < 4; r++)
            x[r] = P::xor_(x[r], y[r]);
        store_block(d, x);
    }
}

void salsa_core_simd(void *block, uint32_t rounds)
{
    if (rounds < 2)
        return;
    V x[1][4], in[4];
    load_block(x[0], block);
    for (int r = 0; r < 4; r++)
        in[r] = x[0][r];
    for (uint32_t n = rounds / 2; n > 0; n--)
        salsa_body<P, 1>::double_round(x);
    for (int r = 0; r < 4; r++)
        x[0][r] = P::add(x[0][r], in[r]);
    store_block(block, x[0]);
}

void salsa_block_shuffle(void *block, uint32_t count)
{
    // The six position pairs that differ between the two orders.
    static constexpr int pairs[6][2] = {{1, 5}, {2, 10}, {3, 15}, {4, 12}, {7, 11}, {9, 13}};
    auto *b = static_cast<uint8_t *>(block);
    for (uint32_t n = count; n > 0; n--, b += 64) {
        for (const auto &pair : pairs) {
            uint32_t u, v;
            memcpy(&u, b + 4 * pair[0], 4);
            memcpy(&v, b + 4 * pair[1], 4);
            memcpy(b + 4 * pair[0], &v, 4);
            memcpy(b + 4 * pair[1], &u, 4);
        }
    }
}

void chacha_core_simd(void *block, uint32_t rounds)
{
    if (rounds < 2)
        return;
    V x[4], in[4];
    load_block(x, block);
    for (int r = 0; r < 4; r++)
        in[r] = x[r];
    V &a = x[0], &b = x[1], &c = x[2], &d = x[3];
    for (uint32_t n = rounds / 2; n > 0; n--) {
        chacha_quarter_rounds(a, b, c, d);
        // Diagonals: line up (x3 x4 x9 x14), (x0 x5 x10 x15), (x1 x6 x11 x12),
        // (x2 x7 x8 x13) with B in place, then return to natural order.
        a = P::lanes_up(a);
        d = P::lanes_two(d);
        c = P::lanes_down(c);
        chacha_quarter_rounds(a, b, c, d);
        a = P::lanes_down(a);
        d = P::lanes_two(d);
        c = P::lanes_up(c);
    }
    for (int r = 0; r < 4; r++)
        x[r] = P::add(x[r], in[r]);
    store_block(block, x);
}

} // namespace legacy
