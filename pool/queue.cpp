// Work I/O requests.
#include "pool/queue.h"

#include <cstdlib>

#include "mining/work.h"

void free_workio_request(workio_request *request)
{
    if (!request)
        return;
    if (request->command == WC_SUBMIT_WORK)
        work_release(request->work);
    free(request);
}

bool submit_work_request(thread_slot *requester, const mining_work *work)
{
    if (!work || !thread_slots || workio_thread_index < 0)
        return false;
    auto *request = static_cast<workio_request *>(calloc(1, sizeof(workio_request)));
    if (!request)
        return false;
    request->work = work_dup(*work);
    if (!request->work) {
        free(request);
        return false;
    }
    request->command = WC_SUBMIT_WORK;
    request->requester = requester;
    if (!queue_push(thread_slots[workio_thread_index].q, request)) {
        free_workio_request(request);
        return false;
    }
    return true;
}
