// The classic dialect (coinbase and Merkle branches, as Bitcoin-like pools
// speak it): the subscribe answer with its subscription id and extranonce,
// mining.notify, the block header built from the job, and the submit line,
// by Stratum or over HTTP.
#include "pool/dialect.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <utility>

#include "core/hex.h"
#include "core/log.h"
#include "core/options.h"
#include "mining/sha256.h"
#include "mining/work.h"
#include "pool/devfee_switch.h"
#include "pool/stratum.h"
#include "pool/stratum_session.h"
#include "pool/submit.h"
#include "pool/submit_http.h"

namespace {

// Builds a 32-bit word from four bytes, least significant first; be32 below takes the most
// significant first, so bytes 01 02 03 04 give 0x04030201 here and 0x01020304 there.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const uint8_t *p) { return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24; }

// Copies the remembered subscription id under work_lock, then appends it as a second JSON string
// after the client name; with no id the params end at the name.
std::string classic_subscribe_params(stratum_session &session)
{
    std::optional<std::string> id;
    {
        std::lock_guard<std::mutex> guard(session.work_lock);
        id = session.session_id;
    }
    return id ? R"(, ")" + json_escape(*id) + "\"" : std::string();
}

// The subscription id of a classic answer: the item of result[0] that names
// mining.notify.
std::optional<std::string> subscription_id(json_t *result)
{
    // result[0] must be a list of [name, id] pairs, and the scan stops at its first item that is
    // not an array. For [["mining.set_difficulty","a"],["mining.notify","b"]] the answer is "b";
    // the name is compared without regard to case.
    json_t *list = json_array_get(result, 0);
    if (!json_is_array(list))
        return std::nullopt;
    for (std::size_t i = 0; i < json_array_size(list); i++) {
        json_t *item = json_array_get(list, i);
        if (!json_is_array(item))
            break;
        json_t *name = json_array_get(item, 0);
        if (json_is_string(name) && strcasecmp(json_string_value(name), "mining.notify") == 0) {
            json_t *id = json_array_get(item, 1);
            if (json_is_string(id)) {
                if (opt_debug)
                    log_message(LOG_DEBUG, "Stratum session id: %s", log_escape(json_string_value(id)).c_str());
                return std::string(json_string_value(id));
            }
        }
    }
    return std::nullopt;
}

// The last dialect asked: an answer that is not a classic one fails here.
subscribe_verdict classic_subscribe_answer(stratum_session &session, json_t *answer, bool first)
{
    // Success needs a non-null result and an absent or null error. The id is stored even when none
    // was found, which clears an older one. next_diff goes back to 1.0 before the extranonce is
    // read from result at index 1.
    json_t *result = json_object_get(answer, "result");
    json_t *error = json_object_get(answer, "error");
    if (result && !json_is_null(result) && (!error || json_is_null(error))) {
        std::optional<std::string> id = subscription_id(result);
        {
            std::lock_guard<std::mutex> guard(session.work_lock);
            session.session_id = id;
            session.next_diff = 1.0;
        }
        return parse_extranonce(session, result, 1) ? subscribe_verdict::ok : subscribe_verdict::failed;
    }
    // A failed first request is logged only in debug mode, a later one always; the verdict is
    // failed in both cases and never not_mine, since no dialect comes after this one.
    if (!first || opt_debug) {
        if (error) {
            char *text = json_dumps(error, JSON_INDENT(3) | JSON_ENCODE_ANY);
            log_message(LOG_ERR, "JSON-RPC call failed: %s", text ? log_escape(text).c_str() : "(unknown reason)");
            free(text);
        } else {
            log_message(LOG_ERR, "JSON-RPC call failed: %s", "(unknown reason)");
        }
    }
    return subscribe_verdict::failed;
}

// Exact, case-sensitive comparison against each listed name.
bool algo_in(const std::string &algo, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        if (algo == n)
            return true;
    return false;
}

