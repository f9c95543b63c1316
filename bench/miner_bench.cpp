// The miner's own HooHash pass (flag test, counter, reverse and compare around
// the fast hash) on one fixed job, to set beside BM_hoohash_fast; and the same
// pass on several threads at once, to see how the rate scales.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/options.h"
#include "mining/benchmark_work.h"
#include "mining/hoohash/hoohash_fast.h"
#include "mining/hoohash/hoohash_init.h"
#include "mining/miner.h"
#include "mining/work.h"
#include "pool/queue.h"

namespace {

constexpr int max_threads = 64;
std::once_flag setup_once;
std::vector<thread_slot> slots(max_threads + 1);

void setup()
{
    hoohash_global_init();
    opt_hoo = true;
    opt_threads = max_threads;
    alloc_restart_flags(max_threads);
    alloc_thread_stats(max_threads);
    for (int i = 0; i <= max_threads; i++) {
        slots[size_t(i)].id = i;
        slots[size_t(i)].q = queue_new();
    }
    thread_slots = slots.data();
    workio_thread_index = max_threads;
}

// Every thread runs passes of about 200 ms on its own slot; the target is
// zero, so no share is ever handed on.
void BM_miner_hoohash_pass(benchmark::State &st)
{
    std::call_once(setup_once, setup);
    const int id = st.thread_index();
    // The job of the program's --benchmark, so that the two figures compare.
    mining_work work{};
    fill_benchmark_work(work);
    auto *job = static_cast<hoohash_job *>(aligned_alloc(64, (sizeof(hoohash_job) + 63) / 64 * 64));
    uint64_t hashes = 0;
    for (auto _ : st) {
        restart_flags[id].flag.store(0);
        std::thread stopper([id] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            restart_flags[id].flag.store(1);
        });
        hashes += hoohash_pass(&slots[size_t(id)], work, job);
        stopper.join();
    }
    free(job);
    st.SetItemsProcessed(int64_t(hashes));
}
BENCHMARK(BM_miner_hoohash_pass)->ThreadRange(1, 8)->UseRealTime()->Iterations(5);

} // namespace
