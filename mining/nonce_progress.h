// How far the miners got on each recent HooHash or XELIS job. A job that comes back
// to the miners (after a developer-fee interlude, a reconnect that brings the
// same job again, a repeated notify, a new difficulty) is continued after the
// highest nonce reached on it, so that no nonce of a job is hashed twice and
// the pool never sees the same share again. A job not seen before starts at
// its own random start.
//
// A job is known by its id together with its header: ids alone repeat across
// pools and connections. The user's and the fee session's works of one job
// share a record, since the pool would refuse a nonce of it from either.
#pragma once

#include <cstddef>
#include <cstdint>

struct mining_work;

// Jobs remembered at once; the least recently used is forgotten first.
constexpr std::size_t nonce_progress_jobs = 64;

// The base nonce a miner starts `work` from: thread `id` of n hashes base +
// id + k * n. For a known job the highest base reached on it, else the work's
// own hoo_start_nonce, which is remembered for the job from then on.
uint64_t nonce_progress_resume(const mining_work &work);

// After a pass over `work` that ended at base `next` (the thread's next nonce
// less its id): every nonce the thread hashed is below `next`, and the next
// base handed out for the job is at least `next`. The mark only grows.
void nonce_progress_note(const mining_work &work, uint64_t next);

// The same for a job of the XELIS dialect, known by its id and its mining
// buffer less the nonce; a job not seen before starts at base 0.
uint64_t nonce_progress_resume_xelis(const mining_work &work);
void nonce_progress_note_xelis(const mining_work &work, uint64_t next);

// Forgets every job.
void nonce_progress_clear();
