// Shared state for share tests.
#include "support/share_env.h"

#include <cstring>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/options.h"
#include "pool/queue.h"
#include "pool/devfee_switch.h"
#include "pool/share_result.h"
#include "pool/share_stats.h"

// Allocates eight restart flags and eight thread stats only when none exist yet, then zeroes all
// eight on every call, so a test never inherits flags or rates that an earlier test left raised,
// even in slots above opt_threads.
void share_env_reset()
{
    // With SIGPIPE ignored, a write to a socketpair whose other end is closed fails with an error
    // instead of ending the test program.
    signal(SIGPIPE, SIG_IGN);
    opt_threads = 2;
    if (!restart_flags)
        alloc_restart_flags(8);
    if (!thread_stats_array)
        alloc_thread_stats(8);
    for (int i = 0; i < 8; i++) {
        restart_flags[i].flag.store(0);
        thread_stats_array[i].rate.store(0);
    }
    shares_accepted = 0;
    shares_rejected = 0;
    user_shares_accepted = 0;
    blocks_solved = 0;
    total_hashrate = 0;
    user_share_count = 0;
    devfee_share_count = 0;
    network_diff = 0;
    opt_hoo = true;
    opt_xel = false;
    opt_debug = false;
    opt_show_diff = false;
    opt_benchmark = false;
    opt_retries = -1;
    opt_retry_pause = 0;
    pool_uses_stratum = true;
    stratum.sharediff = 0;
    // The guard is held to the end of the function, so current_work and both sessions are cleared
    // together; current_work_lock is taken before each session's work_lock, the same order
    // set_session_job uses.
    std::lock_guard<std::mutex> guard(current_work_lock);
    devfee_active = 0;
    // The work is freed first, then zeroed, so no pointer to released memory stays in it.
    work_free(current_work);
    std::memset(&current_work, 0, sizeof current_work);
    for (stratum_session *s : {&stratum, &devfee_ctx}) {
        std::lock_guard<std::mutex> session_guard(s->work_lock);
        work_free(s->work);
        std::memset(&s->work, 0, sizeof s->work);
        s->xelis_ready = false;
        s->answers_owed = 0;
        std::memset(s->xel_worker, 0, sizeof s->xel_worker);
    }
}

void pool_pair::attach(stratum_session &s)
{
    int sv[2];
    // On failure session stays null, so detach() does nothing; peer stays -1, and poll ignores a
    // negative descriptor, so read_line() then simply times out with "".
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return;
    // The session writes through local; the test reads what it wrote from peer.
    session = &s;
    local = sv[0];
    peer = sv[1];
    std::lock_guard<std::mutex> guard(s.sock_lock);
    s.http_conn = curl_easy_init();
    s.sock = local;
    s.recv_size = 2048;
}

void pool_pair::detach()
{
    if (!session)
        return;
    close_stratum_connection(*session);
    close(local);
    close(peer);
    session = nullptr;
}

std::string pool_pair::read_line(int timeout_ms)
{
    std::string out;
    char c;
    // Reads one byte at a time so nothing past the newline is consumed and the next call starts at
    // the next line; each byte waits up to timeout_ms, and a timeout or closed peer drops any
    // partial line.
    for (;;) {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return "";
        if (recv(peer, &c, 1, 0) != 1)
            return "";
        if (c == '\n')
            return out;
        out.push_back(c);
    }
}

bool pool_pair::silent(int timeout_ms)
{
    pollfd p{peer, POLLIN, 0};
    // Only a timeout (0) counts as silent: data, a closed peer (readable at end of file) or a poll
    // error all give false.
    return poll(&p, 1, timeout_ms) == 0;
}

mining_work hoo_work(const char *job, int devfee, uint64_t nonce)
{
    mining_work w{};
    // Copying at most size - 1 bytes into the zeroed work keeps the final byte zero, so an
    // over-long job id is cut but stays terminated.
    std::strncpy(w.hoo_job_id, job, sizeof w.hoo_job_id - 1);
    std::strcpy(w.worker_name, devfee ? "feeaddr.DevFee" : "user.rig");
    w.devfee_work = devfee;
    w.hoo_nonce = nonce;
    // A fixed, non-zero hash pattern (bytes 0 to 31).
    for (int i = 0; i < 32; i++)
        w.hoo_pow_hash[i] = uint8_t(i);
    return w;
}

void set_session_job(stratum_session &session, const char *job)
{
    std::lock_guard<std::mutex> guard(current_work_lock);
    std::lock_guard<std::mutex> session_guard(session.work_lock);
    // Zeroing first keeps the id terminated when the new one fills size - 1 bytes, since strncpy
    // leaves the last byte as it was.
    std::memset(session.work.hoo_job_id, 0, sizeof session.work.hoo_job_id);
    std::strncpy(session.work.hoo_job_id, job, sizeof session.work.hoo_job_id - 1);
}

void set_current_job(const char *job, int devfee)
{
    std::lock_guard<std::mutex> guard(current_work_lock);
    std::memset(current_work.hoo_job_id, 0, sizeof current_work.hoo_job_id);
    std::strncpy(current_work.hoo_job_id, job, sizeof current_work.hoo_job_id - 1);
    current_work.devfee_work = devfee;
}

// exchange(0) comes before && so every flag is cleared even after one was found low; with flags
// {0, 1}, i = 0 gives false and i = 1 still clears the raised flag.
bool restart_flags_raised()
{
    bool all = true;
    for (int i = 0; i < opt_threads; i++)
        all = restart_flags[i].flag.exchange(0) && all;
    return all;
}

std::vector<mining_work> drain_submitted_shares(thread_queue *q)
{
    // Each share's work is copied before free_workio_request, so nothing is read from a released
    // request.
    queue_freeze(q);
    std::vector<mining_work> out;
    while (void *item = queue_pop(q)) {
        auto *request = static_cast<workio_request *>(item);
        mining_work copy{};
        work_copy(copy, *request->work);
        out.push_back(copy);
        free_workio_request(request);
    }
    return out;
}
