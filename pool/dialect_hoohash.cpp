// The HooHash dialect, the road of the live network: the subscribe answer,
// mining.notify read straight from the line (its header words are unsigned
// 64-bit), the job turned into work, and the submit line.
#include "pool/dialect.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <simdjson.h>

#include "core/hex.h"
#include "core/host.h"
#include "core/log.h"
#include "core/options.h"
#include "core/rolling_report.h"
#include "mining/work.h"
#include "pool/devfee_switch.h"
#include "pool/stratum.h"
#include "pool/stratum_session.h"
#include "pool/submit.h"

namespace {

constexpr std::size_t hoo_max_words = 31; // and the timestamp makes 32

std::string hoohash_subscribe_params(stratum_session &) { return ""; }

// Whatever the pool answers: a HooHash pool's answer carries nothing the
// miner needs.
subscribe_verdict hoohash_subscribe_answer(stratum_session &, json_t *, bool)
{
    log_message(LOG_HIGHLIGHT, "Detected Hoohash stratum protocol, enabling opt_hoo mode.");
    return subscribe_verdict::ok;
}

// The HooHash notify, the line of every block, read without a jansson tree:
// its header words are unsigned 64-bit and mostly above what jansson takes.
// Nothing when the line is not a HooHash notify.
std::optional<bool> hoohash_notify_line(stratum_session &session, std::string_view line)
{
    simdjson::dom::element root;
    if (stratum_line_parser().parse(line.data(), line.size()).get(root) != simdjson::SUCCESS)
        return std::nullopt;
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS)
        return std::nullopt;
    bool method_seen = false, params_seen = false;
    simdjson::dom::element params;
    for (auto field : object) {
        if (!method_seen && field.key == "method") {
            method_seen = true;
            std::string_view name;
            if (field.value.get_string().get(name) != simdjson::SUCCESS || !same_nocase(name, "mining.notify"))
                return std::nullopt;
        } else if (!params_seen && field.key == "params") {
            params_seen = true;
            params = field.value;
        }
    }
    if (!method_seen)
        return std::nullopt;
    raise_all_restart_flags();
    return hoo_handle_notify(session, params_seen ? &params : nullptr);
}

// A notify the line reader did not take (it could not read the line).
bool hoohash_notify(stratum_session &, json_t *)
{
    log_message(LOG_ERR, "BUG STRATUM NOTIFY CALL with opt_hoo");
    return false;
}

bool hoohash_to_work(stratum_session &session, mining_work &work)
{
    double diff;
    {
        std::lock_guard<std::mutex> guard(session.work_lock);
        if (!session.hoo_ready) {
            log_message(LOG_INFO, "HOOHASH: dropping or deferring job, subscribe not complete");
            return false;
        }
        if (session.hoo_header_len < 40 || session.hoo_header_len > 256) {
            log_message(LOG_ERR, "HOOHASH: Invalid hoo_header_len %zu, expected >= 40 and <= %zu",
                        session.hoo_header_len, std::size_t(256));
            return false;
        }
        // A HooHash work owns none of the heap members.
        work_free(work);
        fill_text(work.hoo_job_id, sizeof work.hoo_job_id, session.hoo_job_id);
        fill_text(work.hoo_extranonce, sizeof work.hoo_extranonce,
                  std::string(session.hoo_extranonce, strnlen(session.hoo_extranonce, 31)).c_str());
        std::memcpy(work.hoo_target, session.hoo_target, 32);
        work.hoo_header_len = session.hoo_header_len;
        std::memset(work.hoo_header, 0, sizeof work.hoo_header);
        std::memcpy(work.hoo_header, session.hoo_header, session.hoo_header_len);
        fill_text(work.worker_name, sizeof work.worker_name, session_login(session));
        // A work remembers the session it came from, so that its shares go
        // back there under that session's own login, whichever is mined.
        work.devfee_work = session.fee ? 1 : 0;
        std::memcpy(work.target, session.hoo_target, 32);
        work.targetdiff = work.sharediff = diff = session.next_diff;
        if (opt_debug) {
            log_message(LOG_DEBUG, "HOOHASH: job_id=%s extranonce=%s target=%s header_len=%zu",
                        log_escape(work.hoo_job_id).c_str(), log_escape(work.hoo_extranonce).c_str(),
                        bin2hex(work.hoo_target, 32).c_str(),
                        std::size_t(work.hoo_header_len));
            log_message(LOG_DEBUG, "HOOHASH: header (hex): %s",
                        bin2hex(work.hoo_header, std::size_t(work.hoo_header_len)).c_str());
        }
        work.hoo_start_nonce = uint64_t(rand() & 0x7fffffff);
    }
    report_difficulty(session, work, diff, "[%s] New Hoohash stratum difficulty %g%s", true);
    return true;
}

// The job's header as hashed: a pool may change it under the same job id.
std::string_view header_bytes(const mining_work &work)
{
    std::size_t len = work.hoo_header_len < sizeof work.hoo_header ? std::size_t(work.hoo_header_len)
                                                                    : sizeof work.hoo_header;
    return {reinterpret_cast<const char *>(work.hoo_header), len};
}

