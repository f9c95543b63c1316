// Helpers the HooHash module carries beside the hash, though nothing in the
// program calls them: byte and hex utilities, a big-integer buffer, a second
// name for the proof of work and a few printers kept for debugging. Kept as
// the module's toolbox; the hash itself is in hoohash.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mining/hoohash/hoohash.h"

// Byte buffer of a big integer.
struct BigInt {
    uint8_t *bytes;
    size_t length;
};

void print_rounding_mode();
uint8_t *memdup_bytes(const uint8_t *src, size_t n);       // null when out of memory
uint8_t *reverse_copy_bytes(const uint8_t *src, size_t n); // null when out of memory
bool bigint_big_endian(BigInt *out, const uint8_t *buffer, size_t n);
char *bytes_to_hex(const uint8_t *bytes, size_t n);         // null when out of memory
// Lowercase hex text to bytes; null for an odd length, a non-hex character or
// out of memory. *count receives the byte count.
uint8_t *hex_to_bytes(const char *hex, size_t *count);
void bytes_to_u64x4_be(const uint8_t in[32], uint64_t out[4]);
void copy_hash32(uint8_t dst[32], const uint8_t src[32]);
void bswap_words8(const uint32_t in[8], uint32_t out[8]);
void print_hex_line(const uint8_t *bytes, size_t n);
void hoohash_pow_copy(hoohash_state *state, uint8_t out[32]);
bool bigint_alloc(BigInt *value, size_t n); // false when out of memory
void bigint_free(BigInt *value);
void bigint_print(const BigInt *value);
