// The ROMix cores that choose their own path (by vendor for one lane, by
// instruction set for three), and the single-lane path in plain 32-bit
// integer code with its Salsa20/8 rounds. Baseline code.
#include <cstring>

#include "legacy/legacy.h"

namespace legacy {
namespace {

// Called only with 7, 9, 13 and 18, so both shift counts stay between 1 and 31.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One half of BlockMix: out = H(a XOR b), H the Salsa20/8 core with the
// input added.
void salsa8_xor_add(uint32_t out[16], const uint32_t a[16], const uint32_t b[16])
{
    // in keeps a XOR b for the final addition, because salsa8_scalar overwrites t in place. Both
    // are filled before out is written, so out may be the same array as a or b.
    uint32_t in[16], t[16];
    for (int k = 0; k < 16; k++)
        in[k] = t[k] = a[k] ^ b[k];
    salsa8_scalar(t);
    for (int k = 0; k < 16; k++)
        out[k] = t[k] + in[k];
}

void blockmix_scalar(uint32_t x[32])
{
    // The second half is mixed with the first half just written, so these two calls must run in
    // this order.
    salsa8_xor_add(x, x, x + 16);
    salsa8_xor_add(x + 16, x + 16, x);
}

} // namespace

void salsa8_scalar(uint32_t b[16])
{
    // Four passes of one column round and one row round make the eight rounds.
    for (int i = 0; i < 4; i++) {
        // Columns.
        b[4] ^= rotl(b[0] + b[12], 7);
        b[8] ^= rotl(b[4] + b[0], 9);
        b[12] ^= rotl(b[8] + b[4], 13);
        b[0] ^= rotl(b[12] + b[8], 18);
        b[9] ^= rotl(b[5] + b[1], 7);
        b[13] ^= rotl(b[9] + b[5], 9);
        b[1] ^= rotl(b[13] + b[9], 13);
        b[5] ^= rotl(b[1] + b[13], 18);
        b[14] ^= rotl(b[10] + b[6], 7);
        b[2] ^= rotl(b[14] + b[10], 9);
        b[6] ^= rotl(b[2] + b[14], 13);
        b[10] ^= rotl(b[6] + b[2], 18);
        b[3] ^= rotl(b[15] + b[11], 7);
        b[7] ^= rotl(b[3] + b[15], 9);
        b[11] ^= rotl(b[7] + b[3], 13);
        b[15] ^= rotl(b[11] + b[7], 18);
        // Rows.
        b[1] ^= rotl(b[0] + b[3], 7);
        b[2] ^= rotl(b[1] + b[0], 9);
        b[3] ^= rotl(b[2] + b[1], 13);
        b[0] ^= rotl(b[3] + b[2], 18);
        b[6] ^= rotl(b[5] + b[4], 7);
        b[7] ^= rotl(b[6] + b[5], 9);
        b[4] ^= rotl(b[7] + b[6], 13);
        b[5] ^= rotl(b[4] + b[7], 18);
        b[11] ^= rotl(b[10] + b[9], 7);
        b[8] ^= rotl(b[11] + b[10], 9);
        b[9] ^= rotl(b[8] + b[11], 13);
        b[10] ^= rotl(b[9] + b[8], 18);
        b[12] ^= rotl(b[15] + b[14], 7);
        b[13] ^= rotl(b[12] + b[15], 9);
        b[14] ^= rotl(b[13] + b[12], 13);
        b[15] ^= rotl(b[14] + b[13], 18);
    }
}

void scrypt_romix_x1_scalar(void *X, void *V, uint64_t N)
{
    // N = 0 is rejected on its own because 0 & (0 - 1) is 0. N = 1024 passes the test, while N =
    // 1000 returns at once.
    if (N == 0 || (N & (N - 1)) != 0)
        return;
    auto *v = static_cast<uint8_t *>(V);
    uint32_t x[32];
    memcpy(x, X, sizeof x);
    for (uint64_t i = 0; i < N; i++) {
        // V[i] holds the state after i BlockMix passes, and x leaves the loop as the state after N
        // passes.
        memcpy(v + i * 128, x, 128);
        blockmix_scalar(x);
    }
    for (uint64_t i = 0; i < N; i++) {
        // Word 16, the first word of the second 64-byte half, picks the entry. With N a power of
        // two, the mask keeps j between 0 and N - 1; for N = 1024, j = x[16] & 1023.
        uint64_t j = x[16] & (N - 1);
        uint32_t e[32];
        memcpy(e, v + j * 128, 128);
        for (int k = 0; k < 32; k++)
            x[k] ^= e[k];
        blockmix_scalar(x);
    }
    memcpy(X, x, sizeof x);
}

void scrypt_romix_x1(void *X, void *V, uint64_t N)
{
    // Only the vendor string decides: Intel takes the SSE2 path and any other vendor the scalar
    // one. The probe runs again on every call.
    if (cpu_vendor_is_intel())
        scrypt_romix_x1_sse2(X, V, N);
    else
        scrypt_romix_x1_scalar(X, V, N);
}

void scrypt_romix_x3(void *X, void *V, uint64_t N)
{
    // probe_vector_isa runs on every call, and each of its three values has its own path.
    switch (probe_vector_isa()) {
    case vector_isa::xop:
        scrypt_romix_x3_xop(X, V, N);
        break;
    case vector_isa::avx:
        scrypt_romix_x3_avx(X, V, N);
        break;
    case vector_isa::sse2:
        scrypt_romix_x3_sse2(X, V, N);
        break;
    }
}

} // namespace legacy
