// BLAKE3 for one thread of a kernel: an incremental hasher with a stack of
// chaining values, as small as the per-thread stack allows. Included by each
// kernel source, which first defines the tables it keeps in its own module:
//   BLAKE3_DEVICE_IV        8 x uint32, the BLAKE3 IV
//   BLAKE3_DEVICE_SCHEDULE  7 x 16 uint8, the message word order of each round
#pragma once

#include "xelis/cuda/gpu_portable.h"

// Separate bits, so they combine by OR: a chunk's only block gets CHUNK_START | CHUNK_END = 3, and
// the final output adds ROOT on top of whatever else it carries.
constexpr uint32_t XB3_CHUNK_START = 1;
constexpr uint32_t XB3_CHUNK_END = 2;
constexpr uint32_t XB3_PARENT = 4;
constexpr uint32_t XB3_ROOT = 8;
// A chunk is 16 blocks (1024 / 64), so block index 15 is a chunk's last.
constexpr uint32_t XB3_BLOCK_LEN = 64;
constexpr uint32_t XB3_CHUNK_LEN = 1024;
// Enough for 2^54 chunks, far beyond any input here.
constexpr uint32_t XB3_MAX_DEPTH = 54;

// Only xb3_g calls this, with n of 16, 12, 8 or 7, so the shift 32 - n never reaches 32.
XG_DEVICE uint32_t xb3_rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes message words x and y into the four state words a, b, c, d in place; the compression calls
// it eight times per round.
XG_DEVICE void xb3_g(uint32_t *s, int a, int b, int c, int d, uint32_t x, uint32_t y)
{
    s[a] = s[a] + s[b] + x;
    s[d] = xb3_rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = xb3_rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + y;
    s[d] = xb3_rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = xb3_rotr(s[b] ^ s[c], 7);
}

// The state starts as the chaining value, the first four IV words, the 64-bit counter split into
// low and high words, the block length and the flags; seven rounds of mixing follow, then the
// feed-forward below.
XG_DEVICE_NOINLINE void xb3_compress(const uint32_t cv[8], const uint32_t m[16], uint64_t counter, uint32_t block_len,
                            uint32_t flags, uint32_t out[16])
{
    uint32_t s[16] = {cv[0],
                      cv[1],
                      cv[2],
                      cv[3],
                      cv[4],
                      cv[5],
                      cv[6],
                      cv[7],
                      BLAKE3_DEVICE_IV[0],
                      BLAKE3_DEVICE_IV[1],
                      BLAKE3_DEVICE_IV[2],
                      BLAKE3_DEVICE_IV[3],
                      uint32_t(counter),
                      uint32_t(counter >> 32),
                      block_len,
                      flags};
    // Each round mixes the four columns, then the four diagonals, taking message words in the
    // order of that round's schedule row.
    for (int r = 0; r < 7; r++) {
        const uint8_t *w = BLAKE3_DEVICE_SCHEDULE[r];
        xb3_g(s, 0, 4, 8, 12, m[w[0]], m[w[1]]);
        xb3_g(s, 1, 5, 9, 13, m[w[2]], m[w[3]]);
        xb3_g(s, 2, 6, 10, 14, m[w[4]], m[w[5]]);
        xb3_g(s, 3, 7, 11, 15, m[w[6]], m[w[7]]);
        xb3_g(s, 0, 5, 10, 15, m[w[8]], m[w[9]]);
        xb3_g(s, 1, 6, 11, 12, m[w[10]], m[w[11]]);
        xb3_g(s, 2, 7, 8, 13, m[w[12]], m[w[13]]);
        xb3_g(s, 3, 4, 9, 14, m[w[14]], m[w[15]]);
    }
    // out[0..7] is the new chaining value; out[8..15] folds cv back in, so all 16 words together
    // give 64 bytes of root output in finalize.
    for (int i = 0; i < 8; i++) {
        out[i] = s[i] ^ s[i + 8];
        out[i + 8] = s[i + 8] ^ cv[i];
    }
}

// A whole 64-byte block from memory, little-endian words.
XG_DEVICE void xb3_load_block(const uint8_t *p, uint32_t m[16])
{
    // On the device xg_load32 falls back to byte loads when p is not 4-byte aligned, so both buf
    // and any input offset can be read.
    for (int i = 0; i < 16; i++)
        m[i] = xg_load32(p + 4 * i);
}

// What is left to compress for an output: a chunk's last block or a parent block.
struct xb3_output {
    // Input chaining value; for a parent it is the key.
    uint32_t cv[8];
    // Zero-padded message words.
    uint32_t block[16];
    // The chunk index for a chunk, 0 for a parent; finalize replaces it with the output block
    // index for ROOT.
    uint64_t counter;
    uint32_t block_len;
    // Never includes ROOT; finalize adds it.
    uint32_t flags;
};

