// Miner threads: one per configured CPU thread, each hashing its own nonces of
// the current work and handing shares to the work I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct thread_slot;
struct mining_work;
struct hoohash_job;

// Start routine of miner slot 0 .. opt_threads-1.
void *mining_thread(void *slot);

// --- the pieces of a miner's set-up, as pure functions ----------------------

// Last nonce of the thread's 32-bit range: (0xFFFFFFFF / threads) * (id + 1) - 32.
uint32_t miner_end_nonce(int id, int threads);

// CPU for thread `id` among `allowed` (ascending; empty: every CPU below
// num_processors): with NUMA, the (id / nodes)-th allowed CPU of node
// id % nodes (`node_cpus[node]` ascending), falling back to the
// (id mod count)-th allowed CPU.
int miner_choose_cpu(int id, int num_processors, const std::vector<std::vector<int>> *node_cpus,
                     std::span<const int> allowed = {});

// CPU to bind thread `id` to, or -1 for none. With a cpu-affinity mask of k
// usable bits (below num_processors and in `allowed`, as above), thread i
// takes the (i mod k)-th of them, so a mask of several CPUs spreads the
// miners over them.
int miner_bind_cpu(int id, int threads, int chosen_cpu, int64_t mask, int num_processors,
                   std::span<const int> allowed = {});

// Nice value for a cpu-priority of 0..5 (0: 19, or 18 with benchmark).
int miner_nice_value(int priority, bool benchmark);

// Where a thread starts in its share of [base, end_nonce]: base + span * id,
// plus `random_value` mod span when span >= 2.
uint32_t miner_start_nonce(uint32_t base, uint32_t end_nonce, int threads, int id, unsigned random_value);

// A HooHash share: the byte-reversed hash, read as a big-endian number, is
// strictly below the big-endian target.
bool hoohash_is_share(const uint8_t hash[32], const uint8_t target[32]);

// Hashes nonces start + id + k * threads of `work` until the thread's restart
// flag is raised, `exiting` is set, or, when `stop_at` is given, that moment
// has passed (the benchmark's passes, which no new job ends); every share goes to
// submit_work_request. `job` is scratch for the prepared job (large; owned by
// the caller). Returns the number of hashes computed.
uint64_t hoohash_pass(thread_slot *slot, mining_work &work, hoohash_job *job,
                      std::chrono::steady_clock::time_point stop_at = std::chrono::steady_clock::time_point::max());

// Test seam on the hash step: when set, called after every batch a miner
// hashes with its work, its thread id and the batch's nonces. Null in the
// program.
using hoohash_batch_observer = void (*)(const mining_work &work, int id, const uint64_t *nonces, std::size_t count);
extern std::atomic<hoohash_batch_observer> hoohash_batch_hook;
