// XELIS v2 on the miner thread's CPU: waits, nonce budget, dispatch and the
// two scans that hash with xelis_v2_hash.
#include "mining/miner_xelis.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "core/log.h"
#include "core/options.h"
#include "mining/nonce_progress.h"
#include "mining/target.h"
#include "mining/work.h"
#include "pool/devfee.h"
#include "pool/queue.h"
#include "xelis/gpu_failure.h"
#include "xelis/gpu_miner.h"
#include "xelis/xelis_v2.h"

namespace {

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t get_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void to_hex(const uint8_t *bytes, size_t n, char *out)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

bool algo_selected(const char *name)
{
    return selected_algo >= 0 && selected_algo < ALGO_COUNT && algo_names[selected_algo] &&
           strcmp(algo_names[selected_algo], name) == 0;
}

bool restart_raised(int id) { return restart_flags[id].flag.load(std::memory_order_relaxed) != 0; }

// One nonce of the 80-byte scan.
void hash80(thread_slot *slot, mining_work &work, thread_stage *stage, uint8_t input[80], uint32_t nonce,
            uint32_t noted_target7)
{
    const int id = slot->id;
    put_be32(input + 76, nonce);
    uint8_t hash[32];
    xelis_v2_hash(input, 80, hash, stage, id);
    thread_stats_array[id].hashes.fetch_add(1, std::memory_order_relaxed);
    uint32_t words[8];
    for (int i = 0; i < 8; i++)
        words[i] = get_le32(hash + 4 * i);
    if (words[7] > noted_target7 || !hash_le_target(words, work.target))
        return;
    if (devfee_active.load(std::memory_order_relaxed))
        log_message(LOG_INFO, "\x1b[36mDevFee SHARE FOUND!! by thread %d with nonce %u", id, nonce);
    else
        log_message(LOG_INFO, "\x1b[01;32mSHARE FOUND!! by thread %d with nonce %u", id, nonce);
    work_set_target_ratio(&work, words);
    work.data[19] = nonce;
    submit_work_request(slot, &work);
}

} // namespace

bool xelis_wait_devfee()
{
    if (!opt_xel || devfee_ready.load(std::memory_order_relaxed))
        return false;
    sleep(1);
    return true;
}

bool xelis_wait_for_work(const mining_work &work)
{
    if (!pool_uses_stratum.load() || opt_benchmark)
        return false;
    if (opt_xel) {
        if (work.job_id)
            return false;
        log_message(LOG_INFO, "No work job waiting ...");
    } else if (opt_hoo || algo_selected("sia") || work.data[0] != 0) {
        return false;
    }
    sleep(1);
    return true;
}

bool xelis_road() { return opt_xel || algo_selected("xelisv2"); }

int64_t xelis_time_budget(int64_t now, int64_t start_time)
{
    int64_t budget = pool_uses_stratum.load() ? 60 : current_work_time.load() + opt_scantime - now;
    if (opt_time_limit && start_time) {
        int64_t remaining = start_time + opt_time_limit - now;
        if (remaining < budget)
            budget = remaining;
    }
    return budget;
}

uint64_t xelis_max_nonce(uint64_t start_nonce, uint32_t end_nonce, double rate, int64_t time_budget)
{
    // A rate from the report is never above a few 10^6 H/s; anything else
    // (negative, NaN, absurd) gives no budget of its own.
    int64_t per_second = rate >= 0 && rate < 1e12 ? int64_t(rate) : 0;
    int64_t budget = time_budget > 0 && time_budget < (int64_t(1) << 20) ? per_second * time_budget : 0;
    if (budget <= 0) {
        if (opt_blake3gpu)
            budget = start_nonce < end_nonce ? int64_t(end_nonce - start_nonce) : 0;
        else if (opt_use_gpu)
            budget = opt_batch_size;
        else
            budget = 0xFFFFF;
    }
    uint64_t max_nonce = start_nonce + uint64_t(budget < 0 ? 0 : budget);
    return max_nonce > end_nonce ? end_nonce : max_nonce;
}

void xelis_pass(thread_slot *slot, mining_work &work, thread_stage *stage, uint32_t &start_nonce,
                uint32_t end_nonce, int64_t start_time, gpu_batch_context *gpu)
{
    const int id = slot->id;
    int64_t budget = xelis_time_budget(int64_t(time(nullptr)), start_time);
    double rate = thread_stats_array[id].rate.load(std::memory_order_relaxed);
    uint64_t max_nonce = xelis_max_nonce(start_nonce, end_nonce, rate, budget);
    uint64_t hashes = 0;
    gpu_take_failure(); // only the errors of this pass's pipeline call count
    // The pipelines read their start from data word 19.
    if (opt_blake3gpu && (opt_xel || !opt_use_gpu)) {
        if (!gpu)
            return;
        work.data[19] = start_nonce;
        scanhash_xelisv2_batch_gpu_blake3(id, &work, uint32_t(max_nonce), &hashes, gpu);
        start_nonce = work.data[19];
        gpu_settle_failure(id);
        return;
    }
    if (opt_use_gpu && !opt_xel) {
        if (!gpu)
            return;
        work.data[19] = start_nonce;
        Scanhash_xelisv2_batch_hybrid_async(id, &work, uint32_t(max_nonce), &hashes, gpu);
        start_nonce = work.data[19];
        gpu_settle_failure(id);
        return;
    }
    if (!stage)
        return;
    if (opt_xel)
        scanhash_xelis(slot, work, stage, max_nonce);
    else if (!exiting.load(std::memory_order_relaxed))
        xelis_scan80(slot, work, stage, start_nonce, max_nonce);
}

