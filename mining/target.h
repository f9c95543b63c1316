// Arithmetic on 256-bit hashes and targets: the share test, the difficulty of
// a found share and the figures recorded in a work for the share line.
//
// Two layouts are in use: eight 32-bit words, least significant word first
// (the classic `target` and the XELIS and classic hashes), and 32 bytes, most
// significant byte first (HooHash targets and the input of the difficulty).
#pragma once

#include <cstdint>

#include "mining/work.h"

// true when hash <= target, both as eight words.
bool hash_le_target(const uint32_t *hash, const uint32_t *target);

// (2^224 - 1) / value for a 32-byte big-endian value, truncated toward zero.
// A zero value has no quotient; it gives the largest finite double.
double difficulty_from_target(const uint8_t *target);

// The value of eight words as a double.
double getdouble(const uint32_t *words);

// target / hash as doubles; 0.0 for a zero hash or with hide-diff.
double hash_target_ratio(const uint32_t *hash, const uint32_t *target);

// Fills targetdiff, shareratio and sharediff of a found share. `hash` is 32
// bytes: the hash's own output for HooHash, eight words otherwise. Null work or
// hash: nothing happens.
void work_set_target_ratio(mining_work *work, const void *hash);

void uint256_clear(uint32_t *words);
