// The GPU-BLAKE3 pipeline: CPU workers run stages 1 and 3 of each item into
// pinned scratchpads, the device hashes them with BLAKE3. The two slots of the
// batch context alternate, so the workers prepare batch k + 1 while the
// device hashes batch k.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/exit.h"
#include "core/log.h"
#include "core/options.h"
#include "mining/miner_xelis.h"
#include "mining/target.h"
#include "mining/work.h"
#include "pool/queue.h"
#include "xelis/cuda/xel_kernels.h"
#include "xelis/gpu_failure.h"
#include "xelis/gpu_miner.h"
#include "xelis/xelis_v2.h"

namespace {

constexpr std::size_t WORKER_STACK = std::size_t(1) << 20;
const char profile_name[] = "gpu_pipeline_profile.csv";

FILE *profile_file;
bool first_call_done;

struct cpu_stage_args {
    int32_t worker;
    int32_t workers;
    int32_t count;
    const uint32_t *data; // classic: the work's data words, else null
    uint32_t nonce_base;  // classic
    uint8_t *out;
    int32_t total;
    int32_t *next;
    std::mutex *lock;
    int32_t per_claim;
    std::atomic<int32_t> *stop;
    const uint8_t *miner_work; // XELIS: the mining buffer, else null
    int32_t miner_work_len;
    int32_t nonce_offset;
    uint64_t xel_nonce_base;
};

struct prep_slot {
    std::vector<pthread_t> threads;
    std::vector<cpu_stage_args> args;
    std::vector<bool> started;
    int32_t next = 0;
    std::mutex lock;
    int32_t count = 0;
    uint64_t base = 0;
    int started_count = 0;
    int joined = 0;
};

double ms_now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Truncated in the current directory, which is often root's: never through
// a link, only a regular file.
FILE *open_profile()
{
    int fd = open(profile_name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "w");
    if (!f)
        close(fd);
    return f;
}

struct pipeline {
    int workers;
    mining_work *work;
    gpu_batch_context *ctx;
    std::atomic<int32_t> stop{0};
    prep_slot slots[2];
};

// Starts the workers of a batch of `count` items from `base` in slot s.
void start_batch(pipeline &p, int s, uint64_t base, int32_t count)
{
    prep_slot &ps = p.slots[s];
    ps.count = count;
    ps.base = base;
    ps.next = 0;
    ps.started_count = 0;
    ps.joined = 0;
    const int n = std::max(1, std::min(p.workers, int(count)));
    ps.threads.assign(size_t(n), pthread_t{});
    ps.args.assign(size_t(n), cpu_stage_args{});
    ps.started.assign(size_t(n), false);
    mining_work *work = p.work;
    pthread_attr_t attr;
    bool have_attr = pthread_attr_init(&attr) == 0;
    if (have_attr)
        pthread_attr_setstacksize(&attr, WORKER_STACK);
    for (int w = 0; w < n; w++) {
        cpu_stage_args &a = ps.args[size_t(w)];
        a = {w, n, count, opt_xel ? nullptr : work->data, opt_xel ? 0u : uint32_t(base),
             p.ctx->scratchpad_blake3_batch_host[s], count, &ps.next, &ps.lock, 1, &p.stop,
             opt_xel ? work->miner_work : nullptr, opt_xel ? int32_t(work->miner_work_len) : 0,
             opt_xel ? int32_t(work->miner_work_nonce_offset) : 0, opt_xel ? base : 0};
        if (pthread_create(&ps.threads[size_t(w)], have_attr ? &attr : nullptr, cpu_stage_worker, &a) == 0) {
            ps.started[size_t(w)] = true;
            ps.started_count++;
        }
    }
    if (have_attr)
        pthread_attr_destroy(&attr);
}

// Joins the workers of slot s. Items no worker took (a worker that could not
// start) are prepared here. False when the batch is not whole: it must not be
// hashed.
bool join_batch(pipeline &p, int s)
{
    prep_slot &ps = p.slots[s];
    for (size_t w = 0; w < ps.threads.size(); w++) {
        if (ps.started[w]) {
            pthread_join(ps.threads[w], nullptr);
            ps.started[w] = false;
            ps.joined++;
        }
    }
    if (ps.args.empty())
        return false;
    if (p.stop.load() != 0)
        return false;
    bool left;
    {
        std::lock_guard<std::mutex> guard(ps.lock);
        left = ps.next < ps.count;
    }
    if (left)
        cpu_stage_worker(&ps.args[0]);
    std::lock_guard<std::mutex> guard(ps.lock);
    return ps.next >= ps.count && p.stop.load() == 0;
}

// The exit resets the device once the miner thread lets it go, and frees the
// pinned scratchpads the workers write: everyone leaves soon.
bool ending() { return exiting.load(std::memory_order_relaxed) != 0; }

int32_t batch_count(uint64_t base, uint32_t max_nonce, int batch)
{
    if (base >= max_nonce)
        return 0;
    return int32_t(std::min<uint64_t>(uint64_t(max_nonce) - base, uint64_t(batch)));
}

} // namespace

