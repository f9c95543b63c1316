// Shared state for share tests: miners' flags and rates, zeroed counters and
// works, and pool sessions "connected" to a socketpair whose other end the
// test reads as the pool.
#pragma once

#include <string>
#include <vector>

#include "mining/work.h"
#include "pool/stratum_session.h"

struct thread_queue;

// opt_threads = 2 with restart flags and rates for them; counters, works,
// devfee_active, network_diff and the share options back at their defaults.
void share_env_reset();

// A session attached to one end of a socketpair until detach().
struct pool_pair {
    stratum_session *session = nullptr;
    int local = -1;
    int peer = -1;

    void attach(stratum_session &s);
    void detach();
    // The next line the pool side received, without its newline; "" after
    // `timeout_ms` of silence.
    std::string read_line(int timeout_ms = 2000);
    // True when nothing arrives within `timeout_ms`.
    bool silent(int timeout_ms = 100);
    ~pool_pair() { detach(); }
};

// A HooHash work with the given job and fee flag.
mining_work hoo_work(const char *job, int devfee, uint64_t nonce = 1);

// Sets the session's own work job id (HooHash) under its lock.
void set_session_job(stratum_session &session, const char *job);

// Sets current_work's HooHash job id and fee flag under current_work_lock.
void set_current_job(const char *job, int devfee);

bool restart_flags_raised(); // every miner's flag is up; clears them

// Freezes the work I/O queue `q` and takes every share request still on it,
// releasing the requests: a copy of each share's work, in order.
std::vector<mining_work> drain_submitted_shares(thread_queue *q);
