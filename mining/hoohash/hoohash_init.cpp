// One-time set-up of the hashing libraries.
#include "mining/hoohash/hoohash_init.h"

#include <blake3.h>

#include "mining/hoohash/hoohash_fast.h"
#include <cstdint>

void hoohash_global_init()
{
    blake3_hasher hasher;
    // Hashing one zeroed block makes BLAKE3 detect features now; the digest is discarded.
    blake3_hasher_init(&hasher);
    uint8_t block[64] = {};
    blake3_hasher_update(&hasher, block, sizeof block);
    uint8_t out[32];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    // Runs the processor probe once, caching the form.
    hoohash_fast_form_in_use();
}