uint64_t xelis_scan80(thread_slot *slot, mining_work &work, thread_stage *stage, uint32_t &start_nonce,
                      uint64_t max_nonce)
{
    const int id = slot->id;
    const uint32_t noted_target7 = work.target[7];
    if (opt_benchmark)
        work.target[7] = 0xCFF;
    uint8_t input[80];
    for (int i = 0; i < 20; i++)
        put_be32(input + 4 * i, work.data[i]);

    const uint64_t step = uint64_t(opt_threads > 0 ? opt_threads : 1);
    uint64_t nonce = uint64_t(start_nonce) + uint64_t(id);
    uint64_t done = 0;
    bool stopped = false;
    while (nonce + 3 * step < max_nonce) {
        if (restart_raised(id)) {
            stopped = true;
            break;
        }
        for (int k = 0; k < 4; k++)
            hash80(slot, work, stage, input, uint32_t(nonce + uint64_t(k) * step), noted_target7);
        done += 4;
        nonce += 4 * step;
    }
    while (!stopped && nonce < max_nonce && !restart_raised(id)) {
        hash80(slot, work, stage, input, uint32_t(nonce), noted_target7);
        done++;
        nonce += step;
    }
    start_nonce = uint32_t(max_nonce);
    work.data[19] = uint32_t(max_nonce);
    return done;
}

bool xelis_hash_le_target(const uint8_t hash[32], const uint32_t target[8])
{
    for (int w = 7; w >= 0; w--) {
        const uint8_t *p = hash + 4 * (7 - w); // word 7 is bytes 0..3, most significant first
        uint32_t h = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
        if (h != target[w])
            return h < target[w];
    }
    return true; // equal is a share
}

uint64_t scanhash_xelis(thread_slot *slot, mining_work &work, thread_stage *stage, uint64_t max_nonce)
{
    const int id = slot->id;
    const uint64_t step = uint64_t(opt_threads > 0 ? opt_threads : 1);
    // Checked before the job id is compared: there may be none.
    if (!work.job_id) {
        log_message(LOG_ERR, "scanhash_xelis: work->job_id is NULL! Not hashing.");
        return 0;
    }
    if (work.miner_work_len == 0) {
        log_message(LOG_ERR, "scanhash_xelis: mining buffer len is 0!");
        return 0;
    }
    const size_t len = work.miner_work_len < sizeof work.miner_work ? size_t(work.miner_work_len)
                                                                     : sizeof work.miner_work;
    const uint64_t offset = work.miner_work_nonce_offset;
    if (offset > len || len - offset < 8) {
        log_message(LOG_ERR, "scanhash_xelis: nonce offset %llu outside the mining buffer", (unsigned long long)offset);
        return 0;
    }

    // last_job_id holds at most 63 characters: longer ids compare on those.
    // A job goes on after the highest nonce reached on it: the thread's own
    // place on the job it hashed last, else the miners' mark for a job that
    // comes back after another (a fee interlude), else the thread's id. The
    // scan does not stop at a share, so it is already past the last one:
    // going back would hash nonces again and send their shares twice.
    const size_t stored = sizeof stage->last_job_id - 1;
    if (strncmp(stage->last_job_id, work.job_id, stored) != 0) {
        stage->xel_scan_nonce = nonce_progress_resume_xelis(work) + uint64_t(id);
        snprintf(stage->last_job_id, sizeof stage->last_job_id, "%s", work.job_id);
    }
    uint64_t nonce = stage->xel_scan_nonce;
    if (work.xel_nonce) {
        nonce = std::max(nonce, work.xel_nonce + step);
        if (opt_debug)
            log_message(LOG_DEBUG, "Restarting Thread %d at nonce %d", id, int(nonce));
    }

    uint64_t done = 0;
    uint8_t hash[32];
    while (nonce < max_nonce && !restart_raised(id)) {
        memcpy(work.miner_work + offset, &nonce, 8); // little-endian
        xelis_v2_hash(work.miner_work, len, hash, stage, id);
        thread_stats_array[id].hashes.fetch_add(1, std::memory_order_relaxed);
        done++;
        if (xelis_hash_le_target(hash, work.target)) {
            if (opt_debug) {
                char hash_hex[65], target_hex[65];
                to_hex(hash, 32, hash_hex);
                for (int w = 7; w >= 0; w--)
                    snprintf(target_hex + 8 * (7 - w), 9, "%08x", work.target[w]);
                log_message(LOG_DEBUG, "hash:   %s", hash_hex);
                log_message(LOG_DEBUG, "target: %s", target_hex);
            }
            if (devfee_active.load(std::memory_order_relaxed))
                log_message(LOG_INFO, "\x1b[33mSHARE FOUND!! by DevFee thread %d", id);
            else
                log_message(LOG_INFO, "\x1b[01;32mSHARE FOUND!! by thread %d", id);
            work.xel_nonce = nonce;
            if (opt_debug) {
                char nonce_hex[17];
                to_hex(work.miner_work + offset, 8, nonce_hex);
                log_message(LOG_DEBUG, "XELIS nonce bytes injected (LE): %s", nonce_hex);
            }
            uint8_t reversed[32];
            for (int i = 0; i < 32; i++)
                reversed[i] = hash[31 - i];
            work_set_target_ratio(&work, reversed);
            submit_work_request(slot, &work);
        }
        nonce += step;
        stage->xel_scan_nonce = nonce;
    }
    // Every nonce this thread hashed lies below this base plus its id.
    nonce_progress_note_xelis(work, nonce >= uint64_t(id) ? nonce - uint64_t(id) : 0);
    return done;
}