bool classic_to_work(stratum_session &session, mining_work &work)
{
    const std::string algo = stratum_algo_text();
    // Sia work takes its Merkle root and header layout from different places than every other
    // algorithm, below.
    const bool sia = algo == "sia";
    double job_diff;
    {
        std::lock_guard<std::mutex> guard(session.work_lock);
        stratum_job &job = session.job;
        work.devfee_work = session.fee ? 1 : 0;
        fill_text(work.worker_name, sizeof work.worker_name, session_login(session));
        // The previous job id is freed before the new copy goes in. The copy is null when the job
        // has none or memory runs out.
        std::free(work.job_id);
        work.job_id = job.job_id ? dup_text(*job.job_id) : nullptr;
        std::free(work.xnonce2);
        work.xnonce2 = nullptr;
        work.xnonce2_len = session.xnonce2_size;
        // True only when the extranonce2 bytes lie wholly inside the coinbase. Otherwise the work
        // gets zeroed extranonce2 bytes and the counter below is not advanced.
        const bool have_x2 = job.xnonce2 + session.xnonce2_size <= job.coinbase.size();
        if (session.xnonce2_size) {
            work.xnonce2 = static_cast<uint8_t *>(std::calloc(session.xnonce2_size, 1));
            if (work.xnonce2 && have_x2)
                std::memcpy(work.xnonce2, job.coinbase.data() + job.xnonce2, session.xnonce2_size);
        }

        uint8_t root[32] = {};
        uint8_t sia_extra[128] = {};
        bool fold = true;
        if (sia) {
            // For sia the first 32 coinbase bytes are the root and up to 128 further bytes go to
            // sia_extra. Branches are folded in only when the coinbase is exactly 32 bytes: a
            // 96-byte coinbase gives root = bytes 0..31, extra = bytes 32..95, and no folding.
            std::memcpy(root, job.coinbase.data(), job.coinbase.size() < 32 ? job.coinbase.size() : 32);
            if (job.coinbase.size() > 32) {
                std::size_t n = job.coinbase.size() - 32;
                std::memcpy(sia_extra, job.coinbase.data() + 32, n < 128 ? n : 128);
            }
            fold = job.coinbase.size() == 32;
        } else {
            // Otherwise the root starts as the double SHA-256 of the whole coinbase.
            sha256_double(root, job.coinbase.data(), job.coinbase.size());
        }
        if (fold) {
            // Each branch in list order replaces the root with SHA256d(root || branch).
            for (const auto &branch : job.merkle) {
                uint8_t pair[64];
                std::memcpy(pair, root, 32);
                std::memcpy(pair + 32, branch.data(), 32);
                sha256_double(root, pair, 64);
            }
        }
        // The next work gets the next extranonce2.
        if (have_x2) {
            // A little-endian counter: the first byte is incremented and the carry moves on only
            // when a byte wraps to zero, so ff 00 becomes 00 01, and all ff bytes wrap to all
            // zero.
            for (std::size_t i = 0; i < session.xnonce2_size; i++)
                if (++job.coinbase[job.xnonce2 + i] != 0)
                    break;
        }

        // All 32 header words start at zero; the nonce word (8 for sia, 19 otherwise) stays zero
        // for the miner to fill.
        std::memset(work.data, 0, 32 * sizeof work.data[0]);
        if (sia) {
            // Sia layout: words 0-7 are the prevhash in reversed 4-byte groups. Word 9 holds the
            // first four extra bytes with random bits 4-7 ORed in; its low 16 bits become the
            // submitted extranonce2. Words 10 and 11 are ntime and nbits, and words 12-19 the raw
            // root.
            for (int i = 0; i < 8; i++)
                work.data[i] = le32(job.prevhash + 4 * (7 - i));
            work.data[8] = 0;
            work.data[9] = be32(sia_extra) | uint32_t(rand() & 0xf0);
            work.data[10] = be32(job.ntime);
            work.data[11] = be32(job.nbits);
            std::memcpy(&work.data[12], root, 32);
        } else {
            // Classic 80-byte header: version, prevhash, root (each word big-endian), ntime,
            // nbits, nonce.
            work.data[0] = le32(job.version);
            for (int i = 0; i < 8; i++)
                work.data[1 + i] = le32(job.prevhash + 4 * i);
            for (int i = 0; i < 8; i++)
                work.data[9 + i] = be32(root + 4 * i);
            work.data[17] = le32(job.ntime);
            work.data[18] = le32(job.nbits);
            // SHA-256 padding for an 80-byte message: a single 1 bit right after word 19, and the
            // length 640 bits (0x280) in the last word.
            work.data[20] = 0x80000000u;
            work.data[31] = 0x00000280u;
        }
        if (opt_show_diff || opt_max_diff > 0) {
            // Network difficulty from the compact nbits: 65535 / mantissa scaled by 256^(29 -
            // exponent). 0x1d00ffff gives 1; 0x1b0404cb gives 65535 / 263371 * 65536 ≈ 16307. A
            // zero mantissa gives 0. When neither option is set, network_diff is left as it was.
            uint32_t bits = be32(job.nbits);
            uint32_t mantissa = bits & 0xffffff;
            int exponent = int(bits >> 24);
            double d = mantissa ? 65535.0 / mantissa : 0;
            for (int e = exponent; e < 29; e++)
                d *= 256.0;
            for (int e = exponent; e > 29; e--)
                d /= 256.0;
            network_diff = d;
        }
        // Copied under the lock so the target work below runs without it.
        job_diff = job.job_diff;
        if (opt_debug && !sia)
            log_message(LOG_DEBUG, "DEBUG: job_id='%s' extranonce2=%s ntime=%08x",
                        log_escape(work.job_id ? work.job_id : "").c_str(),
                        (work.xnonce2 ? bin2hex(work.xnonce2, work.xnonce2_len) : std::string()).c_str(),
                        be32(job.ntime));
    }

    // The first group divides the job difficulty by factor * 256, the second by factor * 65536,
    // and any other algorithm hands job_diff / factor to set_work_target. With factor 1, lbry at
    // 512 gives 2 and scrypt at 65536 gives 1.
    const double factor = opt_diff_factor;
    if (algo_in(algo, {"keccakc", "allium", "dedal", "dmd-gr", "fresh", "groestl", "lbry", "lyra2rev2", "lyra2v3",
                       "megabtx", "phi2", "timetravel", "bitcore", "x16r", "x16rv2", "x16s", "x20r", "xevan"})) {
        double d = job_diff / (factor * 256.0);
        classic_diff_to_target(work.target, d);
        work.targetdiff = d;
    } else if (algo_in(algo, {"neoscrypt", "cpupower", "drop", "gr", "jha", "mike", "pluck", "power2b", "scrypt",
                              "scrypt-jane:1024", "xelisv2", "yescrypt", "yescryptR8", "yescryptR16", "yescryptR32",
                              "yespower", "yespowerR16", "yespowerIC", "yespowerIOTS", "yespowerITC", "yespowerLITB",
                              "yespowerLNC", "yespowerMGPC", "yespowerSUGAR", "yespowerTIDE"})) {
        double d = job_diff / (factor * 65536.0);
        classic_diff_to_target(work.target, d);
        work.targetdiff = d;
        log_message(LOG_INFO, "Adjusting difficulty for PEPEPOW");
    } else {
        set_work_target(work, job_diff / factor);
    }

    // A user job's difficulty is always reported; a fee job's only while the fee period is active.
    if (work.devfee_work == 0)
        report_difficulty(session, work, job_diff, "New PEPEPOW User stratum difficulty %g%s", false);
    else if (devfee_active.load(std::memory_order_relaxed))
        report_difficulty(session, work, job_diff, "New DevFee stratum difficulty %g%s", false);
    // Returns true in every case, even when the job has no id.
    return true;
}

