// Stage timing of XELIS v2 hashing (detail-timing): per-thread rings of
// samples for each step of a hash, and the thread that reports every 30
// seconds the hash rate each step alone would allow.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr size_t RATE_RING_CAPACITY = 100000;

// The rings of one thread, in this order.
enum rate_stage { RATE_STAGE1, RATE_STAGE3, RATE_BLAKE3, RATE_MEMCPY, RATE_E2E, RATE_STAGE_COUNT };

// Every field is a single relaxed atomic access: one writer (the miner), one
// reader (the report), no lock, and never a torn value.
struct rate_sample {
    std::atomic<int64_t> duration_ns;
    std::atomic<int64_t> wall_time; // seconds since the epoch at the append
};

// A zero-filled ring is empty.
struct rate_ring {
    rate_sample samples[RATE_RING_CAPACITY];
    std::atomic<uint64_t> next;  // entry to write next
    std::atomic<uint64_t> count; // valid entries
};

// Five arrays (Stage1, Stage3, Blake3, Memcpy, E2E) of one ring per miner
// thread; null until start-up allocates them.
extern rate_ring *stage_rate_rings[RATE_STAGE_COUNT];
extern int stage_rate_ring_threads; // entries in each array

// Start-up: allocates the five arrays of `threads` zeroed rings (kept until
// the process ends) and, with detail-timing, starts rolling_rate_thread
// detached. False when the rings could not be allocated; timing then stays
// off (the appends find no ring).
bool stage_timing_start(int threads);

// Stores one sample and moves the ring on; when it is full the newest sample
// replaces the oldest.
void rate_ring_append(rate_ring &ring, int64_t duration_ns, int64_t wall_time);

// Appends to the ring of (stage, thread) with the current time; nothing when
// the rings are missing or the thread index is outside them.
void stage_timing_append(rate_stage stage, int thread_index, int64_t duration_ns);

// count / (sum of durations in seconds), 0 for an empty ring or a zero sum.
double rate_ring_rate(const rate_ring &ring);

// The five stage rates summed over threads 0 .. threads-1 (all 0 with
// threads < 1).
void stage_timing_rates(int threads, double rates[RATE_STAGE_COUNT]);

// Logs one report line for opt_threads threads.
void rolling_rate_report();

// Thread routine: reports now and every 30 seconds after; never returns.
void *rolling_rate_thread(void *);
