// The unit of work that flows from the pool threads to the miners and back as
// a share, and the process-wide state through which those threads meet.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// `exiting` is declared with the orderly exit, which sets it.
#include "core/exit.h"

// One fixed-size record, zero-filled before first use and copied whole with
// work_copy(). The four owned members (txs, workid, job_id, xnonce2) are heap
// allocations (malloc) that each copy duplicates and work_free() releases.
struct mining_work {
    // HooHash job
    char hoo_job_id[64];        // up to 63 characters, NUL-terminated
    char hoo_extranonce[33];
    uint8_t hoo_target[32];     // 256-bit big-endian share target
    uint8_t hoo_header[256];    // up to 32 little-endian u64 words: 0..3 pre-PoW hash, 4 timestamp
    uint8_t hoo_pow_hash[32];   // proof of work of a found share, as the hash produces it
    uint64_t hoo_header_len;    // valid bytes of hoo_header: a multiple of 8 from 40 to 256
    uint64_t hoo_start_nonce;   // random below 2^31, drawn when the work is built
    char worker_name[128];

    // classic block header and target
    uint32_t data[48];
    uint32_t target[8];         // little-endian 32-bit words, word 7 most significant
    double targetdiff;
    double shareratio;
    double sharediff;
    uint64_t hoo_nonce;         // nonce of a found HooHash share
    int32_t height;

    char *txs;                  // owned
    char *workid;               // owned
    char *job_id;               // owned
    uint64_t xnonce2_len;
    uint8_t *xnonce2;           // owned, xnonce2_len bytes

    // XELIS job parts and mining buffer
    uint8_t xel_header_hash[32];
    uint64_t xel_timestamp;
    uint8_t xel_extranonce[32];
    uint32_t xel_extranonce_len;
    uint8_t xel_public_key[32];
    uint8_t miner_work[112];    // header hash 32, timestamp 8, nonce 8, extranonce 32, public key 32
    uint64_t miner_work_len;    // 112, or 0 when there is no XELIS job
    uint64_t miner_work_nonce_offset;
    uint64_t xel_nonce;

    int32_t devfee_work;        // 1 when taken from the developer-fee session
};

// Frees the owned members of `work` and nulls them; the rest is left as it is.
void work_free(mining_work &work);

// Whole copy of src into dst: frees dst's owned members first, then duplicates
// src's. Returns false when a duplicate could not be allocated (dst then owns
// nothing of src's and its owned members are null).
bool work_copy(mining_work &dst, const mining_work &src);

// A heap work for hand-off between threads; freed with work_release().
mining_work *work_dup(const mining_work &src);
void work_release(mining_work *work);

// --- shared mining state ----------------------------------------------------

// Padded so that no two miners' flags share a cache line; only `flag` is used.
struct alignas(64) restart_flag {
    std::atomic<uint8_t> flag;
    uint8_t pad[127];
};
static_assert(sizeof(restart_flag) == 128);

// One per miner; each on its own cache line.
struct alignas(64) thread_stats {
    std::atomic<double> rate;     // H/s, replaced by the rolling report
    std::atomic<uint64_t> hashes; // hashes since start, fetch-and-add by the miner
};
static_assert(sizeof(thread_stats) == 64);

// A miner thread's CPU state.
struct alignas(64) thread_stage {
    uint8_t input[112];
    uint8_t *scratchpad;        // 2 MiB, huge pages when available
    uint64_t xel_scan_nonce;
    char last_job_id[64];
};

extern mining_work current_work;             // guarded by current_work_lock
extern std::mutex current_work_lock;
extern std::atomic<int64_t> current_work_time; // seconds since the epoch; 0 after a (re)connect
extern restart_flag *restart_flags;           // opt_threads entries, made by start-up
extern thread_stats *thread_stats_array;      // opt_threads entries, made by start-up
extern std::atomic<uint8_t> devfee_active;

// Stores 1 into the flag of every miner thread (0 .. opt_threads - 1).
void raise_all_restart_flags();

// Allocates zeroed restart_flags and thread_stats_array for n miners; false on
// failure. Called once by start-up.
bool alloc_restart_flags(int n);
bool alloc_thread_stats(int n);
