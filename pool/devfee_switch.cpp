// The developer-fee switch: counts per session and the move of current_work
// between the two sessions.
#include "pool/devfee_switch.h"

#include <cstring>
#include <string>

#include "core/log.h"
#include "core/options.h"
#include "mining/work.h"
#include "pool/share_stats.h"
#include "pool/stratum_session.h"

std::atomic<uint64_t> user_share_count{0};
std::atomic<uint64_t> devfee_share_count{0};
std::mutex devfee_switch_lock;

namespace {

using steady = std::chrono::steady_clock;

steady::time_point steady_now() { return steady::now(); }

// The times of the fee periods, under devfee_switch_lock.
struct period_times {
    steady::time_point (*now)() = steady_now;
    bool known = false;            // user_since is set
    steady::time_point user_since; // the user's session has had the miners since
    steady::duration user_time{};  // the user's stretches before user_since
    steady::time_point fee_since;  // the fee session has had them since
    steady::duration fee_limit{};
    steady::time_point fee_barred_until; // after a period ended by its time or a lost connection
};
period_times times;

steady::time_point time_now()
{
    steady::time_point now = times.now();
    if (!times.known) {
        times.user_since = now;
        times.known = true;
    }
    return now;
}

// Fee time : user time at the threshold.
constexpr double fee_time_per_user_time = devfee_threshold / (1.0 - devfee_threshold);

// The user's pace is taken over all of the user's time, the waits after
// earlier periods included, against all the user's accepted shares: a long
// wait brings its shares with it, so it leaves the pace, and the limit, as
// they were.
steady::duration fee_period_limit(steady::duration user_time, uint64_t user_accepted)
{
    const steady::duration floor = devfee_period_floor;
    if (user_accepted == 0)
        return floor;
    auto per_share = std::chrono::duration<double>(user_time) / double(user_accepted);
    auto limit = std::chrono::duration_cast<steady::duration>(per_share * devfee_period_factor);
    return limit > floor ? limit : floor;
}

// Called with devfee_switch_lock held as a period ends without the shares to
// make it up: the next waits until the user has mined for the time this one
// took, at the threshold.
void bar_next_period(steady::time_point now)
{
    const auto fee_time = std::chrono::duration<double>(now - times.fee_since);
    times.fee_barred_until = now + std::chrono::duration_cast<steady::duration>(fee_time / fee_time_per_user_time);
    times.user_since = now;
}

double fee_ratio(uint64_t user, uint64_t fee)
{
    uint64_t total = user + fee;
    return total ? double(fee) / double(total) : 0.0;
}

// A work that a switch may move to: the dialect's job is present.
bool session_has_job(stratum_session &session)
{
    if (opt_hoo)
        return session.work.hoo_job_id[0] != '\0';
    if (opt_xel && !session.xelis_ready.load())
        return false;
    return session.work.job_id != nullptr;
}

const char *session_job_text(const stratum_session &session)
{
    if (opt_hoo)
        return session.work.hoo_job_id;
    return session.work.job_id ? session.work.job_id : "";
}

// Read alone, not nested: the fee session's connection can go at any time,
// but devfee_session_lost runs after every close and takes the switch lock,
// so a switch made on a connection seen alive is undone there.
bool session_connected(stratum_session &session)
{
    std::lock_guard<std::mutex> guard(session.sock_lock);
    return session.http_conn != nullptr;
}

// Moves current_work to `from`'s own work. Called with devfee_switch_lock
// and current_work_lock held, and `from`'s work_lock. The copy is made aside
// first, so that current_work stays whole when memory runs out.
bool move_current_work(stratum_session &from)
{
    mining_work copy{};
    if (!work_copy(copy, from.work))
        return false;
    const int fee_flag = from.fee ? 1 : 0;
    copy.devfee_work = fee_flag;
    work_free(current_work);
    std::memcpy(&current_work, &copy, sizeof copy); // current_work takes over copy's heap members
    devfee_active.store(uint8_t(fee_flag), std::memory_order_relaxed);
    return true;
}

} // namespace

void devfee_count_share(const stratum_session &session)
{
    if (session.fee)
        devfee_share_count.fetch_add(1, std::memory_order_relaxed);
    else
        user_share_count.fetch_add(1, std::memory_order_relaxed);
}

