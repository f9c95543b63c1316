// mining.notify in its three forms: the HooHash job (header words and a
// timestamp), the classic job (coinbase parts and merkle branches) and the
// XELIS job (header work hash and timestamp).
#include "pool/stratum.h"

#include <cstring>
#include <simdjson.h>

#include "core/hex.h"
#include "core/log.h"
#include "core/options.h"

namespace {

// Sizes the local header copy and caps the words accepted, so the timestamp's index (the word
// count) stays inside the 32 words of session.hoo_header.
constexpr std::size_t hoo_max_words = 31; // and the timestamp makes 32

} // namespace

// Reads params as [job id, array of header words, timestamp] and checks all of it before taking
// work_lock, so a refused notify leaves the previous HooHash job untouched. Returns false on any
// refusal. For example, 4 words give header_len 8 * (4 + 1) = 40, the expected size.
bool hoo_handle_notify(stratum_session &session, const simdjson::dom::element *params)
{
    simdjson::dom::array list;
    // A null params or fewer than three elements is refused before any element is read.
    if (!params || params->get_array().get(list) != simdjson::SUCCESS || list.size() < 3) {
        log_message(LOG_ERR, "Hoo notify: params is not an array or too short!");
        return false;
    }
    std::string_view job_id;
    simdjson::dom::array words;
    if (list.at(0).get_string().get(job_id) != simdjson::SUCCESS ||
        list.at(1).get_array().get(words) != simdjson::SUCCESS) {
        log_message(LOG_ERR, "Hoo notify: missing required fields in params!");
        return false;
    }
    // A job id that does not fit whole would be submitted cut, and every share
    // of the job refused; a zero byte would cut it the same way.
    if (job_id.size() >= sizeof session.hoo_job_id || job_id.find('\0') != std::string_view::npos) {
        log_message(LOG_ERR, "Hoo notify: job id of %zu characters refused!", job_id.size());
        return false;
    }

    // An unsigned or signed JSON integer is accepted; a negative one wraps modulo 2^64. Any other
    // type (string, real, missing) leaves the timestamp 0 without an error.
    uint64_t timestamp = 0;
    simdjson::dom::element stamp = list.at(2);
    if (stamp.is_uint64())
        timestamp = stamp.get_uint64().value_unsafe();
    else if (stamp.is_int64())
        timestamp = uint64_t(stamp.get_int64().value_unsafe());

    uint64_t header[hoo_max_words];
    std::size_t count = 0;
    // Every word is type-checked, and counting goes on past 31 without storing, so the error
    // reports the real count. For example, 33 words store 31, leave count at 33 and are refused
    // below.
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
        // Both buffers are zeroed first so that no byte of a longer previous job id or header
        // remains. The size check above leaves at least one zero byte after the id.
        std::lock_guard<std::mutex> guard(session.work_lock);
        std::memset(session.hoo_job_id, 0, sizeof session.hoo_job_id);
        std::memcpy(session.hoo_job_id, job_id.data(), job_id.size());
        std::memset(session.hoo_header, 0, sizeof session.hoo_header);
        // Words are kept little-endian, which is the machine's own order.
        std::memcpy(session.hoo_header, header, count * 8);
        // The timestamp goes at index count, which is at most 31.
        session.hoo_header[count] = timestamp;
        session.hoo_header_len = header_len = 8 * (count + 1);
        // Set last, inside the lock, once the id, header and length are all in place.
        session.hoo_ready = true;
    }
    // Any other length is only warned about; the job is still stored and true returned.
    if (header_len != 40)
        log_message(LOG_WARNING, "HOO header length is not 40 (got %zu), protocol mismatch?", header_len);
    if (opt_debug)
        log_message(LOG_DEBUG, "Hoo notify: job_id=%.*s header_len=%zu timestamp=%lu", int(job_id.size()),
                    job_id.data(), header_len, static_cast<unsigned long>(timestamp));
    return true;
}

// Scans from byte 32 within the first 160 bytes for a run of at least two 0xff bytes. It takes the
// byte after the run as the script length and the next as the push length, then reads the height
// little-endian. Push lengths 3 and 4 are read as given; any other is read as 2 bytes. Example:
// after the run, bytes 0x1a 0x03 0x40 0x42 0x0f give 0x0f4240 = 1000000. Returns 0 when no such
// run exists or the bytes would pass `size`.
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
    std::size_t bytes = n == 3 ? 3 : n == 4 ? 4 : 2;
    if (pos + 2 + bytes > size)
        return 0;
    uint32_t height = 0;
    for (std::size_t i = 0; i < bytes; i++)
        height |= uint32_t(coinbase[pos + 2 + i]) << (8 * i);
    return int32_t(height);
}