void *cpu_stage_worker(void *arg)
{
    auto *a = static_cast<cpu_stage_args *>(arg);
    auto *scratch = static_cast<uint8_t *>(aligned_alloc(64, XEL_SCRATCHPAD_BYTES));
    if (!scratch)
        return nullptr; // its items go to the others through the counter
    uint8_t input[112];
    for (;;) {
        if (a->stop->load(std::memory_order_relaxed) || ending())
            break;
        int32_t i;
        {
            std::lock_guard<std::mutex> guard(*a->lock);
            i = *a->next;
            if (i >= a->count)
                break;
            *a->next = i + a->per_claim;
        }
        for (int32_t idx = i; idx < i + a->per_claim && idx < a->count; idx++) {
            if (a->stop->load(std::memory_order_relaxed) || ending())
                break;
            memset(input, 0, sizeof input);
            if (a->miner_work) {
                memcpy(input, a->miner_work, size_t(std::min(a->miner_work_len, int32_t(sizeof input))));
                uint64_t nonce = a->xel_nonce_base + uint64_t(idx);
                memcpy(input + a->nonce_offset, &nonce, 8); // little-endian
            } else {
                for (int w = 0; w < 19; w++)
                    put_be32(input + 4 * w, a->data[w]);
                put_be32(input + 76, a->nonce_base + uint32_t(idx));
            }
            xelis_v2_stage1(input, scratch);
            xelis_v2_stage3(scratch);
            memcpy(a->out + uint64_t(idx) * XEL_SCRATCHPAD_BYTES, scratch, XEL_SCRATCHPAD_BYTES);
        }
    }
    free(scratch);
    return nullptr;
}

