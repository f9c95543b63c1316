// The dispatcher of the lines a pool sends: server methods are carried out
// (and answered where they ask for it), anything else is left to the caller.
#include "pool/stratum.h"

#include <cstring>
#include <simdjson.h>
#include <strings.h>

#include "core/json_ref.h"
#include "core/log.h"
#include "core/options.h"
#include "core/pool_url.h"
#include "pool/dialect.h"

namespace {

bool send_pong(stratum_session &session, json_t *id)
{
    if (opt_debug)
        log_message(LOG_DEBUG, "Pool ping");
    // A request without an id, or with a null id, gets no pong and counts as unhandled.
    if (!id || json_is_null(id))
        return false;
    // A string id reads as 0; the whole integer is kept, never cut to 32 bits.
    char line[96];
    // 96 bytes hold the longest long long, 20 characters, together with the fixed text.
    std::snprintf(line, sizeof line, "{\"id\":%lld,\"result\":\"pong\",\"error\":null}",
                  static_cast<long long>(json_integer_value(id)));
    return stratum_send_line(session, line);
}

bool set_hoo_extranonce(stratum_session &session, json_t *params)
{
    json_t *text = json_array_get(params, 0);
    if (!json_is_string(text))
        return false;
    // The stored value is copied while the lock is held, so the log call after it runs unlocked
    // and shows what was stored.
    char stored[sizeof session.hoo_extranonce];
    {
        std::lock_guard<std::mutex> guard(session.work_lock);
        // A longer extranonce is cut to the buffer size minus one and always terminated.
        std::strncpy(session.hoo_extranonce, json_string_value(text), sizeof session.hoo_extranonce - 1);
        session.hoo_extranonce[sizeof session.hoo_extranonce - 1] = '\0';
        std::memcpy(stored, session.hoo_extranonce, sizeof stored);
    }
    log_message(LOG_INFO, "Set Hoo extranonce (%s): %s", session.session_label ? session.session_label : "user",
                log_escape(stored).c_str());
    return true;
}

// Port from a decimal text or an integer, by the rule of a URL's port; 0
// when it is none.
int reconnect_port(json_t *value)
{
    std::string text;
    // An integer is turned into text so that 3333 and "3333" go through the same port rule.
    if (json_is_integer(value))
        text = std::to_string(json_integer_value(value));
    else if (json_is_string(value))
        text = json_string_value(value);
    return parse_port(text).value_or(0);
}

} // namespace

bool stratum_reconnect(stratum_session &session, json_t *params)
{
    json_t *host = json_array_get(params, 0);
    int port = reconnect_port(json_array_get(params, 1));
    // Nothing is built or changed unless the host is a plain host string and the port parses.
    if (!json_is_string(host) || port == 0 || !is_plain_host(json_string_value(host)))
        return false;
    // The new URL keeps the current pool's scheme, so a TLS pool is only redirected over TLS.
    const bool tls = parse_stratum_url(session.pool_url).tls;
    std::string url = std::string(tls ? "stratum+tcps://" : "stratum+tcp://") + json_string_value(host) + ":" +
                      std::to_string(port);
    // An ignored redirect still reports the method as handled.
    if (opt_no_redirect) {
        log_message(LOG_INFO, "Ignoring request to reconnect to %s", url.c_str());
        return true;
    }
    log_message(LOG_NOTICE, "Server requested reconnection to %s", url.c_str());
    // Only the URL is replaced and the connection closed; nothing here opens the new connection.
    session.pool_url = url;
    close_stratum_connection(session);
    return true;
}

bool line_is_server_method(std::string_view line)
{
    simdjson::dom::object object;
    // A line that is not a JSON object is never a method, so it is left to the caller as an
    // answer.
    if (stratum_line_parser().parse(line.data(), line.size()).get_object().get(object) != simdjson::SUCCESS)
        return false;
    // Any "method" key counts, whatever the type of its value.
    for (auto field : object)
        if (field.key == "method")
            return true;
    return false;
}

bool dispatch_stratum_method(stratum_session &session, std::string_view line)
{
    const stratum_dialect &dialect = stratum_mode_dialect();
    // The mode's dialect sees the raw line first. A value from it ends the dispatch, and an empty
    // result falls through to the generic JSON handling.
    if (dialect.notify_line) {
        if (std::optional<bool> handled = dialect.notify_line(session, line))
            return *handled;
    }

    json_error_t err;
    json_ref root(json_loadb(line.data(), line.size(), 0, &err));
    if (!root.value) {
        log_message(LOG_ERR, "JSON decode failed(%d): %s", err.line, log_escape(err.text).c_str());
        return false;
    }
    json_t *method_value = json_object_get(root.value, "method");
    // An object whose method is not a string is reported as not handled.
    if (!json_is_string(method_value))
        return false;
    const char *method = json_string_value(method_value);
    json_t *params = json_object_get(root.value, "params");
    json_t *id = json_object_get(root.value, "id");

    // Method names are matched case-insensitively. Every miner's restart flag is raised before the
    // new job is stored.
    if (strcasecmp(method, "mining.notify") == 0) {
        raise_all_restart_flags();
        return dialect.notify(session, params);
    }
    if (strcasecmp(method, "mining.ping") == 0)
        return send_pong(session, id);
    if (strcasecmp(method, "mining.set_difficulty") == 0)
        return stratum_set_difficulty(session, params);
    if (strcasecmp(method, "mining.set_extranonce") == 0)
        return parse_extranonce(session, params, 0);
    if (strcasecmp(method, "client.reconnect") == 0)
        return stratum_reconnect(session, params);
    if (strcasecmp(method, "client.get_algo") == 0) {
        if (!opt_quiet)
            log_message(LOG_NOTICE, "Pool asked your algo parameter");
        return reply_get_algo(session, id);
    }
    if (strcasecmp(method, "client.get_stats") == 0)
        return reply_get_stats(session, id);
    if (strcasecmp(method, "client.get_version") == 0)
        return reply_get_version(session, id);
    if (strcasecmp(method, "client.show_message") == 0)
        return reply_show_message(session, id, params);

    // Only the exact lowercase "set_extranonce" in HooHash mode is taken. If storing it fails, it
    // falls through to the unknown-method reply.
    if (std::strcmp(method, "set_extranonce") == 0 && opt_hoo && set_hoo_extranonce(session, params))
        return true;
    if (opt_debug)
        log_message(LOG_WARNING, "unknown stratum method %s!", log_escape(method).c_str());
    // Every other method gets the unknown-method reply, built from the request's id.
    return reply_unknown_method(session, id);
}
