// Scalar SHA-256 for the few short byte strings that need double SHA-256:
// merkle and coinbase hashes of classic work and the payout-address checksum.
#pragma once

#include <cstddef>
#include <cstdint>

// The initial hash value of SHA-256, to start a fresh state from.
extern const uint32_t sha256_initial_state[8];

// One compression of sixteen message words into the state. The words are the
// big-endian reading of the 64 block bytes; the caller converts.
void sha256_compress(uint32_t state[8], const uint32_t block[16]);

// out = SHA-256(SHA-256(data[0..length))), the standard 32-byte digest.
void sha256_double(uint8_t out[32], const uint8_t *data, std::size_t length);
