// Loads the HooHash vectors taken from real blocks of the network.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct hoohash_vector {
    std::array<uint8_t, 32> pre_pow_hash;
    uint64_t timestamp;
    uint64_t nonce;
    std::array<uint8_t, 32> pow_hash; // as the hash produces it
    int line;
};

// Empty when the file is missing or a line is malformed (the test then fails
// on its own check that vectors were read).
std::vector<hoohash_vector> load_hoohash_vectors();

std::string hex_of(const uint8_t *bytes, std::size_t n);
