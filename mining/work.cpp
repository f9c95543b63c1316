// Copying and releasing work records; the shared mining state.
#include "mining/work.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/options.h"

mining_work current_work;
std::mutex current_work_lock;
std::atomic<int64_t> current_work_time{0};
restart_flag *restart_flags = nullptr;
thread_stats *thread_stats_array = nullptr;
std::atomic<uint8_t> devfee_active{0};

void work_free(mining_work &work)
{
    free(work.txs);
    free(work.workid);
    free(work.job_id);
    free(work.xnonce2);
    work.txs = work.workid = work.job_id = nullptr;
    work.xnonce2 = nullptr;
}

bool work_copy(mining_work &dst, const mining_work &src)
{
    if (&dst == &src)
        return true;
    work_free(dst);
    // The memcpy also copies src's owned pointers; each is replaced on the lines below, so dst
    // never shares src's heap memory.
    memcpy(&dst, &src, sizeof dst);
    dst.txs = src.txs ? strdup(src.txs) : nullptr;
    dst.workid = src.workid ? strdup(src.workid) : nullptr;
    dst.job_id = src.job_id ? strdup(src.job_id) : nullptr;
    dst.xnonce2 = nullptr;
    if (src.xnonce2) {
        // A zero-length xnonce2 still gets one byte, so a non-null source yields a non-null copy
        // and the check below passes.
        dst.xnonce2 = static_cast<uint8_t *>(malloc(src.xnonce2_len ? src.xnonce2_len : 1));
        if (dst.xnonce2)
            memcpy(dst.xnonce2, src.xnonce2, src.xnonce2_len);
    }
    // A member fails only when src had it and its duplicate is null; on failure, work_free drops
    // the duplicates already made.
    bool ok = (!src.txs || dst.txs) && (!src.workid || dst.workid) && (!src.job_id || dst.job_id) &&
              (!src.xnonce2 || dst.xnonce2);
    if (!ok)
        work_free(dst);
    return ok;
}

mining_work *work_dup(const mining_work &src)
{
    // calloc zero-fills the record, so work_copy's opening work_free meets only null owned
    // members.
    auto *w = static_cast<mining_work *>(calloc(1, sizeof(mining_work)));
    if (!w)
        return nullptr;
    if (!work_copy(*w, src)) {
        free(w);
        return nullptr;
    }
    return w;
}

void work_release(mining_work *work)
{
    if (!work)
        return;
    work_free(*work);
    free(work);
}

void raise_all_restart_flags()
{
    if (!restart_flags)
        return;
    // restart_flags is taken to hold opt_threads entries, as alloc_restart_flags(opt_threads)
    // makes it.
    for (int i = 0; i < opt_threads; i++)
        restart_flags[i].flag.store(1, std::memory_order_relaxed);
}

template <typename T> static T *alloc_zeroed_array(int n)
{
    if (n <= 0)
        return nullptr;
    // The size is a multiple of alignof(T), as aligned_alloc requires: for example, four
    // restart_flag entries are 512 bytes at 64-byte alignment.
    void *p = aligned_alloc(alignof(T), sizeof(T) * std::size_t(n));
    if (!p)
        return nullptr;
    memset(p, 0, sizeof(T) * std::size_t(n));
    return static_cast<T *>(p);
}

bool alloc_restart_flags(int n) { return (restart_flags = alloc_zeroed_array<restart_flag>(n)) != nullptr; }
bool alloc_thread_stats(int n) { return (thread_stats_array = alloc_zeroed_array<thread_stats>(n)) != nullptr; }
