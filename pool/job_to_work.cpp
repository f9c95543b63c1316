// Turning a session's current job into a mining_work, in the form of the mode
// (HooHash, XELIS or classic), and the difficulty line that follows a change.
#include "pool/stratum.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hex.h"
#include "core/log.h"
#include "core/options.h"
#include "mining/sha256.h"

namespace {

// Copies at most capacity-1 bytes of src and zero-fills the rest of dst, so dst is always
// terminated and keeps no bytes from an earlier work. A null src leaves dst all zeros. Example:
// capacity 8 and src "abcdefghij" give "abcdefg" followed by one zero byte.
void copy_text(char *dst, std::size_t capacity, const char *src)
{
    std::size_t n = src ? strnlen(src, capacity - 1) : 0;
    if (n)
        std::memcpy(dst, src, n);
    std::memset(dst + n, 0, capacity - n);
}

// Returns a malloc'd copy that includes the terminating zero, to be released with free. On
// allocation failure it returns null, and callers store that null as the job id.
char *dup_text(const std::string &text)
{
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// le32 reads four bytes least significant first and be32 most significant first. Example: bytes 01
// 02 03 04 give 0x04030201 from le32 and 0x01020304 from be32.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const uint8_t *p) { return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24; }

// A work remembers the session it came from, so that its shares go back there
// under that session's own login, whichever session is being mined.
int session_is_fee(const stratum_session &session) { return &session == &devfee_ctx ? 1 : 0; }

// Falls back to the global user option when the session carries no login of its own.
const char *session_login(const stratum_session &session)
{
    return session.login_user.empty() ? opt_user.load() : session.login_user.c_str();
}

// True only when the session's label names the side being mined now: "DevFee" while devfee_active
// is set, otherwise "User". A session without a label is never active.
bool label_is_active(const stratum_session &session)
{
    if (!session.session_label)
        return false;
    return std::strcmp(session.session_label, devfee_active.load(std::memory_order_relaxed) ? "DevFee" : "User") == 0;
}

// The line is logged once per change of difficulty, not for every job.
void report_difficulty(const stratum_session &session, const mining_work &work, double d, const char *format,
                       bool by_label)
{
    // exchange stores d and returns the previous value in one step, so of several callers
    // reporting the same new value only the first sees a change. The stored value is one global
    // shared by every session and mode.
    if (current_job_diff.exchange(d) == d)
        return;
    char suffix[64] = "";
    // The work's own difficulty is appended only when opt_show_diff is set and it differs from the
    // pool's, as it does for the classic algorithms scaled below.
    if (opt_show_diff && work.targetdiff != d)
        std::snprintf(suffix, sizeof suffix, " (%.8f)", work.targetdiff);
    // With by_label the format takes the label as its first argument, and the line is printed only
    // for the active side. The difficulty has already been stored either way.
    if (by_label) {
        if (label_is_active(session))
            log_message(LOG_WARNING, format, session.session_label, d, suffix);
    } else {
        log_message(LOG_WARNING, format, d, suffix);
    }
}

// Copies the HooHash job under the session's work_lock and reports the difficulty after the lock
// is released. Returns false before the subscribe has completed or when the header length is
// outside 40..256; in both cases work is left as it was.
bool hoohash_to_work(stratum_session &session, mining_work &work)
{
    double diff;
    {
        std::lock_guard<std::mutex> guard(session.work_lock);
        if (!session.hoo_ready) {
            log_message(LOG_INFO, "HOOHASH: dropping or deferring job, subscribe not complete");
            return false;
        }
        // Checked before anything is freed or copied; the header copy below takes exactly this
        // many bytes.
        if (session.hoo_header_len < 40 || session.hoo_header_len > 256) {
            log_message(LOG_ERR, "HOOHASH: Invalid hoo_header_len %zu, expected >= 40 and <= %zu",
                        session.hoo_header_len, std::size_t(256));
            return false;
        }
        // A HooHash work owns none of the heap members.
        work_free(work);
        copy_text(work.hoo_job_id, sizeof work.hoo_job_id, session.hoo_job_id);
        // The session's extranonce is read up to 31 bytes, so an unterminated buffer is not read
        // past. copy_text then bounds it again by the size of the work field.
        copy_text(work.hoo_extranonce, sizeof work.hoo_extranonce,
                  std::string(session.hoo_extranonce, strnlen(session.hoo_extranonce, 31)).c_str());
        std::memcpy(work.hoo_target, session.hoo_target, 32);
        work.hoo_header_len = session.hoo_header_len;
        // Zeroing the whole header first leaves no bytes of an earlier, longer header beyond
        // hoo_header_len.
        std::memset(work.hoo_header, 0, sizeof work.hoo_header);
        std::memcpy(work.hoo_header, session.hoo_header, session.hoo_header_len);
        copy_text(work.worker_name, sizeof work.worker_name, session_login(session));
        work.devfee_work = session_is_fee(session);
        // The same 32 bytes serve as hoo_target and as the generic target. Both difficulties come
        // from next_diff, not from the target bytes.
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
        // Each work starts scanning at a random nonce in 0..2^31-1.
        work.hoo_start_nonce = uint64_t(rand() & 0x7fffffff);
    }
    report_difficulty(session, work, diff, "[%s] New Hoohash stratum difficulty %g%s", true);
    return true;
}

// One part of the XELIS mining buffer, decoded as hex2bin would.
void decode_part(uint8_t *out, const char *hex, std::size_t hex_len, std::size_t bytes)
{
    // Bounds the field to hex_len characters in its own terminated string, so hex2bin stops at the
    // field's end instead of running into the next field.
    std::string part(hex, strnlen(hex, hex_len));
    hex2bin(out, part.c_str(), bytes);
}

// Decodes the session's hex miner work into the fixed 112-byte XELIS buffer under work_lock, then
// reports the difficulty. Returns false with work untouched until the subscribe has completed.
bool xelis_to_work(stratum_session &session, mining_work &work)
{
    double diff;
    {
        std::lock_guard<std::mutex> guard(session.work_lock);
        if (!session.xelis_ready) {
            log_message(LOG_INFO, "XELIS: dropping or deferring job, subscribe not complete");
            return false;
        }
        work_free(work);
        // A job without an id leaves work.job_id null, as work_free left it.
        if (session.job.job_id)
            work.job_id = dup_text(*session.job.job_id);
        // The hex is read as fixed fields: characters 0..63 hold the header hash, 64..79 the
        // timestamp, 96..159 the extranonce and 160..223 the public key. Characters 80..95 are not
        // decoded.
        const char *hex = session.miner_work_hex;
        if (opt_debug)
            log_message(LOG_DEBUG, "XELIS: miner_work buffer: %s", log_escape(hex).c_str());
        uint8_t stamp[8] = {};
        decode_part(work.xel_header_hash, hex, 64, 32);
        decode_part(stamp, hex + 64, 16, 8);
        decode_part(work.xel_extranonce, hex + 96, 64, 32);
        work.xel_extranonce_len = 32;
        decode_part(work.xel_public_key, hex + 160, 64, 32);
        // The eight timestamp bytes are copied as they are, so xel_timestamp holds them in the
        // host's byte order.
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
        // Layout of the mining buffer: header hash at 0, timestamp at 32, a zero nonce at 40..47,
        // extranonce at 48 and public key at 80, 112 bytes in all. miner_work_nonce_offset tells
        // the hasher where to write the nonce.
        std::memcpy(work.miner_work, work.xel_header_hash, 32);
        std::memcpy(work.miner_work + 32, stamp, 8);
        std::memset(work.miner_work + 40, 0, 8);
        std::memcpy(work.miner_work + 48, work.xel_extranonce, 32);
        std::memcpy(work.miner_work + 80, work.xel_public_key, 32);
        work.miner_work_len = 112;
        work.miner_work_nonce_offset = 40;
        if (opt_debug) {
            log_message(LOG_DEBUG, "XELIS: mining buffer built, len=%zu", std::size_t(work.miner_work_len));
            log_message(LOG_DEBUG, "XELIS: mining buffer: %s", bin2hex(work.miner_work, 112).c_str());
            log_message(LOG_DEBUG, "XELIS: nonce injection offset: %d", int(work.miner_work_nonce_offset));
        }
        work.data[0] = 1;
        work.devfee_work = session_is_fee(session);
        // xelis_diff_to_target replaces the bytes copied from job.xel_target above with a target
        // computed from job_diff. targetdiff keeps the unscaled job difficulty.
        diff = session.job.job_diff;
        xelis_diff_to_target(reinterpret_cast<uint8_t *>(work.target), diff);
        work.targetdiff = diff;
    }
    report_difficulty(session, work, diff, "[%s] New stratum difficulty %g%s", true);
    return true;
}

// Exact, case-sensitive comparison against each listed name.
bool algo_in(const std::string &algo, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        if (algo == n)
            return true;
    return false;
}

// Under work_lock this sets the ids and extranonce2, builds the merkle root, advances the
// coinbase's extranonce2, fills the 32 header words and the network difficulty. After the lock it
// sets the target by algorithm family and reports. It always returns true.
bool classic_to_work(stratum_session &session, mining_work &work)
{
    // The algorithm name is read before the lock is taken.
    const std::string algo = stratum_algo_text();
    const bool sia = algo == "sia";
    double job_diff;
    {
        std::lock_guard<std::mutex> guard(session.work_lock);
        stratum_job &job = session.job;
        work.devfee_work = session_is_fee(session);
        copy_text(work.worker_name, sizeof work.worker_name, session_login(session));
        // The old id and extranonce2 are freed before being replaced. Unlike the other modes,
        // work_free is not called, so the remaining fields keep whatever they held before.
        std::free(work.job_id);
        work.job_id = job.job_id ? dup_text(*job.job_id) : nullptr;
        std::free(work.xnonce2);
        work.xnonce2 = nullptr;
        work.xnonce2_len = session.xnonce2_size;
        // have_x2 holds when the session's extranonce2 bytes at offset job.xnonce2 lie inside the
        // coinbase. Example: a 100-byte coinbase with offset 96 fits size 4 but not size 8. A size
        // that does not fit gives a zeroed extranonce2 and leaves the coinbase unchanged.
        const bool have_x2 = job.xnonce2 + session.xnonce2_size <= job.coinbase.size();
        if (session.xnonce2_size) {
            work.xnonce2 = static_cast<uint8_t *>(std::calloc(session.xnonce2_size, 1));
            if (work.xnonce2 && have_x2)
                std::memcpy(work.xnonce2, job.coinbase.data() + job.xnonce2, session.xnonce2_size);
        }

        uint8_t root[32] = {};
        uint8_t sia_extra[128] = {};
        bool fold = true;
        // For sia the coinbase is used directly: its first 32 bytes become the root and up to 128
        // following bytes go into sia_extra. Branches are folded in only when the coinbase is
        // exactly 32 bytes. Example: a 40-byte coinbase gives a root from bytes 0..31, 8 extra
        // bytes and no folding.
        if (sia) {
            std::memcpy(root, job.coinbase.data(), job.coinbase.size() < 32 ? job.coinbase.size() : 32);
            if (job.coinbase.size() > 32) {
                std::size_t n = job.coinbase.size() - 32;
                std::memcpy(sia_extra, job.coinbase.data() + 32, n < 128 ? n : 128);
            }
            fold = job.coinbase.size() == 32;
        } else {
            sha256_double(root, job.coinbase.data(), job.coinbase.size());
        }
        if (fold) {
            // Each step computes root = SHA256d(root || branch), taking the branches in the order
            // stored in the job.
            for (const auto &branch : job.merkle) {
                uint8_t pair[64];
                std::memcpy(pair, root, 32);
                std::memcpy(pair + 32, branch.data(), 32);
                sha256_double(root, pair, 64);
            }
        }
        // The next work gets the next extranonce2.
        if (have_x2) {
            // Counts as a little-endian number: the carry moves to the next byte only when a byte
            // wraps to zero, so ff 01 becomes 00 02. The change is made to the session's stored
            // coinbase while the lock is held.
            for (std::size_t i = 0; i < session.xnonce2_size; i++)
                if (++job.coinbase[job.xnonce2 + i] != 0)
                    break;
        }

        // Clears all 32 words, so the words not set below stay zero: 19 and 21..30 for classic,
        // 20..31 for sia.
        std::memset(work.data, 0, 32 * sizeof work.data[0]);
        if (sia) {
            // Sia words: prevhash in reversed word order, word 8 zero, word 9 from the first four
            // extra bytes with random bits under mask 0xf0 ORed in, then ntime and nbits, then the
            // root bytes in words 12..19.
            for (int i = 0; i < 8; i++)
                work.data[i] = le32(job.prevhash + 4 * (7 - i));
            work.data[8] = 0;
            work.data[9] = be32(sia_extra) | uint32_t(rand() & 0xf0);
            work.data[10] = be32(job.ntime);
            work.data[11] = be32(job.nbits);
            std::memcpy(&work.data[12], root, 32);
        } else {
            // Words 0..18 follow the 80-byte block header: version, prevhash, the root as
            // big-endian words, ntime and nbits. Word 19, the nonce position, stays zero.
            work.data[0] = le32(job.version);
            for (int i = 0; i < 8; i++)
                work.data[1 + i] = le32(job.prevhash + 4 * i);
            for (int i = 0; i < 8; i++)
                work.data[9 + i] = be32(root + 4 * i);
            work.data[17] = le32(job.ntime);
            work.data[18] = le32(job.nbits);
            // SHA-256 padding for an 80-byte message: the 0x80 marker after the data, and the
            // length of 640 bits in the last word.
            work.data[20] = 0x80000000u;
            work.data[31] = 0x00000280u;
        }
        if (opt_show_diff || opt_max_diff > 0) {
            // nbits is compact: the top byte is the exponent and the low 24 bits the mantissa. The
            // difficulty is 65535/mantissa, multiplied by 256 for each step the exponent is below
            // 29 and divided for each step above. Examples: 0x1d00ffff gives 1; 0x1b0404cb gives
            // 65535/263371*65536, about 16307. A zero mantissa gives 0.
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
        // Copied while locked so it can be used after the lock is released.
        job_diff = job.job_diff;
        if (opt_debug && !sia)
            log_message(LOG_DEBUG, "DEBUG: job_id='%s' extranonce2=%s ntime=%08x", log_escape(work.job_id ? work.job_id : "").c_str(),
                        (work.xnonce2 ? bin2hex(work.xnonce2, work.xnonce2_len) : std::string()).c_str(),
                        be32(job.ntime));
    }

    // Listed families divide the pool difficulty by factor*256 or factor*65536 before making a
    // target. Example: job_diff 512 with factor 1 gives 2 for the first list and 0.0078125 for the
    // second. Other algorithms go through set_work_target with job_diff/factor.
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

    // Reported for user work, or for fee work only while the fee is active. The unscaled job_diff
    // is the value stored and compared.
    if (work.devfee_work == 0)
        report_difficulty(session, work, job_diff, "New PEPEPOW User stratum difficulty %g%s", false);
    else if (devfee_active.load(std::memory_order_relaxed))
        report_difficulty(session, work, job_diff, "New DevFee stratum difficulty %g%s", false);
    return true;
}

} // namespace

// The mode options are checked in order: opt_hoo takes precedence over opt_xel, and classic is
// used when neither is set.
bool job_to_work(stratum_session &session, mining_work &work)
{
    if (opt_hoo)
        return hoohash_to_work(session, work);
    if (opt_xel)
        return xelis_to_work(session, work);
    return classic_to_work(session, work);
}
