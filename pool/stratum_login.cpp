// Logging in to a Stratum pool: mining.subscribe, whose answer also tells the
// pool's dialect, and mining.authorize; what differs between dialects comes
// from their records (pool/dialect.h).
#include "pool/stratum.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

#include "core/json_ref.h"
#include "core/log.h"
#include "core/options.h"
#include "pool/dialect.h"
#include "pool/share_result.h"

const char *const stratum_client_name = "brindle/" BRINDLE_VERSION;

namespace {

using clock_type = std::chrono::steady_clock;

std::mutex login_settings_lock;
stratum_login_settings login_settings;

// Gives the milliseconds until the deadline, clamped at 0 once it has passed, so a wait is never
// handed a negative time.
int ms_left(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? int(left) : 0;
}

// The next line that is not a server method, within the window. Methods that
// arrive first are carried out: a pool's notify or ping is never mistaken for
// the answer, whatever its outcome.
std::optional<std::string> next_answer(stratum_session &session, clock_type::time_point deadline,
                                       bool &timed_out)
{
    timed_out = false;
    for (;;) {
        // A false result from the wait is always taken as a timeout.
        if (!stratum_wait_data(session, ms_left(deadline))) {
            timed_out = true;
            return std::nullopt;
        }
        std::optional<std::string> line = stratum_recv_line(session);
        // A failed read returns empty with timed_out still false, so callers log no timeout for
        // it.
        if (!line)
            return std::nullopt;
        if (!line_is_server_method(*line))
            return line;
        // Whatever the method's outcome, reading goes on toward the answer within the same
        // deadline.
        dispatch_stratum_method(session, *line);
    }
}

void copy_text(char *dst, std::size_t capacity, std::string_view text)
{
    // Copies at most capacity - 1 bytes and always terminates the string. For example,
    // "abcdefghij" into 8 bytes becomes "abcdefg". The capacity must be at least 1.
    std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

// The subscribe request names the dialect the miner hopes for: HooHash in
// HooHash mode, XELIS for a "xel:" login, classic otherwise.
const stratum_dialect &request_dialect(const char *user)
{
    if (opt_hoo)
        return hoohash_dialect;
    return std::strncmp(user, "xel:", 4) == 0 ? xelis_dialect : classic_dialect;
}

std::string subscribe_request(stratum_session &session, const char *user, bool first)
{
    // The second attempt sends empty params, with neither the client name nor the dialect's extra
    // parameters.
    if (!first)
        return R"({"id": 1, "method": "mining.subscribe", "params": []})";
    return R"({"id": 1, "method": "mining.subscribe", "params": [")" + std::string(stratum_client_name) + "\"" +
           request_dialect(user).subscribe_params(session) + "]}";
}

// ok ends the login with success. failed lets stratum_subscribe retry in the bare form. stop ends
// at once, on a send failure, a timeout or a failed read.
enum class attempt { ok, failed, stop };

attempt subscribe_attempt(stratum_session &session, const char *user, bool first)
{
    if (!stratum_send_line(session, subscribe_request(session, user, first))) {
        log_message(LOG_ERR, "stratum_subscribe send failed");
        return attempt::stop;
    }
    bool timed_out;
    auto deadline = clock_type::now() + std::chrono::milliseconds(stratum_get_login_settings().answer_timeout_ms);
    std::optional<std::string> line = next_answer(session, deadline, timed_out);
    if (!line) {
        if (timed_out)
            log_message(LOG_ERR, "stratum_subscribe timed out");
        return attempt::stop;
    }
    json_error_t err;
    // An answer that is not JSON counts as failed, so the bare request is still tried.
    json_ref answer(json_loadb(line->data(), line->size(), 0, &err));
    if (!answer.value) {
        log_message(LOG_ERR, "JSON decode failed(%d): %s", err.line, log_escape(err.text).c_str());
        return attempt::failed;
    }
    // Outside HooHash mode the answer itself tells a XELIS pool from a
    // classic one, whatever the request hoped for.
    static const stratum_dialect *const hoohash_answer[] = {&hoohash_dialect};
    static const stratum_dialect *const other_answers[] = {&xelis_dialect, &classic_dialect};
    std::span<const stratum_dialect *const> askable = opt_hoo ? std::span<const stratum_dialect *const>(hoohash_answer)
                                                                : std::span<const stratum_dialect *const>(other_answers);
    // The first dialect that does not answer not_mine decides the outcome. XELIS is asked before
    // classic.
    for (const stratum_dialect *dialect : askable) {
        subscribe_verdict verdict = dialect->subscribe_answer(session, answer.value, first);
        if (verdict != subscribe_verdict::not_mine)
            return verdict == subscribe_verdict::ok ? attempt::ok : attempt::failed;
    }
    // An answer that no dialect claims counts as failed.
    return attempt::failed;
}

} // namespace

