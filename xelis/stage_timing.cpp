// Stage-timing rings and their 30-second report.
#include "xelis/stage_timing.h"

#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "core/log.h"
#include "core/options.h"

// Keeps, per stage and per thread, a fixed-size ring of recent stage durations, turns them into
// rates per second, and with detail timing on logs the summed rates every 30 seconds from a
// detached thread. stage_timing_start must succeed before samples are kept; until then the arrays
// are null and stage_timing_append drops every sample. Each ring overwrites its oldest sample once
// full, and its rate is sample count divided by total time. This holds one array of rings per
// stage, indexed by thread, null while timing is off.
rate_ring *stage_rate_rings[RATE_STAGE_COUNT];
// Number of rings in each array; appends and reads past it are ignored.
int stage_rate_ring_threads = 0;

bool stage_timing_start(int threads)
{
    // A thread count of zero or less allocates nothing and reports failure.
    bool ok = threads > 0;
    rate_ring *arrays[RATE_STAGE_COUNT] = {};
    for (int s = 0; ok && s < RATE_STAGE_COUNT; s++) {
        // Untouched pages of a large calloc are the kernel's zero pages: a
        // ring costs memory only once samples arrive.
        arrays[s] = static_cast<rate_ring *>(calloc(size_t(threads), sizeof(rate_ring)));
        ok = arrays[s] != nullptr;
    }
    if (!ok) {
        for (rate_ring *array : arrays)
            free(array);
        if (opt_detail_timing)
            log_message(LOG_WARNING, "detail-timing: no memory for the timing rings, timing is off");
        return false;
    }
    // Published only after every stage's array exists, so this call never leaves some stages set
    // and others null.
    for (int s = 0; s < RATE_STAGE_COUNT; s++)
        stage_rate_rings[s] = arrays[s];
    stage_rate_ring_threads = threads;

    if (opt_detail_timing) {
        pthread_t thread;
        // The reporter thread is detached and never ends. If the create fails, timing stays on
        // without reports.
        if (pthread_create(&thread, nullptr, rolling_rate_thread, nullptr) == 0)
            pthread_detach(thread);
    }
    return true;
}

void rate_ring_append(rate_ring &ring, int64_t duration_ns, int64_t wall_time)
{
    // Writes at next and advances it modulo the capacity, so once the ring is full each sample
    // replaces the oldest; count rises to the capacity and stays there.
    uint64_t next = ring.next.load(std::memory_order_relaxed);
    if (next >= RATE_RING_CAPACITY) // only a corrupted ring; never index past it
        next = 0;
    ring.samples[next].duration_ns.store(duration_ns, std::memory_order_relaxed);
    ring.samples[next].wall_time.store(wall_time, std::memory_order_relaxed);
    ring.next.store((next + 1) % RATE_RING_CAPACITY, std::memory_order_relaxed);
    uint64_t count = ring.count.load(std::memory_order_relaxed);
    if (count < RATE_RING_CAPACITY)
        ring.count.store(count + 1, std::memory_order_relaxed);
}

void stage_timing_append(rate_stage stage, int thread_index, int64_t duration_ns)
{
    rate_ring *array = stage_rate_rings[stage];
    if (!array || thread_index < 0 || thread_index >= stage_rate_ring_threads)
        return;
    // The wall time is in whole seconds; rate_ring_rate does not use it.
    rate_ring_append(array[thread_index], duration_ns, int64_t(time(nullptr)));
}

double rate_ring_rate(const rate_ring &ring)
{
    uint64_t count = ring.count.load(std::memory_order_relaxed);
    if (count > RATE_RING_CAPACITY)
        count = RATE_RING_CAPACITY;
    int64_t sum = 0;
    for (uint64_t i = 0; i < count; i++)
        sum += ring.samples[i].duration_ns.load(std::memory_order_relaxed);
    if (count == 0 || sum <= 0)
        return 0.0;
    // Four samples summing to 1,000,000,000 ns give 4 / 1.0 = 4 per second. An empty ring or a
    // non-positive sum gives 0.
    return double(count) / (double(sum) / 1e9);
}

void stage_timing_rates(int threads, double rates[RATE_STAGE_COUNT])
{
    for (int s = 0; s < RATE_STAGE_COUNT; s++) {
        rates[s] = 0.0;
        const rate_ring *array = stage_rate_rings[s];
        if (!array)
            continue;
        // Per-thread rates are added, so each stage's figure is the throughput of all threads
        // together; threads beyond the allocated rings are skipped.
        for (int t = 0; t < threads && t < stage_rate_ring_threads; t++)
            rates[s] += rate_ring_rate(array[t]);
    }
}

void rolling_rate_report()
{
    double rates[RATE_STAGE_COUNT];
    stage_timing_rates(opt_threads, rates);
    // The label shows the ring capacity, the largest number of samples each thread's rate spans.
    log_message(LOG_INFO,
                "\x1b[01;32m[CPU][ROLLING %d] \x1b[01;37m Stage1: %.2f H/s | Stage3: %.2f H/s | Blake3: %.2f H/s | "
                "Memcpy: %.2f H/s | \x1b[01;32m E2E: %.2f H/s\n",
                int(RATE_RING_CAPACITY), rates[RATE_STAGE1], rates[RATE_STAGE3], rates[RATE_BLAKE3],
                rates[RATE_MEMCPY], rates[RATE_E2E]);
}

void *rolling_rate_thread(void *)
{
    // Reports at once, then every 30 seconds for the life of the process.
    for (;;) {
        rolling_rate_report();
        sleep(30);
    }
    return nullptr;
}