// Parameters are [job id, prevhash, coinbase 1, coinbase 2, merkle branches, version, nbits,
// ntime, clean]. For lbry or phi2 with exactly 10 entries, an extra hash at index 2 shifts the
// rest up by one (i = 3). Everything is checked before work_lock is taken; then the coinbase is
// rebuilt from its parts.
bool stratum_classic_notify(stratum_session &session, json_t *params)
{
    const std::string algo = stratum_algo_text();
    const std::size_t count = json_array_size(params);
    std::size_t i = 2;
    bool lbry = false, phi2 = false;
    uint8_t claim[64] = {};
    // The lbry claim is 64 hex characters (32 bytes) and the phi2 UTXO root 128 (64 bytes). Any
    // other count falls back to the layout without the extra hash.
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
    // A missing or non-true clean flag counts as false.
    const bool clean = json_is_true(json_array_get(params, i + 6));
    if (!json_is_array(merkle))
        return false;
    if (!json_is_string(job_id) || !json_is_string(prevhash) || !json_is_string(coinb1) || !json_is_string(coinb2) ||
        !json_is_string(version) || !json_is_string(nbits) || !json_is_string(ntime) ||
        json_string_length(prevhash) != 64 || json_string_length(version) != 8 || json_string_length(nbits) != 8 ||
        json_string_length(ntime) != 8) {
        log_message(LOG_ERR, "Stratum notify: invalid parameters");
        return false;
    }
    std::vector<std::array<uint8_t, 32>> branches(json_array_size(merkle));
    for (std::size_t b = 0; b < branches.size(); b++) {
        json_t *branch = json_array_get(merkle, b);
        if (!json_is_string(branch) || json_string_length(branch) != 64 ||
            !hex2bin(branches[b].data(), json_string_value(branch), 32)) {
            log_message(LOG_ERR, "Stratum notify: invalid Merkle branch");
            return false;
        }
    }

    // Byte counts are half the hex lengths; an odd length drops the last character.
    const std::size_t cb1_size = json_string_length(coinb1) / 2;
    const std::size_t cb2_size = json_string_length(coinb2) / 2;
    std::lock_guard<std::mutex> guard(session.work_lock);
    const std::string id = json_string_value(job_id);
    // For the same job the extranonce2 counter goes on from where it was.
    std::vector<uint8_t> xnonce2(session.xnonce2_size, 0);
    if (session.job.job_id && *session.job.job_id == id &&
        session.job.xnonce2 + session.xnonce2_size <= session.job.coinbase.size())
        std::memcpy(xnonce2.data(), session.job.coinbase.data() + session.job.xnonce2, session.xnonce2_size);

    stratum_job &job = session.job;
    // Example: parts of 50 and 60 bytes with 4-byte extranonces give 118 bytes, with extranonce2
    // at offset 54.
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
    // Recomputed from each new coinbase; 0 when the pattern is absent.
    session.height = coinbase_height(job.coinbase.data(), job.coinbase.size());
    job.merkle = std::move(branches);
    job.merkle_count = int(job.merkle.size());
    hex2bin(job.version, json_string_value(version), 4);
    hex2bin(job.nbits, json_string_value(nbits), 4);
    hex2bin(job.ntime, json_string_value(ntime), 4);
    job.clean = clean;
    // Takes next_diff as it stands now; later changes to next_diff do not alter this job.
    job.job_diff = session.next_diff;
    return true;
}

// Needs at least five parameters: job id at 0, timestamp at 1, header work hash at 2. The job is
// reset whole. miner_work_hex is then rebuilt as the 64 hash characters followed by 16 timestamp
// characters. A bad or missing hash is only logged and the notify still succeeds.
bool stratum_xelis_notify(stratum_session &session, json_t *params)
{
    if (!json_is_array(params) || json_array_size(params) < 5)
        return false;
    std::lock_guard<std::mutex> guard(session.work_lock);
    // Drops the previous coinbase, branches and id. A non-string job id leaves job_id unset, which
    // the debug line shows as NULL.
    session.job = stratum_job{};
    json_t *job_id = json_array_get(params, 0);
    if (json_is_string(job_id))
        session.job.job_id = std::string(json_string_value(job_id));

    json_t *hash = json_array_get(params, 2);
    // When the hash is refused, the first 64 characters keep whatever the previous notify wrote.
    if (json_is_string(hash) && json_string_length(hash) == 64)
        std::memcpy(session.miner_work_hex, json_string_value(hash), 64);
    else if (json_is_string(hash))
        log_message(LOG_ERR, "XELIS header_work_hash incorrect length: %zu, value: %s", json_string_length(hash),
                    log_escape(json_string_value(hash)).c_str());
    else
        log_message(LOG_ERR, "XELIS missing header_work_hash");

    // Example: the stamp "1a2b" is copied to characters 76 to 79, with 64 to 75 left '0'. A
    // non-string stamp leaves all 16 as '0'.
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
    // The target and job_diff both come from the same next_diff, read under work_lock.
    xelis_diff_to_target(session.job.xel_target, session.next_diff);
    session.job.job_diff = session.next_diff;
    if (opt_debug)
        log_message(LOG_DEBUG, "notify: job_id='%s'", session.job.job_id ? log_escape(*session.job.job_id).c_str() : "NULL");
    return true;
}
