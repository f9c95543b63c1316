// The XELIS v2 roads of the miner thread on the CPU: the waits of the XELIS
// dialect, the nonce budget, the dispatch of XELIS v2 work, and the two scans
// (80-byte classic headers, 112-byte XELIS mining buffers). mining_thread
// calls them at the steps of its pass that name them.
#pragma once

#include <cstdint>

struct thread_slot;
struct thread_stage;
struct mining_work;
struct gpu_batch_context;

// Pass step 1: in the XELIS dialect, while the developer-fee session is not
// ready, sleeps 1 s and returns true (start the pass again).
bool xelis_wait_devfee();

// Pass step 4, for work that is not HooHash: in the XELIS dialect on Stratum
// without benchmark, a work without job id logs "No work job waiting ...";
// classic work on Stratum without benchmark waits while data word 0 is 0.
// Either sleeps 1 s and returns true (start the pass again).
bool xelis_wait_for_work(const mining_work &work);

// The session speaks the XELIS dialect or XELIS v2 is the selected algorithm.
bool xelis_road();

// Seconds the pass may take: 60 on Stratum, else what remains of the scan
// time of current_work, and never past the time limit once mining started.
int64_t xelis_time_budget(int64_t now, int64_t start_time);

// Last nonce (exclusive) of a pass from start_nonce: the thread's rate times
// the time budget, or a fixed budget when that is 0 or less (batch size in
// the hybrid GPU mode, the rest of the range in the GPU-BLAKE3 mode, 0xFFFFF
// otherwise); never past end_nonce. 64-bit, so nothing wraps.
uint64_t xelis_max_nonce(uint64_t start_nonce, uint32_t end_nonce, double rate, int64_t time_budget);

// Pass steps 6 and 8 of an XELIS v2 pass: the nonce budget, then the GPU
// pipeline of the GPU mode (with the thread's batch context `gpu`), the
// 112-byte scan in the XELIS dialect or the 80-byte scan on classic work.
// `start_nonce` is the thread's start nonce (data word 19), which the scans
// and pipelines move on.
void xelis_pass(thread_slot *slot, mining_work &work, thread_stage *stage, uint32_t &start_nonce,
                uint32_t end_nonce, int64_t start_time, gpu_batch_context *gpu = nullptr);

// The 80-byte scan of classic work: nonces start_nonce + id + k * threads
// below max_nonce, until the restart flag is raised. Shares go to
// submit_work_request; afterwards start_nonce (and data word 19) = max_nonce.
// Returns the hashes computed.
uint64_t xelis_scan80(thread_slot *slot, mining_work &work, thread_stage *stage, uint32_t &start_nonce,
                      uint64_t max_nonce);

// The 112-byte scan of the XELIS dialect over the work's mining buffer, from
// the highest nonce the thread reached on this job (never before the nonce
// after the work's last share), below max_nonce. Returns the hashes computed.
uint64_t scanhash_xelis(thread_slot *slot, mining_work &work, thread_stage *stage, uint64_t max_nonce);

// An XELIS hash, read as a big-endian number, is not above the target (eight
// words, word 7 most significant).
bool xelis_hash_le_target(const uint8_t hash[32], const uint32_t target[8]);
