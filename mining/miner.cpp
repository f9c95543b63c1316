// The miner thread: binding, scratch memory, priority, work intake and the
// HooHash pass over this thread's nonces.
#include "mining/miner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "core/exit.h"
#include "core/host.h"
#include "core/log.h"
#include "core/options.h"
#include "mining/benchmark_work.h"
#include "mining/hoohash/hoohash_fast.h"
#include "mining/miner_xelis.h"
#include "mining/nonce_progress.h"
#include "mining/target.h"
#include "mining/work.h"
#include "pool/http_work.h"
#include "pool/queue.h"
#include "xelis/gpu_miner.h"

uint32_t miner_end_nonce(int id, int threads)
{
    uint32_t per = 0xFFFFFFFFu / uint32_t(threads);
    return per * uint32_t(id + 1) - 32u;
}

namespace {

bool in_allowed(std::span<const int> allowed, int cpu, int num_processors)
{
    if (allowed.empty())
        return cpu >= 0 && cpu < num_processors;
    return std::binary_search(allowed.begin(), allowed.end(), cpu);
}

} // namespace

int miner_choose_cpu(int id, int num_processors, const std::vector<std::vector<int>> *node_cpus,
                     std::span<const int> allowed)
{
    if (node_cpus && !node_cpus->empty()) {
        int nodes = int(node_cpus->size());
        std::vector<int> cpus;
        for (int cpu : (*node_cpus)[size_t(id % nodes)])
            if (allowed.empty() || in_allowed(allowed, cpu, num_processors))
                cpus.push_back(cpu);
        size_t k = size_t(id / nodes);
        if (k < cpus.size() && cpus[k] < num_processors)
            return cpus[k];
    }
    if (allowed.empty())
        return id % num_processors;
    return allowed[size_t(id) % allowed.size()];
}

int miner_bind_cpu(int id, int threads, int chosen_cpu, int64_t mask, int num_processors,
                   std::span<const int> allowed)
{
    if (num_processors < 2)
        return -1;
    if (mask == -1)
        return threads >= 2 ? chosen_cpu : -1;
    int usable[64];
    int k = 0;
    for (int cpu = 0; cpu < 64 && cpu < num_processors; cpu++)
        if ((uint64_t(mask) & (uint64_t(1) << cpu)) && in_allowed(allowed, cpu, num_processors))
            usable[k++] = cpu;
    return k ? usable[id % k] : -1;
}

int miner_nice_value(int priority, bool benchmark)
{
    if (priority >= 1 && priority <= 5)
        return 10 - 5 * priority;
    return benchmark ? 18 : 19;
}

uint32_t miner_start_nonce(uint32_t base, uint32_t end_nonce, int threads, int id, unsigned random_value)
{
    uint32_t span = end_nonce < base ? 0 : (end_nonce - base) / uint32_t(threads);
    if (span < 1)
        span = 1;
    uint32_t start = base + span * uint32_t(id);
    if (span >= 2)
        start += random_value % span;
    return start;
}

bool hoohash_is_share(const uint8_t hash[32], const uint8_t target[32])
{
    for (int i = 0; i < 32; i++) {
        uint8_t h = hash[31 - i];
        if (h != target[i])
            return h < target[i];
    }
    return false; // equal is not below
}

std::atomic<hoohash_batch_observer> hoohash_batch_hook{nullptr};

