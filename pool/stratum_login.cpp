// Logging in to a Stratum pool: mining.subscribe, which also tells the pool's
// dialect, and mining.authorize.
#include "pool/stratum.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/log.h"
#include "core/options.h"
#include "pool/json_ref.h"

const char *const stratum_client_name = "brindle/" BRINDLE_VERSION;

namespace {

using clock_type = std::chrono::steady_clock;

std::mutex login_settings_lock;
stratum_login_settings login_settings;

constexpr const char *default_xel_worker = "sorrel-miner";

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
        if (!stratum_wait_data(session, ms_left(deadline))) {
            timed_out = true;
            return std::nullopt;
        }
        std::optional<std::string> line = stratum_recv_line(session);
        if (!line)
            return std::nullopt;
        if (!line_is_server_method(*line))
            return line;
        dispatch_stratum_method(session, *line);
    }
}

void copy_text(char *dst, std::size_t capacity, std::string_view text)
{
    std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

bool is_xelis_answer(json_t *result)
{
    if (!json_is_array(result) || json_array_size(result) != 4)
        return false;
    json_t *e2 = json_array_get(result, 2);
    return json_is_string(json_array_get(result, 0)) && json_is_string(json_array_get(result, 1)) &&
           json_is_string(json_array_get(result, 3)) && (json_is_string(e2) || json_is_integer(e2));
}

void store_xelis_answer(stratum_session &session, json_t *result)
{
    log_message(LOG_HIGHLIGHT, "Detected XEL/XELIS stratum protocol, enabling opt_xel mode.");
    opt_xel = true;
    std::lock_guard<std::mutex> guard(session.work_lock);
    session.session_id = std::string(json_string_value(json_array_get(result, 0)));
    std::memset(session.miner_work_hex, '0', 224);
    session.miner_work_hex[224] = '\0';
    // A shorter text fills what it has; the rest stays "0".
    auto place = [&](json_t *s, std::size_t at) {
        std::size_t n = json_string_length(s);
        std::memcpy(session.miner_work_hex + at, json_string_value(s), n < 64 ? n : 64);
    };
    place(json_array_get(result, 1), 96);
    place(json_array_get(result, 3), 160);
    if (opt_debug)
        log_message(LOG_DEBUG, "miner_work after subscribe: %s", log_escape(session.miner_work_hex).c_str());
    session.xelis_ready = true;
    if (opt_debug)
        log_message(LOG_DEBUG, "xelis_ready set to true");
}

// The subscription id of a classic answer: the item of result[0] that names
// mining.notify.
std::optional<std::string> subscription_id(json_t *result)
{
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

std::string subscribe_request(stratum_session &session, const char *user, bool first)
{
    const std::string client = stratum_client_name;
    if (!first)
        return R"({"id": 1, "method": "mining.subscribe", "params": []})";
    if (opt_hoo)
        return R"({"id": 1, "method": "mining.subscribe", "params": [")" + client + R"("]})";
    if (std::strncmp(user, "xel:", 4) == 0)
        return R"({"id": 1, "method": "mining.subscribe", "params": [")" + client + R"(", ["xel/v2"]]})";
    std::optional<std::string> id;
    {
        std::lock_guard<std::mutex> guard(session.work_lock);
        id = session.session_id;
    }
    if (id)
        return R"({"id": 1, "method": "mining.subscribe", "params": [")" + client + R"(", ")" +
               json_escape(*id) + R"("]})";
    return R"({"id": 1, "method": "mining.subscribe", "params": [")" + client + R"("]})";
}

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
    json_ref answer(json_loadb(line->data(), line->size(), 0, &err));
    if (!answer.value) {
        log_message(LOG_ERR, "JSON decode failed(%d): %s", err.line, log_escape(err.text).c_str());
        return attempt::failed;
    }
    if (opt_hoo) {
        log_message(LOG_HIGHLIGHT, "Detected Hoohash stratum protocol, enabling opt_hoo mode.");
        return attempt::ok;
    }
    json_t *result = json_object_get(answer.value, "result");
    json_t *error = json_object_get(answer.value, "error");
    if (is_xelis_answer(result)) {
        store_xelis_answer(session, result);
        return attempt::ok;
    }
    if (result && !json_is_null(result) && (!error || json_is_null(error))) {
        std::optional<std::string> id = subscription_id(result);
        {
            std::lock_guard<std::mutex> guard(session.work_lock);
            session.session_id = id;
            session.next_diff = 1.0;
        }
        return parse_extranonce(session, result, 1) ? attempt::ok : attempt::failed;
    }
    if (!first || opt_debug) {
        if (error) {
            char *text = json_dumps(error, JSON_INDENT(3) | JSON_ENCODE_ANY);
            log_message(LOG_ERR, "JSON-RPC call failed: %s", text ? log_escape(text).c_str() : "(unknown reason)");
            free(text);
        } else {
            log_message(LOG_ERR, "JSON-RPC call failed: %s", "(unknown reason)");
        }
    }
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
    std::string_view worker = default_xel_worker;
    if (std::strncmp(user, "xel:", 4) == 0) {
        const char *dot = std::strchr(user, '.');
        if (dot && dot[1])
            worker = dot + 1;
    }
    copy_text(session.xel_worker, sizeof session.xel_worker, worker);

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
    std::string params;
    if (opt_xel) {
        std::string wallet, worker;
        std::string_view u = user;
        std::size_t dot = u.rfind('.');
        if (u.substr(0, 4) == "xel:" && dot != std::string_view::npos && dot + 1 < u.size()) {
            if (dot <= 127) {
                wallet = u.substr(0, dot);
                worker = u.substr(dot + 1, 64);
            }
        } else {
            wallet = u.substr(0, 127);
            worker = default_xel_worker;
        }
        params = "\"" + json_escape(wallet) + "\", \"" + json_escape(worker) + "\", \"";
    } else {
        params = "\"" + json_escape(user) + "\", \"";
    }
    const std::string head = R"({"id": 2, "method": "mining.authorize", "params": [)" + params;
    const std::string line = head + json_escape(password) + "\"]}";
    const std::string shown = head + "x\"]}";
    if (!stratum_send_line(session, line, shown))
        return false;

    bool timed_out;
    auto deadline = clock_type::now() + std::chrono::milliseconds(stratum_get_login_settings().answer_timeout_ms);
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
    json_t *id = json_object_get(answer.value, "id");
    json_t *result = json_object_get(answer.value, "result");
    json_t *error = json_object_get(answer.value, "error");
    bool refused = json_is_integer(id) && json_integer_value(id) == 2 && (!result || json_is_false(result));
    if (refused || (error && !json_is_null(error))) {
        log_message(LOG_ERR, "Stratum authentication failed");
        return false;
    }
    return true;
}
