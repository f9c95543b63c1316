// Reading a pool's answers to share submissions.
#include <jansson.h>

#include "core/log.h"
#include "core/options.h"
#include "pool/devfee_switch.h"
#include "pool/share_result.h"
#include "pool/stratum_session.h"

namespace {

// Element 1 of an "error" array when it is a text (the pool's reason).
const char *error_reason(json_t *error)
{
    json_t *text = json_is_array(error) ? json_array_get(error, 1) : nullptr;
    return json_is_string(text) ? json_string_value(text) : nullptr;
}

} // namespace

void process_stratum_answer(stratum_session &session, std::string_view line)
{
    json_error_t err;
    json_t *answer = json_loadb(line.data(), line.size(), 0, &err);
    if (!answer) {
        log_message(LOG_INFO, "JSON decode failed(%d): %s", err.line, log_escape(err.text).c_str());
        return;
    }
    json_t *result = json_object_get(answer, "result");
    json_t *error = json_object_get(answer, "error");
    json_t *id = json_object_get(answer, "id");

    if (opt_hoo && json_is_null(result) && error && !json_is_null(error)) {
        log_message(LOG_ERR, "CALL share_result HOO (error case)");
        share_result(0, nullptr, error_reason(error));
        devfee_switch_check();
    } else if (id && !json_is_null(id) && result && !opt_xel &&
               (json_is_integer(id) ? json_integer_value(id) : 0) >= 4) {
        devfee_count_share(session);
        share_result(json_is_true(result) ? 1 : 0, nullptr, error_reason(error));
        devfee_switch_check();
    }
    json_decref(answer);
}
