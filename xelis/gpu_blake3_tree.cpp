// BLAKE3 tree hasher on the host with pinned node vectors (see gpu_blake3_tree.h).
#include "xelis/gpu_blake3_tree.h"

#include <cstring>

#include "xelis/cuda/gpu_runtime.h"

namespace {

// Flag bits OR-ed into the last state word of a compression; each is its own bit, so they combine
// without overlap.
constexpr uint32_t CHUNK_START = 1;
constexpr uint32_t CHUNK_END = 2;
constexpr uint32_t PARENT = 4;
constexpr uint32_t ROOT = 8;
// Nodes blake3_tree_reserve sets aside at level 0 before any chunk is added.
constexpr std::size_t RESERVED_NODES = 1025;
// Upper bound on a node vector; grow refuses a larger request with gpu_error_invalid_value before
// it starts doubling.
constexpr std::size_t MAX_NODES = std::size_t(1) << 40;

const uint32_t IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
const uint8_t PERMUTATION[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Masking keeps n in 0..31, and the n == 0 case avoids a shift by 32, which is undefined for a
// 32-bit value.
uint32_t rotr32(uint32_t x, uint32_t n)
{
    n &= 31;
    return n == 0 ? x : (x >> n) | (x << (32 - n));
}

void blake3_g(uint32_t *s, int a, int b, int c, int d, uint32_t mx, uint32_t my)
{
    s[a] = s[a] + s[b] + mx;
    s[d] = rotr32(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr32(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = rotr32(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr32(s[b] ^ s[c], 7);
}

// Message words are read little-endian. The state's rows are the chaining value, the first four IV
// words, then the counter (low word, high word), block length and flags. Each of the seven rounds
// mixes four columns and four diagonals, then permutes the message words.
void compress(const uint32_t cv[8], const uint8_t block[64], uint64_t counter, uint32_t block_len, uint32_t flags,
              uint32_t out[16])
{
    uint32_t m[16];
    for (int i = 0; i < 16; i++)
        m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
               uint32_t(block[4 * i + 3]) << 24;
    uint32_t s[16] = {cv[0], cv[1], cv[2],         cv[3],                   cv[4],     cv[5], cv[6], cv[7],
                      IV[0], IV[1], IV[2],         IV[3],                   uint32_t(counter),
                      uint32_t(counter >> 32),     block_len,               flags};
    for (int r = 0; r < 7; r++) {
        blake3_g(s, 0, 4, 8, 12, m[0], m[1]);
        blake3_g(s, 1, 5, 9, 13, m[2], m[3]);
        blake3_g(s, 2, 6, 10, 14, m[4], m[5]);
        blake3_g(s, 3, 7, 11, 15, m[6], m[7]);
        blake3_g(s, 0, 5, 10, 15, m[8], m[9]);
        blake3_g(s, 1, 6, 11, 12, m[10], m[11]);
        blake3_g(s, 2, 7, 8, 13, m[12], m[13]);
        blake3_g(s, 3, 4, 9, 14, m[14], m[15]);
        uint32_t p[16];
        for (int i = 0; i < 16; i++)
            p[i] = m[PERMUTATION[i]];
        memcpy(m, p, sizeof m);
    }
    // Words 0..7 are the new chaining value; words 8..15 also fold in the input chaining value and
    // give a root's output beyond 32 bytes.
    for (int i = 0; i < 8; i++) {
        out[i] = s[i] ^ s[i + 8];
        out[i + 8] = s[i + 8] ^ cv[i];
    }
}

// The last compression of a node, not yet done: its input chaining value,
// block, length and flags. Its output is the node's chaining value (first 8
// words) or, with ROOT and an output block counter, root output.
struct pending {
    uint32_t cv[8];
    uint8_t block[64];
    uint32_t block_len;
    uint32_t flags;
    uint64_t counter;
};

// A parent's last compression is its only one: the key as chaining value, the two child values as
// a full 64-byte block, counter 0.
pending node_pending(const blake3_tree_node &n)
{
    pending p;
    if (n.flags & PARENT) {
        memcpy(p.cv, n.key, sizeof p.cv);
        memcpy(p.block, n.block, 64);
        p.block_len = 64;
        p.flags = n.flags;
        p.counter = 0;
        return p;
    }
    // A chunk: every block but the last carries the chaining value forward.
    uint32_t blocks = n.data_len == 0 ? 1 : (n.data_len + 63) / 64;
    memcpy(p.cv, n.key, sizeof p.cv);
    for (uint32_t b = 0; b + 1 < blocks; b++) {
        uint32_t out[16];
        compress(p.cv, n.data + 64 * b, n.counter, 64, n.flags | (b == 0 ? CHUNK_START : 0), out);
        memcpy(p.cv, out, sizeof p.cv);
    }
    uint32_t last = blocks - 1;
    p.block_len = n.data_len - 64 * last;
    // The last block is zero-padded beyond block_len, and block_len tells compress how much of it
    // is data.
    memset(p.block, 0, 64);
    memcpy(p.block, n.data + 64 * last, p.block_len);
    // A one-block chunk is both first and last, so it carries CHUNK_START and CHUNK_END together.
    p.flags = n.flags | (last == 0 ? CHUNK_START : 0) | CHUNK_END;
    p.counter = n.counter;
    return p;
}

// Computes the node's output (non-root) into n.output.
void node_output(blake3_tree_node &n)
{
    pending p = node_pending(n);
    compress(p.cv, p.block, p.counter, p.block_len, p.flags, n.output);
}

// Computes both children's outputs into their output fields, then packs their first 8 words
// little-endian into the parent's block, left in bytes 0..31 and right in 32..63. The parent drops
// the chunk bits but keeps any other flag, such as the keyed one.
void make_parent(blake3_tree_node &left, blake3_tree_node &right, blake3_tree_node &parent)
{
    node_output(left);
    node_output(right);
    memset(&parent, 0, sizeof parent);
    for (int i = 0; i < 8; i++) {
        for (int b = 0; b < 4; b++) {
            parent.block[4 * i + b] = uint8_t(left.output[i] >> (8 * b));
            parent.block[32 + 4 * i + b] = uint8_t(right.output[i] >> (8 * b));
        }
    }
    memcpy(parent.key, left.key, sizeof parent.key);
    parent.flags = (left.flags & ~(CHUNK_START | CHUNK_END)) | PARENT;
    parent.counter = 0;
}

// The standard tree over nodes[0..count): the left subtree takes the largest
// power of two of nodes below count. All nodes but the last cover the same
// power of two of chunks and the last covers no more, so counting nodes gives
// the same split as counting chunks.
void merge(blake3_tree_node *nodes, std::size_t count, blake3_tree_node &out)
{
    if (count == 1) {
        memcpy(&out, &nodes[0], sizeof out);
        return;
    }
    // Examples: count 5 splits 4 + 1, count 4 splits 2 + 2, count 3 splits 2 + 1.
    std::size_t left = 1;
    while (left * 2 < count)
        left *= 2;
    // Children live on the heap: two nodes per level of recursion.
    blake3_tree_node *pair = new blake3_tree_node[2];
    merge(nodes, left, pair[0]);
    merge(nodes + left, count - left, pair[1]);
    make_parent(pair[0], pair[1], out);
    delete[] pair;
}

// Doubles from the current capacity (1 when empty) until it reaches wanted; with capacity 0 and
// wanted 1025 it allocates 2048. The old nodes are copied into the new pinned block before the old
// one is freed, so on a failed allocation the vector is left as it was.
int grow(blake3_tree_nodes &v, std::size_t wanted)
{
    if (wanted <= v.capacity)
        return gpu_success;
    if (wanted > MAX_NODES)
        return gpu_error_invalid_value;
    std::size_t capacity = v.capacity ? v.capacity : 1;
    while (capacity < wanted)
        capacity *= 2;
    void *p = nullptr;
    int rc = gpu_malloc_host(&p, capacity * sizeof(blake3_tree_node));
    if (rc != gpu_success)
        return rc;
    if (v.size)
        memcpy(p, v.items, v.size * sizeof(blake3_tree_node));
    if (v.items)
        gpu_free_host(v.items);
    v.items = static_cast<blake3_tree_node *>(p);
    v.capacity = capacity;
    return gpu_success;
}

// Keeps count equal to the vector's size after each successful push.
int push(blake3_tree_level &level, const blake3_tree_node &node)
{
    int rc = grow(level.nodes, level.nodes.size + 1);
    if (rc != gpu_success)
        return rc;
    memcpy(&level.nodes.items[level.nodes.size++], &node, sizeof node);
    level.count = uint32_t(level.nodes.size);
    return gpu_success;
}

// A full level becomes one node of the next.
int carry(blake3_tree_hasher *h, int level)
{
    // Merged subtrees stay pending parent nodes, not finished values, so one of them can still
    // become the final root and take the ROOT flag. A carry can cascade upward; a full top level
    // returns gpu_error_invalid_value.
    while (h->levels[level].count == BLAKE3_TREE_LEVEL_NODES) {
        if (level + 1 >= BLAKE3_TREE_LEVELS)
            return gpu_error_invalid_value;
        blake3_tree_node *root = new blake3_tree_node;
        merge(h->levels[level].nodes.items, h->levels[level].count, *root);
        h->levels[level].nodes.size = 0;
        h->levels[level].count = 0;
        int rc = push(h->levels[level + 1], *root);
        delete root;
        if (rc != gpu_success)
            return rc;
        level++;
    }
    return gpu_success;
}

} // namespace

// Zeroing the whole hasher empties every level, the chunk counter and the device buffer pointer.
void blake3_tree_init_keyed(blake3_tree_hasher *h, const uint32_t key[8], uint32_t flags, uint64_t total_len)
{
    memset(h, 0, sizeof *h);
    memcpy(h->key, key, sizeof h->key);
    h->flags = flags;
    h->total_len = total_len;
    h->final = false;
}

// Unkeyed hashing uses the IV words as the key and no extra flags.
void blake3_tree_init(blake3_tree_hasher *h, uint64_t total_len) { blake3_tree_init_keyed(h, IV, 0, total_len); }

// Besides the level-0 space, a non-zero total_len gets a device buffer of min(chunks, 1024) + 1
// nodes, made only once; e.g. total_len 439,296 gives 429 chunks and 430 nodes.
int blake3_tree_reserve(blake3_tree_hasher *h)
{
    int rc = grow(h->levels[0].nodes, RESERVED_NODES);
    if (rc != gpu_success)
        return rc;
    if (h->total_len != 0 && !h->device_nodes) {
        uint64_t chunks = h->total_len / 1024;
        std::size_t bytes = std::size_t((chunks < 1024 ? chunks : 1024) + 1) * sizeof(blake3_tree_node);
        rc = gpu_malloc(&h->device_nodes, bytes);
        if (rc != gpu_success) {
            h->device_nodes = nullptr;
            return rc;
        }
        h->device_nodes_size = bytes;
    }
    return gpu_success;
}

// Rejected once finalized, above 1024 bytes, or with a null chunk and a non-zero length. The chunk
// counter advances only after the push succeeds, then full levels are carried.
int blake3_tree_add_chunk(blake3_tree_hasher *h, const uint8_t *chunk, std::size_t len)
{
    if (h->final || len > 1024 || (len && !chunk))
        return gpu_error_invalid_value;
    blake3_tree_node *node = new blake3_tree_node;
    memset(node, 0, sizeof *node);
    if (len)
        memcpy(node->data, chunk, len);
    node->data_len = uint32_t(len);
    node->flags = h->flags;
    memcpy(node->key, h->key, sizeof node->key);
    node->counter = h->chunk_counter;
    int rc = push(h->levels[0], *node);
    delete node;
    if (rc != gpu_success)
        return rc;
    h->chunk_counter++;
    return carry(h, 0);
}

// Works once per hasher: a second call returns gpu_error_invalid_value.
int blake3_tree_finalize(blake3_tree_hasher *h, uint8_t *out, std::size_t out_len)
{
    if (h->final)
        return gpu_error_invalid_value;
    // No chunk at all: the empty input is one empty chunk.
    if (h->chunk_counter == 0) {
        int rc = blake3_tree_add_chunk(h, nullptr, 0);
        if (rc != gpu_success)
            return rc;
    }
    h->final = true;
    // Each level's root goes after the nodes of the next level, which cover
    // the input before it.
    blake3_tree_node *root = new blake3_tree_node;
    bool have_root = false;
    for (int level = 0; level < BLAKE3_TREE_LEVELS; level++) {
        blake3_tree_level &l = h->levels[level];
        if (have_root) {
            int rc = push(l, *root);
            if (rc != gpu_success) {
                delete root;
                return rc;
            }
        }
        if (l.count > 0) {
            merge(l.nodes.items, l.count, *root);
            have_root = true;
        }
    }
    // The root is the merge at the highest non-empty level; e.g. three chunks that were never
    // carried merge as 2 + 1 at level 0.
    pending p = node_pending(*root);
    delete root;
    uint64_t block_counter = 0;
    // Each 64 bytes of output come from one more compression of the root's block with the next
    // block counter; all 16 words are written little-endian. With out_len 0 nothing is written,
    // but the hasher is still final.
    for (std::size_t pos = 0; pos < out_len; block_counter++) {
        uint32_t words[16];
        compress(p.cv, p.block, block_counter, p.block_len, p.flags | ROOT, words);
        for (std::size_t i = 0; i < 64 && pos < out_len; i++, pos++)
            out[pos] = uint8_t(words[i / 4] >> (8 * (i % 4)));
    }
    return gpu_success;
}

// Frees the pinned node vectors and the device buffer and nulls them; the key and flags are left
// as they were.
void blake3_tree_release(blake3_tree_hasher *h)
{
    for (blake3_tree_level &l : h->levels) {
        if (l.nodes.items)
            gpu_free_host(l.nodes.items);
        l.nodes = blake3_tree_nodes{};
        l.count = 0;
    }
    if (h->device_nodes)
        gpu_free(h->device_nodes);
    h->device_nodes = nullptr;
    h->device_nodes_size = 0;
}

// The key bytes become 8 little-endian words and add the keyed flag. The input goes in 1024-byte
// chunks with a shorter last one; an empty input adds none and finalize supplies the empty chunk.
// Release runs on every path, including a failure.
int blake3_tree_hash(const uint8_t *input, std::size_t len, const uint8_t *key, uint8_t *out, std::size_t out_len)
{
    blake3_tree_hasher h;
    if (key) {
        uint32_t words[8];
        for (int i = 0; i < 8; i++)
            words[i] = uint32_t(key[4 * i]) | uint32_t(key[4 * i + 1]) << 8 | uint32_t(key[4 * i + 2]) << 16 |
                       uint32_t(key[4 * i + 3]) << 24;
        blake3_tree_init_keyed(&h, words, BLAKE3_TREE_KEYED_HASH, len);
    } else {
        blake3_tree_init(&h, len);
    }
    int rc = blake3_tree_reserve(&h);
    for (std::size_t at = 0; rc == gpu_success && at < len; at += 1024)
        rc = blake3_tree_add_chunk(&h, input + at, len - at < 1024 ? len - at : 1024);
    if (rc == gpu_success)
        rc = blake3_tree_finalize(&h, out, out_len);
    blake3_tree_release(&h);
    return rc;
}
