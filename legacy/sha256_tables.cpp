// The SHA-256 constants of the multi-lane cores, one copy per lane, so that a
// single aligned vector load gives a value for every lane.
#include "legacy/legacy.h"

// The eight initial hash words in order a to h. Each is passed through R, so one list fills both
// lane widths; search and the init functions load row i as word i for every lane.
#define LEGACY_SHA256_IV(R)                                                                                       \
    R(0x6a09e667), R(0xbb67ae85), R(0x3c6ef372), R(0xa54ff53a), R(0x510e527f), R(0x9b05688c), R(0x1f83d9ab),      \
        R(0x5be0cd19)

// The 64 round constants in round order. k_row(t) loads row t, and the core adds it to W[t] before
// each round.
#define LEGACY_SHA256_K(R)                                                                                        \
    R(0x428a2f98), R(0x71374491), R(0xb5c0fbcf), R(0xe9b5dba5), R(0x3956c25b), R(0x59f111f1), R(0x923f82a4),      \
        R(0xab1c5ed5), R(0xd807aa98), R(0x12835b01), R(0x243185be), R(0x550c7dc3), R(0x72be5d74), R(0x80deb1fe),  \
        R(0x9bdc06a7), R(0xc19bf174), R(0xe49b69c1), R(0xefbe4786), R(0x0fc19dc6), R(0x240ca1cc), R(0x2de92c6f),  \
        R(0x4a7484aa), R(0x5cb0a9dc), R(0x76f988da), R(0x983e5152), R(0xa831c66d), R(0xb00327c8), R(0xbf597fc7),  \
        R(0xc6e00bf3), R(0xd5a79147), R(0x06ca6351), R(0x14292967), R(0x27b70a85), R(0x2e1b2138), R(0x4d2c6dfc),  \
        R(0x53380d13), R(0x650a7354), R(0x766a0abb), R(0x81c2c92e), R(0x92722c85), R(0xa2bfe8a1), R(0xa81a664b),  \
        R(0xc24b8b70), R(0xc76c51a3), R(0xd192e819), R(0xd6990624), R(0xf40e3585), R(0x106aa070), R(0x19a4c116),  \
        R(0x1e376c08), R(0x2748774c), R(0x34b0bcb5), R(0x391c0cb3), R(0x4ed8aa4a), R(0x5b9cca4f), R(0x682e6ff3),  \
        R(0x748f82ee), R(0x78a5636f), R(0x84c87814), R(0x8cc70208), R(0x90befffa), R(0xa4506ceb), R(0xbef9a3f7),  \
        R(0xc67178f2)

// sigma1(256), sigma0(0x80000000), the padding word 0x80000000, sigma0(256).
#define LEGACY_SHA256D_PAD(R) R(0x00a00000), R(0x11002000), R(0x80000000), R(0x00400022)

// Repeats a value once per lane: LEGACY_X4 for the 128-bit policies, LEGACY_X8 for avx2_ops.
#define LEGACY_X4(v) v, v, v, v
#define LEGACY_X8(v) v, v, v, v, v, v, v, v

namespace legacy {

// Eight rows of four copies, 16 bytes each. Every row starts at a multiple of 16 bytes, as the
// aligned load in ops128 requires.
alignas(64) const uint32_t sha256_iv_x4[8 * 4] = {LEGACY_SHA256_IV(LEGACY_X4)};
// 64 rows of 4 words. Row t starts at word t * 4, matching k_row's t * L for L = 4.
alignas(64) const uint32_t sha256_k_x4[64 * 4] = {LEGACY_SHA256_K(LEGACY_X4)};
alignas(64) const uint32_t sha256_iv_x8[8 * 8] = {LEGACY_SHA256_IV(LEGACY_X8)};
// Each row is 32 bytes, so every row meets the 256-bit aligned load of avx2_ops.
alignas(64) const uint32_t sha256_k_x8[64 * 8] = {LEGACY_SHA256_K(LEGACY_X8)};
// Row order matches the loads in search: sigma1(W[15]), sigma0(W[8]), W[8], sigma0(W[15]).
alignas(64) const uint32_t sha256d_pad_terms_x4[4 * 4] = {LEGACY_SHA256D_PAD(LEGACY_X4)};
alignas(64) const uint32_t sha256d_pad_terms_x8[4 * 8] = {LEGACY_SHA256D_PAD(LEGACY_X8)};

} // namespace legacy
