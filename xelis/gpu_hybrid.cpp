// The hybrid GPU pipeline: the device runs stage 1 and stage 3 of each batch
// and finishes the items it can; the hard ones are finished by short-lived CPU
// workers. Two batches are in flight, one per slot of the batch context.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <vector>

#include "core/exit.h"
#include "core/log.h"
#include "core/options.h"
#include "mining/target.h"
#include "mining/work.h"
#include "pool/queue.h"
#include "xelis/cuda/xel_kernels.h"
#include "xelis/gpu_failure.h"
#include "xelis/gpu_miner.h"
#include "xelis/xelis_v2.h"

namespace {

constexpr int RING = 21;
constexpr std::size_t WORKER_STACK = std::size_t(1) << 20;

// Process-wide: one GPU miner thread drives the pipeline.
char hybrid_last_job_id[64];
uint32_t hybrid_nonce_counter;

struct slot_events {
    gpu_event_t upload_start, upload_end, kernel_start, kernel_end, copy_start, copy_end;
};
slot_events events[2];
bool events_made;

struct rolling_avg {
    double ring[RING];
    int next;
    int fill;
    uint64_t batches;
};
rolling_avg gpu_avg, e2e_avg;

struct hard_case_args {
    int32_t start;
    int32_t stride;
    int32_t hard_count;
    const int32_t *hard;
    uint8_t *packed;
    uint8_t *hashes;
    uint8_t *scratch; // the worker's own 439,296 bytes, or null: in place in packed
};

struct slot_state {
    bool in_flight;
    int count;
    uint64_t base;
    uint64_t order; // submission number: slots are examined oldest first
    timespec submitted, completed, cpu_done;
};

timespec now_monotonic()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

double seconds_between(const timespec &a, const timespec &b)
{
    return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

bool make_events()
{
    if (events_made)
        return true;
    for (auto &e : events) {
        gpu_event_t *all[] = {&e.upload_start, &e.upload_end, &e.kernel_start, &e.kernel_end, &e.copy_start,
                              &e.copy_end};
        for (gpu_event_t *p : all) {
            if (gpu_event_create(p) != gpu_success) {
                *p = nullptr;
                hybrid_pipeline_release();
                return false;
            }
        }
    }
    events_made = true;
    return true;
}

void rolling_add(rolling_avg &r, double rate, int count, double t, const char *avg_line, const char *batch_line)
{
    r.ring[r.next] = rate;
    r.next = (r.next + 1) % RING;
    r.fill = std::min(r.fill + 1, RING);
    double sum = 0;
    for (int i = 0; i < r.fill; i++)
        sum += r.ring[i];
    double average = sum / r.fill;
    if (r.batches % 20 == 19)
        log_message(LOG_INFO, avg_line, average, r.fill);
    r.batches++;
    if (opt_debug)
        log_message(LOG_INFO, batch_line, count, t, rate);
}

void rolling_lines(const slot_state &st)
{
    double t = seconds_between(st.submitted, st.completed);
    if (t > 0)
        rolling_add(gpu_avg, st.count / t, st.count, t,
                    "\x1b[01;35mGPU rolling avg: \x1b[01;37m%.2f\x1b[01;35m H/s (last %d batches)",
                    "GPU batch: %d hashes in %.3f sec => %.2f H/s");
    t = seconds_between(st.submitted, st.cpu_done);
    if (t > 0)
        rolling_add(e2e_avg, st.count / t, st.count, t,
                    "\x1b[01;35mEnd-to-End (GPU+CPU) rolling avg: \x1b[01;37m%.2f\x1b[01;35m H/s (last %d batches)",
                    "End-to-End batch: %d hashes in %.3f sec => %.2f H/s");
}

struct call_state {
    int thr_id;
    mining_work *work;
    gpu_batch_context *ctx;
    uint32_t t7;
    std::vector<int32_t> hard;
    slot_state slots[2] = {};
    uint64_t examined = 0;
};

// Examines a slot whose stream has completed: easy/hard split, the hard items
// on the CPU, the rates, then the share test. True when a share was handed
// over (the work then carries the nonce of the last one).
bool examine(call_state &c, int s, bool final_batch)
{
    gpu_batch_context *ctx = c.ctx;
    slot_state &st = c.slots[s];
    st.completed = now_monotonic();
    if (!final_batch) {
        float up = 0, kernel = 0, down = 0;
        gpu_event_synchronize(events[s].upload_end);
        gpu_event_synchronize(events[s].kernel_end);
        gpu_event_synchronize(events[s].copy_end);
        gpu_event_elapsed_time(&up, events[s].upload_start, events[s].upload_end);
        gpu_event_elapsed_time(&kernel, events[s].kernel_start, events[s].kernel_end);
        gpu_event_elapsed_time(&down, events[s].copy_start, events[s].copy_end);
        if (opt_debug) {
            log_message(LOG_INFO, "H2D for batch %d: %.3f ms (%.2f MB)", s, double(up),
                        st.count * double(XEL_INPUT_BYTES) / 1024 / 1024);
            log_message(LOG_INFO, "Kernel for batch %d: %.3f ms", s, double(kernel));
            log_message(LOG_INFO, "D2H for batch %d: %.3f ms (flags+hashes+packed scratch)", s, double(down));
        }
    }

    int32_t hard_count = 0, easy = 0;
    for (int i = 0; i < st.count; i++) {
        if (ctx->flags_host[s][i] == 1)
            c.hard[size_t(hard_count++)] = i;
        else
            easy++;
    }
    {
        std::lock_guard<std::mutex> guard(log_lock);
        printf(final_batch ? "[INFO] Final Batch %d: %d easy, %d hard cases\n"
                           : "[INFO] Batch %d: %d easy, %d hard cases\n",
               s, easy, hard_count);
        fflush(stdout);
    }
    // The stage-3 kernel leaves a hard item's stage-1 pad untouched where it
    // was made; the workers take them packed in ascending item order.
    if (hard_count > 0) {
        for (int32_t k = 0; k < hard_count; k++)
            memcpy(ctx->packed[s] + uint64_t(k) * XEL_SCRATCHPAD_BYTES,
                   ctx->scratchpads[s] + uint64_t(c.hard[size_t(k)]) * XEL_SCRATCHPAD_BYTES, XEL_SCRATCHPAD_BYTES);
        run_hard_cases_on_cpu(c.hard.data(), hard_count, ctx->packed[s], ctx->hashes_host[s]);
    }
    st.cpu_done = now_monotonic();
    if (!final_batch)
        rolling_lines(st);

    c.examined += uint64_t(st.count);
    if (thread_stats_array)
        thread_stats_array[c.thr_id].hashes.fetch_add(uint64_t(st.count), std::memory_order_relaxed);
    st.in_flight = false;

    // Every item was hashed, so every share of the batch goes out, each in
    // its own copy of the work.
    bool share = false;
    for (int i = 0; i < st.count; i++) {
        uint32_t words[8];
        memcpy(words, ctx->hashes_host[s] + uint64_t(i) * XEL_HASH_BYTES, sizeof words);
        if (words[7] > c.t7 || !hash_le_target(words, c.work->target))
            continue;
        work_set_target_ratio(c.work, words);
        c.work->data[19] = uint32_t(st.base + uint64_t(i));
        submit_work_request(&thread_slots[c.thr_id], c.work);
        share = true;
    }
    return share;
}

// The in-flight slot submitted first, or -1.
int oldest_in_flight(const call_state &c)
{
    int best = -1;
    for (int s = 0; s < 2; s++)
        if (c.slots[s].in_flight && (best < 0 || c.slots[s].order < c.slots[best].order))
            best = s;
    return best;
}

void *heap_scratch(std::size_t bytes) { return aligned_alloc(64, bytes); }

} // namespace

void *(*hard_case_scratch_alloc)(std::size_t bytes) = heap_scratch;

void hybrid_pipeline_release()
{
    for (auto &e : events) {
        gpu_event_t *all[] = {&e.upload_start, &e.upload_end, &e.kernel_start, &e.kernel_end, &e.copy_start,
                              &e.copy_end};
        for (gpu_event_t *p : all) {
            if (*p)
                gpu_event_destroy(*p);
            *p = nullptr;
        }
    }
    events_made = false;
}

void *hard_case_worker(void *arg)
{
    auto *a = static_cast<hard_case_args *>(arg);
    for (int32_t k = a->start; k < a->hard_count; k += a->stride) {
        const int32_t item = a->hard[k];
        uint8_t *pad = a->packed + uint64_t(k) * XEL_SCRATCHPAD_BYTES;
        if (a->scratch) {
            memcpy(a->scratch, pad, XEL_SCRATCHPAD_BYTES);
            pad = a->scratch;
        }
        xelis_v2_stage3(pad);
        xelis_v2_final(pad, a->hashes + uint64_t(item) * XEL_HASH_BYTES);
    }
    return nullptr;
}

void run_hard_cases_on_cpu(const int32_t *hard, int32_t hard_count, uint8_t *packed, uint8_t *hashes)
{
    if (hard_count <= 0)
        return;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    int32_t workers = int32_t(std::clamp<long>(online - 1, 1, hard_count));

    // A worker without a scratch area of its own works on the packed pads in
    // place: nobody reads them afterwards.
    std::vector<uint8_t *> scratch;
    for (int32_t w = 0; w < workers; w++)
        scratch.push_back(static_cast<uint8_t *>(hard_case_scratch_alloc(XEL_SCRATCHPAD_BYTES)));

    std::vector<hard_case_args> args(static_cast<size_t>(workers));
    std::vector<pthread_t> threads(static_cast<size_t>(workers));
    std::vector<bool> started(static_cast<size_t>(workers), false);
    pthread_attr_t attr;
    bool have_attr = pthread_attr_init(&attr) == 0;
    if (have_attr)
        pthread_attr_setstacksize(&attr, WORKER_STACK);
    for (int32_t w = 0; w < workers; w++) {
        args[size_t(w)] = {w, workers, hard_count, hard, packed, hashes, scratch[size_t(w)]};
        started[size_t(w)] =
            pthread_create(&threads[size_t(w)], have_attr ? &attr : nullptr, hard_case_worker, &args[size_t(w)]) == 0;
    }
    if (have_attr)
        pthread_attr_destroy(&attr);
    // A worker that could not be started has its share done here.
    for (int32_t w = 0; w < workers; w++)
        if (!started[size_t(w)])
            hard_case_worker(&args[size_t(w)]);
    for (int32_t w = 0; w < workers; w++)
        if (started[size_t(w)])
            pthread_join(threads[size_t(w)], nullptr);
    for (uint8_t *p : scratch)
        free(p);
}

void Scanhash_xelisv2_batch_hybrid_async(int thr_id, mining_work *work, uint32_t max_nonce, uint64_t *hashes_done,
                                         gpu_batch_context *ctx)
{
    const int batch = opt_batch_size;
    const uint32_t start = work->data[19];
    call_state c{thr_id, work, ctx, work->target[7], {}, {}, 0};
    *hashes_done = 0;
    if (!ctx || batch < 1 || batch > ctx->batch_size)
        return;

    // Work without a job id (benchmark, getwork) is one job.
    const char *job_id = work->job_id ? work->job_id : "";
    if (strncmp(hybrid_last_job_id, job_id, sizeof hybrid_last_job_id) != 0) {
        snprintf(hybrid_last_job_id, sizeof hybrid_last_job_id, "%s", job_id);
        hybrid_nonce_counter = start;
    }
    if (opt_debug)
        log_message(LOG_DEBUG, "Scanhash_xelisv2_batch_hybrid_async() - batch size is %d", batch);

    // 64-bit nonces: a range ending at 2^32 - 1 never wraps to its start.
    uint64_t base = hybrid_nonce_counter;
    if (opt_debug)
        log_message(LOG_INFO, "Job assigned: nonce base=%u, max_nonce=%u, range=%u", uint32_t(base), max_nonce,
                    uint32_t(uint64_t(max_nonce) - base + 1));
    if (exiting.load(std::memory_order_relaxed))
        return;
    if (!make_events())
        return;
    gpu_pipeline_prime_hash();
    c.hard.resize(size_t(batch));

    auto restart = [&] { return restart_flags && restart_flags[thr_id].flag.load(std::memory_order_relaxed) != 0; };
    // The exit resets the device once this thread lets it go: leave soon.
    auto ending = [] { return exiting.load(std::memory_order_relaxed) != 0; };
    int cur = 0;
    uint64_t order = 0;
    bool share = false;

    // `resume` is the first nonce not hashed: base, or the range of a batch
    // whose results never arrived or were left unexamined.
    uint64_t resume = UINT64_MAX;
    bool device_failed = false;
    while (base < max_nonce || c.slots[0].in_flight || c.slots[1].in_flight) {
        if (restart() || ending())
            break;
        int in_flight = int(c.slots[0].in_flight) + int(c.slots[1].in_flight);
        while (base < max_nonce && in_flight < 2) {
            const int s = cur;
            const int count = int(std::min<uint64_t>(uint64_t(max_nonce) - base, uint64_t(batch)));
            uint8_t *items = ctx->batchdata[s];
            memset(items, 0, size_t(count) * XEL_INPUT_BYTES);
            for (int i = 0; i < count; i++) {
                uint8_t *item = items + size_t(i) * XEL_INPUT_BYTES;
                for (int w = 0; w < 19; w++)
                    put_be32(item + 4 * w, work->data[w]);
                put_be32(item + 76, uint32_t(base + uint64_t(i)));
            }
            slot_state &st = c.slots[s];
            st.submitted = now_monotonic();
            gpu_event_record(events[s].upload_start, ctx->stream[s]);
            // A copy that was not queued leaves stale memory behind: the
            // batch is then a failed launch.
            int rc = gpu_memcpy_async(ctx->d_inputs[s], items, size_t(count) * XEL_INPUT_BYTES,
                                      gpu_memcpy_host_to_device, ctx->stream[s]);
            bool failed = gpu_copy_failed(rc, "GPU (hybrid)", "input");
            if (!failed) {
                gpu_event_record(events[s].upload_end, ctx->stream[s]);
                gpu_event_record(events[s].kernel_start, ctx->stream[s]);
                // The launcher reads the last error: one left by an earlier
                // call (a failed query or wait) is not this launch's.
                gpu_get_last_error();
                rc = launch_xel_hybrid_batch(ctx->d_inputs[s], ctx->flags[s], ctx->hashes[s], count, ctx->stream[s],
                                             ctx->scratchpads[s]);
                if (rc != 0)
                    log_message(LOG_ERR, "GPU STAGE1 (hybrid) code failed with RC %d!!!!\n", rc);
                failed = rc != 0;
            }
            if (!failed) {
                gpu_event_record(events[s].kernel_end, ctx->stream[s]);
                gpu_event_record(events[s].copy_start, ctx->stream[s]);
                failed = gpu_copy_failed(gpu_memcpy_async(ctx->flags_host[s], ctx->flags[s], size_t(count),
                                                      gpu_memcpy_device_to_host, ctx->stream[s]), "GPU (hybrid)", "flags");
            }
            if (!failed)
                failed = gpu_copy_failed(gpu_memcpy_async(ctx->hashes_host[s], ctx->hashes[s],
                                                      size_t(count) * XEL_HASH_BYTES, gpu_memcpy_device_to_host,
                                                      ctx->stream[s]), "GPU (hybrid)", "hashes");
            if (failed) {
                // The range stays unclaimed; what is in flight is drained and
                // the miner thread gets control back. What was queued on the
                // slot is waited for, so the slot is idle again.
                gpu_stream_synchronize(ctx->stream[s]);
                device_failed = true;
                break;
            }
            gpu_event_record(events[s].copy_end, ctx->stream[s]);
            st.count = count;
            st.base = base;
            st.order = order++;
            st.in_flight = true;
            in_flight++;
            base += uint64_t(count);
            cur ^= 1;
        }
        if (device_failed)
            break;

        // Oldest first, so that a share never leaves an older range unexamined.
        bool completed = false;
        for (int s = oldest_in_flight(c); s >= 0; s = oldest_in_flight(c)) {
            int rc = gpu_stream_query(ctx->stream[s]);
            if (rc == gpu_error_not_ready)
                break;
            if (rc != gpu_success) {
                // A stream in error never completes: drain instead of waiting
                // for the restart flag.
                gpu_note_failure(rc);
                device_failed = true;
                break;
            }
            completed = true;
            if (examine(c, s, false)) {
                share = true;
                break;
            }
        }
        if (share || device_failed)
            break;
        if (!completed && (c.slots[0].in_flight || c.slots[1].in_flight))
            usleep(50);
    }

    if (!share) {
        // Drain: whatever is still in flight is waited for and examined, in
        // the order it was submitted. After a batch whose results are lost the
        // newer ones are only waited for, and hashed again by the next call;
        // so are all of them when the process is ending.
        bool lost = ending();
        for (int s = oldest_in_flight(c); s >= 0; s = oldest_in_flight(c)) {
            int rc = gpu_stream_synchronize(ctx->stream[s]);
            gpu_note_failure(rc);
            if (lost || rc != gpu_success || ending()) {
                lost = true;
                resume = std::min(resume, c.slots[s].base);
                c.slots[s].in_flight = false;
                continue;
            }
            if (examine(c, s, true)) {
                share = true;
                break;
            }
        }
    }

    if (share) {
        // A newer batch still in flight was never examined: its range is
        // hashed again by the next call of this job. Its stream is waited for
        // so that the next call finds the slot idle.
        resume = base;
        for (int s = 0; s < 2; s++) {
            if (c.slots[s].in_flight) {
                gpu_stream_synchronize(ctx->stream[s]);
                resume = std::min(resume, c.slots[s].base);
                c.slots[s].in_flight = false;
            }
        }
        hybrid_nonce_counter = uint32_t(resume);
        *hashes_done = c.examined;
        return;
    }
    base = std::min(base, resume);
    hybrid_nonce_counter = uint32_t(base);
    work->data[19] = uint32_t(base);
    *hashes_done = c.examined;
}
