// HTTP work: asks the pool for a block template (or getwork work), builds
// the coinbase, the transaction list, the merkle root and the header words
// from it, and keeps the network figures of getmininginfo.
#include "pool/http_work.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/hex.h"
#include "core/log.h"
#include "core/options.h"
#include "mining/sha256.h"
#include "mining/work.h"
#include "core/json_ref.h"
#include "pool/json_rpc.h"
#include "pool/queue.h"
#include "pool/share_stats.h"

std::atomic<bool> mininginfo_disabled{false};
std::atomic<int64_t> network_blocks{0};
std::atomic<double> network_hashrate{0};
std::atomic<int> mininginfo_last_height{0};

namespace {

const char gbt_req[] = "{\"method\": \"getblocktemplate\", \"params\": [{\"capabilities\": [\"coinbasetxn\", "
                       "\"coinbasevalue\", \"longpoll\", \"workid\"]}], \"id\":0}\r\n";
const char getwork_req[] = "{\"method\": \"getwork\", \"params\": [], \"id\":0}\r\n";
const char mininginfo_req[] = "{\"method\": \"getmininginfo\", \"params\": [], \"id\":8}\r\n";

// The scriptSig of a coinbase may not grow beyond this many bytes.
constexpr std::size_t script_sig_limit = 100;

// One miner at a time asks the work I/O thread for work.
std::atomic<bool> renew_busy{false};

uint32_t swab32(uint32_t v) { return __builtin_bswap32(v); }

uint32_t le32dec(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

uint32_t be32dec(const uint8_t *p) { return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24; }

// Appends `v` as four bytes, least significant first: 1 becomes 01 00 00 00, as the transaction's
// version, index, sequence and lock-time fields need.
void put_le32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back(uint8_t(v >> (8 * i)));
}

// Hex text of an even length that decodes whole; the length in bytes.
bool hex_bytes(const char *text, std::vector<uint8_t> &out)
{
    const std::size_t len = strlen(text);
    // An odd count of hex digits cannot be whole bytes: "abc" is refused before anything is
    // decoded.
    if (len % 2) {
        log_message(LOG_ERR, "hex2bin str truncated");
        return false;
    }
    out.resize(len / 2);
    return hex2bin(out.data(), text, out.size());
}

// The transaction-count prefix of the block's transaction list: up to 0xfc in one byte, up to
// 0xffff as 0xfd and two bytes little-endian, so 300 becomes "fd2c01"; larger counts take 0xfe and
// four bytes.
std::string compact_size_hex(uint64_t n)
{
    uint8_t b[5];
    std::size_t len;
    if (n <= 0xfc) {
        b[0] = uint8_t(n);
        len = 1;
    } else if (n <= 0xffff) {
        b[0] = 0xfd;
        b[1] = uint8_t(n);
        b[2] = uint8_t(n >> 8);
        len = 3;
    } else {
        b[0] = 0xfe;
        for (int i = 0; i < 4; i++)
            b[1 + i] = uint8_t(n >> (8 * i));
        len = 5;
    }
    return bin2hex(b, len);
}

bool has_string(const json_t *array, const char *text)
{
    std::size_t i;
    json_t *item;
    json_array_foreach(array, i, item) {
        if (json_is_string(item) && strcmp(json_string_value(item), text) == 0)
            return true;
    }
    return false;
}

// Signature and auxiliary bytes for the scriptSig, `script_len` long now.
std::vector<uint8_t> extra_script_bytes(std::size_t script_len, const json_t *coinbaseaux)
{
    std::vector<uint8_t> xsig;
    // strnlen bounded by the array's size stops at its end even without a terminator.
    const std::size_t siglen = strnlen(opt_coinbase_sig, sizeof opt_coinbase_sig);
    if (siglen) {
        // The signature goes in whole or not at all; with a 4-byte script, 96 signature bytes fit
        // and 97 do not.
        if (script_len + siglen <= script_sig_limit)
            xsig.assign(opt_coinbase_sig, opt_coinbase_sig + siglen);
        else
            log_message(LOG_WARNING, "Signature does not fit in coinbase, skipping");
    }
    if (coinbaseaux && json_is_object(coinbaseaux)) {
        const char *key;
        json_t *value;
        json_object_foreach(const_cast<json_t *>(coinbaseaux), key, value) {
            (void)key;
            std::vector<uint8_t> bytes;
            // Checking the text against twice the limit before decoding keeps a long value from
            // being decoded only to be dropped.
            if (!json_is_string(value) || strlen(json_string_value(value)) > 2 * script_sig_limit ||
                !hex_bytes(json_string_value(value), bytes)) {
                log_message(LOG_ERR, "JSON invalid coinbaseaux");
                // A bad entry ends the walk, but what was gathered before it is still returned and
                // used.
                break;
            }
            // Each entry is checked against the room left after the signature and the earlier
            // entries, so one that does not fit is skipped and a later, shorter one can still go
            // in.
            if (script_len + xsig.size() + bytes.size() <= script_sig_limit)
                xsig.insert(xsig.end(), bytes.begin(), bytes.end());
        }
    }
    return xsig;
}

// Puts `xsig` as one push at the end of the scriptSig of `cbtx`, whose
// length byte is at offset 41 and whose script starts at 42.
void append_to_script_sig(std::vector<uint8_t> &cbtx, const std::vector<uint8_t> &xsig)
{
    if (xsig.empty())
        return;
    // Offset 41 is 4 version bytes, 1 input-count byte, a 32-byte previous hash and a 4-byte
    // index, both for a built coinbase and for one from the pool.
    const std::size_t script_len = cbtx[41];
    std::vector<uint8_t> push;
    // Below 76 bytes a single length byte is the push; longer data takes the OP_PUSHDATA1 opcode
    // 0x4c and a length byte, two bytes of overhead that must also fit within the limit.
    if (script_len + xsig.size() < 76) {
        push.push_back(uint8_t(xsig.size()));
    } else if (script_len + xsig.size() + 2 <= script_sig_limit) {
        push.push_back(0x4c);
        push.push_back(uint8_t(xsig.size()));
    }
    push.insert(push.end(), xsig.begin(), xsig.end());
    // The push goes right after the existing script, before the sequence field, and the length
    // byte is then raised by the push's full size, prefix included.
    cbtx.insert(cbtx.begin() + std::ptrdiff_t(42 + script_len), push.begin(), push.end());
    cbtx[41] = uint8_t(script_len + push.size());
}

void set_owned_text(char *&field, const char *text)
{
    // The field owns a heap copy: the old one is freed first, and a null text leaves it null, as
    // does a failed strdup, which gbt_work_decode checks.
    free(field);
    field = text ? strdup(text) : nullptr;
}

double now_ms()
{
    // A steady clock, so a change of the wall clock does not distort the measured request time.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// Clears every flag and figure this file keeps, including renew_busy, so that a miner left holding
// it cannot block later renewals.
void http_work_reset()
{
    mininginfo_disabled = false;
    network_blocks = 0;
    network_hashrate = 0;
    mininginfo_last_height = 0;
    renew_busy = false;
}

std::vector<uint8_t> coinbase_height_push(uint32_t height)
{
    // The first byte holds the count and is filled in last. Height 500000 (0x07a120) gives 03 20
    // a1 07; height 128 gives 02 80 00, since 0x80 alone would read as negative; height 0 gives
    // the single byte 00.
    std::vector<uint8_t> push{0};
    for (uint32_t h = height; h; h >>= 8)
        push.push_back(uint8_t(h));
    // A top bit set in the last byte would make the number negative.
    if (push.size() > 1 && (push.back() & 0x80))
        push.push_back(0);
    push[0] = uint8_t(push.size() - 1);
    return push;
}

std::array<uint8_t, 32> merkle_root_of(std::vector<std::array<uint8_t, 32>> hashes)
{
    // With no hashes the result is 32 zero bytes.
    if (hashes.empty())
        return {};
    // Each level halves the list in place: pair i is read from slots 2i and 2i+1 into a buffer
    // before slot i, never past them, is overwritten. Three hashes become four by repeating the
    // last, then two, then the root.
    while (hashes.size() > 1) {
        if (hashes.size() % 2)
            hashes.push_back(hashes.back());
        for (std::size_t i = 0; i < hashes.size() / 2; i++) {
            uint8_t pair[64];
            std::memcpy(pair, hashes[2 * i].data(), 32);
            std::memcpy(pair + 32, hashes[2 * i + 1].data(), 32);
            sha256_double(hashes[i].data(), pair, 64);
        }
        hashes.resize(hashes.size() / 2);
    }
    return hashes[0];
}

bool gbt_work_decode(const json_t *val, mining_work &work)
{
    bool coinbase_append = false, submit_coinbase = false, version_force = false, version_reduce = false;
    json_t *tmp = json_object_get(val, "mutable");
    // The capabilities the pool allows the miner to change, read from its "mutable" list; each
    // stays off when the list is absent or empty.
    if (tmp && json_is_array(tmp) && json_array_size(tmp)) {
        coinbase_append = has_string(tmp, "coinbase/append");
        submit_coinbase = has_string(tmp, "submit/coinbase");
        version_force = has_string(tmp, "version/force");
        version_reduce = has_string(tmp, "version/reduce");
    }

    // A block height is a 32-bit count; anything else cannot be pushed.
    tmp = json_object_get(val, "height");
    if (!tmp || !json_is_integer(tmp) || json_integer_value(tmp) < 0 || json_integer_value(tmp) > INT32_MAX) {
        log_message(LOG_ERR, "JSON invalid height");
        return false;
    }
    work.height = int32_t(json_integer_value(tmp));
    log_message(LOG_HIGHLIGHT, "Current block is %d", work.height);

    tmp = json_object_get(val, "version");
    if (!tmp || !json_is_integer(tmp)) {
        log_message(LOG_ERR, "JSON invalid version");
        return false;
    }
    uint32_t version = uint32_t(json_integer_value(tmp));
    // A version with any of bits 2 to 7 set is not understood as is. version/reduce keeps the
    // upper bytes and sets the low byte to 3; otherwise version/force keeps it as given; otherwise
    // the miner either fails, when getwork is off, or sets opt_no_gbt and returns false, which
    // fetch_http_work takes as a cue to retry with getwork.
    if (version & 0xfcu) {
        if (version_reduce) {
            version = (version & ~0xffu) | 3;
        } else if (opt_no_getwork) {
            if (!version_force) {
                log_message(LOG_ERR, "Unrecognized block version: %u", version);
                return false;
            }
        } else if (!version_force) {
            log_message(LOG_DEBUG, "Switching to getwork, gbt version %d", int(version));
            opt_no_gbt = true;
            return false;
        }
    }

    uint8_t prevhash[32];
    if (!json_hex_field(val, "previousblockhash", prevhash, 32)) {
        log_message(LOG_ERR, "JSON invalid previousblockhash");
        return false;
    }

    tmp = json_object_get(val, "curtime");
    if (!tmp || !json_is_integer(tmp)) {
        log_message(LOG_ERR, "JSON invalid curtime");
        return false;
    }
    const uint32_t curtime = uint32_t(json_integer_value(tmp));

    uint8_t bits[4];
    if (!json_hex_field(val, "bits", bits, 4)) {
        log_message(LOG_ERR, "JSON invalid bits");
        return false;
    }

    json_t *txa = json_object_get(val, "transactions");
    if (!txa || !json_is_array(txa)) {
        log_message(LOG_ERR, "JSON invalid transactions");
        return false;
    }
    // Every transaction's data is checked to be a string before any coinbase is built, so later
    // reads of "data" need no type check.
    const std::size_t tx_count = json_array_size(txa);
    for (std::size_t i = 0; i < tx_count; i++) {
        json_t *data = json_object_get(json_array_get(txa, i), "data");
        if (!data || !json_is_string(data)) {
            log_message(LOG_ERR, "JSON invalid transactions");
            return false;
        }
    }

    std::vector<uint8_t> cbtx;
    tmp = json_object_get(val, "coinbasetxn");
    if (tmp) {
        json_t *data = json_object_get(tmp, "data");
        // The scriptSig length byte comes from the pool: the script must lie
        // within the transaction.
        if (!data || !json_is_string(data) || !hex_bytes(json_string_value(data), cbtx) || cbtx.size() < 60 ||
            42 + std::size_t(cbtx[41]) > cbtx.size()) {
            log_message(LOG_ERR, "JSON invalid coinbasetxn");
            return false;
        }
    } else {
        // Without a payout script no coinbase can be built, so the template is unusable; getwork
        // is the fallback unless it is turned off.
        if (!opt_coinbase_script_len) {
            if (opt_no_getwork) {
                log_message(LOG_ERR, "No payout address provided");
            } else {
                log_message(LOG_INFO, "No payout address provided, switching to getwork");
                opt_no_gbt = true;
            }
            return false;
        }
        tmp = json_object_get(val, "coinbasevalue");
        const double as_real = json_is_real(tmp) ? json_real_value(tmp) : 0;
        // A real value must lie in [0, 2^63) to convert to int64_t without overflow; NaN fails the
        // comparison and is refused too.
        if (!tmp || !json_is_number(tmp) || (json_is_integer(tmp) && json_integer_value(tmp) < 0) ||
            (json_is_real(tmp) && !(as_real >= 0 && as_real < 9223372036854775808.0))) {
            log_message(LOG_ERR, "JSON invalid coinbasevalue");
            return false;
        }
        const int64_t cbvalue = json_is_integer(tmp) ? int64_t(json_integer_value(tmp)) : int64_t(as_real);

        // The built coinbase keeps the pool's layout: the script-length byte falls at offset 41,
        // which append_to_script_sig relies on.
        put_le32(cbtx, 1);                    // version
        cbtx.push_back(1);                    // one input
        cbtx.insert(cbtx.end(), 32, 0);       // previous output hash
        put_le32(cbtx, 0xffffffffu);          // previous output index
        const std::vector<uint8_t> height = coinbase_height_push(uint32_t(work.height));
        cbtx.push_back(uint8_t(height.size())); // script length
        cbtx.insert(cbtx.end(), height.begin(), height.end());
        put_le32(cbtx, 0xffffffffu);          // sequence
        cbtx.push_back(1);                    // one output
        for (int i = 0; i < 8; i++)
            cbtx.push_back(uint8_t(uint64_t(cbvalue) >> (8 * i)));
        cbtx.push_back(uint8_t(opt_coinbase_script_len));
        cbtx.insert(cbtx.end(), opt_coinbase_script, opt_coinbase_script + opt_coinbase_script_len);
        put_le32(cbtx, 0);                    // lock time
        // A coinbase built here is always open to the signature and auxiliary bytes, whatever
        // "mutable" allowed.
        coinbase_append = true;
    }

    if (coinbase_append)
        append_to_script_sig(cbtx, extra_script_bytes(cbtx[41], json_object_get(val, "coinbaseaux")));

    // Slot 0 holds the coinbase hash, then one slot per transaction, in template order.
    std::vector<std::array<uint8_t, 32>> hashes(1 + tx_count);
    sha256_double(hashes[0].data(), cbtx.data(), cbtx.size());
    // The list's count includes the coinbase, hence the added one.
    std::string txs = compact_size_hex(uint64_t(tx_count) + 1) + bin2hex(cbtx.data(), cbtx.size());
    std::vector<uint8_t> tx;
    for (std::size_t i = 0; i < tx_count; i++) {
        const char *hex = json_string_value(json_object_get(json_array_get(txa, i), "data"));
        if (!hex_bytes(hex, tx)) {
            log_message(LOG_ERR, "JSON invalid transactions");
            return false;
        }
        sha256_double(hashes[1 + i].data(), tx.data(), tx.size());
        if (!submit_coinbase)
            txs += hex;
    }
    const std::array<uint8_t, 32> merkle = merkle_root_of(std::move(hashes));

    uint8_t target[32];
    if (!json_hex_field(val, "target", target, 32)) {
        log_message(LOG_ERR, "JSON invalid target");
        return false;
    }
    tmp = json_object_get(val, "workid");
    if (tmp && !json_is_string(tmp)) {
        log_message(LOG_ERR, "JSON invalid workid");
        return false;
    }

    // The header fills words 0 to 19, with the nonce word 19 left zero for the miners. Words 20
    // and 31 are SHA-256 padding for an 80-byte header: the end bit after it and its length of 640
    // bits, 0x280.
    std::memset(work.data, 0, sizeof work.data);
    work.data[0] = swab32(version);
    for (int i = 0; i < 8; i++)
        work.data[8 - i] = le32dec(prevhash + 4 * i);
    for (int i = 0; i < 8; i++)
        work.data[9 + i] = be32dec(merkle.data() + 4 * i);
    work.data[17] = swab32(curtime);
    work.data[18] = le32dec(bits);
    work.data[20] = 0x80000000u;
    work.data[31] = 0x00000280u;
    // The target is likewise reversed, its first four bytes landing in target[7].
    for (int i = 0; i < 8; i++)
        work.target[7 - i] = be32dec(target + 4 * i);
    set_owned_text(work.txs, txs.c_str());
    set_owned_text(work.workid, tmp ? json_string_value(tmp) : nullptr);
    // False also when either strdup failed, so a work without its transactions or a given workid
    // is never used.
    return work.txs != nullptr && (!tmp || work.workid != nullptr);
}

bool getwork_decode(const json_t *val, mining_work &work)
{
    // The answer's data fills all 32 header words directly and its target all 8 target words.
    if (!json_hex_field(val, "data", reinterpret_cast<uint8_t *>(work.data), 128)) {
        log_message(LOG_ERR, "JSON invalid data");
        return false;
    }
    if (!json_hex_field(val, "target", reinterpret_cast<uint8_t *>(work.target), 32)) {
        log_message(LOG_ERR, "JSON invalid target");
        return false;
    }
    set_owned_text(work.txs, nullptr);
    set_owned_text(work.workid, nullptr);

    // The network difficulty is taken from the header's compact bits only when getmininginfo
    // cannot supply it. With exponent byte 0x1d and mantissa 0xffff this gives 65535 / 65535 * 2^0
    // = 1.0; a zero mantissa leaves the old value.
    if ((opt_show_diff || opt_max_diff > 0) && mininginfo_disabled) {
        const uint32_t compact = swab32(work.data[18]);
        const int e = int(compact >> 24);
        const uint32_t m = compact & 0xffffff;
        if (m)
            network_diff = std::ldexp(65535.0 / double(m), 8 * (29 - e));
    }

    uint64_t word;
    // Eight bytes from offset 22 of the target, read in host byte order; an all-zero read gives a
    // difficulty of 0 rather than a division by zero.
    std::memcpy(&word, reinterpret_cast<const uint8_t *>(work.target) + 22, 8);
    const double diff = word ? 281470681743360.0 / double(word) : 0.0;
    work.targetdiff = diff;
    current_job_diff = diff;
    return true;
}

bool fetch_http_work(CURL *curl, mining_work &work)
{
    for (;;) {
        // Read at each pass, since a failed template may set opt_no_gbt and the loop then asks
        // again with getwork.
        const bool gbt = !opt_no_gbt;
        int err = 0;
        const double start = now_ms();
        json_t *val = json_rpc_call(curl, opt_url.load(), opt_userpass.load(), gbt ? gbt_req : getwork_req, &err,
                                    gbt ? JSON_RPC_QUIET_404 : 0);
        const double took = now_ms() - start;
        json_ref answer(val);

        // Once the pool has moved to Stratum, this answer is not used and the work is left as it
        // was.
        if (pool_uses_stratum.load())
            return true;

        bool ok;
        if (!gbt) {
            if (opt_no_getwork) {
                log_message(LOG_ERR, "No usable protocol");
                return false;
            }
            if (!val)
                return false;
            ok = getwork_decode(json_object_get(val, "result"), work);
        } else {
            if (!val) {
                // Only a failure that set no error code falls back to getwork; any other failure
                // is returned as such.
                if (!opt_no_getwork && err == 0) {
                    log_message(LOG_NOTICE, "getblocktemplate failed, falling back to getwork");
                    opt_no_gbt = true;
                    continue;
                }
                return false;
            }
            ok = gbt_work_decode(json_object_get(val, "result"), work);
            if (!ok && opt_no_gbt)
                continue; // the template asked for getwork: now with getwork
        }

        if (opt_protocol_dump && ok)
            log_message(LOG_DEBUG, "got new work in %.2f ms", took);
        // Runs after every decode, successful or not, and may set the height of a getwork work,
        // which carries none.
        query_mining_info(curl, work);
        return ok;
    }
}

void query_mining_info(CURL *curl, mining_work &work)
{
    if (pool_uses_stratum.load() || mininginfo_disabled.load())
        return;
    int err = 0;
    json_t *val = json_rpc_call(curl, opt_url.load(), opt_userpass.load(), mininginfo_req, &err, 0);
    if (!val) {
        // Only an error code of -1 disables the query, and it stays disabled until
        // http_work_reset; other failures just skip this round.
        if (err == -1) {
            mininginfo_disabled = true;
            if (opt_debug)
                log_message(LOG_DEBUG, "getmininginfo not supported");
        }
        return;
    }
    json_ref answer(val);
    json_t *res = json_object_get(val, "result");

    json_t *key = json_object_get(res, "difficulty");
    // Some pools give the difficulty as an object; its "proof-of-work" entry is then read.
    if (key && json_is_object(key))
        key = json_object_get(key, "proof-of-work");
    if (key && json_is_real(key))
        network_diff = json_real_value(key);
    key = json_object_get(res, "networkhashps");
    if (key && json_is_integer(key))
        network_hashrate = double(json_integer_value(key));
    key = json_object_get(res, "blocks");
    if (key && json_is_integer(key))
        network_blocks = int64_t(json_integer_value(key));

    // A work without a height (getwork) takes the next block's: 800 blocks known gives height 801,
    // kept only within the int32_t range.
    if (work.height == 0) {
        const int64_t next = network_blocks.load() + 1;
        if (next > 0 && next <= INT32_MAX)
            work.height = int32_t(next);
    }
    // Since the last height only grows, each new height raises the restart flags and is announced
    // once; an equal or lower height does neither.
    if (work.height > mininginfo_last_height.load()) {
        raise_all_restart_flags();
        mininginfo_last_height = work.height;
        if (!opt_quiet) {
            char netinfo[128];
            int len = snprintf(netinfo, sizeof netinfo, "diff %.2f", network_diff.load());
            // The rate is added only when known and when the difficulty text fit in the buffer, so
            // the offset stays within it.
            if (network_hashrate.load() != 0 && len > 0 && std::size_t(len) < sizeof netinfo) {
                char rate[32];
                format_rate(rate, network_hashrate.load());
                snprintf(netinfo + len, sizeof netinfo - std::size_t(len), ", net %s", rate);
            }
            const char *algo = selected_algo >= 0 && selected_algo < ALGO_COUNT ? algo_names[selected_algo] : "";
            log_message(LOG_HIGHLIGHT, "%s block %d, %s", algo, work.height, netinfo);
        }
    }
}

bool http_work_renew(thread_slot *slot, std::optional<uint32_t> *nonce_word)
{
    // Another miner is already renewing: this one reports success and goes on with the current
    // work.
    if (renew_busy.exchange(true))
        return true;
    mining_work *fresh = nullptr;
    auto *request = static_cast<workio_request *>(calloc(1, sizeof(workio_request)));
    if (request) {
        request->command = WC_GET_WORK;
        request->requester = slot;
        // On a successful push the request belongs to the queue; it is freed here only when it
        // could not be queued.
        if (workio_thread_index >= 0 && thread_slots && queue_push(thread_slots[workio_thread_index].q, request))
            fresh = static_cast<mining_work *>(queue_pop(slot->q)); // no lock held: a share may be ahead
        else
            free(request);
    }
    // Every return clears renew_busy so that the next miner can ask.
    if (!fresh) {
        renew_busy = false;
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(current_work_lock);
        // Work fetched while the pool moved to Stratum is not the pool's work.
        if (!pool_uses_stratum.load()) {
            // The fresh work is copied under the lock and then released, so current_work never
            // refers to it.
            work_copy(current_work, *fresh);
            current_work_time = int64_t(time(nullptr));
            // Set only when this call renewed current_work; otherwise the caller's value is left
            // as it was.
            if (nonce_word)
                *nonce_word = current_work.data[19];
        }
    }
    work_release(fresh);
    renew_busy = false;
    return true;
}
