// Share submission: the stale tests that keep old or foreign shares from the
// pool, and the Stratum submit lines of the HooHash, XELIS and classic pools.
#include "pool/submit.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/hex.h"
#include "core/log.h"
#include "core/options.h"
#include "core/rolling_report.h"
#include "mining/work.h"
#include "pool/devfee_switch.h"
#include "pool/share_result.h"
#include "pool/stratum.h"
#include "pool/stratum_session.h"
#include "pool/submit_http.h"

namespace {

std::string hex_u32(uint32_t word, bool most_significant_first)
{
    uint8_t b[4];
    std::memcpy(b, &word, 4);
    if (most_significant_first)
        std::swap(b[0], b[3]), std::swap(b[1], b[2]);
    return bin2hex(b, 4);
}

std::string text_of(const char *s, std::size_t max)
{
    return s ? std::string(s, strnlen(s, max)) : std::string();
}

// The session a share belongs to: the one its work was built from, so that
// a share never reaches the other pool.
stratum_session &share_session(const mining_work &work) { return work.devfee_work ? devfee_ctx : stratum; }

bool stale_session(const mining_work &work, bool fee_active)
{
    if ((work.devfee_work != 0) == fee_active)
        return false;
    log_message(LOG_DEBUG, "Stale work after pool switch, dropping share.");
    return true;
}

// A failed send of a fee share is not retried: the user's mining must not
// wait on the fee pool, nor end with it.
bool send_failed(const mining_work &work) { return work.devfee_work != 0; }

bool submit_hoohash(const mining_work &work)
{
    bool fee_active;
    char latest[sizeof work.hoo_job_id];
    {
        std::lock_guard<std::mutex> guard(current_work_lock);
        fee_active = devfee_active.load(std::memory_order_relaxed) != 0;
        if (!fee_active) {
            std::memcpy(latest, current_work.hoo_job_id, sizeof latest);
        } else {
            std::lock_guard<std::mutex> session_guard(devfee_ctx.work_lock);
            std::memcpy(latest, devfee_ctx.work.hoo_job_id, sizeof latest);
        }
    }
    latest[sizeof latest - 1] = '\0';
    if (stale_session(work, fee_active))
        return true;
    const std::string job = text_of(work.hoo_job_id, sizeof work.hoo_job_id);
    if (job != latest) {
        log_message(LOG_WARNING, "Not submitting stale share: job %s is not current (latest is %s)",
                    log_escape(job).c_str(), log_escape(latest).c_str());
        return true;
    }

    print_rolling_hashrate(opt_threads);
    if (opt_debug) {
        char nonce[17];
        snprintf(nonce, sizeof nonce, "%016" PRIx64, work.hoo_nonce);
        log_message(LOG_DEBUG, "HOO submit: worker=%s job_id=%s nonce=%s pow_hash=%s",
                    text_of(work.worker_name, sizeof work.worker_name).c_str(), log_escape(job).c_str(), nonce,
                    bin2hex(work.hoo_pow_hash, 32).c_str());
    }
    const std::string line = hoohash_submit_line(work);
    if (opt_debug)
        log_message(LOG_DEBUG, "Submitting JSON: %s", line.c_str());
    if (!stratum_send_line(share_session(work), line)) {
        log_message(LOG_ERR, "submit_upstream_work stratum_send_line failed (Hoohash)");
        return send_failed(work);
    }
    devfee_switch_check();
    return true;
}

bool submit_xelis(const mining_work &work)
{
    if (stale_session(work, devfee_active.load(std::memory_order_relaxed) != 0))
        return true;
    print_rolling_hashrate(opt_threads);
    stratum_session &session = share_session(work);
    const std::string worker = text_of(session.xel_worker, sizeof session.xel_worker);
    if (opt_debug) {
        log_message(LOG_DEBUG, "XELIS submit: nonce=%s job_id=%s worker=%s",
                    bin2hex(reinterpret_cast<const uint8_t *>(&work.xel_nonce), 8).c_str(),
                    log_escape(work.job_id ? work.job_id : "").c_str(), log_escape(worker).c_str());
        if (work.devfee_work)
            log_message(LOG_DEBUG, "XELIS submit: WAS TO DEVFEE");
    }
    const std::string line = xelis_submit_line(work, worker.c_str());
    if (opt_debug)
        log_message(LOG_DEBUG, "Submitting JSON: %s", line.c_str());
    if (!stratum_send_line(session, line)) {
        log_message(LOG_ERR, "submit_upstream_work stratum_send_line failed");
        return send_failed(work);
    }
    devfee_count_share(session);
    devfee_switch_check();
    share_result(1, &work, nullptr);
    return true;
}

bool selected_algo_is_sia()
{
    return selected_algo >= 0 && selected_algo < ALGO_COUNT && algo_names[selected_algo] &&
           std::strcmp(algo_names[selected_algo], "sia") == 0;
}

bool submit_classic(CURL *curl, const mining_work &work)
{
    if (stale_session(work, devfee_active.load(std::memory_order_relaxed) != 0))
        return true;
    if (!selected_algo_is_sia()) {
        bool same;
        {
            std::lock_guard<std::mutex> guard(current_work_lock);
            same = std::memcmp(&work.data[1], &current_work.data[1], 32) == 0;
        }
        if (!same) {
            // Always shown: a share found by a miner is never dropped without a word.
            log_message(LOG_DEBUG, "DEBUG: stale work detected, discarding");
            return true;
        }
    }
    if (!pool_uses_stratum.load())
        return submit_http_work(curl, work);

    stratum_session &session = share_session(work);
    // A fee share carries the fee session's login name; a user share the user's.
    const char *user = work.devfee_work && work.worker_name[0] ? work.worker_name : opt_user_copies;
    const std::string line = classic_submit_line(work, text_of(user, 128).c_str());
    stratum.sharediff.store(work.sharediff);
    if (!stratum_send_line(session, line)) {
        log_message(LOG_ERR, "submit_upstream_work stratum_send_line failed");
        return send_failed(work);
    }
    return true;
}

} // namespace