stratum_login_settings stratum_get_login_settings()
{
    std::lock_guard<std::mutex> guard(login_settings_lock);
    return login_settings;
}

void stratum_set_login_settings(const stratum_login_settings &settings)
{
    std::lock_guard<std::mutex> guard(login_settings_lock);
    login_settings = settings;
}

bool stratum_subscribe(stratum_session &session, const char *user)
{
    if (!user)
        user = "";
    // The XELIS worker name is the text after the first dot of a "xel:" login. For example,
    // "xel:abc.rig1" gives "rig1". "xel:abc." and a login without a dot keep the default.
    std::string_view worker = xelis_default_worker;
    if (std::strncmp(user, "xel:", 4) == 0) {
        const char *dot = std::strchr(user, '.');
        if (dot && dot[1])
            worker = dot + 1;
    }
    copy_text(session.xel_worker, sizeof session.xel_worker, worker);

    // There are at most two subscribe attempts, first the full request and then the bare one. A
    // stop ends the loop before the second.
    for (bool first : {true, false}) {
        attempt a = subscribe_attempt(session, user, first);
        if (a == attempt::ok)
            return true;
        if (a == attempt::stop)
            return false;
    }
    return false;
}

bool send_authorize(stratum_session &session, const char *user, const char *password)
{
    if (!user)
        user = "";
    if (!password)
        password = "";
    // The head is built once, so the logged form differs only in showing "x" in place of the
    // escaped password.
    const std::string head =
        R"({"id": 2, "method": "mining.authorize", "params": [)" + stratum_mode_dialect().authorize_params(user) + "\"";
    const std::string line = head + json_escape(password) + "\"]}";
    const std::string shown = head + "x\"]}";
    if (!stratum_send_line(session, line, shown))
        return false;

    bool timed_out;
    // One deadline covers the whole exchange, including the lines for other ids handed on while
    // waiting.
    auto deadline = clock_type::now() + std::chrono::milliseconds(stratum_get_login_settings().answer_timeout_ms);
    for (;;) {
        std::optional<std::string> answer_line = next_answer(session, deadline, timed_out);
        if (!answer_line) {
            if (timed_out)
                log_message(LOG_ERR, "send_authorize timed out");
            return false;
        }
        json_error_t err;
        json_ref answer(json_loadb(answer_line->data(), answer_line->size(), 0, &err));
        if (!answer.value) {
            log_message(LOG_ERR, "JSON decode failed(%d): %s", err.line, log_escape(err.text).c_str());
            return false;
        }
        // The answer is known by its id, never by its place: an answer to
        // anything else (a share, say) is handed to the share-answer reader.
        json_t *id = json_object_get(answer.value, "id");
        // Only id 2, the id of the authorize request above, is taken as its answer.
        if (!json_is_integer(id) || json_integer_value(id) != 2) {
            process_stratum_answer(session, *answer_line);
            continue;
        }
        json_t *result = json_object_get(answer.value, "result");
        json_t *error = json_object_get(answer.value, "error");
        // Only a missing result, a false result or a non-null error fails the login. Any other
        // result, such as true or a string, counts as success.
        if (!result || json_is_false(result) || (error && !json_is_null(error))) {
            log_message(LOG_ERR, "Stratum authentication failed");
            return false;
        }
        return true;
    }
}

// Gives the user as an escaped JSON string followed by ", ". send_authorize then appends the
// password's opening quote.
std::string user_authorize_params(const char *user) { return "\"" + json_escape(user) + "\", "; }
