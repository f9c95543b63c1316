// What the two forms of XELIS v2 share: the BLAKE3 steps (chunk keys and
// quarter nonces of stage 1, the final hash) and the whole-hash driver with
// its stage timing.
#include <blake3.h>
#include <cstring>
#include <ctime>

#include "core/options.h"
#include "mining/work.h"
#include "xelis/stage_timing.h"
#include "xelis/xelis_v2.h"
#include "xelis/xelis_v2_parts.h"

namespace {

void blake3_64(const uint8_t first[32], const uint8_t *second, size_t second_len, uint8_t out[32])
{
    uint8_t message[64] = {};
    memcpy(message, first, 32);
    memcpy(message + 32, second, second_len); // the rest stays zero
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, message, sizeof message);
    blake3_hasher_finalize(&hasher, out, 32);
}

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One timed interval: the clock is read at each end only while detail-timing
// is on, and a sample needs both readings and the flag still on.
struct interval {
    bool started = false;
    int64_t start = 0;

    void begin()
    {
        started = opt_detail_timing;
        if (started)
            start = now_ns();
    }

    void end(rate_stage stage, int thread_index) const
    {
        if (!opt_detail_timing)
            return;
        int64_t stop = now_ns();
        if (started && opt_detail_timing)
            stage_timing_append(stage, thread_index, stop - start);
    }
};

void hash_with(void (*stage1)(const uint8_t *, uint8_t *), void (*stage3)(uint8_t *), const uint8_t *input,
               size_t input_len, uint8_t output[32], thread_stage *stage, int thread_index)
{
    interval e2e, step;
    e2e.begin();
    // The whole buffer is cleared each time: a shorter input must not hash
    // with the tail of the previous one.
    size_t len = input_len < XELIS_INPUT_LEN ? input_len : XELIS_INPUT_LEN;
    memset(stage->input, 0, XELIS_INPUT_LEN);
    memcpy(stage->input, input, len);

    step.begin();
    stage1(stage->input, stage->scratchpad);
    step.end(RATE_STAGE1, thread_index);

    step.begin();
    stage3(stage->scratchpad);
    step.end(RATE_STAGE3, thread_index);

    uint8_t hash[32];
    step.begin();
    xelis_v2_final(stage->scratchpad, hash);
    step.end(RATE_BLAKE3, thread_index);

    step.begin();
    memcpy(output, hash, 32);
    step.end(RATE_MEMCPY, thread_index);

    e2e.end(RATE_E2E, thread_index);
}

} // namespace

void xelis_stage1_keys(const uint8_t input[112], xelis_stage1_seed &keys)
{
    uint8_t *h = keys.h;
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, input, XELIS_INPUT_LEN);
    blake3_hasher_finalize(&hasher, h, 32);

    blake3_64(h, input, 32, keys.key[0]);
    blake3_64(keys.key[0], input + 32, 32, keys.key[1]);
    blake3_64(keys.key[1], input + 64, 32, keys.key[2]);
    blake3_64(keys.key[2], input + 96, 16, keys.key[3]);

    // Each quarter's nonce is the tail of the previous quarter's keystream.
    memcpy(keys.nonce[0], h, 12);
    for (int q = 0; q < 3; q++) {
        uint8_t block[64];
        xelis_chacha_block(keys.key[q], keys.nonce[q], XELIS_QUARTER_BLOCKS - 1, 8, block);
        memcpy(keys.nonce[q + 1], block + 52, 12);
    }
}

void xelis_v2_final(const uint8_t *scratchpad, uint8_t output[32])
{
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, scratchpad, XELIS_SCRATCHPAD_SIZE);
    blake3_hasher_finalize(&hasher, output, 32);
}

void xelis_v2_hash(const uint8_t *input, size_t input_len, uint8_t output[32], thread_stage *stage, int thread_index)
{
    hash_with(xelis_v2_stage1, xelis_v2_stage3, input, input_len, output, stage, thread_index);
}

void xelis_v2_hash_ref(const uint8_t *input, size_t input_len, uint8_t output[32], thread_stage *stage,
                       int thread_index)
{
    hash_with(xelis_v2_stage1_ref, xelis_v2_stage3_ref, input, input_len, output, stage, thread_index);
}
