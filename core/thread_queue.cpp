// Thread queues and thread slots.
#include "core/thread_queue.h"

#include <new>

thread_slot *thread_slots = nullptr;
int workio_thread_index = -1;
int stratum_thread_index = -1;

// Frees the queue's entries but not the items they point to.
thread_queue::~thread_queue()
{
    while (first) {
        thread_queue_entry *next = first->next;
        delete first;
        first = next;
    }
}

// Returns nullptr when allocation fails; push, pop and freeze all accept a null queue.
thread_queue *queue_new() { return new (std::nothrow) thread_queue(); }

namespace {

// Unlinks the oldest bounded entry; called with the queue's lock held and at
// least one such entry queued.
thread_queue_entry *unlink_oldest_bounded(thread_queue *queue)
{
    thread_queue_entry *before = nullptr;
    thread_queue_entry *entry = queue->first;
    // Skips unbounded entries, which are never dropped; the caller guarantees that a bounded entry
    // exists.
    while (!entry->bounded) {
        before = entry;
        entry = entry->next;
    }
    (before ? before->next : queue->first) = entry->next;
    if (queue->last == entry)
        queue->last = before;
    queue->bounded_count--;
    return entry;
}

// For a frozen queue the entry is not linked and is deleted, and the result is false.
bool push_entry(thread_queue *queue, void *item, bool bounded, std::size_t limit, std::vector<void *> *dropped)
{
    if (!queue)
        return false;
    auto *entry = new (std::nothrow) thread_queue_entry{item, nullptr, bounded};
    if (!entry)
        return false;
    std::vector<thread_queue_entry *> unlinked;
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
            if (bounded) {
                queue->bounded_count++;
                // Drops the oldest bounded entries until the limit holds; for example, with limit
                // 2 and bounded A and B queued, pushing C drops A. With limit 0 the new item
                // itself lands in dropped.
                while (queue->bounded_count > limit)
                    unlinked.push_back(unlink_oldest_bounded(queue));
            }
        }
        // Signalled under the lock: the owner may delete a test's queue as
        // soon as it has popped, so the queue is not touched after unlocking.
        queue->cond.notify_one();
    }
    if (!linked)
        delete entry;
    // Dropped entries are freed after unlocking, and their items are handed to the caller.
    for (thread_queue_entry *gone : unlinked) {
        dropped->push_back(gone->data);
        delete gone;
    }
    return linked;
}

} // namespace

bool queue_push(thread_queue *queue, void *item) { return push_entry(queue, item, false, 0, nullptr); }

bool queue_push_bounded(thread_queue *queue, void *item, std::size_t limit, std::vector<void *> &dropped)
{
    return push_entry(queue, item, true, limit, &dropped);
}

void *queue_pop(thread_queue *queue)
{
    if (!queue)
        return nullptr;
    std::unique_lock<std::mutex> hold(queue->mutex);
    // Blocks until there is an entry or the queue is frozen; a frozen queue still hands out what
    // it holds.
    queue->cond.wait(hold, [queue] { return queue->first != nullptr || queue->frozen; });
    thread_queue_entry *entry = queue->first;
    // Frozen and empty: nullptr tells the owner to stop.
    if (!entry)
        return nullptr;
    queue->first = entry->next;
    if (!queue->first)
        queue->last = nullptr;
    if (entry->bounded)
        queue->bounded_count--;
    // The entry is already unlinked, so it is freed outside the lock.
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
    // Wakes every waiter, so all blocked pops return.
    queue->cond.notify_all();
}
