// The per-job record of how far the miners got, so that a job that comes back
// is continued instead of hashed again.
#include "mining/nonce_progress.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "mining/work.h"

namespace {

// What a job is known by: HooHash jobs by their id and header, XELIS jobs by
// their id and mining buffer less its nonce.
struct job_key {
    bool xelis = false;
    char job_id[sizeof(mining_work::hoo_job_id)] = {};
    uint64_t header_len = 0;
    uint8_t header[sizeof(mining_work::hoo_header)] = {};
};

struct job_mark {
    bool used = false;
    job_key key;
    uint64_t next;      // every base handed out from now on is at least this
    uint64_t last_use;  // for forgetting the least recently used job
};

std::mutex marks_lock; // guards everything below
std::array<job_mark, nonce_progress_jobs> marks;
uint64_t use_clock = 0;

job_key hoohash_key(const mining_work &work)
{
    job_key key;
    std::memcpy(key.job_id, work.hoo_job_id, sizeof key.job_id);
    key.header_len = work.hoo_header_len;
    std::memcpy(key.header, work.hoo_header, sizeof key.header);
    return key;
}

job_key xelis_key(const mining_work &work)
{
    job_key key;
    key.xelis = true;
    if (work.job_id)
        std::strncpy(key.job_id, work.job_id, sizeof key.job_id - 1);
    key.header_len = work.miner_work_len;
    std::size_t len = std::min<std::size_t>(std::size_t(work.miner_work_len), sizeof work.miner_work);
    std::memcpy(key.header, work.miner_work, len);
    // The scan writes each nonce into the buffer: it is no part of the job.
    if (work.miner_work_nonce_offset < len && len - work.miner_work_nonce_offset >= 8)
        std::memset(key.header + work.miner_work_nonce_offset, 0, 8);
    return key;
}

bool same_job(const job_mark &mark, const job_key &key)
{
    std::size_t len = std::size_t(key.header_len);
    if (len > sizeof key.header)
        len = sizeof key.header;
    return mark.used && mark.key.xelis == key.xelis && mark.key.header_len == key.header_len &&
           std::strncmp(mark.key.job_id, key.job_id, sizeof key.job_id) == 0 &&
           std::memcmp(mark.key.header, key.header, len) == 0;
}

job_mark *find_locked(const job_key &key)
{
    for (job_mark &mark : marks)
        if (same_job(mark, key))
            return &mark;
    return nullptr;
}

uint64_t resume(const job_key &key, uint64_t start)
{
    std::lock_guard<std::mutex> guard(marks_lock);
    if (job_mark *mark = find_locked(key)) {
        mark->last_use = ++use_clock;
        return mark->next;
    }
    job_mark *slot = &marks[0];
    for (job_mark &mark : marks) {
        if (!mark.used) {
            slot = &mark;
            break;
        }
        if (mark.last_use < slot->last_use)
            slot = &mark;
    }
    slot->used = true;
    slot->key = key;
    slot->next = start;
    slot->last_use = ++use_clock;
    return slot->next;
}

void note(const job_key &key, uint64_t next)
{
    std::lock_guard<std::mutex> guard(marks_lock);
    if (job_mark *mark = find_locked(key)) {
        if (next > mark->next)
            mark->next = next;
        mark->last_use = ++use_clock;
    }
}

} // namespace

uint64_t nonce_progress_resume(const mining_work &work) { return resume(hoohash_key(work), work.hoo_start_nonce); }

void nonce_progress_note(const mining_work &work, uint64_t next) { note(hoohash_key(work), next); }

uint64_t nonce_progress_resume_xelis(const mining_work &work) { return resume(xelis_key(work), 0); }

void nonce_progress_note_xelis(const mining_work &work, uint64_t next) { note(xelis_key(work), next); }

void nonce_progress_clear()
{
    std::lock_guard<std::mutex> guard(marks_lock);
    for (job_mark &mark : marks)
        mark.used = false;
    use_clock = 0;
}