bool submit_hoohash(CURL *, const mining_work &work)
{
    bool fee_active;
    char latest[sizeof work.hoo_job_id];
    std::string latest_header;
    {
        std::lock_guard<std::mutex> guard(current_work_lock);
        fee_active = devfee_active.load(std::memory_order_relaxed) != 0;
        if (!fee_active) {
            std::memcpy(latest, current_work.hoo_job_id, sizeof latest);
            latest_header = header_bytes(current_work);
        } else {
            std::lock_guard<std::mutex> session_guard(devfee_ctx.work_lock);
            std::memcpy(latest, devfee_ctx.work.hoo_job_id, sizeof latest);
            latest_header = header_bytes(devfee_ctx.work);
        }
    }
    latest[sizeof latest - 1] = '\0';
    if (stale_session(work, fee_active))
        return true;
    const std::string job = work_text(work.hoo_job_id, sizeof work.hoo_job_id);
    // No job at all (a session that is logging in again) has no current
    // share either.
    if (job != latest || job.empty() || header_bytes(work) != latest_header) {
        log_message(LOG_WARNING, "Not submitting stale share: job %s is not current (latest is %s)",
                    log_escape(job).c_str(), log_escape(latest).c_str());
        return true;
    }

    print_rolling_hashrate(opt_threads);
    if (opt_debug) {
        char nonce[17];
        snprintf(nonce, sizeof nonce, "%016" PRIx64, work.hoo_nonce);
        log_message(LOG_DEBUG, "HOO submit: worker=%s job_id=%s nonce=%s pow_hash=%s",
                    work_text(work.worker_name, sizeof work.worker_name).c_str(), log_escape(job).c_str(), nonce,
                    bin2hex(work.hoo_pow_hash, 32).c_str());
    }
    const std::string line = hoohash_submit_line(work);
    if (opt_debug)
        log_message(LOG_DEBUG, "Submitting JSON: %s", log_escape(line).c_str());
    if (!send_share_line(share_session(work), line)) {
        log_message(LOG_ERR, "submit_upstream_work stratum_send_line failed (Hoohash)");
        return send_failed(work);
    }
    devfee_switch_check();
    return true;
}

} // namespace

bool hoo_handle_notify(stratum_session &session, const simdjson::dom::element *params)
{
    simdjson::dom::array list;
    if (!params || params->get_array().get(list) != simdjson::SUCCESS || list.size() < 3) {
        log_message(LOG_ERR, "Hoo notify: params is not an array or too short!");
        return false;
    }
    std::string_view job_id;
    simdjson::dom::array words;
    // Both are there (the list has three elements): what fails is the type,
    // and the line names the field so that a pool's fault can be found.
    if (list.at(0).get_string().get(job_id) != simdjson::SUCCESS) {
        log_message(LOG_ERR, "Hoo notify: job id is not a JSON string!");
        return false;
    }
    if (list.at(1).get_array().get(words) != simdjson::SUCCESS) {
        log_message(LOG_ERR, "Hoo notify: header is not a JSON array!");
        return false;
    }
    // A job id that does not fit whole would be submitted cut, and every share
    // of the job refused; a zero byte would cut it the same way.
    if (job_id.size() >= sizeof session.hoo_job_id || job_id.find('\0') != std::string_view::npos) {
        log_message(LOG_ERR, "Hoo notify: job id of %zu characters refused!", job_id.size());
        return false;
    }

    // The timestamp is hashed with the header: read as 0, a text or a real
    // would make every share of the job invalid.
    uint64_t timestamp = 0;
    simdjson::dom::element stamp = list.at(2);
    if (stamp.is_uint64()) {
        timestamp = stamp.get_uint64().value_unsafe();
    } else if (stamp.is_int64()) {
        timestamp = uint64_t(stamp.get_int64().value_unsafe());
    } else {
        log_message(LOG_ERR, "Hoo notify: timestamp is not a JSON integer!");
        return false;
    }

    uint64_t header[hoo_max_words];
    std::size_t count = 0;
    for (simdjson::dom::element word : words) {
        uint64_t value;
        if (word.get_uint64().get(value) != simdjson::SUCCESS) {
            log_message(LOG_ERR, "Hoo notify: header field %zu is not a JSON uint!", count);
            return false;
        }
        if (count < hoo_max_words)
            header[count] = value;
        count++;
    }
    if (count > hoo_max_words) {
        log_message(LOG_ERR, "Hoo notify: header buffer too small for %zu fields!", count);
        return false;
    }

    std::size_t header_len;
    {
        std::lock_guard<std::mutex> guard(session.work_lock);
        std::memset(session.hoo_job_id, 0, sizeof session.hoo_job_id);
        std::memcpy(session.hoo_job_id, job_id.data(), job_id.size());
        std::memset(session.hoo_header, 0, sizeof session.hoo_header);
        // Words are kept little-endian, which is the machine's own order.
        std::memcpy(session.hoo_header, header, count * 8);
        session.hoo_header[count] = timestamp;
        session.hoo_header_len = header_len = 8 * (count + 1);
        session.hoo_ready = true;
    }
    if (header_len != 40)
        log_message(LOG_WARNING, "HOO header length is not 40 (got %zu), protocol mismatch?", header_len);
    if (opt_debug)
        log_message(LOG_DEBUG, "Hoo notify: job_id=%s header_len=%zu timestamp=%lu", log_escape(job_id).c_str(),
                    header_len, static_cast<unsigned long>(timestamp));
    return true;
}

std::string hoohash_submit_line(const mining_work &work)
{
    char nonce[17];
    snprintf(nonce, sizeof nonce, "%016" PRIx64, work.hoo_nonce);
    return "{\"id\":4,\"method\":\"mining.submit\",\"params\":[\"" +
           json_escape(work_text(work.worker_name, sizeof work.worker_name)) + "\",\"" +
           json_escape(work_text(work.hoo_job_id, sizeof work.hoo_job_id)) + "\",\"" + nonce + "\",\"" +
           bin2hex(work.hoo_pow_hash, 32) + "\"]}";
}

const stratum_dialect hoohash_dialect = {
    "HooHash",
    hoohash_subscribe_params,
    hoohash_subscribe_answer,
    user_authorize_params,
    hoohash_notify_line,
    hoohash_notify,
    hoohash_to_work,
    submit_hoohash,
};