// The bytes are taken in memory order. On a little-endian host 0x12345678 gives "78563412", and
// with the swap "12345678".
std::string hex_u32(uint32_t word, bool most_significant_first)
{
    uint8_t b[4];
    std::memcpy(b, &word, 4);
    if (most_significant_first)
        std::swap(b[0], b[3]), std::swap(b[1], b[2]);
    return bin2hex(b, 4);
}

// The index is range-checked and the name null-checked before the comparison; any failure counts
// as not sia.
bool selected_algo_is_sia()
{
    return selected_algo >= 0 && selected_algo < ALGO_COUNT && algo_names[selected_algo] &&
           std::strcmp(algo_names[selected_algo], "sia") == 0;
}

bool submit_classic(CURL *curl, const mining_work &work)
{
    // True hands the share back as done, so a share of a session that is not being mined is
    // dropped rather than retried.
    if (stale_session(work, devfee_active.load(std::memory_order_relaxed) != 0))
        return true;
    // For non-sia work, words 1-8 (the prevhash) are compared with the current work under
    // current_work_lock. A different block means the share is discarded as done.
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
    // Without Stratum the share goes out over HTTP and none of the session handling below applies.
    if (!pool_uses_stratum.load())
        return submit_http_work(curl, work);

    stratum_session &session = share_session(work);
    // A fee share carries the fee session's login name; a user share the user's.
    const char *user = work.devfee_work && work.worker_name[0] ? work.worker_name : opt_user_copies;
    // The login is read as a fixed field of at most 128 characters.
    const std::string line = classic_submit_line(work, work_text(user, 128).c_str());
    // The share difficulty is published before the send, whether or not the send then succeeds.
    stratum.sharediff.store(work.sharediff);
    if (!send_share_line(session, line)) {
        log_message(LOG_ERR, "submit_upstream_work stratum_send_line failed");
        // send_failed decides between done (fee share) and retry (user share).
        return send_failed(work);
    }
    // The fee share was counted as it went out: the period may end now.
    if (work.devfee_work)
        devfee_switch_check();
    return true;
}

} // namespace

