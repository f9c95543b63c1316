// Exact 128-bit divisions for stage 3 without the DIV instruction, which
// takes 40 to 90 cycles on the processors here: a reciprocal of the
// normalised divisor from an 11-bit table refined by Newton steps, then
// two-by-one divisions by multiplication with branch-free corrections
// (Möller and Granlund, "Improved division by invariant integers", 2011).
// Static inline: each including file gets its own copy.
#pragma once

#include <cstdint>

namespace xelis_div {

typedef unsigned __int128 u128;

struct reciprocal_table {
    uint16_t v[256];
    constexpr reciprocal_table() : v()
    {
        for (int i = 0; i < 256; i++)
            v[i] = uint16_t(523520 / (256 + i)); // (2^19 - 3 * 2^8) / d9
    }
};
static constexpr reciprocal_table table;

static inline uint64_t mul_high(uint64_t a, uint64_t b) { return uint64_t((u128(a) * b) >> 64); }

// floor((2^128 - 1) / d) - 2^64, for 2^63 <= d.
static inline uint64_t reciprocal(uint64_t d)
{
    uint64_t d0 = d & 1, d9 = d >> 55, d40 = (d >> 24) + 1, d63 = (d >> 1) + d0;
    uint64_t v0 = table.v[d9 - 256];
    uint64_t v1 = (v0 << 11) - ((v0 * v0 * d40) >> 40) - 1;
    uint64_t v2 = (v1 << 13) + ((v1 * ((uint64_t(1) << 60) - v1 * d40)) >> 47);
    uint64_t e = ((v2 >> 1) & (0 - d0)) - v2 * d63;
    uint64_t v3 = (v2 << 31) + (mul_high(v2, e) >> 1);
    u128 p = u128(v3) * d + d;
    return v3 - uint64_t(p >> 64) - d;
}

// (u1:u0) / d and its remainder, for normalised d with reciprocal v and u1 < d.
static inline uint64_t div_2by1(uint64_t u1, uint64_t u0, uint64_t d, uint64_t v, uint64_t &r)
{
    u128 q = u128(v) * u1 + ((u128(u1 + 1) << 64) | u0);
    uint64_t q1 = uint64_t(q >> 64), q0 = uint64_t(q);
    uint64_t rem = u0 - q1 * d;
    uint64_t mask = 0 - uint64_t(rem > q0);
    q1 += mask;
    rem += mask & d;
    if (__builtin_expect(rem >= d, 0)) {
        q1++;
        rem -= d;
    }
    r = rem;
    return q1;
}

// The low quotient word and the remainder of (hi:lo) / d, for any d != 0.
static inline uint64_t div_128_64(uint64_t hi, uint64_t lo, uint64_t d, uint64_t &rem)
{
    unsigned s = unsigned(__builtin_clzll(d));
    uint64_t dn = d << s, v = reciprocal(dn);
    uint64_t n2 = s ? hi >> (64 - s) : 0, n1 = (hi << s) | (s ? lo >> (64 - s) : 0), n0 = lo << s, r;
    div_2by1(n2, n1, dn, v, r);
    uint64_t q = div_2by1(r, n0, dn, v, r);
    rem = r >> s;
    return q;
}

// n / d and n mod d for a divisor whose high word is not zero (the quotient
// then fits 64 bits).
static inline uint64_t div_128_128(u128 n, u128 d, u128 &rem)
{
    unsigned s = unsigned(__builtin_clzll(uint64_t(d >> 64)));
    if (s == 0) {
        uint64_t q = n >= d ? 1 : 0;
        rem = q ? n - d : n;
        return q;
    }
    u128 dn = d << s;
    uint64_t d1 = uint64_t(dn >> 64), d0 = uint64_t(dn);
    uint64_t nh = uint64_t(n >> 64), nl = uint64_t(n);
    uint64_t n2 = nh >> (64 - s), n1 = (nh << s) | (nl >> (64 - s)), n0 = nl << s, r1;
    // The estimate from the top words is the quotient or one above it.
    uint64_t q = div_2by1(n2, n1, d1, reciprocal(d1), r1);
    u128 m = u128(q) * d0, top = (u128(r1) << 64) | n0;
    uint64_t mask = 0 - uint64_t(m > top);
    q += mask;
    m -= dn & ((u128(mask) << 64) | mask);
    rem = (top - m) >> s;
    return q;
}

} // namespace xelis_div