uint64_t hoohash_pass(thread_slot *slot, mining_work &work, hoohash_job *job,
                      std::chrono::steady_clock::time_point stop_at)
{
    const int id = slot->id;
    std::atomic<uint8_t> &restart = restart_flags[id].flag;
    uint64_t timestamp;
    memcpy(&timestamp, work.hoo_header + 32, 8);
    hoohash_job_prepare(job, work.hoo_header, timestamp);
    // The pass also ends once the process is ending: the orderly exit of the
    // GPU modes resets the device only after this thread has let it go, and
    // no new job comes to raise the flag meanwhile.
    auto interrupted = [&restart] {
        return restart.load(std::memory_order_relaxed) || exiting.load(std::memory_order_relaxed);
    };
    if (interrupted())
        return 0;

    const uint64_t stride = uint64_t(opt_threads);
    std::atomic<uint64_t> &counter = thread_stats_array[id].hashes;
    uint64_t nonce = work.hoo_start_nonce + uint64_t(id);
    uint64_t done = 0;
    // Nonces go in batches (a few milliseconds of work) so that the vector
    // lanes stay busy; the flags are tested after every batch.
    uint64_t nonces[HOOHASH_FAST_BATCH];
    uint8_t out[HOOHASH_FAST_BATCH][32];
    do {
        for (size_t l = 0; l < HOOHASH_FAST_BATCH; l++)
            nonces[l] = nonce + l * stride;
        hoohash_fast_hash_batch(job, nonces, HOOHASH_FAST_BATCH, out);
        counter.fetch_add(HOOHASH_FAST_BATCH, std::memory_order_relaxed);
        done += HOOHASH_FAST_BATCH;
        if (hoohash_batch_observer hook = hoohash_batch_hook.load(std::memory_order_relaxed))
            hook(work, id, nonces, HOOHASH_FAST_BATCH);
        for (size_t l = 0; l < HOOHASH_FAST_BATCH; l++) {
            if (!hoohash_is_share(out[l], work.hoo_target))
                continue;
            work.hoo_nonce = nonces[l];
            memcpy(work.hoo_pow_hash, out[l], 32);
            work_set_target_ratio(&work, out[l]);
            submit_work_request(slot, &work);
        }
        nonce += HOOHASH_FAST_BATCH * stride;
    } while (!interrupted() &&
             (stop_at == std::chrono::steady_clock::time_point::max() || std::chrono::steady_clock::now() < stop_at));
    // Where this thread goes on should the same work come back.
    work.hoo_start_nonce = nonce - uint64_t(id);
    return done;
}

