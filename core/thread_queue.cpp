// Thread queues and thread slots.
#include "core/thread_queue.h"

#include <new>

thread_slot *thread_slots = nullptr;
int workio_thread_index = -1;
int stratum_thread_index = -1;

thread_queue::~thread_queue()
{
    while (first) {
        thread_queue_entry *next = first->next;
        delete first;
        first = next;
    }
}

thread_queue *queue_new() { return new (std::nothrow) thread_queue(); }

bool queue_push(thread_queue *queue, void *item)
{
    if (!queue)
        return false;
    auto *entry = new (std::nothrow) thread_queue_entry{item, nullptr};
    if (!entry)
        return false;
    bool linked = false;
    {
        std::lock_guard<std::mutex> hold(queue->mutex);
        if (!queue->frozen) {
            if (queue->last)
                queue->last->next = entry;
            else
                queue->first = entry;
            queue->last = entry;
            linked = true;
        }
        // Signalled under the lock: the owner may delete a test's queue as
        // soon as it has popped, so the queue is not touched after unlocking.
        queue->cond.notify_one();
    }
    if (!linked)
        delete entry;
    return linked;
}

void *queue_pop(thread_queue *queue)
{
    if (!queue)
        return nullptr;
    std::unique_lock<std::mutex> hold(queue->mutex);
    queue->cond.wait(hold, [queue] { return queue->first != nullptr || queue->frozen; });
    thread_queue_entry *entry = queue->first;
    if (!entry)
        return nullptr;
    queue->first = entry->next;
    if (!queue->first)
        queue->last = nullptr;
    hold.unlock();
    void *item = entry->data;
    delete entry;
    return item;
}

void queue_freeze(thread_queue *queue)
{
    if (!queue)
        return;
    std::lock_guard<std::mutex> hold(queue->mutex);
    queue->frozen = true;
    queue->cond.notify_all();
}
