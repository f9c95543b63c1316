// The request records of the work I/O thread and the submit request that
// miners queue for it. The queues and slots themselves are core's
// (core/thread_queue.h).
#pragma once

#include <cstddef>

#include "core/thread_queue.h"

struct mining_work;

enum workio_command : int {
    WC_GET_WORK = 0,    // fetch work over HTTP; the reply goes to requester's queue
    WC_SUBMIT_WORK = 1, // submit the share in `work`
};

// A request for the work I/O thread. Allocated zero-filled with calloc (a
// get-work request by the miner itself, a submit request only by
// submit_work_request) and freed by whoever pops it, with free_workio_request.
struct workio_request {
    int command;
    thread_slot *requester;
    mining_work *work; // submit: the request's own deep copy; get-work: null
};

// Shares that may wait for the work I/O thread. A pool that takes none (or a
// difficulty that makes every hash a share) must not make them pile up.
constexpr std::size_t max_waiting_shares = 256;

// Queues a submit request carrying a deep copy of `work` (only read) on the
// work I/O thread's queue; false when anything could not be allocated or the
// queue is frozen, and then nothing is left allocated. Beyond
// max_waiting_shares the oldest waiting shares are dropped and counted.
bool submit_work_request(thread_slot *requester, const mining_work *work);

// How many waiting shares were dropped since the last call.
unsigned long long take_dropped_shares();

// Frees a request and, for a submit request, its work copy with everything
// the copy owns. Null is allowed.
void free_workio_request(workio_request *request);