std::string hoohash_submit_line(const mining_work &work)
{
    char nonce[17];
    snprintf(nonce, sizeof nonce, "%016" PRIx64, work.hoo_nonce);
    return "{\"id\":4,\"method\":\"mining.submit\",\"params\":[\"" +
           json_escape(text_of(work.worker_name, sizeof work.worker_name)) + "\",\"" +
           json_escape(text_of(work.hoo_job_id, sizeof work.hoo_job_id)) + "\",\"" + nonce + "\",\"" +
           bin2hex(work.hoo_pow_hash, 32) + "\"]}";
}

std::string xelis_submit_line(const mining_work &work, const char *worker)
{
    return "{\"id\":4,\"method\":\"mining.submit\",\"params\":[\"" + json_escape(worker ? worker : "") +
           "\",\"" + json_escape(work.job_id ? work.job_id : "") + "\",\"" +
           bin2hex(reinterpret_cast<const uint8_t *>(&work.xel_nonce), 8) + "\"]}";
}

std::string classic_submit_line(const mining_work &work, const char *user)
{
    std::string ntime, nonce, xnonce2;
    if (selected_algo_is_sia()) {
        ntime = hex_u32(work.data[10], true);
        nonce = hex_u32(work.data[8], true);
        char low[5];
        snprintf(low, sizeof low, "%04x", unsigned(work.data[9] & 0xffff));
        xnonce2 = low;
    } else {
        ntime = hex_u32(work.data[17], false);
        nonce = hex_u32(work.data[19], false);
        if (work.xnonce2 && work.xnonce2_len)
            xnonce2 = bin2hex(work.xnonce2, std::size_t(work.xnonce2_len));
    }
    return "{\"method\": \"mining.submit\", \"params\": [\"" + json_escape(user ? user : "") + "\", \"" +
           json_escape(work.job_id ? work.job_id : "") + "\", \"" + xnonce2 + "\", \"" + ntime + "\", \"" +
           nonce + "\"], \"id\":4}";
}

bool submit_upstream_work(CURL *curl, const mining_work &work)
{
    if (opt_hoo)
        return submit_hoohash(work);
    if (opt_xel)
        return submit_xelis(work);
    return submit_classic(curl, work);
}
