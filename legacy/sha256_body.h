// The one body of the multi-lane SHA-256 core and of the double-SHA-256
// nonce search, written over a vector policy (legacy/simd_ops.h). Each
// variant file instantiates it with its own policy and flags; everything here
// has internal linkage.
#pragma once

#include <cstdint>

#include "legacy/simd_ops.h"

namespace legacy {
namespace {

template <class P> struct sha256_body {
    using V = typename P::vec;
    static constexpr int L = P::lanes;

    static LEGACY_INLINE V add(V a, V b) { return P::add(a, b); }
    static LEGACY_INLINE V add(V a, V b, V c) { return P::add(P::add(a, b), c); }
    static LEGACY_INLINE V add(V a, V b, V c, V d) { return P::add(P::add(a, b), P::add(c, d)); }
    static LEGACY_INLINE V x(V a, V b) { return P::xor_(a, b); }

    // Right rotations by r are written as left rotations by 32 - r, so that a
    // native rotate takes the counts as they stand; without one, the right
    // and left shifts are grouped, one XOR tree each.
    static LEGACY_INLINE V big_sigma0(V a)
    {
        if constexpr (P::rotating)
            return x(x(P::template rotl<30>(a), P::template rotl<19>(a)), P::template rotl<10>(a));
        else
            return x(x(x(P::template shr<2>(a), P::template shr<13>(a)), P::template shr<22>(a)),
                     x(x(P::template shl<30>(a), P::template shl<19>(a)), P::template shl<10>(a)));
    }
    static LEGACY_INLINE V big_sigma1(V e)
    {
        if constexpr (P::rotating)
            return x(x(P::template rotl<26>(e), P::template rotl<21>(e)), P::template rotl<7>(e));
        else
            return x(x(x(P::template shr<6>(e), P::template shr<11>(e)), P::template shr<25>(e)),
                     x(x(P::template shl<26>(e), P::template shl<21>(e)), P::template shl<7>(e)));
    }
    static LEGACY_INLINE V small_sigma0(V w)
    {
        if constexpr (P::rotating)
            return x(x(P::template rotl<25>(w), P::template rotl<14>(w)), P::template shr<3>(w));
        else
            return x(x(x(P::template shr<7>(w), P::template shr<18>(w)), P::template shr<3>(w)),
                     x(P::template shl<25>(w), P::template shl<14>(w)));
    }
    static LEGACY_INLINE V small_sigma1(V w)
    {
        if constexpr (P::rotating)
            return x(x(P::template rotl<15>(w), P::template rotl<13>(w)), P::template shr<10>(w));
        else
            return x(x(x(P::template shr<17>(w), P::template shr<19>(w)), P::template shr<10>(w)),
                     x(P::template shl<15>(w), P::template shl<13>(w)));
    }
    static LEGACY_INLINE V ch(V e, V f, V g) { return x(P::and_(e, f), P::andnot(e, g)); }
    static LEGACY_INLINE V maj(V a, V b, V c) { return x(x(P::and_(a, b), P::and_(a, c)), P::and_(b, c)); }

    // The working variables a to h.
    struct vars {
        V v[8];
    };

    // One round: T1 = h + S1(e) + Ch(e,f,g) + K + W, T2 = S0(a) + Maj(a,b,c).
    static LEGACY_INLINE void round(vars &s, V kw)
    {
        V t1 = add(s.v[7], big_sigma1(s.v[4]), ch(s.v[4], s.v[5], s.v[6]), kw);
        V t2 = add(big_sigma0(s.v[0]), maj(s.v[0], s.v[1], s.v[2]));
        s.v[7] = s.v[6];
        s.v[6] = s.v[5];
        s.v[5] = s.v[4];
        s.v[4] = add(s.v[3], t1);
        s.v[3] = s.v[2];
        s.v[2] = s.v[1];
        s.v[1] = s.v[0];
        s.v[0] = add(t1, t2);
    }

    static LEGACY_INLINE V k_row(const uint32_t *k_table, int t) { return P::load(k_table + t * L); }

    // --- the transform's core ------------------------------------------------

    // W[16..63] into the frame, two words per step; the sigma1 inputs of the
    // next step are the two words just made.
    static LEGACY_INLINE void schedule_step(V *w, int t, V &w0, V &w1)
    {
        V n0 = add(small_sigma1(w0), w[t - 7], small_sigma0(w[t - 15]), w[t - 16]);
        V n1 = add(small_sigma1(w1), w[t - 6], small_sigma0(w[t - 14]), w[t - 15]);
        w[t] = n0;
        w[t + 1] = n1;
        w0 = n0;
        w1 = n1;
    }

    // Schedule and 64 rounds over a frame whose W[0..15] the transform
    // filled; the result goes to `finish` with the working variables.
    template <void (*Finish)(uint32_t *, const uint32_t *)>
    static LEGACY_INLINE void core(uint32_t *state, uint32_t *frame, const uint32_t *k_table)
    {
        V *w = reinterpret_cast<V *>(frame);
        V w0 = w[14], w1 = w[15];
        if constexpr (P::unrolled) {
#pragma GCC unroll 24
            for (int t = 16; t < 64; t += 2)
                schedule_step(w, t, w0, w1);
        } else {
#pragma GCC unroll 1
            for (int t = 16; t < 64; t += 2)
                schedule_step(w, t, w0, w1);
        }

        vars s;
        for (int i = 0; i < 8; i++)
            s.v[i] = P::loadu(state + i * L);
        if constexpr (P::unrolled) {
#pragma GCC unroll 64
            for (int t = 0; t < 64; t++)
                round(s, add(k_row(k_table, t), w[t]));
        } else {
#pragma GCC unroll 1
            for (int t = 0; t < 64; t++)
                round(s, add(k_row(k_table, t), w[t]));
        }
        alignas(64) V out[8];
        for (int i = 0; i < 8; i++)
            out[i] = s.v[i];
        Finish(state, reinterpret_cast<const uint32_t *>(out));
    }

    // W[0..15] of the frame from the block, bytes of each word reversed when
    // swap is set.
    static LEGACY_INLINE void fill(uint32_t *frame, const uint32_t *block, uint64_t swap)
    {
        V *w = reinterpret_cast<V *>(frame);
        if (swap) {
            for (int i = 0; i < 16; i++)
                w[i] = P::bswap(P::loadu(block + i * L));
        } else {
            for (int i = 0; i < 16; i++)
                w[i] = P::loadu(block + i * L);
        }
    }

    // The finish: the entry state added to the working variables.
    static LEGACY_INLINE void finish(uint32_t *state, const uint32_t *out)
    {
        for (int i = 0; i < 8; i++)
            P::storeu(state + i * L, add(P::loadu(state + i * L), P::load(out + i * L)));
    }

    // --- the double-SHA-256 search -------------------------------------------

    static LEGACY_INLINE V full_word(const V *w, int t)
    {
        return add(small_sigma1(w[t - 2]), w[t - 7], small_sigma0(w[t - 15]), w[t - 16]);
    }

    static LEGACY_INLINE void search(uint32_t *hash, uint32_t *data, const uint32_t *midstate,
                                     const uint32_t *prehash, const uint32_t *k_table,
                                     const uint32_t *iv_table, const uint32_t *pad_table)
    {
        alignas(128) V w[64];
        auto in = [&](int t) { return P::loadu(data + t * L); };

        // The first hash's second block: W[3..17] as given, the partial sums
        // completed (W[5..14] are zero and left out), then the full formula.
        for (int t = 3; t < 18; t++)
            w[t] = in(t);
        w[18] = add(in(18), small_sigma0(w[3]));
        w[19] = add(in(19), w[3]);
        w[20] = add(in(20), small_sigma1(w[18]));
        w[21] = small_sigma1(w[19]);
        w[22] = add(in(22), small_sigma1(w[20]));
        w[23] = add(in(23), small_sigma1(w[21]));
        w[24] = add(in(24), small_sigma1(w[22]));
        for (int t = 25; t < 30; t++)
            w[t] = add(small_sigma1(w[t - 2]), w[t - 7]);
        w[30] = add(in(30), small_sigma1(w[28]), w[23]);
        w[31] = add(in(31), small_sigma1(w[29]), w[24]);
#pragma GCC unroll 32
        for (int t = 32; t < 64; t++)
            w[t] = full_word(w, t);
        // The scratch words go out; the partial sums stay as the caller left
        // them, so the array serves the next nonces.
        P::storeu(data + 21 * L, w[21]);
        for (int t = 25; t < 30; t++)
            P::storeu(data + t * L, w[t]);
#pragma GCC unroll 32
        for (int t = 32; t < 64; t++)
            P::storeu(data + t * L, w[t]);

        // Rounds 3 to 63 from the state after round 2 (stored d, e, f, g, h,
        // a, b, c).
        vars s;
        for (int i = 0; i < 8; i++)
            s.v[i] = P::loadu(prehash + ((i + 5) & 7) * L);
#pragma GCC unroll 64
        for (int t = 3; t < 64; t++)
            round(s, add(k_row(k_table, t), w[t]));

        // The second hash: the first digest, then the fixed padding of a
        // 32-byte message (W[8] = 0x80000000, W[9..14] = 0, W[15] = 256).
        for (int i = 0; i < 8; i++)
            w[i] = add(s.v[i], P::loadu(midstate + i * L));
        const V pad_s1_15 = P::load(pad_table + 0 * L); // sigma1(W[15])
        const V pad_s0_8 = P::load(pad_table + 1 * L);  // sigma0(W[8])
        const V pad_w8 = P::load(pad_table + 2 * L);    // W[8]
        const V pad_s0_15 = P::load(pad_table + 3 * L); // sigma0(W[15])
        const V w15 = P::set1(256);
        w[16] = add(small_sigma0(w[1]), w[0]);
        w[17] = add(pad_s1_15, small_sigma0(w[2]), w[1]);
        w[18] = add(small_sigma1(w[16]), small_sigma0(w[3]), w[2]);
        w[19] = add(small_sigma1(w[17]), small_sigma0(w[4]), w[3]);
        w[20] = add(small_sigma1(w[18]), small_sigma0(w[5]), w[4]);
        w[21] = add(small_sigma1(w[19]), small_sigma0(w[6]), w[5]);
        w[22] = add(small_sigma1(w[20]), w15, small_sigma0(w[7]), w[6]);
        w[23] = add(small_sigma1(w[21]), w[16], pad_s0_8, w[7]);
        w[24] = add(small_sigma1(w[22]), w[17], pad_w8);
        for (int t = 25; t < 30; t++)
            w[t] = add(small_sigma1(w[t - 2]), w[t - 7]);
        w[30] = add(small_sigma1(w[28]), w[23], pad_s0_15);
        w[31] = add(small_sigma1(w[29]), w[24], small_sigma0(w[16]), w15);
#pragma GCC unroll 32
        for (int t = 32; t < 61; t++)
            w[t] = full_word(w, t);
        // W[8..15] of the second block as round inputs.
        w[8] = pad_w8;
        for (int t = 9; t < 15; t++)
            w[t] = P::set1(0);
        w[15] = w15;

        for (int i = 0; i < 8; i++)
            s.v[i] = P::load(iv_table + i * L);
#pragma GCC unroll 64
        for (int t = 0; t < 57; t++)
            round(s, add(k_row(k_table, t), w[t]));

        // Rounds 57 to 60 only make e: word 7 of the digest is h after round
        // 63, which is e after round 60. Their d is c, b, a of round 56 in turn.
        V e = s.v[4], f = s.v[5], g = s.v[6], h = s.v[7];
        const V d_in[4] = {s.v[3], s.v[2], s.v[1], s.v[0]};
        for (int t = 57; t < 61; t++) {
            V t1 = add(h, big_sigma1(e), ch(e, f, g), add(k_row(k_table, t), w[t]));
            h = g;
            g = f;
            f = e;
            e = add(d_in[t - 57], t1);
        }
        P::storeu(hash + 7 * L, add(e, P::load(iv_table + 7 * L)));
    }
};

} // namespace
} // namespace legacy