void devfee_switch_check()
{
    std::lock_guard<std::mutex> decision(devfee_switch_lock);
    const steady::time_point now = time_now();
    uint64_t user = user_share_count.load(std::memory_order_relaxed);
    uint64_t fee = devfee_share_count.load(std::memory_order_relaxed);
    if (user < devfee_min_user_shares || user + fee == 0)
        return;
    double ratio = fee_ratio(user, fee);

    // The fee session's connection is looked at before any work lock is held.
    bool fee_up = devfee_active.load(std::memory_order_relaxed) || session_connected(devfee_ctx);

    bool switched = false;
    bool ended = false;
    bool active;
    std::string fee_job;
    {
        std::lock_guard<std::mutex> work_guard(current_work_lock);
        active = devfee_active.load(std::memory_order_relaxed) != 0;
        if (active) {
            std::lock_guard<std::mutex> session_guard(stratum.work_lock);
            if (ratio >= devfee_threshold && session_has_job(stratum))
                ended = move_current_work(stratum);
        } else if (fee_up && now >= times.fee_barred_until) {
            std::lock_guard<std::mutex> session_guard(devfee_ctx.work_lock);
            if (ratio < devfee_threshold && session_has_job(devfee_ctx)) {
                fee_job = session_job_text(devfee_ctx);
                switched = move_current_work(devfee_ctx);
            }
        }
    }

    if (switched) {
        times.user_time += now - times.user_since;
        times.fee_since = now;
        times.fee_limit = fee_period_limit(times.user_time, user_shares_accepted.load(std::memory_order_relaxed));
    }
    if (ended)
        times.user_since = now;

    if (active) {
        if (ended)
            log_message(LOG_INFO, "\x1b[33mDEVFEE mining ends.... (%.4f%% devfee)", ratio * 100.0);
        else
            log_message(LOG_INFO, "\x1b[33mDEVFEE mining continues.... (%.4f%% devfee)", ratio * 100.0);
    } else if (switched) {
        log_message(LOG_INFO, "\x1b[33mSwitching to DEVFEE mining. (%.4f%% devfee so far) devfee job_id=%s",
                    ratio * 100.0, log_escape(fee_job).c_str());
    }
    if (ended || switched)
        raise_all_restart_flags();
}

void devfee_period_check()
{
    std::lock_guard<std::mutex> decision(devfee_switch_lock);
    if (!devfee_active.load(std::memory_order_relaxed))
        return;
    const steady::time_point now = time_now();
    if (now - times.fee_since < times.fee_limit)
        return;
    {
        std::lock_guard<std::mutex> work_guard(current_work_lock);
        std::lock_guard<std::mutex> session_guard(stratum.work_lock);
        if (!session_has_job(stratum) || !move_current_work(stratum))
            return;
    }
    bar_next_period(now);
    double ratio = fee_ratio(user_share_count.load(), devfee_share_count.load());
    log_message(LOG_INFO, "\x1b[33mDEVFEE mining ends.... (%.4f%% devfee)", ratio * 100.0);
    raise_all_restart_flags();
}

void devfee_set_clock(std::chrono::steady_clock::time_point (*now)())
{
    std::lock_guard<std::mutex> decision(devfee_switch_lock);
    times = period_times{};
    if (now)
        times.now = now;
}

void devfee_session_lost()
{
    std::lock_guard<std::mutex> decision(devfee_switch_lock);
    bool moved = false;
    {
        std::lock_guard<std::mutex> work_guard(current_work_lock);
        if (!devfee_active.load(std::memory_order_relaxed))
            return;
        std::lock_guard<std::mutex> session_guard(stratum.work_lock);
        moved = move_current_work(stratum);
        if (!moved) {
            // Even without a copy of the user's work the fee work must go:
            // its shares could only fail on the lost connection.
            std::memset(current_work.hoo_job_id, 0, sizeof current_work.hoo_job_id);
            current_work.devfee_work = 0;
            devfee_active.store(0, std::memory_order_relaxed);
        }
    }
    // However the fee pool lets go (a drop, a time-out, a reconnection it
    // asks for), the next period waits as after one that ran out of time:
    // otherwise a pool that drops every session keeps the miners for itself.
    bar_next_period(time_now());
    double ratio = fee_ratio(user_share_count.load(), devfee_share_count.load());
    log_message(LOG_INFO, "\x1b[33mDEVFEE mining ends.... (%.4f%% devfee)", ratio * 100.0);
    raise_all_restart_flags();
}
