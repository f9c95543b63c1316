// Older SIMD hash cores: multi-lane SHA-256 transforms and double-SHA-256
// nonce searches, the block layer of NeoScrypt-type functions, scrypt ROMix
// for one, three and six lanes, AES rounds and a 64-by-64-bit multiply, with
// the processor probes that choose among the variants.
//
// Nothing in the miner calls these cores; they are kept as a library. The
// names live in namespace `legacy` because the start-up check already owns a
// global cpu_has_avx2() with a different meaning (leaf 7 only, no XCR0).
//
// Multi-lane SHA-256 data are 32-bit words in native order, word-major: word i
// of lane j at index i * L + j (L = 4 or 8). Every pointer a caller passes may
// be unaligned.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace legacy {

// --- processor probes ----------------------------------------------------

// CPUID and XGETBV, replaceable so that tests can present other processors.
struct cpu_probe_ops {
    // CPUID of (leaf, subleaf) into regs = {EAX, EBX, ECX, EDX}.
    void (*cpuid)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
    // The extended control register `index` (XCR0 for 0).
    uint64_t (*xgetbv)(uint32_t index);
};

// The instructions themselves.
extern const cpu_probe_ops real_cpu_probe_ops;

// Replaces the pair (tests only); nullptr restores real_cpu_probe_ops.
void set_cpu_probe_ops(const cpu_probe_ops *ops);

// 1 when AVX2 may be used: AVX and OSXSAVE, AVX2 in leaf 7, SSE and AVX state
// enabled in XCR0. XCR0 is read only after OSXSAVE has been seen.
int cpu_has_avx2();

// 1 when the processor has the AES round instructions (leaf 1 ECX bit 25).
int cpu_has_aesni();

// The 4-lane instruction set the processor and its OS support: the choice of
// sha256x4_select and of scrypt_romix_x3.
enum class vector_isa { sse2, avx, xop };
vector_isa probe_vector_isa();

// Whether the vendor string (leaf 0) is "GenuineIntel": the path choice of
// scrypt_romix_x1.
bool cpu_vendor_is_intel();

// --- multi-lane SHA-256 --------------------------------------------------

// A 4-lane core: computes W[16..63] into the 128-byte aligned schedule frame
// (whose W[0..15] the transform filled), runs the 64 rounds and adds the
// result into the state.
using sha256x4_core_fn = void (*)(uint32_t *state, uint32_t *frame);
// A 4-lane double-SHA-256 search routine (arguments as sha256d_search_x4).
using sha256d_search_x4_fn = void (*)(uint32_t *hash, uint32_t *data, const uint32_t *midstate,
                                      const uint32_t *prehash);

// H(0) and K of SHA-256, one copy per lane: row i holds word i four (eight)
// times.
extern const uint32_t sha256_iv_x4[8 * 4];
extern const uint32_t sha256_k_x4[64 * 4];
extern const uint32_t sha256_iv_x8[8 * 8];
extern const uint32_t sha256_k_x8[64 * 8];
// The schedule terms of the fixed padding of the second hash: sigma1(256),
// sigma0(0x80000000), 0x80000000 and sigma0(256).
extern const uint32_t sha256d_pad_terms_x4[4 * 4];
extern const uint32_t sha256d_pad_terms_x8[4 * 8];

// The chosen 4-lane pair; empty until sha256x4_select runs. A caller that
// finds a slot empty runs the selector first.
extern std::atomic<sha256x4_core_fn> sha256x4_core_slot;
extern std::atomic<sha256d_search_x4_fn> sha256d_search_x4_slot;

// Every lane of the state (32 or 64 words) set to H(0).
void sha256x4_init(uint32_t *state);
void sha256x8_init(uint32_t *state);

// Compresses one 64-byte block per lane into the state. With `swap` non-zero
// (any bit of it), the bytes of every block word are reversed first, so the
// block may hold message bytes in stream order, four bytes per word slot.
void sha256x4_transform(uint32_t *state, const uint32_t *block, uint64_t swap);
// Eight lanes; only where cpu_has_avx2() returns 1.
void sha256x8_transform(uint32_t *state, const uint32_t *block, uint64_t swap);

