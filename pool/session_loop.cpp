// The session loop of the Stratum threads: reconnection with retries, new jobs
// into work, and the reading of the pool's lines.
#include "pool/session_loop.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/exit.h"
#include "core/log.h"
#include "core/options.h"
#include "core/rolling_report.h"
#include "mining/work.h"
#include "pool/devfee_switch.h"
#include "pool/queue.h"
#include "pool/share_result.h"
#include "pool/share_stats.h"
#include "pool/stratum.h"
#include "pool/stratum_session.h"

std::atomic<uint32_t> current_job_count{0};

namespace {

using steady = std::chrono::steady_clock;

// Longest single wait: the loop looks at `exiting` (and at url_changed) at
// least this often, however long the time-out.
constexpr int poll_slice_ms = 250;

bool is_exiting() { return exiting.load(std::memory_order_relaxed) != 0; }

// The session whose work the miners are given is the one devfee_active names.
// Read with current_work_lock held, as devfee_active is written only there.
bool session_is_active(const stratum_session &session)
{
    return (devfee_active.load(std::memory_order_relaxed) != 0) == session.fee;
}

bool connected(stratum_session &session)
{
    std::lock_guard<std::mutex> guard(session.sock_lock);
    return session.http_conn != nullptr;
}

void close_session(stratum_session &session)
{
    close_stratum_connection(session);
    // Fee shares could only fail on a lost connection: the user's session
    // takes over at once.
    if (session.fee)
        devfee_session_lost();
}

const char *login_user(const session_profile &profile) { return profile.user ? profile.user : opt_user.load(); }
const char *login_password(const session_profile &profile)
{
    return profile.password ? profile.password : opt_pass.load();
}

enum class connect_outcome { connected, gave_up, exiting, url_changed };

bool url_change_pending() { return url_changed.load() != 0; }

// Connection attempts until one succeeds; the failure count starts afresh
// each time the session is found disconnected. A new URL from the API ends
// the attempts on the old one at once, so that the next attempt is made to
// the new URL.
connect_outcome connect_session(stratum_session &session, const session_profile &profile)
{
    int failures = 0;
    for (;;) {
        if (is_exiting())
            return connect_outcome::exiting;
        if (profile.url_change && url_change_pending())
            return connect_outcome::url_changed;
        {
            // A fee session that is not being mined has no business stopping
            // the miners while it reconnects.
            std::lock_guard<std::mutex> guard(current_work_lock);
            if (session_is_active(session)) {
                current_work_time.store(0);
                raise_all_restart_flags();
            }
        }
        if (session_connect_attempt(session, login_user(profile), login_password(profile)))
            return connect_outcome::connected;
        close_stratum_connection(session);
        // After start-up the fee session retries without end: an outage of
        // the fee pool must never stop the user's mining.
        if (opt_retries >= 0 && !session.fee) {
            if (failures >= opt_retries) {
                log_message(LOG_ERR, "...terminating workio thread");
                stop_workio();
                return connect_outcome::gave_up;
            }
            failures++;
        }
        if (!opt_benchmark)
            log_message(LOG_ERR, "...retry after %d seconds", opt_retry_pause);
        if (!pause_unless_exiting(opt_retry_pause, profile.url_change ? url_change_pending : nullptr))
            return is_exiting() ? connect_outcome::exiting : connect_outcome::url_changed;
    }
}

// A HooHash job as the miners know it: its id and its header. A pool may
// change the header under the same id; that is new work all the same.
struct hoohash_job_key {
    std::string id;
    std::string header;
};

bool same_job(const hoohash_job_key &job, const mining_work &work)
{
    return job.id == work.hoo_job_id && work.hoo_header_len <= sizeof work.hoo_header &&
           job.header == std::string_view(reinterpret_cast<const char *>(work.hoo_header), work.hoo_header_len);
}

// True when the pass ends here (current_work took the new job).
bool hoohash_job_step(stratum_session &session, const session_profile &profile, bool &applied)
{
    applied = false;
    hoohash_job_key job;
    {
        std::lock_guard<std::mutex> guard(session.work_lock);
        job.id.assign(session.hoo_job_id, strnlen(session.hoo_job_id, sizeof session.hoo_job_id));
        std::size_t len = session.hoo_header_len < sizeof session.hoo_header ? session.hoo_header_len
                                                                             : sizeof session.hoo_header;
        job.header.assign(reinterpret_cast<const char *>(session.hoo_header), len);
    }
    if (job.id.empty())
        return false;

    std::string current_id;
    {
        std::lock_guard<std::mutex> guard(current_work_lock);
        bool active = session_is_active(session);
        bool own_stale = !same_job(job, session.work);
        bool current_stale = active && !same_job(job, current_work);
        if (!own_stale && !current_stale)
            return false;
        applied = true;
        if (!job_to_work(session, session.work))
            return false;
        if (!active)
            return false; // kept for the next switch
        if (!job_to_work(session, current_work))
            return false;
        current_work_time.store(int64_t(time(nullptr)));
        current_id.assign(current_work.hoo_job_id, strnlen(current_work.hoo_job_id, sizeof current_work.hoo_job_id));
    }
    uint32_t count = current_job_count.fetch_add(1) + 1;
    if (count % 10 == 0 && profile.hoo_job_line)
        log_message(LOG_INFO, profile.hoo_job_line, log_escape(current_id).c_str());
    if (profile.rolling_report)
        print_rolling_hashrate(opt_threads);
    raise_all_restart_flags();
    return true;
}

// The pool's host as the log shows it: the URL may have come from a pool
// (X-Stratum) or an API client.
std::string url_host_text()
{
    const char *host = opt_url_host.load();
    return log_escape(host ? host : "");
}

const char *algo_name()
{
    return selected_algo >= 0 && selected_algo < ALGO_COUNT && algo_names[selected_algo] ? algo_names[selected_algo]
                                                                                       : "";
}

void log_block(const char *prefix, int32_t height)
{
    double diff = network_diff.load();
    if (diff > 0)
        log_message(LOG_HIGHLIGHT, "%s%s block %d, diff %.8f", prefix, algo_name(), height, diff);
    else
        log_message(LOG_HIGHLIGHT, "%s%s %s block %d", prefix, url_host_text().c_str(), algo_name(), height);
}

unsigned long job_number(const stratum_session &session)
{
    return session.job.job_id ? std::strtoul(session.job.job_id->c_str(), nullptr, 16) : 0;
}

void block_step(stratum_session &session, const session_profile &profile, uint32_t &last_height)
{
    const bool fee_active = devfee_active.load(std::memory_order_relaxed) != 0;
    const uint32_t height = uint32_t(session.height);
    switch (profile.block_step) {
    case block_step_form::user:
        if (session.job.clean || !opt_xel) {
            if (!opt_quiet && height != last_height) {
                last_height = height;
                log_block("", session.height);
            }
            raise_all_restart_flags();
        }
        break;
    case block_step_form::fee:
        if (!session.job.clean && opt_xel) {
            if (opt_debug && !opt_quiet && !fee_active) {
                log_message(LOG_HIGHLIGHT, "DEVFEE %s asks job %lu for block %d", url_host_text().c_str(),
                            job_number(session), session.height);
                raise_all_restart_flags();
            }
        } else if (fee_active) {
            if (!opt_quiet && height != last_height) {
                last_height = height;
                log_block("DEVFEE ", session.height);
            }
            raise_all_restart_flags();
        }
        break;
    case block_step_form::fee_xelis:
        if (opt_xel)
            break;
        if (!session.job.clean) {
            if (opt_debug && !opt_quiet) {
                log_message(LOG_HIGHLIGHT, "%s asks job %lu for block %d", url_host_text().c_str(), job_number(session),
                            session.height);
                raise_all_restart_flags();
            }
        } else {
            if (!opt_quiet && height != last_height) {
                last_height = height;
                log_block("", session.height);
            }
            raise_all_restart_flags();
            if (opt_show_diff && !opt_quiet) {
                std::lock_guard<std::mutex> guard(current_work_lock);
                log_message(LOG_INFO, "\x1b[35mGot new DEVFEE work job: %s",
                            log_escape(current_work.job_id ? current_work.job_id : "").c_str());
                if (devfee_active.load(std::memory_order_relaxed) && job_to_work(session, current_work)) {
                    current_work_time.store(int64_t(time(nullptr)));
                    raise_all_restart_flags();
                }
            }
        }
        break;
    }
}

void classic_job_step(stratum_session &session, const session_profile &profile, uint32_t &last_height)
{
    if (!session.job.job_id)
        return;
    const std::string id = *session.job.job_id;
    bool current_taken = false;
    std::string current_id;
    {
        std::lock_guard<std::mutex> guard(current_work_lock);
        if (current_work.job_id && id == current_work.job_id)
            return;
        if (!job_to_work(session, session.work))
            return;
        if (opt_debug && profile.updated_work_line)
            log_message(LOG_INFO, profile.updated_work_line,
                        log_escape(session.work.job_id ? session.work.job_id : "").c_str());
        if (session_is_active(session) && job_to_work(session, current_work)) {
            current_work_time.store(int64_t(time(nullptr)));
            current_taken = true;
            current_id = current_work.job_id ? current_work.job_id : "";
        }
    }
    if (current_taken) {
        if (profile.new_job_line)
            log_message(LOG_INFO, profile.new_job_line, log_escape(current_id).c_str());
        raise_all_restart_flags();
    }
    block_step(session, profile, last_height);
}

enum class wait_outcome { data, timed_out, interrupted };

// Waits for something to read for at most `timeout` seconds, in slices, so
// that the exit and a URL change are seen in time.
wait_outcome wait_for_data(stratum_session &session, const session_profile &profile)
{
    const auto deadline = steady::now() + std::chrono::seconds(opt_timeout > 0 ? opt_timeout : 0);
    for (;;) {
        if (is_exiting() || (profile.url_change && url_changed.load()))
            return wait_outcome::interrupted;
        // A fee period without a fee share ends on time, which no share
        // event would tell.
        devfee_period_check();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0)
            return wait_outcome::timed_out;
        int slice = int(left < poll_slice_ms ? left : poll_slice_ms);
        auto began = steady::now();
        if (stratum_wait_data(session, slice))
            return wait_outcome::data;
        // A wait that failed at once (a dead connection) is not waited out.
        if (steady::now() - began < std::chrono::milliseconds(slice / 2))
            return wait_outcome::timed_out;
    }
}

