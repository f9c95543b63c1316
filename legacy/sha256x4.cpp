// The 4-lane SHA-256 entry points: the two slots, the selector that fills
// them, the transform that reaches the chosen core through its slot, and the
// shared finish of the three cores. Baseline x86-64 (SSE2) code, so that it
// runs on every processor the cores are chosen for.
#include <cstring>

#include "legacy/legacy.h"
#include "legacy/sha256_body.h"
#include "legacy/sha256_cores.h"

namespace legacy {

std::atomic<sha256x4_core_fn> sha256x4_core_slot{nullptr};
std::atomic<sha256d_search_x4_fn> sha256d_search_x4_slot{nullptr};

int sha256x4_select()
{
    sha256x4_core_fn core = sha256x4_core_sse2;
    sha256d_search_x4_fn search = sha256d_search_x4_sse2;
    switch (probe_vector_isa()) {
    case vector_isa::xop:
        core = sha256x4_core_xop;
        search = sha256d_search_x4_xop;
        break;
    case vector_isa::avx:
        core = sha256x4_core_avx;
        search = sha256d_search_x4_avx;
        break;
    case vector_isa::sse2:
        break;
    }
    sha256d_search_x4_slot.store(search, std::memory_order_release);
    sha256x4_core_slot.store(core, std::memory_order_release);
    return 1;
}

void sha256x4_init(uint32_t *state)
{
    for (int i = 0; i < 8; i++)
        sse2_ops::storeu(state + i * 4, sse2_ops::load(sha256_iv_x4 + i * 4));
}

void sha256x8_init(uint32_t *state)
{
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++)
            memcpy(state + i * 8 + j, sha256_iv_x4 + i * 4, sizeof(uint32_t));
}

void sha256x4_finish(uint32_t *state, const uint32_t *vars) { sha256_body<sse2_ops>::finish(state, vars); }

void sha256x4_transform_with(sha256x4_core_fn core, uint32_t *state, const uint32_t *block, uint64_t swap)
{
    alignas(128) uint32_t frame[64 * 4];
    sha256_body<sse2_ops>::fill(frame, block, swap);
    core(state, frame);
}

void sha256x4_transform(uint32_t *state, const uint32_t *block, uint64_t swap)
{
    sha256x4_core_fn core = sha256x4_core_slot.load(std::memory_order_acquire);
    if (!core) {
        sha256x4_select();
        core = sha256x4_core_slot.load(std::memory_order_acquire);
    }
    sha256x4_transform_with(core, state, block, swap);
}

void sha256d_search_x4(uint32_t *hash, uint32_t *data, const uint32_t *midstate, const uint32_t *prehash)
{
    sha256d_search_x4_fn search = sha256d_search_x4_slot.load(std::memory_order_acquire);
    if (!search) {
        sha256x4_select();
        search = sha256d_search_x4_slot.load(std::memory_order_acquire);
    }
    search(hash, data, midstate, prehash);
}

} // namespace legacy