// One thread's whole hasher; the 54 x 8-word stack alone is 1,728 bytes of its per-thread stack.
struct cuda_blake3_hasher {
    // The IV after init; each chunk and each parent starts from it.
    uint32_t key[8];
    // ORed into every compression; init sets it to 0.
    uint32_t flags;
    // The chunk being absorbed.
    uint32_t chunk_cv[8];
    // Number of chunks already finished, and so the index of the chunk being absorbed.
    uint64_t chunk_counter;
    uint8_t buf[64];
    uint32_t buf_len;
    // Full blocks already folded into chunk_cv; the chunk holds blocks_compressed * 64 + buf_len
    // bytes, at most 1024.
    uint32_t blocks_compressed;
    // Chaining values of finished subtrees, largest first.
    uint32_t cv_stack[XB3_MAX_DEPTH][8];
    // After each push it equals the number of 1 bits of chunk_counter, e.g. 2 entries after 5
    // chunks.
    uint32_t cv_stack_len;
};

// Unkeyed mode: key and first chunk cv are both the IV. Must run before update.
XG_DEVICE void cuda_blake3_hasher_init(cuda_blake3_hasher *h)
{
    for (int i = 0; i < 8; i++) {
        h->key[i] = BLAKE3_DEVICE_IV[i];
        h->chunk_cv[i] = BLAKE3_DEVICE_IV[i];
    }
    h->flags = 0;
    h->chunk_counter = 0;
    h->buf_len = 0;
    h->blocks_compressed = 0;
    h->cv_stack_len = 0;
}

// Only a chunk's first block carries CHUNK_START.
XG_DEVICE uint32_t xb3_start_flag(uint32_t blocks_compressed) { return blocks_compressed == 0 ? XB3_CHUNK_START : 0; }

// out_cv may be the same array as right: m is filled from right before xb3_compress writes, and
// out_cv is written only afterwards.
XG_DEVICE void xb3_parent_cv(const uint32_t key[8], uint32_t flags, const uint32_t left[8], const uint32_t right[8],
                             uint32_t out_cv[8])
{
    uint32_t m[16], out[16];
    for (int i = 0; i < 8; i++) {
        m[i] = left[i];
        m[i + 8] = right[i];
    }
    xb3_compress(key, m, 0, XB3_BLOCK_LEN, flags | XB3_PARENT, out);
    for (int i = 0; i < 8; i++)
        out_cv[i] = out[i];
}

// Pushes the chaining value of chunk number total_chunks - 1, merging every
// subtree it completes (the number of merges is the count of trailing zero
// bits of total_chunks).
XG_DEVICE void xb3_add_chunk_cv(cuda_blake3_hasher *h, uint32_t cv[8], uint64_t total_chunks)
{
    // total_chunks must be at least 1; callers pass chunk_counter just after incrementing it.
    // Trace for total 4 (binary 100), stack [cv01, cv2]: merge cv2 with cv3 into cv23, then cv01
    // with cv23 into cv0123, push it; length 1.
    while ((total_chunks & 1) == 0) {
        h->cv_stack_len--;
        xb3_parent_cv(h->key, h->flags, h->cv_stack[h->cv_stack_len], cv, cv);
        total_chunks >>= 1;
    }
    for (int i = 0; i < 8; i++)
        h->cv_stack[h->cv_stack_len][i] = cv[i];
    h->cv_stack_len++;
}

// Whole chunks straight from memory, while the hasher holds no partial chunk
// and more input follows them (the last chunk must stay for the output).
XG_DEVICE void cuda_blake3_compress_subtree_wide(cuda_blake3_hasher *h, const uint8_t *input, uint64_t chunks)
{
    // Each chunk starts from the key and compresses its 16 blocks with counter = its index; no
    // ROOT, since input follows.
    for (uint64_t c = 0; c < chunks; c++) {
        uint32_t cv[8], m[16], out[16];
        for (int i = 0; i < 8; i++)
            cv[i] = h->key[i];
        const uint8_t *chunk = input + c * XB3_CHUNK_LEN;
        for (uint32_t b = 0; b < XB3_CHUNK_LEN / XB3_BLOCK_LEN; b++) {
            xb3_load_block(chunk + b * XB3_BLOCK_LEN, m);
            uint32_t f = h->flags | (b == 0 ? XB3_CHUNK_START : 0) | (b == 15 ? XB3_CHUNK_END : 0);
            xb3_compress(cv, m, h->chunk_counter, XB3_BLOCK_LEN, f, out);
            for (int i = 0; i < 8; i++)
                cv[i] = out[i];
        }
        // Incremented first, so total_chunks counts this chunk.
        h->chunk_counter++;
        xb3_add_chunk_cv(h, cv, h->chunk_counter);
    }
}

