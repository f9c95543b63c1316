// The pieces the SHA-256 variant files share with each other: the finishes
// the cores end in and the 8-lane core. Not for callers outside legacy/.
#pragma once

#include <cstdint>

namespace legacy {

// Adds the state as it stood on entry to the working variables (8 rows of
// 4 or 8 lanes, aligned) and stores the sums into the state.
void sha256x4_finish(uint32_t *state, const uint32_t *vars);
void sha256x8_finish(uint32_t *state, const uint32_t *vars);

void sha256x8_core_avx2(uint32_t *state, uint32_t *frame);

} // namespace legacy
