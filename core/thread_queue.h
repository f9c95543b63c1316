// The queues through which the long-lived threads hand items to each other,
// and the per-thread slot records that own them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <pthread.h>
#include <vector>

struct thread_queue_entry {
    void *data; // may be null: the stop item of the work I/O thread
    thread_queue_entry *next;
    bool bounded; // pushed by queue_push_bounded
};

// Unbounded first-in-first-out list of untyped items. The queue never owns
// its items: a successful push hands the item to the popping thread, a failed
// one leaves it with the caller. Frozen once, it accepts nothing more.
struct thread_queue {
    thread_queue_entry *first = nullptr;
    thread_queue_entry *last = nullptr;
    bool frozen = false;
    std::size_t bounded_count = 0; // entries pushed by queue_push_bounded
    std::mutex mutex;
    std::condition_variable cond;

    thread_queue() = default;
    thread_queue(const thread_queue &) = delete;
    thread_queue &operator=(const thread_queue &) = delete;
    // Frees the entries still queued, not their items. The program's queues
    // live until the process ends; tests delete theirs.
    ~thread_queue();
};

// A new empty, open queue (allocated with new), or nullptr when memory runs out.
thread_queue *queue_new();

// Appends `item` at the tail; false when the queue is frozen or memory runs
// out, and the item then stays with the caller.
bool queue_push(thread_queue *queue, void *item);

// Appends `item` as queue_push does, as one of the queue's bounded items:
// when more than `limit` of those are then queued, the oldest of them are
// unlinked and handed back in `dropped`, to be freed by the caller. Items
// pushed by queue_push are never dropped.
bool queue_push_bounded(thread_queue *queue, void *item, std::size_t limit, std::vector<void *> &dropped);

// The item at the head, waiting while the queue is empty and open; nullptr
// when the queue is frozen and empty (or when the item itself was null).
// Only the owning thread pops.
void *queue_pop(thread_queue *queue);

// Refuses every later push and wakes the waiting owner; items already queued
// can still be popped.
void queue_freeze(thread_queue *queue);

// One per long-lived thread, in the array thread_slots (zero-filled).
struct thread_slot {
    int id;                 // index in thread_slots (the miner number for miners)
    pthread_t pth;          // set when the thread starts
    pthread_attr_t attr;    // initialised and destroyed around the start
    thread_queue *q;        // made by queue_new before the thread starts
    int api_index;          // written by the API's threads command
    double api_rate;        // kH/s, written by the API's threads command
};

// Where each thread sits in thread_slots when `miners` (opt_threads) miner
// threads run: the miners take slots 0 to miners - 1, the other threads follow
// them. The slot after the work I/O thread's is never used.
constexpr int workio_slot(int miners) { return miners; }
constexpr int user_stratum_slot(int miners) { return miners + 2; }
constexpr int devfee_stratum_slot(int miners) { return miners + 3; }
constexpr int api_slot(int miners) { return miners + 4; }
constexpr int sensor_slot(int miners) { return miners + 5; }
constexpr int thread_slot_count(int miners) { return miners + 10; }

extern thread_slot *thread_slots;   // thread_slot_count(opt_threads) records, made by start-up
extern int workio_thread_index;     // workio_slot(opt_threads) once start-up has set it; -1 before
extern int stratum_thread_index;    // user_stratum_slot(opt_threads) when Stratum runs; -1 otherwise