// Searches only bytes 32 up to 160 (or the coinbase's end) for a run of 0xff bytes at least two
// long. The two bytes after the run are a script length and a push length n. With ff ff ff ff 4b
// 03 a0 86 01, n = 3 and the height is 0x0186a0 = 100000. Returns 0 when any step does not fit.
int coinbase_height(const uint8_t *coinbase, std::size_t size)
{
    constexpr std::size_t search_end = 160;
    std::size_t limit = size < search_end ? size : search_end;
    std::size_t pos = 32;
    while (pos < limit && coinbase[pos] != 0xff)
        pos++;
    if (pos >= limit)
        return 0;
    while (pos < limit && coinbase[pos] == 0xff)
        pos++;
    if (pos < 2 || coinbase[pos - 1] != 0xff || coinbase[pos - 2] != 0xff)
        return 0;
    // pos: script length; pos + 1: push length; then the height bytes.
    if (pos + 2 > size)
        return 0;
    std::size_t n = coinbase[pos + 1];
    // A push length of 3 or 4 reads that many bytes, and any other reads 2, little-endian.
    std::size_t bytes = n == 3 ? 3 : n == 4 ? 4 : 2;
    if (pos + 2 + bytes > size)
        return 0;
    uint32_t height = 0;
    for (std::size_t i = 0; i < bytes; i++)
        height |= uint32_t(coinbase[pos + 2 + i]) << (8 * i);
    return int32_t(height);
}

bool stratum_classic_notify(stratum_session &session, json_t *params)
{
    const std::string algo = stratum_algo_text();
    const std::size_t count = json_array_size(params);
    // With 10 params, lbry and phi2 pools insert one hex field at index 2 (32 or 64 bytes), so
    // everything from coinb1 on shifts by one.
    std::size_t i = 2;
    bool lbry = false, phi2 = false;
    uint8_t claim[64] = {};
    if (algo == "lbry" && count == 10) {
        json_t *root = json_array_get(params, 2);
        if (!json_is_string(root) || json_string_length(root) != 64 || !hex2bin(claim, json_string_value(root), 32)) {
            log_message(LOG_ERR, "Stratum notify: invalid claim parameter");
            return false;
        }
        lbry = true;
        i = 3;
    } else if (algo == "phi2" && count == 10) {
        json_t *root = json_array_get(params, 2);
        if (!json_is_string(root) || json_string_length(root) != 128 ||
            !hex2bin(claim, json_string_value(root), 64)) {
            log_message(LOG_ERR, "Stratum notify: invalid UTXO root parameter");
            return false;
        }
        phi2 = true;
        i = 3;
    }
    json_t *job_id = json_array_get(params, 0);
    json_t *prevhash = json_array_get(params, 1);
    json_t *coinb1 = json_array_get(params, i);
    json_t *coinb2 = json_array_get(params, i + 1);
    json_t *merkle = json_array_get(params, i + 2);
    json_t *version = json_array_get(params, i + 3);
    json_t *nbits = json_array_get(params, i + 4);
    json_t *ntime = json_array_get(params, i + 5);
    // A missing or non-true flag counts as not clean.
    const bool clean = json_is_true(json_array_get(params, i + 6));
    // A non-array Merkle list is refused without a log line.
    if (!json_is_array(merkle))
        return false;
    // Hex lengths are checked before decoding: 64 for the prevhash and 8 for version, nbits and
    // ntime.
    if (!json_is_string(job_id) || !json_is_string(prevhash) || !json_is_string(coinb1) || !json_is_string(coinb2) ||
        !json_is_string(version) || !json_is_string(nbits) || !json_is_string(ntime) ||
        json_string_length(prevhash) != 64 || json_string_length(version) != 8 || json_string_length(nbits) != 8 ||
        json_string_length(ntime) != 8) {
        log_message(LOG_ERR, "Stratum notify: invalid parameters");
        return false;
    }
    // All checks and branch decoding happen before work_lock is taken. A refused notify therefore
    // leaves the session's previous job untouched.
    std::vector<std::array<uint8_t, 32>> branches(json_array_size(merkle));
    for (std::size_t b = 0; b < branches.size(); b++) {
        json_t *branch = json_array_get(merkle, b);
        if (!json_is_string(branch) || json_string_length(branch) != 64 ||
            !hex2bin(branches[b].data(), json_string_value(branch), 32)) {
            log_message(LOG_ERR, "Stratum notify: invalid Merkle branch");
            return false;
        }
    }

    // Two hex digits per byte; an odd trailing digit is not counted.
    const std::size_t cb1_size = json_string_length(coinb1) / 2;
    const std::size_t cb2_size = json_string_length(coinb2) / 2;
    std::lock_guard<std::mutex> guard(session.work_lock);
    const std::string id = json_string_value(job_id);
    // For the same job the extranonce2 counter goes on from where it was.
    std::vector<uint8_t> xnonce2(session.xnonce2_size, 0);
    // The old extranonce2 is kept only for the same job id, and only when it fits inside the old
    // coinbase.
    if (session.job.job_id && *session.job.job_id == id &&
        session.job.xnonce2 + session.xnonce2_size <= session.job.coinbase.size())
        std::memcpy(xnonce2.data(), session.job.coinbase.data() + session.job.xnonce2, session.xnonce2_size);

    stratum_job &job = session.job;
    // Layout coinb1 | xnonce1 | xnonce2 | coinb2. With 42, 4, 4 and 50 bytes the coinbase is 100
    // bytes and extranonce2 starts at offset 46.
    job.coinbase_size = cb1_size + session.xnonce1_size + session.xnonce2_size + cb2_size;
    job.coinbase.assign(job.coinbase_size, 0);
    hex2bin(job.coinbase.data(), json_string_value(coinb1), cb1_size);
    std::size_t at = cb1_size;
    std::memcpy(job.coinbase.data() + at, session.xnonce1.data(), session.xnonce1_size);
    at += session.xnonce1_size;
    job.xnonce2 = at;
    std::memcpy(job.coinbase.data() + at, xnonce2.data(), session.xnonce2_size);
    at += session.xnonce2_size;
    hex2bin(job.coinbase.data() + at, json_string_value(coinb2), cb2_size);

    job.job_id = id;
    hex2bin(job.prevhash, json_string_value(prevhash), 32);
    if (lbry)
        std::memcpy(job.claim, claim, 32);
    if (phi2)
        std::memcpy(job.claim, claim, 64);
    // The height is read from the freshly built coinbase, extranonce bytes included.
    session.height = coinbase_height(job.coinbase.data(), job.coinbase.size());
    job.merkle = std::move(branches);
    job.merkle_count = int(job.merkle.size());
    hex2bin(job.version, json_string_value(version), 4);
    hex2bin(job.nbits, json_string_value(nbits), 4);
    hex2bin(job.ntime, json_string_value(ntime), 4);
    job.clean = clean;
    // The difficulty is fixed per job here. classic_to_work reads job.job_diff, so a difficulty
    // that arrives after this notify takes effect from the next notify.
    job.job_diff = session.next_diff;
    return true;
}

