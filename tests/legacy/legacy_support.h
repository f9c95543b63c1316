// Helpers shared by the legacy-core tests: a scalar SHA-256 written straight
// from its definition, FIPS 180-4 padding, lane interleaving and the checks
// for what the running processor can execute.
#pragma once

#include <cpuid.h>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace legacy_test {

// n must lie in 1..31, since a shift of a uint32_t by 32 is undefined. Every caller here passes
// 2..25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
// The big functions feed the rounds. The small ones feed the schedule, where their last term is a
// plain shift rather than a rotation.
inline uint32_t big_sigma0(uint32_t a) { return rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22); }
inline uint32_t big_sigma1(uint32_t e) { return rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25); }
inline uint32_t small_sigma0(uint32_t w) { return rotr(w, 7) ^ rotr(w, 18) ^ (w >> 3); }
inline uint32_t small_sigma1(uint32_t w) { return rotr(w, 17) ^ rotr(w, 19) ^ (w >> 10); }

// Round constants K0..K63, indexed by round in rounds() and compared against the lane tables.
inline const uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The initial hash value, which both multi-lane inits must broadcast.
inline const uint32_t sha256_h0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The full 64-word schedule of a 16-word block.
inline void schedule(uint32_t w[64])
{
    // Words 0..15 must already hold the block. Each later word reads four earlier ones, so the
    // order must be ascending.
    for (int t = 16; t < 64; t++)
        w[t] = small_sigma1(w[t - 2]) + w[t - 7] + small_sigma0(w[t - 15]) + w[t - 16];
}

// Rounds [first, last) on the working variables v = a..h.
inline void rounds(uint32_t v[8], const uint32_t w[64], int first, int last)
{
    // v[4] is e and v[0] is a. t1 adds h, Σ1(e), Ch(e,f,g), K and W; t2 adds Σ0(a) and Maj(a,b,c).
    for (int t = first; t < last; t++) {
        uint32_t t1 = v[7] + big_sigma1(v[4]) + ((v[4] & v[5]) ^ (~v[4] & v[6])) + sha256_k[t] + w[t];
        uint32_t t2 = big_sigma0(v[0]) + ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
        // Moving every variable up one place drops h. v[4] then holds the old d and becomes d +
        // t1, and v[0] becomes the new a.
        memmove(v + 1, v, 7 * sizeof(uint32_t));
        v[4] += t1;
        v[0] = t1 + t2;
    }
}

// The first byte is widened to uint32_t before the 24-bit shift, so a byte of 0x80 or more cannot
// overflow int. The other bytes fit in int after promotion.
inline uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
inline void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// FIPS 180-4 padding: the message, 0x80, zeros, the 64-bit bit length.
inline std::vector<uint8_t> sha256_pad(const std::vector<uint8_t> &msg)
{
    std::vector<uint8_t> out(msg);
    out.push_back(0x80);
    // E.g. a 3-byte message becomes 4 bytes, is padded with zeros to 56, then takes the length 24
    // in 8 bytes: 64 in total. 55 bytes reach 56 with the 0x80 alone, while 56 bytes need a second
    // block.
    while (out.size() % 64 != 56)
        out.push_back(0);
    uint64_t bits = uint64_t(msg.size()) * 8;
    // The length is written most significant byte first.
    for (int i = 7; i >= 0; i--)
        out.push_back(uint8_t(bits >> (8 * i)));
    return out;
}

inline std::vector<uint8_t> random_bytes(std::mt19937 &rng, std::size_t n)
{
    std::vector<uint8_t> out(n);
    // Each byte keeps the low 8 bits of one draw.
    for (auto &b : out)
        b = uint8_t(rng());
    return out;
}

// The processor running the tests.
inline bool host_has_xop()
{
    unsigned a, b, c, d;
    // CPUID leaf 0x80000001, ECX bit 11, flags XOP. __get_cpuid returns 0 when the leaf exceeds
    // the processor's maximum, which gives false.
    return __get_cpuid(0x80000001, &a, &b, &c, &d) && ((c >> 11) & 1);
}
inline bool host_has_avx2() { return __builtin_cpu_supports("avx2"); }
inline bool host_has_avx() { return __builtin_cpu_supports("avx"); }

} // namespace legacy_test