void read_step(stratum_session &session, const session_profile &profile)
{
    switch (wait_for_data(session, profile)) {
    case wait_outcome::interrupted:
        return;
    case wait_outcome::timed_out:
        log_message(LOG_ERR, "%s", profile.timeout_line);
        close_session(session);
        log_message(LOG_ERR, "%s", profile.interrupted_line);
        return;
    case wait_outcome::data:
        break;
    }
    std::optional<std::string> line = stratum_recv_line(session);
    if (!line) {
        close_session(session);
        log_message(LOG_ERR, "%s", profile.interrupted_line);
        return;
    }
    if (!dispatch_stratum_method(session, *line) && !line_is_server_method(*line))
        process_stratum_answer(session, *line);
}

} // namespace

void stop_workio()
{
    if (workio_thread_index >= 0 && thread_slots)
        queue_push(thread_slots[workio_thread_index].q, nullptr);
}

bool pause_unless_exiting(int seconds, bool (*interrupted)())
{
    auto stop = [interrupted] { return is_exiting() || (interrupted && interrupted()); };
    const auto deadline = steady::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
    while (steady::now() < deadline) {
        if (stop())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !stop();
}

bool session_connect_attempt(stratum_session &session, const char *user, const char *password)
{
    session.logging_in.store(true);
    {
        std::lock_guard<std::mutex> outer(current_work_lock);
        std::lock_guard<std::mutex> inner(session.work_lock);
        std::memset(session.hoo_job_id, 0, sizeof session.hoo_job_id);
        std::memset(session.work.hoo_job_id, 0, sizeof session.work.hoo_job_id);
        // The shares of the last connection's job are stale until the new
        // connection sends that job again.
        if (session_is_active(session))
            std::memset(current_work.hoo_job_id, 0, sizeof current_work.hoo_job_id);
    }
    bool logged_in = open_stratum_connection(session, session.pool_url) && stratum_subscribe(session, user) &&
                     send_authorize(session, user, password);
    // A refused login never carries shares: the connection goes first.
    if (!logged_in)
        close_stratum_connection(session);
    session.logging_in.store(false);
    return logged_in;
}

void run_session_loop(stratum_session &session, const session_profile &profile)
{
    uint32_t last_height = 0;
    while (!is_exiting()) {
        if (profile.rolling_report)
            print_rolling_hashrate(opt_threads);

        if (profile.url_change && url_changed.exchange(false)) {
            close_stratum_connection(session);
            const char *url = opt_url.load();
            if (url && session.pool_url != url) {
                session.pool_url = url;
                log_message(LOG_HIGHLIGHT, "Connection changed to %s", url_host_text().c_str());
            } else if (!opt_quiet) {
                log_message(LOG_DEBUG, "Stratum connection reset");
            }
        }

        if (!connected(session)) {
            if (session.fee)
                devfee_session_lost();
            connect_outcome outcome = connect_session(session, profile);
            if (outcome == connect_outcome::gave_up)
                return;
            if (outcome == connect_outcome::exiting)
                break;
            // Connected, or a new URL to take at the top of the next pass.
            continue;
        }

        bool hoohash_applied = false;
        if (opt_hoo && profile.hoohash_step && hoohash_job_step(session, profile, hoohash_applied))
            continue;
        if (!hoohash_applied)
            classic_job_step(session, profile, last_height);

        read_step(session, profile);
    }
}