namespace {

int64_t now_seconds() { return int64_t(time(nullptr)); }

using steady = std::chrono::steady_clock;

// Benchmark mode: when the first miner began hashing (steady clock, in its
// own ticks; 0 before). The time limit runs from here, and the reported rate
// is every thread's hashes over the time since.
std::atomic<steady::rep> benchmark_start{0};

void benchmark_note_start()
{
    steady::rep none = 0;
    benchmark_start.compare_exchange_strong(none, steady::now().time_since_epoch().count());
}

steady::time_point benchmark_started() { return steady::time_point(steady::duration(benchmark_start.load())); }

// A benchmark pass ends at the next renewal of the work or at the time limit,
// whichever comes first: no new job ends it.
steady::time_point benchmark_pass_end()
{
    steady::time_point end = steady::now() + std::chrono::seconds(std::max(opt_scantime, 1));
    if (opt_time_limit)
        end = std::min(end, benchmark_started() + std::chrono::seconds(opt_time_limit));
    return end;
}

// The hashes of every thread per second since the benchmark began.
double benchmark_rate()
{
    double elapsed = std::chrono::duration<double>(steady::now() - benchmark_started()).count();
    uint64_t hashes = 0;
    for (int i = 0; i < opt_threads; i++)
        hashes += thread_stats_array[i].hashes.load(std::memory_order_relaxed);
    return elapsed > 0 ? double(hashes) / elapsed : 0;
}

struct miner_state {
    thread_slot *slot;
    int id;
    uint32_t end_nonce;
    uint32_t start_nonce = 0;
    mining_work work{};
    bool numa_aware = false;
    int stage_node = -1;         // the NUMA node of `stage`, -1 when placed anywhere
    thread_stage *stage = nullptr;
    hoohash_job *job = nullptr;
    gpu_batch_context *gpu = nullptr; // the GPU modes' buffers, for the thread's life
    int64_t start_time = 0;
};

// Takes a copy of current_work when the thread's flag is raised, it has no
// job while current_work has one, or the block header changed. The flag is
// cleared before the copy so that a job published meanwhile is not missed.
void take_current_work(miner_state &m)
{
    std::atomic<uint8_t> &flag = restart_flags[m.id].flag;
    bool raised = flag.load(std::memory_order_relaxed);
    if (raised)
        flag.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(current_work_lock);
    bool differs = memcmp(m.work.data, current_work.data, 76) != 0;
    bool missing_job = !m.work.job_id && current_work.job_id;
    if (!raised && !differs && !missing_job)
        return;
    work_copy(m.work, current_work);
    // A job the miners have hashed before goes on where they stopped: the
    // pool would refuse the shares found again as duplicates.
    if (m.work.hoo_header_len >= 40)
        m.work.hoo_start_nonce = nonce_progress_resume(m.work);
    m.start_nonce = miner_start_nonce(m.work.data[19], m.end_nonce, opt_threads, m.id, unsigned(rand()));
}

// False when no work could be had and the thread must end.
bool intake_http(miner_state &m)
{
    int64_t now = now_seconds();
    bool stale = now - current_work_time.load() >= opt_scantime || m.start_nonce >= m.end_nonce;
    if (stale && opt_benchmark) {
        std::lock_guard<std::mutex> guard(current_work_lock);
        fill_benchmark_work(current_work);
        current_work_time = now;
    } else if (stale) {
        std::optional<uint32_t> nonce_word;
        if (!http_work_renew(m.slot, &nonce_word)) {
            // The exit wakes the wait with nothing: no retrieval failed.
            if (!exiting.load(std::memory_order_relaxed))
                log_message(LOG_ERR, "work retrieval failed, exiting mining thread %d", m.id);
            return false;
        }
        if (nonce_word)
            m.start_nonce = miner_start_nonce(*nonce_word, m.end_nonce, opt_threads, m.id, unsigned(rand()));
    }
    take_current_work(m);
    return true;
}

void hash_meter(int id)
{
    double rate = thread_stats_array[id].rate.load(std::memory_order_relaxed);
    if (rate < 1e3)
        log_message(LOG_NOTICE, "CPU #%d: %.2f H/s", id, rate);
    else if (rate < 1e6)
        log_message(LOG_NOTICE, "CPU #%d: %.2f KH/s", id, rate / 1e3);
    else if (rate < 1e9)
        log_message(LOG_NOTICE, "CPU #%d: %.2f MH/s", id, rate / 1e6);
    else if (rate < 1e12)
        log_message(LOG_NOTICE, "CPU #%d: %.2f GH/s", id, rate / 1e9);
    else
        log_message(LOG_NOTICE, "CPU #%d: %.2f TH/s", id, rate / 1e12);
}

// Ends the process from thread 0 once the time limit has passed; other
// threads just wait. Returns true when the pass should start again.
bool check_time_limit(const miner_state &m)
{
    if (!opt_time_limit || !m.start_time)
        return false;
    // The benchmark's limit is kept to the passes' own clock, so that its
    // last pass leads straight to the result.
    if (opt_benchmark ? steady::now() < benchmark_started() + std::chrono::seconds(opt_time_limit)
                      : m.start_time + opt_time_limit - now_seconds() >= 0)
        return false;
    if (m.id != 0) {
        sleep(1);
        return true;
    }
    if (opt_benchmark) {
        char text[32];
        double rate = benchmark_rate();
        format_rate(text, rate);
        log_message(LOG_NOTICE, "Benchmark: %s", text);
        fprintf(stderr, "%llu\n", static_cast<unsigned long long>(rate));
        cleanup_and_exit(0);
    }
    cleanup_and_exit_saying(0, LOG_NOTICE, "Mining timeout of %ds reached, exiting...", opt_time_limit);
}

void bind_thread(miner_state &m, int chosen_cpu)
{
    const std::vector<int> allowed = allowed_cpus();
    int cpu = miner_bind_cpu(m.id, opt_threads, chosen_cpu, opt_cpu_affinity, num_processors, allowed);
    if (opt_debug && num_processors >= 2) {
        if (opt_cpu_affinity == -1 && cpu >= 0)
            log_message(LOG_DEBUG, "Binding thread %d to cpu %d\n", m.id, cpu);
        else if (opt_cpu_affinity != -1)
            log_message(LOG_DEBUG, "Binding thread %d to cpu mask %lx\n", m.id, (unsigned long)opt_cpu_affinity);
    }
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu < CPU_SETSIZE)
        CPU_SET(cpu, &set);
    int rc = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    if (rc != 0)
        fprintf(stderr, "pthread_setaffinity_np failed for thread %d: %s\n", m.id, strerror(rc));
}

