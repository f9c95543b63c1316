// The per-job record of how far the miners got, so that a job that comes back
// is continued instead of hashed again.
#include "mining/nonce_progress.h"

#include <array>
#include <cstring>
#include <mutex>

#include "mining/work.h"

namespace {

struct job_mark {
    bool used = false;
    char job_id[sizeof(mining_work::hoo_job_id)];
    uint64_t header_len;
    uint8_t header[sizeof(mining_work::hoo_header)];
    uint64_t next;      // every base handed out from now on is at least this
    uint64_t last_use;  // for forgetting the least recently used job
};

std::mutex marks_lock; // guards everything below
std::array<job_mark, nonce_progress_jobs> marks;
uint64_t use_clock = 0;

bool same_job(const job_mark &mark, const mining_work &work)
{
    std::size_t len = std::size_t(work.hoo_header_len);
    if (len > sizeof work.hoo_header)
        len = sizeof work.hoo_header;
    return mark.used && mark.header_len == work.hoo_header_len &&
           std::strncmp(mark.job_id, work.hoo_job_id, sizeof mark.job_id) == 0 &&
           std::memcmp(mark.header, work.hoo_header, len) == 0;
}

job_mark *find_locked(const mining_work &work)
{
    for (job_mark &mark : marks)
        if (same_job(mark, work))
            return &mark;
    return nullptr;
}

} // namespace

uint64_t nonce_progress_resume(const mining_work &work)
{
    std::lock_guard<std::mutex> guard(marks_lock);
    if (job_mark *mark = find_locked(work)) {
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
    std::memcpy(slot->job_id, work.hoo_job_id, sizeof slot->job_id);
    slot->header_len = work.hoo_header_len;
    std::memcpy(slot->header, work.hoo_header, sizeof slot->header);
    slot->next = work.hoo_start_nonce;
    slot->last_use = ++use_clock;
    return slot->next;
}

void nonce_progress_note(const mining_work &work, uint64_t next)
{
    std::lock_guard<std::mutex> guard(marks_lock);
    if (job_mark *mark = find_locked(work)) {
        if (next > mark->next)
            mark->next = next;
        mark->last_use = ++use_clock;
    }
}

void nonce_progress_clear()
{
    std::lock_guard<std::mutex> guard(marks_lock);
    for (job_mark &mark : marks)
        mark.used = false;
    use_clock = 0;
}
