// The XELIS dialect: the subscribe answer that tells a XELIS pool (and
// switches opt_xel on), the wallet and worker login, mining.notify, the
// 112-byte mining buffer, and the submit line.
#include "pool/dialect.h"

#include <cstring>
#include <mutex>

#include "core/hex.h"
#include "core/log.h"
#include "core/options.h"
#include "core/rolling_report.h"
#include "mining/work.h"
#include "pool/devfee_switch.h"
#include "pool/share_result.h"
#include "pool/stratum.h"
#include "pool/stratum_session.h"
#include "pool/submit.h"

const char *const xelis_default_worker = "sorrel-miner";

namespace {

// The fragment begins with a comma, so the caller splices it after the parameters it has already
// written; it is returned whatever the session holds.
std::string xelis_subscribe_params(stratum_session &) { return R"(, ["xel/v2"])"; }

// A XELIS answer is exactly four elements: strings at 0, 1 and 3, and at 2 either a string or an
// integer; any other shape is left to another dialect.
bool is_xelis_answer(json_t *result)
{
    if (!json_is_array(result) || json_array_size(result) != 4)
        return false;
    json_t *e2 = json_array_get(result, 2);
    return json_is_string(json_array_get(result, 0)) && json_is_string(json_array_get(result, 1)) &&
           json_is_string(json_array_get(result, 3)) && (json_is_string(e2) || json_is_integer(e2));
}

// Element 0 becomes the session id, element 1 the extranonce at hex position 96 and element 3 the
// public key at position 160; element 2 is only checked, never stored.
void store_xelis_answer(stratum_session &session, json_t *result)
{
    log_message(LOG_HIGHLIGHT, "Detected XEL/XELIS stratum protocol, enabling opt_xel mode.");
    opt_xel = true;
    std::lock_guard<std::mutex> guard(session.work_lock);
    session.session_id = std::string(json_string_value(json_array_get(result, 0)));
    // All 224 characters are reset to '0' so nothing from an earlier session survives; the header
    // hash (0–63) and timestamp (64–79) stay zero until a notify fills them.
    std::memset(session.miner_work_hex, '0', 224);
    session.miner_work_hex[224] = '\0';
    // A shorter text fills what it has; the rest stays "0".
    auto place = [&](json_t *s, std::size_t at) {
        std::size_t n = json_string_length(s);
        // The copy is capped at 64 characters, so a 70-character extranonce keeps its first 64 and
        // cannot spill into the public key or past position 224.
        std::memcpy(session.miner_work_hex + at, json_string_value(s), n < 64 ? n : 64);
    };
    place(json_array_get(result, 1), 96);
    place(json_array_get(result, 3), 160);
    if (opt_debug)
        log_message(LOG_DEBUG, "miner_work after subscribe: %s", log_escape(session.miner_work_hex).c_str());
    // Set last and under work_lock, so xelis_to_work never decodes a buffer whose fields are only
    // partly written.
    session.xelis_ready = true;
    if (opt_debug)
        log_message(LOG_DEBUG, "xelis_ready set to true");
}

// An answer in the XELIS form switches opt_xel on, whatever was asked.
subscribe_verdict xelis_subscribe_answer(stratum_session &session, json_t *answer, bool)
{
    // The third argument is ignored.
    json_t *result = json_object_get(answer, "result");
    if (!is_xelis_answer(result))
        return subscribe_verdict::not_mine;
    store_xelis_answer(session, result);
    return subscribe_verdict::ok;
}

// "xel:<wallet>.<worker>" logs in as wallet and worker; any other name as
// itself with the default worker.
std::string xelis_authorize_params(const char *user)
{
    std::string wallet, worker;
    std::string_view u = user;
    // The last dot splits the name, so for "xel:abc.rig1" dot is 7, the wallet is "xel:abc" with
    // its prefix kept, and the worker is "rig1".
    std::size_t dot = u.rfind('.');
    if (u.substr(0, 4) == "xel:" && dot != std::string_view::npos && dot + 1 < u.size()) {
        // When the dot lies beyond position 127, wallet and worker both stay empty and are sent as
        // empty strings.
        if (dot <= 127) {
            wallet = u.substr(0, dot);
            // The worker is cut to 64 characters.
            worker = u.substr(dot + 1, 64);
        }
    } else {
        // A name without a usable "xel:…." form becomes the wallet as a whole, cut to 127
        // characters.
        wallet = u.substr(0, 127);
        worker = xelis_default_worker;
    }
    // The fragment ends in ", " for the caller to continue the parameter list.
    return "\"" + json_escape(wallet) + "\", \"" + json_escape(worker) + "\", ";
}

// One part of the XELIS mining buffer, decoded as hex2bin would.
void decode_part(uint8_t *out, const char *hex, std::size_t hex_len, std::size_t bytes)
{
    // strnlen stops at hex_len or at an earlier NUL, so hex2bin is given only this field's
    // characters and never reads into the next one.
    std::string part(hex, strnlen(hex, hex_len));
    hex2bin(out, part.c_str(), bytes);
}

// Turns the session's hex buffer into a 112-byte mining buffer; it returns false without touching
// the work until a XELIS subscribe answer has been stored.
bool xelis_to_work(stratum_session &session, mining_work &work)
{
    double diff;
    {
        std::lock_guard<std::mutex> guard(session.work_lock);
        if (!session.xelis_ready) {
            log_message(LOG_INFO, "XELIS: dropping or deferring job, subscribe not complete");
            return false;
        }
        // The work's previous contents are released before the new job id is attached.
        work_free(work);
        if (session.job.job_id)
            work.job_id = dup_text(*session.job.job_id);
        const char *hex = session.miner_work_hex;
        if (opt_debug)
            log_message(LOG_DEBUG, "XELIS: miner_work buffer: %s", log_escape(hex).c_str());
        uint8_t stamp[8] = {};
        decode_part(work.xel_header_hash, hex, 64, 32);
        decode_part(stamp, hex + 64, 16, 8);
        decode_part(work.xel_extranonce, hex + 96, 64, 32);
        work.xel_extranonce_len = 32;
        decode_part(work.xel_public_key, hex + 160, 64, 32);
        // The eight decoded timestamp bytes are copied raw, so xel_timestamp is those bytes read
        // in the host's byte order.
        std::memcpy(&work.xel_timestamp, stamp, 8);
        if (opt_debug) {
            log_message(LOG_DEBUG, "XELIS: header hash: %s", bin2hex(work.xel_header_hash, 32).c_str());
            log_message(LOG_DEBUG, "XELIS: timestamp (hex): %s", bin2hex(stamp, 8).c_str());
            log_message(LOG_DEBUG, "XELIS: timestamp (uint64): %lu", static_cast<unsigned long>(work.xel_timestamp));
            log_message(LOG_DEBUG, "XELIS: nonce: %s", "0000000000000000");
            log_message(LOG_DEBUG, "XELIS: extranonce: %s", bin2hex(work.xel_extranonce, 32).c_str());
            log_message(LOG_DEBUG, "XELIS: pubkey: %s", bin2hex(work.xel_public_key, 32).c_str());
        }
        std::memcpy(work.target, session.job.xel_target, 32);
        if (opt_debug)
            log_message(LOG_DEBUG, "XELIS: target: %s",
                        bin2hex(reinterpret_cast<const uint8_t *>(work.target), 32).c_str());
        // Layout: 0–31 header hash, 32–39 timestamp, 40–47 zeroed nonce, 48–79 extranonce, 80–111
        // public key; 32+8+8+32+32 gives the 112 bytes.
        std::memcpy(work.miner_work, work.xel_header_hash, 32);
        std::memcpy(work.miner_work + 32, stamp, 8);
        std::memset(work.miner_work + 40, 0, 8);
        std::memcpy(work.miner_work + 48, work.xel_extranonce, 32);
        std::memcpy(work.miner_work + 80, work.xel_public_key, 32);
        work.miner_work_len = 112;
        // Hashers write the nonce at this offset, which is the eight bytes zeroed above.
        work.miner_work_nonce_offset = 40;
        if (opt_debug) {
            log_message(LOG_DEBUG, "XELIS: mining buffer built, len=%zu", std::size_t(work.miner_work_len));
            log_message(LOG_DEBUG, "XELIS: mining buffer: %s", bin2hex(work.miner_work, 112).c_str());
            log_message(LOG_DEBUG, "XELIS: nonce injection offset: %d", int(work.miner_work_nonce_offset));
        }
        work.data[0] = 1;
        work.devfee_work = session.fee ? 1 : 0;
        diff = session.job.job_diff;
        // The target copied above is rewritten from the same job difficulty, which notify also
        // used to build xel_target.
        xelis_diff_to_target(reinterpret_cast<uint8_t *>(work.target), diff);
        work.targetdiff = diff;
    }
    // Reported after the lock is released, using the difficulty read while it was held.
    report_difficulty(session, work, diff, "[%s] New stratum difficulty %g%s", true);
    return true;
}

bool submit_xelis(CURL *, const mining_work &work)
{
    // A stale share counts as handled: nothing is sent and true is returned.
    if (stale_session(work, devfee_active.load(std::memory_order_relaxed) != 0))
        return true;
    print_rolling_hashrate(opt_threads);
    stratum_session &session = share_session(work);
    const std::string worker = work_text(session.xel_worker, sizeof session.xel_worker);
    if (opt_debug) {
        log_message(LOG_DEBUG, "XELIS submit: nonce=%s job_id=%s worker=%s",
                    bin2hex(reinterpret_cast<const uint8_t *>(&work.xel_nonce), 8).c_str(),
                    log_escape(work.job_id ? work.job_id : "").c_str(), log_escape(worker).c_str());
        if (work.devfee_work)
            log_message(LOG_DEBUG, "XELIS submit: WAS TO DEVFEE");
    }
    const std::string line = xelis_submit_line(work, worker.c_str());
    if (opt_debug)
        log_message(LOG_DEBUG, "Submitting JSON: %s", log_escape(line).c_str());
    if (!stratum_send_line(session, line)) {
        log_message(LOG_ERR, "submit_upstream_work stratum_send_line failed");
        return send_failed(work);
    }
    // The fee counters and the fee switch are only updated once the line has actually been sent.
    devfee_count_share(session);
    devfee_switch_check();
    share_result(1, &work, nullptr);
    return true;
}

} // namespace