std::string classic_submit_line(const mining_work &work, const char *user)
{
    std::string ntime, nonce, xnonce2;
    // Sia: ntime from word 10 and nonce from word 8, most significant byte first, with the low 16
    // bits of word 9 as four hex digits.
    if (selected_algo_is_sia()) {
        ntime = hex_u32(work.data[10], true);
        nonce = hex_u32(work.data[8], true);
        char low[5];
        snprintf(low, sizeof low, "%04x", unsigned(work.data[9] & 0xffff));
        xnonce2 = low;
    } else {
        // Classic: ntime and nonce are written in memory order, and the extranonce2 is the hex of
        // its bytes, left empty when there are none.
        ntime = hex_u32(work.data[17], false);
        nonce = hex_u32(work.data[19], false);
        if (work.xnonce2 && work.xnonce2_len)
            xnonce2 = bin2hex(work.xnonce2, std::size_t(work.xnonce2_len));
    }
    // Params are user, job id, extranonce2, ntime and nonce, with request id 4; a null user or job
    // id is sent as an empty string.
    return "{\"method\": \"mining.submit\", \"params\": [\"" + json_escape(user ? user : "") + "\", \"" +
           json_escape(work.job_id ? work.job_id : "") + "\", \"" + xnonce2 + "\", \"" + ntime + "\", \"" +
           nonce + "\"], \"id\":4}";
}

// With no raw-line notify reader, every classic notify is parsed into a jansson tree first and
// then reaches stratum_classic_notify.
const stratum_dialect classic_dialect = {
    "classic",
    classic_subscribe_params,
    classic_subscribe_answer,
    user_authorize_params,
    nullptr,
    stratum_classic_notify,
    classic_to_work,
    submit_classic,
};
