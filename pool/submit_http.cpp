// The HTTP road of the work I/O thread: work from block templates or
// getwork, and shares handed in with submitblock or getwork.
#include "pool/submit_http.h"

#include <cstdlib>
#include <jansson.h>

#include "core/hex.h"
#include "core/log.h"
#include "core/options.h"
#include "mining/work.h"
#include "pool/http_work.h"
#include "core/json_ref.h"
#include "pool/json_rpc.h"
#include "pool/share_result.h"

namespace {

// The 80 header bytes: each data word most significant byte first.
std::string header_hex(const mining_work &work)
{
    // The 20 words of the header take 4 bytes each, 80 in all: the word 0x01020304 becomes
    // "01020304".
    uint8_t header[80];
    for (int i = 0; i < 20; i++) {
        const uint32_t w = work.data[i];
        header[4 * i] = uint8_t(w >> 24);
        header[4 * i + 1] = uint8_t(w >> 16);
        header[4 * i + 2] = uint8_t(w >> 8);
        header[4 * i + 3] = uint8_t(w);
    }
    return bin2hex(header, sizeof header);
}

// An oversized request becomes an empty string, which callers treat as a share to drop rather than
// one to send.
std::string fits_transport(std::string request, const char *what)
{
    if (request.size() <= rpc_transport_limit)
        return request;
    log_message(LOG_ERR, "%s request of %zu bytes is too large, share dropped", what, request.size());
    return std::string();
}

} // namespace

bool workio_fetch_work(CURL *curl, mining_work &work) { return fetch_http_work(curl, work); }

std::string submitblock_request(const mining_work &work)
{
    // The block is 160 hex characters of header followed by the transaction text, when there is
    // any.
    const std::string block = header_hex(work) + (work.txs ? work.txs : "");
    if (!work.workid)
        return fits_transport("{\"method\": \"submitblock\", \"params\": [\"" + block + "\"], \"id\":4}\r\n",
                              "submitblock");
    // With a workid, the second parameter is a JSON object built by jansson, so the id is escaped
    // inside it.
    json_t *params = json_object();
    json_object_set_new(params, "workid", json_string(work.workid));
    char *text = json_dumps(params, 0);
    json_decref(params);
    if (!text) {
        log_message(LOG_ERR, "submit_upstream_work OOM");
        return std::string();
    }
    std::string request = "{\"method\": \"submitblock\", \"params\": [\"" + block + "\", " + text + "], \"id\":4}\r\n";
    free(text);
    return fits_transport(std::move(request), "submitblock");
}

std::string getwork_submit_request(const mining_work &work)
{
    // The first 128 bytes of the data go out in memory order, with no per-word byte swap as in
    // header_hex.
    return "{\"method\": \"getwork\", \"params\": [\"" + bin2hex(work.data, 128) + "\"], \"id\":4}\r\n";
}

bool submit_http_work(CURL *curl, const mining_work &work)
{
    // When the network height has reached this work's height, the share is finished without being
    // sent. For example, with work at height 1000 and the network at 1000, nothing is sent. Height
    // 0 skips this test.
    if (!mininginfo_disabled.load()) {
        mining_work scratch{};
        query_mining_info(curl, scratch);
        if (work.height && network_blocks.load() >= work.height) {
            if (opt_debug)
                log_message(LOG_WARNING, "block %u was already solved", unsigned(work.height));
            return true;
        }
    }

    if (work.txs) {
        const std::string request = submitblock_request(work);
        if (request.empty())
            return true; // never sent cut; the line above says why
        json_t *val = json_rpc_call(curl, opt_url.load(), opt_userpass.load(), request.c_str(), nullptr, 0);
        if (!val) {
            log_message(LOG_ERR, "submit_upstream_work json_rpc_call failed");
            // Only a failed call returns false, so the share is tried again.
            return false;
        }
        json_ref answer(val);
        json_t *res = json_object_get(val, "result");
        if (!res) {
            // An answer with no "result" member counts as rejected, with no reason given.
            share_result(0, &work, nullptr);
        } else if (json_is_object(res)) {
            // An object result is accepted when any of its members is null, and the whole object
            // is logged as the reason.
            bool accepted = false;
            const char *key;
            json_t *member;
            json_object_foreach(res, key, member) {
                (void)key;
                if (json_is_null(member))
                    accepted = true;
            }
            log_message(LOG_INFO, "SHARE RESULTS");
            char *reason = json_dumps(res, 0);
            share_result(accepted, &work, reason);
            free(reason);
        } else {
            // A null result means accepted, and a string result is the reason for the rejection.
            share_result(json_is_null(res), &work, json_is_string(res) ? json_string_value(res) : nullptr);
        }
        log_message(LOG_INFO, "SHARE RESULTS 2");
        return true;
    }

    const std::string request = getwork_submit_request(work);
    json_t *val = json_rpc_call(curl, opt_url.load(), opt_userpass.load(), request.c_str(), nullptr, 0);
    if (!val) {
        log_message(LOG_ERR, "submit_upstream_work json_rpc_call failed");
        return false;
    }
    json_ref answer(val);
    log_message(LOG_INFO, "SHARE RES 3");
    json_t *reason = json_object_get(val, "reject-reason");
    // In getwork, the share is accepted only when "result" is JSON true.
    share_result(json_is_true(json_object_get(val, "result")), &work,
                 json_is_string(reason) ? json_string_value(reason) : nullptr);
    return true;
}
