// The Salsa20 double round on blocks in SIMD order, over a vector policy
// (legacy/simd_ops.h), for one block or several in lock step. Shared by the
// block primitives and the ROMix cores; internal linkage throughout.
//
// SIMD order puts the four words of each quarter-round chain in the same lane
// of the four rows: row 0 = x0 x5 x10 x15, row 1 = x12 x1 x6 x11,
// row 2 = x8 x13 x2 x7, row 3 = x4 x9 x14 x3.
#pragma once

#include <cstdint>
#include <cstring>

#include "legacy/simd_ops.h"

namespace legacy {
namespace {

// Word of natural order at each position of SIMD order. The exchange is its
// own inverse.
constexpr int salsa_simd_order[16] = {0, 5, 10, 15, 12, 1, 6, 11, 8, 13, 2, 7, 4, 9, 14, 3};

template <class P, int C> struct salsa_body {
    using V = typename P::vec;
    using rows = V[C][4];

    static LEGACY_INLINE V add(V a, V b) { return P::add(a, b); }

    // One double round on C blocks; each step is issued for every block
    // before the next step, so independent chains overlap.
    static LEGACY_INLINE void double_round(rows &x)
    {
        // Columns: the rows of each step as they stood before the lane shifts
        // made in the same step.
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++)
            x[c][3] = P::xor_(x[c][3], P::template rotl<7>(add(x[c][0], x[c][1])));
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++)
            x[c][2] = P::xor_(x[c][2], P::template rotl<9>(add(x[c][3], x[c][0])));
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) {
            x[c][1] = P::xor_(x[c][1], P::template rotl<13>(add(x[c][2], x[c][3])));
            x[c][3] = P::lanes_up(x[c][3]);
        }
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) {
            x[c][0] = P::xor_(x[c][0], P::template rotl<18>(add(x[c][1], x[c][2])));
            x[c][2] = P::lanes_two(x[c][2]);
            x[c][1] = P::lanes_down(x[c][1]);
        }
        // Rows: the same with the roles of rows 1 and 3 exchanged.
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++)
            x[c][1] = P::xor_(x[c][1], P::template rotl<7>(add(x[c][0], x[c][3])));
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++)
            x[c][2] = P::xor_(x[c][2], P::template rotl<9>(add(x[c][1], x[c][0])));
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) {
            x[c][3] = P::xor_(x[c][3], P::template rotl<13>(add(x[c][2], x[c][1])));
            x[c][1] = P::lanes_up(x[c][1]);
        }
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) {
            x[c][0] = P::xor_(x[c][0], P::template rotl<18>(add(x[c][3], x[c][2])));
            x[c][2] = P::lanes_two(x[c][2]);
            x[c][3] = P::lanes_down(x[c][3]);
        }
    }

    // x = x + Salsa20/8(x) on C blocks.
    static LEGACY_INLINE void salsa8(rows &x)
    {
        rows in;
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++)
            #pragma GCC unroll 16
            for (int r = 0; r < 4; r++)
                in[c][r] = x[c][r];
        double_round(x);
        double_round(x);
        double_round(x);
        double_round(x);
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++)
            #pragma GCC unroll 16
            for (int r = 0; r < 4; r++)
                x[c][r] = add(x[c][r], in[c][r]);
    }
};

} // namespace
} // namespace legacy
