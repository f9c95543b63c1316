// The 8-lane SHA-256 transform and double-SHA-256 search for AVX2
// processors, with their core and finish.
#include "legacy/legacy.h"
#include "legacy/sha256_body.h"
#include "legacy/sha256_cores.h"

namespace legacy {

void sha256x8_finish(uint32_t *state, const uint32_t *vars) { sha256_body<avx2_ops>::finish(state, vars); }

void sha256x8_core_avx2(uint32_t *state, uint32_t *frame)
{
    sha256_body<avx2_ops>::core<sha256x8_finish>(state, frame, sha256_k_x8);
}

void sha256x8_transform(uint32_t *state, const uint32_t *block, uint64_t swap)
{
    alignas(128) uint32_t frame[64 * 8];
    sha256_body<avx2_ops>::fill(frame, block, swap);
    sha256x8_core_avx2(state, frame);
}

void sha256d_search_x8(uint32_t *hash, uint32_t *data, const uint32_t *midstate, const uint32_t *prehash)
{
    sha256_body<avx2_ops>::search(hash, data, midstate, prehash, sha256_k_x8, sha256_iv_x8, sha256d_pad_terms_x8);
}

} // namespace legacy