// --- double-SHA-256 nonce search -----------------------------------------
//
// For every lane, word 7 of SHA-256(SHA-256(80-byte header)) into word 7 of
// `hash` (words 0 to 6 untouched).
//  data:     the second header block's schedule W[0..63] per lane: W[3] the
//            nonce, W[4..15] the padded block (W[5..14] must be zero), W[16]
//            and W[17] whole, W[18..20], W[22..24], W[30], W[31] the
//            nonce-independent partial sums; W[0..2] are not read. Scratch
//            words are overwritten; the partial sums come back unchanged.
//  midstate: the state after the first 64 header bytes.
//  prehash:  the working variables after rounds 0 to 2 of the second block,
//            stored as d, e, f, g, h, a, b, c.

// Runs the routine in sha256d_search_x4_slot.
void sha256d_search_x4(uint32_t *hash, uint32_t *data, const uint32_t *midstate, const uint32_t *prehash);
// Fills both slots with the pair for this processor (SSE2, AVX or XOP);
// always returns 1.
int sha256x4_select();

void sha256d_search_x4_sse2(uint32_t *hash, uint32_t *data, const uint32_t *midstate, const uint32_t *prehash);
void sha256d_search_x4_avx(uint32_t *hash, uint32_t *data, const uint32_t *midstate, const uint32_t *prehash);
void sha256d_search_x4_xop(uint32_t *hash, uint32_t *data, const uint32_t *midstate, const uint32_t *prehash);
// Eight lanes; only where cpu_has_avx2() returns 1.
void sha256d_search_x8(uint32_t *hash, uint32_t *data, const uint32_t *midstate, const uint32_t *prehash);

// --- block primitives ----------------------------------------------------
//
// Blocks are 64 bytes, sixteen little-endian words. The loops handle len / 64
// whole blocks and nothing when len < 64; bytes past the last whole block are
// not touched.

void simd_block_copy(void *dst, const void *src, uint32_t len);
void simd_block_swap(void *first, void *second, uint32_t len);
void simd_block_xor(void *dst, const void *src, uint32_t len);
// block = block + Salsa20 with `rounds` rounds (taken in pairs) of block, on a
// block in SIMD order; fewer than 2 rounds leave the block alone.
void salsa_core_simd(void *block, uint32_t rounds);
// Converts `count` blocks between natural and SIMD order (its own inverse).
void salsa_block_shuffle(void *block, uint32_t count);
// block = block + ChaCha with `rounds` rounds (taken in pairs) of block, in
// natural order; fewer than 2 rounds leave the block alone.
void chacha_core_simd(void *block, uint32_t rounds);

// --- scrypt ROMix (r = 1) ------------------------------------------------
//
// X holds one, three or six 128-byte blocks and is replaced by their ROMix;
// V is scratch of N * 128 * lanes bytes. N must be a power of two: N = 0 or
// any other value returns without touching X or V.

void scrypt_romix_x1(void *X, void *V, uint64_t N);
void scrypt_romix_x3(void *X, void *V, uint64_t N);
// Only where cpu_has_avx2() returns 1.
void scrypt_romix_x6(void *X, void *V, uint64_t N);
// 6, 3 or 1: the core that suits the processor.
int scrypt_lane_count();

// The eight Salsa20 rounds on 16 words in natural order, in place, without the
// final addition of the input.
void salsa8_scalar(uint32_t block[16]);

// The paths the dispatching cores choose among.
void scrypt_romix_x1_sse2(void *X, void *V, uint64_t N);
void scrypt_romix_x1_scalar(void *X, void *V, uint64_t N);
void scrypt_romix_x3_sse2(void *X, void *V, uint64_t N);
void scrypt_romix_x3_avx(void *X, void *V, uint64_t N);
void scrypt_romix_x3_xop(void *X, void *V, uint64_t N);

// --- AES rounds and wide multiply ----------------------------------------

// out = one AES encryption round (with MixColumns) of in under key; out may
// be in. Needs AES-NI.
void aes_round_once(const void *in, void *out, const void *key);
// Ten such rounds in place, round i under the i-th 16-byte key of `keys`:
// no whitening, and the last round keeps MixColumns.
void aes_rounds_ten(void *state, const void *keys);
// The low 64 bits of a * b; the high 64 bits go to *high.
uint64_t mul_64x64_128(uint64_t a, uint64_t b, uint64_t *high);

// --- per-variant entry points (tests and benchmarks) ---------------------

void sha256x4_core_sse2(uint32_t *state, uint32_t *frame);
void sha256x4_core_avx(uint32_t *state, uint32_t *frame);
void sha256x4_core_xop(uint32_t *state, uint32_t *frame);
// sha256x4_transform with a given core instead of the slot's.
void sha256x4_transform_with(sha256x4_core_fn core, uint32_t *state, const uint32_t *block, uint64_t swap);

} // namespace legacy
