// Work I/O requests.
#include "pool/queue.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "mining/work.h"

namespace {

// Dropped since the last take_dropped_shares.
std::atomic<unsigned long long> dropped_shares{0};

} // namespace

// A get-work request carries no work copy, so only a submit request has its work released before
// the record itself is freed.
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
    // Nothing is allocated when there is no work I/O queue to push to.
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
    std::vector<void *> dropped;
    // Shares pushed out by the bound come back in `dropped` rather than being freed by the queue,
    // so they are freed here with their work copies. A refused push leaves `request` with this
    // function.
    bool queued = queue_push_bounded(thread_slots[workio_thread_index].q, request, max_waiting_shares, dropped);
    if (!queued)
        free_workio_request(request);
    for (void *old : dropped)
        free_workio_request(static_cast<workio_request *>(old));
    if (!dropped.empty())
        dropped_shares.fetch_add(dropped.size(), std::memory_order_relaxed);
    return queued;
}

// Reading and resetting happen in one exchange, so a drop counted between them cannot be lost.
unsigned long long take_dropped_shares() { return dropped_shares.exchange(0, std::memory_order_relaxed); }
