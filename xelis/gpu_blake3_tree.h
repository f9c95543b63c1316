// A BLAKE3 tree hasher on the host with its node vectors in pinned memory,
// for staging tree nodes next to the device: chunk and parent nodes in five
// levels of up to 1,024 nodes, merged into one root with extendable output.
// Gives the standard BLAKE3 hash, keyed hash and extended output. Errors are
// returned as runtime error codes (0 = success); nothing is thrown.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t BLAKE3_TREE_KEYED_HASH = 16; // flag for keyed hashing
constexpr int BLAKE3_TREE_LEVELS = 5;
constexpr uint32_t BLAKE3_TREE_LEVEL_NODES = 1024; // a full level is carried into the next

// A chunk (up to 1,024 input bytes) or a parent node (two child chaining
// values in `block`); 1,200 bytes.
struct blake3_tree_node {
    uint8_t data[1024];
    uint32_t data_len;
    uint8_t block[64];
    uint32_t flags;
    uint32_t output[16]; // the last compression output
    uint32_t key[8];     // chaining value it starts from
    uint64_t counter;    // chunk counter, 0 for parents
};
static_assert(sizeof(blake3_tree_node) == 1200, "node record layout");

// A growable array of nodes in pinned host memory.
struct blake3_tree_nodes {
    blake3_tree_node *items;
    std::size_t size;
    std::size_t capacity;
};

struct blake3_tree_level {
    uint32_t count;
    blake3_tree_nodes nodes;
};

struct blake3_tree_hasher {
    uint32_t key[8];
    uint32_t flags;
    uint64_t chunk_counter;
    uint64_t total_len; // expected input length, for the reservations
    blake3_tree_level levels[BLAKE3_TREE_LEVELS];
    bool final;
    void *device_nodes; // staging buffer on the device, reserved for the total length
    std::size_t device_nodes_size;
};

// Plain hashing (the BLAKE3 IV as key, no flags), or a key and flags.
void blake3_tree_init(blake3_tree_hasher *h, uint64_t total_len);
void blake3_tree_init_keyed(blake3_tree_hasher *h, const uint32_t key[8], uint32_t flags, uint64_t total_len);

// Pinned room for 1,025 nodes in level 0 and, for a non-empty input, the
// device buffer of (min(total / 1,024, 1,024) + 1) nodes.
int blake3_tree_reserve(blake3_tree_hasher *h);

// The next chunk, `len` <= 1,024 (only the last chunk may be shorter).
int blake3_tree_add_chunk(blake3_tree_hasher *h, const uint8_t *chunk, std::size_t len);

// Merges all levels into the root and writes `out_len` bytes of output.
int blake3_tree_finalize(blake3_tree_hasher *h, uint8_t *out, std::size_t out_len);

// Frees the pinned and device memory; the hasher may be initialised again.
void blake3_tree_release(blake3_tree_hasher *h);

// The whole of it for one buffer: key == null for the plain hash, else a
// 32-byte key for the keyed hash.
int blake3_tree_hash(const uint8_t *input, std::size_t len, const uint8_t *key, uint8_t *out, std::size_t out_len);
