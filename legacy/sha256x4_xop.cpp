// The 4-lane SHA-256 core and double-SHA-256 search for XOP processors.
#include "legacy/legacy.h"
#include "legacy/sha256_body.h"
#include "legacy/sha256_cores.h"

namespace legacy {

void sha256x4_core_xop(uint32_t *state, uint32_t *frame)
{
    sha256_body<xop_ops>::core<sha256x4_finish>(state, frame, sha256_k_x4);
}

void sha256d_search_x4_xop(uint32_t *hash, uint32_t *data, const uint32_t *midstate, const uint32_t *prehash)
{
    sha256_body<xop_ops>::search(hash, data, midstate, prehash, sha256_k_x4, sha256_iv_x4, sha256d_pad_terms_x4);
}

} // namespace legacy