void set_priority(const miner_state &m)
{
    int p = opt_cpu_priority;
    int nice_value = miner_nice_value(p, opt_benchmark);
    if (opt_debug && (p != 0 || opt_benchmark))
        log_message(LOG_DEBUG, "Thread %d priority %d (nice %d)", m.id, p, nice_value);
    // Linux gives every thread its own nice value; PRIO_PROCESS with the
    // thread id changes only this one.
    (void)setpriority(PRIO_PROCESS, 0, nice_value);
    if (p == 0) {
        struct sched_param param = {};
        if (sched_setscheduler(0, SCHED_IDLE, &param) != 0)
            (void)sched_setscheduler(0, SCHED_BATCH, &param);
    }
}

} // namespace

void *mining_thread(void *arg)
{
    miner_state m;
    m.slot = static_cast<thread_slot *>(arg);
    m.id = m.slot->id;
    // In getwork mode this thread waits on its queue for work that an HTTP
    // pool which is down never brings.
    exit_wakes_queue woken_at_exit(m.slot->q);
    m.end_nonce = miner_end_nonce(m.id, opt_threads);

    const host_ops &host = host_get_ops();
    m.numa_aware = opt_numa && host.numa_available() >= 0;
    std::vector<std::vector<int>> node_cpus;
    if (m.numa_aware) {
        int nodes = host.numa_max_node() + 1;
        node_cpus.resize(size_t(nodes));
        for (int node = 0; node < nodes; node++)
            node_cpus[size_t(node)] = host.numa_node_cpus(node);
    }
    int chosen = miner_choose_cpu(m.id, num_processors, m.numa_aware ? &node_cpus : nullptr, allowed_cpus());
    bind_thread(m, chosen);

    if (opt_debug) {
        int cpu = host.current_cpu();
        if (m.numa_aware)
            log_message(LOG_DEBUG, "Thread %d running on CPU %d (NUMA node %d)\n", m.id, cpu,
                        host.numa_node_of_cpu(cpu));
        else
            log_message(LOG_DEBUG, "Thread %d running on CPU %d (non-NUMA mode)\n", m.id, cpu);
    }

    if (m.numa_aware) {
        if (m.id == 1)
            log_message(LOG_INFO, "Allocating memory in a \x1b[32mNUMA aware way");
        m.stage_node = current_numa_node();
        m.stage = alloc_thread_stage(m.stage_node);
    } else {
        if (m.id == 1)
            log_message(LOG_INFO, "Allocating in the normal way");
        m.stage = alloc_thread_stage();
    }
    m.job = static_cast<hoohash_job *>(aligned_alloc(64, (sizeof(hoohash_job) + 63) / 64 * 64));
    if (!m.stage || !m.job) {
        log_message(LOG_ERR, "Failed to allocate thread state");
        free(m.job);
        return nullptr;
    }
    m.gpu = miner_gpu_setup();

    set_priority(m);

    while (!exiting.load(std::memory_order_relaxed)) {
        if (xelis_wait_devfee())
            continue;
        if (pool_uses_stratum.load())
            take_current_work(m);
        else if (!intake_http(m))
            break;
        if (xelis_wait_for_work(m.work))
            continue;

        if (check_time_limit(m))
            continue;
        if (!m.start_time) {
            m.start_time = now_seconds();
            if (opt_benchmark)
                benchmark_note_start();
        }

        if (!opt_hoo && !xelis_road())
            break; // no other algorithm is mined

        if (!opt_hoo) {
            xelis_pass(m.slot, m.work, m.stage, m.start_nonce, m.end_nonce, m.start_time, m.gpu);
        } else if (m.work.hoo_header_len < 40) {
            // No HooHash job yet: wait a little, or until a job arrives.
            for (int i = 0; i < 10 && !restart_flags[m.id].flag.load(std::memory_order_relaxed) &&
                            !exiting.load(std::memory_order_relaxed);
                 i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            hoohash_pass(m.slot, m.work, m.job, opt_benchmark ? benchmark_pass_end() : steady::time_point::max());
            nonce_progress_note(m.work, m.work.hoo_start_nonce);
        }

        if (opt_show_hash_meter)
            hash_meter(m.id);
    }

    miner_gpu_teardown(m.gpu);
    free_thread_stage(m.stage, m.stage_node);
    free(m.job);
    work_free(m.work);
    queue_freeze(m.slot->q);
    return nullptr;
}