void scanhash_xelisv2_batch_gpu_blake3(int thr_id, mining_work *work, uint32_t max_nonce, uint64_t *hashes_done,
                                       gpu_batch_context *ctx)
{
    const uint32_t start = work->data[19];
    const uint32_t t7 = work->target[7];
    const int batch = opt_batch_size;
    pipeline p;
    p.workers = std::max(1, opt_stage3_threads);
    p.work = work;
    p.ctx = ctx;

    if (!first_call_done) {
        first_call_done = true;
        log_message(LOG_INFO, "Starting %d CPU worker threads", p.workers);
        profile_file = open_profile();
        if (profile_file) {
            fputs("batch,nonce_start,cpu_prep_ms,gpu_h2d_ms,gpu_kernel_ms,gpu_d2h_ms,gpu_sync_ms,result_ms,"
                  "total_batch_ms\n",
                  profile_file);
            fflush(profile_file);
        }
    }

    // The XELIS mining buffer must hold its 8-byte nonce.
    bool bad_buffer = opt_xel && (work->miner_work_len != 112 || work->miner_work_nonce_offset > 104);
    int32_t count0 = batch_count(start, max_nonce, batch);
    if (!ctx || batch < 1 || batch > ctx->batch_size || count0 <= 0 || bad_buffer) {
        *hashes_done = 1;
        if (profile_file) {
            fclose(profile_file);
            profile_file = nullptr;
        }
        return;
    }

    gpu_pipeline_prime_hash();
    uint64_t next_base = start;
    int gpu_slot = 0;
    start_batch(p, 0, start, count0);
    bool ready = join_batch(p, 0);
    next_base = uint64_t(start) + uint64_t(count0);
    if (!ready)
        next_base = start; // nothing prepared: nothing claimed
    int32_t count1 = batch_count(next_base, max_nonce, batch);
    bool next_started = false;
    double prep_start = 0, prep_end = 0;
    if (ready && count1 > 0) {
        start_batch(p, 1, next_base, count1);
        next_started = true;
        prep_start = ms_now();
    }
    int batch_no = 0;
    int32_t gpu_count = ready ? count0 : 0;

    while (p.stop.load() == 0 && !(restart_flags && restart_flags[thr_id].flag.load(std::memory_order_relaxed)) &&
           !ending() && gpu_count > 0) {
        const int s = gpu_slot;
        const uint64_t gpu_base = p.slots[s].base;
        double t_batch = ms_now(), t_up0 = ms_now();
        // A copy that was not queued leaves stale memory behind: the batch is
        // then a failed launch.
        bool failed = gpu_copy_failed(gpu_memcpy_async(ctx->scratchpad_blake3_batch_dev[s],
                                                   ctx->scratchpad_blake3_batch_host[s],
                                                   uint64_t(gpu_count) * XEL_SCRATCHPAD_BYTES,
                                                   gpu_memcpy_host_to_device, nullptr), "GPU-BLAKE3", "scratchpad");
        double t_up1 = ms_now();
        if (!failed) {
            gpu_get_last_error(); // an earlier call's error is not this launch's
            failed = launch_blake3_cuda_batch(ctx->scratchpad_blake3_batch_dev[s], ctx->blake3_hashes_dev[s],
                                              gpu_count, nullptr) != 0;
        }
        double t_kernel = ms_now();
        if (!failed)
            failed = gpu_copy_failed(gpu_memcpy_async(ctx->blake3_hashes_host[s], ctx->blake3_hashes_dev[s],
                                                  uint64_t(gpu_count) * XEL_HASH_BYTES, gpu_memcpy_device_to_host,
                                                  nullptr), "GPU-BLAKE3", "hash");
        double t_down = ms_now();
        int sync = gpu_stream_synchronize(nullptr);
        gpu_note_failure(sync);
        double t_sync = ms_now(), t_result = t_sync;
        failed = failed || sync != gpu_success;

        // Every item of a tested batch was hashed: every share goes out, each
        // in its own copy of the work.
        bool share = false;
        if (!failed) {
            for (int32_t i = 0; i < gpu_count; i++) {
                uint8_t *h = ctx->blake3_hashes_host[s] + uint64_t(i) * XEL_HASH_BYTES;
                if (opt_xel) {
                    uint8_t delivered[32];
                    memcpy(delivered, h, 32);
                    for (int b = 0; b < 32; b++)
                        h[b] = delivered[31 - b];
                    if (!xelis_hash_le_target(delivered, work->target))
                        continue;
                    if (opt_debug) {
                        char hash_hex[65], target_hex[65];
                        const uint8_t *t = reinterpret_cast<const uint8_t *>(work->target);
                        bool equal = true;
                        for (int b = 0; b < 32; b++) {
                            snprintf(hash_hex + 2 * b, 3, "%02x", delivered[b]);
                            snprintf(target_hex + 2 * b, 3, "%02x", t[31 - b]);
                            equal = equal && delivered[b] == t[31 - b];
                        }
                        if (!equal) {
                            log_message(LOG_DEBUG, "hash:   %s", hash_hex);
                            log_message(LOG_DEBUG, "target: %s", target_hex);
                        }
                    }
                    work->xel_nonce = gpu_base + uint64_t(i);
                    work_set_target_ratio(work, h);
                } else {
                    uint32_t words[8];
                    memcpy(words, h, sizeof words);
                    if (words[7] > t7 || !hash_le_target(words, work->target))
                        continue;
                    work_set_target_ratio(work, words);
                    work->data[19] = uint32_t(gpu_base + uint64_t(i));
                }
                submit_work_request(&thread_slots[thr_id], work);
                share = true;
            }
            if (thread_stats_array)
                thread_stats_array[0].hashes.fetch_add(uint64_t(gpu_count), std::memory_order_relaxed);
        }
        // After a share, or a batch that was not hashed, the call ends: the
        // batch being prepared is not hashed and its range is not claimed.
        if (share || failed)
            p.stop.exchange(1);
        double t_end = ms_now();

        int32_t prepared = 0;
        bool prepared_ok = false;
        if (next_started) {
            prepared_ok = join_batch(p, s ^ 1);
            prep_end = ms_now();
            prepared = p.slots[s ^ 1].count;
            next_started = false;
            next_base = p.slots[s ^ 1].base + uint64_t(prepared_ok ? prepared : 0);
        }
        if (failed)
            next_base = gpu_base; // tried again by the next call
        if (profile_file && opt_debug) {
            fprintf(profile_file, "%d,%u,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f\n", batch_no, uint32_t(gpu_base),
                    prepared ? prep_end - prep_start : 0.0, t_up1 - t_up0, t_kernel - t_up1, t_down - t_kernel,
                    t_sync - t_down, t_end - t_result, t_end - t_batch);
            fflush(profile_file);
        }
        batch_no++;
        // A device that can never run the kernel ends the call here rather
        // than after the whole range: the batch it failed is not claimed.
        if (gpu_failure_is_permanent(gpu_noted_failure()))
            break;

        gpu_slot ^= 1;
        gpu_count = prepared_ok ? prepared : 0;
        int32_t following = batch_count(next_base, max_nonce, batch);
        if (gpu_count > 0 && following > 0 && p.stop.load() == 0) {
            start_batch(p, gpu_slot ^ 1, next_base, following);
            next_started = true;
            prep_start = ms_now();
        }
    }

    for (int s = 0; s < 2; s++)
        for (size_t w = 0; w < p.slots[s].threads.size(); w++)
            if (p.slots[s].started[w]) {
                pthread_join(p.slots[s].threads[w], nullptr);
                p.slots[s].started[w] = false;
            }
    // Ended by the restart flag: the batch that was due on the device (and the
    // one behind it) was never hashed, so it is not claimed.
    if (p.stop.load() == 0 && gpu_count > 0)
        next_base = p.slots[gpu_slot].base;
    work->data[19] = uint32_t(next_base);
    *hashes_done = uint64_t(uint32_t(uint32_t(next_base) - start + 1));
    if (profile_file) {
        fclose(profile_file);
        profile_file = nullptr;
    }
}
