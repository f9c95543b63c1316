// Stratum login, the server methods a pool may call, and the turning of a
// session's job into work for the miners, with the difficulty-to-target
// conversions they share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <jansson.h>
#include <string>
#include <string_view>

#include "core/startup.h"
#include "mining/work.h"
#include "pool/share_stats.h"
#include "pool/stratum_session.h"

namespace simdjson::dom {
class element;
}

// "brindle/" BRINDLE_VERSION: the client name sent on subscribe and in the
// pool's queries.
extern const char *const stratum_client_name;

// current_job_diff, network_diff and total_hashrate live with the share
// counters (pool/share_stats.h); stats_sharing is set by start-up.

// --- login -------------------------------------------------------------------

// Sends mining.subscribe and evaluates the answer (HooHash, XELIS or classic).
bool stratum_subscribe(stratum_session &session, const char *user);

// Sends mining.authorize and waits for its answer; server methods that come
// first are carried out.
bool send_authorize(stratum_session &session, const char *user, const char *password);

// Time allowed for the subscribe answer, and for the whole authorize exchange.
struct stratum_login_settings {
    int answer_timeout_ms = 30000;
};
stratum_login_settings stratum_get_login_settings();
void stratum_set_login_settings(const stratum_login_settings &settings);

// --- server methods ----------------------------------------------------------

// Carries out one received line when it is a server method; false for an
// answer (the caller hands it on) and for a method whose handling failed.
bool dispatch_stratum_method(stratum_session &session, std::string_view line);

// True when the line is a JSON object with a "method" member: never an answer.
bool line_is_server_method(std::string_view line);

// Stores a HooHash mining.notify: [job id, header words, timestamp]. `params`
// is null when the notify has none.
bool hoo_handle_notify(stratum_session &session, const simdjson::dom::element *params);

// mining.set_difficulty: the session's next difficulty and its HooHash target.
bool stratum_set_difficulty(stratum_session &session, json_t *params);

// The classic and XELIS forms of mining.notify.
bool stratum_classic_notify(stratum_session &session, json_t *params);
bool stratum_xelis_notify(stratum_session &session, json_t *params);

// Block height from the BIP 34 push of a classic coinbase; 0 when none.
int coinbase_height(const uint8_t *coinbase, std::size_t size);

// client.reconnect: [host, port].
bool stratum_reconnect(stratum_session &session, json_t *params);

// Replies to the pool's questions; `id` is the request's id, copied as it is.
bool reply_get_algo(stratum_session &session, json_t *id);
bool reply_get_stats(stratum_session &session, json_t *id);
bool reply_get_version(stratum_session &session, json_t *id);
bool reply_show_message(stratum_session &session, json_t *id, json_t *params);
bool reply_unknown_method(stratum_session &session, json_t *id);

// The statistics object of client.get_stats (a new reference).
json_t *stratum_stats_object();

// "scrypt-jane:1024" for scrypt-jane, else the selected algorithm's name.
std::string stratum_algo_text();

// `text` as the inside of a JSON string: quotes, backslashes and control
// characters escaped, everything else as it is.
std::string json_escape(std::string_view text);

// --- job to work ---------------------------------------------------------------

// Fills `work` from the session's job in the form of the mode (HooHash, XELIS,
// classic). False when there is no usable job: the work is then unchanged.
bool job_to_work(stratum_session &session, mining_work &work);

// The classic 256-bit target (or the XELIS one in XELIS mode) and targetdiff.
void set_work_target(mining_work &work, double diff);

// The classic window alone (no XELIS branch, targetdiff untouched).
void classic_diff_to_target(uint32_t target[8], double diff);

// floor(2^256 / diff) as 32 bytes, least significant first.
void xelis_diff_to_target(uint8_t out[32], double diff);