// buf past buf_len holds stale bytes, so the block is zero-padded and packed little-endian here.
// Empty input gives block_len 0 and flags CHUNK_START | CHUNK_END.
XG_DEVICE void xb3_chunk_output(const cuda_blake3_hasher *h, xb3_output *o)
{
    for (int i = 0; i < 8; i++)
        o->cv[i] = h->chunk_cv[i];
    uint8_t block[64];
    for (uint32_t i = 0; i < 64; i++)
        block[i] = i < h->buf_len ? h->buf[i] : 0;
    for (int i = 0; i < 16; i++)
        o->block[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
                      uint32_t(block[4 * i + 3]) << 24;
    o->counter = h->chunk_counter;
    o->block_len = h->buf_len;
    o->flags = h->flags | xb3_start_flag(h->blocks_compressed) | XB3_CHUNK_END;
}

// A full chunk and a full buffer are compressed only once more input arrives, so the last chunk
// and its last block stay for finalize, where they may need CHUNK_END and ROOT.
XG_DEVICE_NOINLINE void cuda_blake3_hasher_update(cuda_blake3_hasher *h, const uint8_t *input, uint64_t len)
{
    while (len > 0) {
        uint32_t chunk_len = h->blocks_compressed * XB3_BLOCK_LEN + h->buf_len;
        if (chunk_len == XB3_CHUNK_LEN) {
            xb3_output o;
            xb3_chunk_output(h, &o);
            uint32_t out[16];
            xb3_compress(o.cv, o.block, o.counter, o.block_len, o.flags, out);
            h->chunk_counter++;
            xb3_add_chunk_cv(h, out, h->chunk_counter);
            for (int i = 0; i < 8; i++)
                h->chunk_cv[i] = h->key[i];
            h->buf_len = 0;
            h->blocks_compressed = 0;
            chunk_len = 0;
        }
        // The bulk path runs only at a chunk boundary with more than one chunk left.
        if (chunk_len == 0 && len > XB3_CHUNK_LEN) {
            // (len - 1) keeps at least one byte back: len 2048 gives 1 chunk, leaving 1024 bytes;
            // len 2049 gives 2, leaving 1.
            uint64_t chunks = (len - 1) / XB3_CHUNK_LEN;
            cuda_blake3_compress_subtree_wide(h, input, chunks);
            input += chunks * XB3_CHUNK_LEN;
            len -= chunks * XB3_CHUNK_LEN;
            continue;
        }
        // Reached only with len > 0, so the buffered block is known not to be the chunk's last.
        if (h->buf_len == XB3_BLOCK_LEN) {
            uint32_t m[16], out[16];
            xb3_load_block(h->buf, m);
            xb3_compress(h->chunk_cv, m, h->chunk_counter, XB3_BLOCK_LEN,
                         h->flags | xb3_start_flag(h->blocks_compressed), out);
            for (int i = 0; i < 8; i++)
                h->chunk_cv[i] = out[i];
            h->blocks_compressed++;
            h->buf_len = 0;
        }
        // Takes at most what fits in the block buffer and what is left of the chunk.
        uint64_t room = XB3_BLOCK_LEN - h->buf_len;
        uint64_t take = len < room ? len : room;
        uint32_t left_in_chunk = XB3_CHUNK_LEN - (h->blocks_compressed * XB3_BLOCK_LEN + h->buf_len);
        if (take > left_in_chunk)
            take = left_in_chunk;
        for (uint64_t i = 0; i < take; i++)
            h->buf[h->buf_len + i] = input[i];
        h->buf_len += uint32_t(take);
        input += take;
        len -= take;
    }
}

// The first out_len bytes of the extendable output.
XG_DEVICE_NOINLINE void cuda_blake3_hasher_finalize(const cuda_blake3_hasher *h, uint8_t *out, uint32_t out_len)
{
    xb3_output o;
    xb3_chunk_output(h, &o);
    // Counts down from the top, the newest and smallest subtree; each step turns the current
    // output into its cv (full[0..7]) and makes it the right half of a parent. An empty stack
    // leaves the chunk itself as root.
    for (uint32_t i = h->cv_stack_len; i-- > 0;) {
        uint32_t full[16];
        xb3_compress(o.cv, o.block, o.counter, o.block_len, o.flags, full);
        for (int k = 0; k < 8; k++) {
            o.block[k] = h->cv_stack[i][k];
            o.block[k + 8] = full[k];
            o.cv[k] = h->key[k];
        }
        o.counter = 0;
        o.block_len = XB3_BLOCK_LEN;
        o.flags = h->flags | XB3_PARENT;
    }
    uint64_t block_counter = 0;
    // Each compression yields 64 bytes, with block_counter as the counter; out_len 32 needs one,
    // and out_len 0 writes nothing.
    for (uint32_t pos = 0; pos < out_len; block_counter++) {
        uint32_t words[16];
        xb3_compress(o.cv, o.block, block_counter, o.block_len, o.flags | XB3_ROOT, words);
        for (uint32_t i = 0; i < 64 && pos < out_len; i++, pos++)
            out[pos] = uint8_t(words[i / 4] >> (8 * (i % 4)));
    }
}

// Default-length hash of a whole buffer.
XG_DEVICE void xb3_hash(const uint8_t *input, uint64_t len, uint8_t out[32])
{
    // The hasher lives on the thread's stack.
    cuda_blake3_hasher h;
    cuda_blake3_hasher_init(&h);
    cuda_blake3_hasher_update(&h, input, len);
    cuda_blake3_hasher_finalize(&h, out, 32);
}
