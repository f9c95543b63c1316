// Stratum dialects: what a HooHash, a XELIS and a classic pool each expect,
// one record per dialect (as the API's commands are one table) and one file
// per dialect: pool/dialect_hoohash.cpp, pool/dialect_xelis.cpp and
// pool/dialect_classic.cpp. The mode picks the record at every step, so a
// subscribe answer that switches opt_xel on takes effect from the next line.
#pragma once

#include <cstddef>
#include <curl/curl.h>
#include <jansson.h>
#include <optional>
#include <string>
#include <string_view>

namespace simdjson::dom {
class parser;
}

struct mining_work;
struct stratum_session;

// What a dialect makes of the answer to mining.subscribe.
enum class subscribe_verdict {
    not_mine, // not in this dialect's form: the next dialect is asked
    ok,
    failed,   // in this dialect's form, or the last one asked, but unusable
};

struct stratum_dialect {
    const char *name;
    // What the first subscribe request carries after the client name: ""
    // or ", " and more JSON values.
    std::string (*subscribe_params)(stratum_session &session);
    // The parsed answer to subscribe; `first` for the first request's.
    subscribe_verdict (*subscribe_answer)(stratum_session &session, json_t *answer, bool first);
    // mining.authorize's params before the password: the login's JSON texts,
    // each followed by ", ".
    std::string (*authorize_params)(const char *user);
    // mining.notify read from the line itself, before it is parsed for the
    // other methods; nothing when the line is not a notify. Null: no such
    // path.
    std::optional<bool> (*notify_line)(stratum_session &session, std::string_view line);
    // mining.notify from its parsed params; the restart flags are raised.
    bool (*notify)(stratum_session &session, json_t *params);
    // Fills `work` from the session's job; false when there is none usable.
    bool (*job_to_work)(stratum_session &session, mining_work &work);
    // One attempt to hand in a share, as submit_upstream_work.
    bool (*submit)(CURL *curl, const mining_work &work);
};

extern const stratum_dialect hoohash_dialect;
extern const stratum_dialect xelis_dialect;
extern const stratum_dialect classic_dialect;

// The mode's dialect: HooHash with opt_hoo, else XELIS with opt_xel, else
// classic.
const stratum_dialect &stratum_mode_dialect();

// --- shared by the dialects --------------------------------------------------

// The session thread's JSON reader for raw lines; it keeps its buffers
// between lines.
simdjson::dom::parser &stratum_line_parser();

// The worker name a XELIS login without one uses.
extern const char *const xelis_default_worker;

// Authorize params of a plain login: the user name.
std::string user_authorize_params(const char *user);

// `src` (null: empty) into a fixed text field, cut to fit and zero-filled.
void fill_text(char *dst, std::size_t capacity, const char *src);
// A malloc'ed copy of `text`; null when memory runs out.
char *dup_text(const std::string &text);
// The name the session logs in and submits under.
const char *session_login(const stratum_session &session);
// Logs a difficulty line when the job difficulty `d` differs from the last
// one; `with_label` puts the session's label first and only speaks for the
// session being mined.
void report_difficulty(const stratum_session &session, const mining_work &work, double d, const char *format,
                       bool with_label);

// A fixed text field as a string.
std::string work_text(const char *s, std::size_t max);
// The session that issued the share's work.
stratum_session &share_session(const mining_work &work);
// True (with a debug line) when the share's session is not the one mined.
bool stale_session(const mining_work &work, bool fee_active);
// The result of a failed send: done for a fee share, to be retried for a
// user share.
bool send_failed(const mining_work &work);
// Sends a share line whose answer the session then owes us; on a failed
// send nothing is owed.
bool send_share_line(stratum_session &session, const std::string &line);
