// The request records of the work I/O thread and the submit request that
// miners queue for it. The queues and slots themselves are core's
// (core/thread_queue.h).
#pragma once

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

// Queues a submit request carrying a deep copy of `work` (only read) on the
// work I/O thread's queue; false when anything could not be allocated or the
// queue is frozen, and then nothing is left allocated.
bool submit_work_request(thread_slot *requester, const mining_work *work);

// Frees a request and, for a submit request, its work copy with everything
// the copy owns. Null is allowed.
void free_workio_request(workio_request *request);