// Expects at least five parameters: job id at 0, timestamp at 1, header hash at 2; the job is
// reset before they are read.
bool stratum_xelis_notify(stratum_session &session, json_t *params)
{
    if (!json_is_array(params) || json_array_size(params) < 5)
        return false;
    std::lock_guard<std::mutex> guard(session.work_lock);
    session.job = stratum_job{};
    json_t *job_id = json_array_get(params, 0);
    if (json_is_string(job_id))
        session.job.job_id = std::string(json_string_value(job_id));

    json_t *hash = json_array_get(params, 2);
    // Only a hash of exactly 64 characters is taken; otherwise the hash already in the buffer
    // stays.
    if (json_is_string(hash) && json_string_length(hash) == 64)
        std::memcpy(session.miner_work_hex, json_string_value(hash), 64);
    else if (json_is_string(hash))
        log_message(LOG_ERR, "XELIS header_work_hash incorrect length: %zu, value: %s", json_string_length(hash),
                    log_escape(json_string_value(hash)).c_str());
    else
        log_message(LOG_ERR, "XELIS missing header_work_hash");

    // The timestamp field is zeroed first, so a short text is right-aligned: "1a2b" fills
    // positions 76–79 and 64–75 stay '0'.
    std::memset(session.miner_work_hex + 64, '0', 16);
    json_t *stamp = json_array_get(params, 1);
    if (json_is_string(stamp)) {
        // Right-aligned in 16 places; a longer text keeps its last 16 characters.
        std::size_t n = json_string_length(stamp);
        const char *text = json_string_value(stamp);
        if (n > 16) {
            text += n - 16;
            n = 16;
        }
        std::memcpy(session.miner_work_hex + 64 + 16 - n, text, n);
    }
    session.miner_work_hex[224] = '\0';
    // The target and job difficulty both come from next_diff as it stands now, so a later
    // difficulty change affects only the next notify.
    xelis_diff_to_target(session.job.xel_target, session.next_diff);
    session.job.job_diff = session.next_diff;
    if (opt_debug)
        log_message(LOG_DEBUG, "notify: job_id='%s'",
                    session.job.job_id ? log_escape(*session.job.job_id).c_str() : "NULL");
    return true;
}

// The nonce is sent as 16 hex characters made from xel_nonce's eight bytes in memory order; the
// request id is fixed at 4.
std::string xelis_submit_line(const mining_work &work, const char *worker)
{
    return "{\"id\":4,\"method\":\"mining.submit\",\"params\":[\"" + json_escape(worker ? worker : "") +
           "\",\"" + json_escape(work.job_id ? work.job_id : "") + "\",\"" +
           bin2hex(reinterpret_cast<const uint8_t *>(&work.xel_nonce), 8) + "\"]}";
}

const stratum_dialect xelis_dialect = {
    "XELIS",
    xelis_subscribe_params,
    xelis_subscribe_answer,
    xelis_authorize_params,
    nullptr,
    stratum_xelis_notify,
    xelis_to_work,
    submit_xelis,
};
