// The work I/O thread. Submission to a pool is not built yet: requests are
// taken off the queue and released, and a null item (the pool threads' stop
// signal) or a frozen queue ends the thread, which ends the process.
#include "pool/workio.h"

#include "pool/queue.h"

void *workio_thread(void *arg)
{
    auto *slot = static_cast<thread_slot *>(arg);
    for (;;) {
        auto *request = static_cast<workio_request *>(queue_pop(slot->q));
        if (!request)
            break;
        free_workio_request(request);
    }
    queue_freeze(slot->q);
    return nullptr;
}
