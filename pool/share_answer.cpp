// Reading a pool's answers to share submissions.
#include <jansson.h>

#include "core/json_ref.h"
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

// Takes one owed answer; false when none is owed. Never goes below zero, so
// a surplus answer cannot pay in advance for a share not yet sent.
bool take_owed_answer(stratum_session &session)
{
    int owed = session.answers_owed.load();
    while (owed > 0)
        if (session.answers_owed.compare_exchange_weak(owed, owed - 1))
            return true;
    return false;
}

bool owed_or_ignored(stratum_session &session, json_t *id)
{
    if (take_owed_answer(session))
        return true;
    if (opt_debug)
        log_message(LOG_DEBUG, "%s: share answer (id %lld) that no sent share awaits, ignored", stratum_label(session),
                    json_is_integer(id) ? (long long)json_integer_value(id) : -1LL);
    return false;
}

} // namespace

void process_stratum_answer(stratum_session &session, std::string_view line)
{
    json_error_t err;
    json_ref owner(json_loadb(line.data(), line.size(), 0, &err));
    json_t *answer = owner.value;
    if (!answer) {
        log_message(LOG_INFO, "JSON decode failed(%d): %s", err.line, log_escape(err.text).c_str());
        return;
    }
    json_t *result = json_object_get(answer, "result");
    json_t *error = json_object_get(answer, "error");
    json_t *id = json_object_get(answer, "id");

    // The HooHash error form is taken whatever its id.
    const bool error_answer = opt_hoo && json_is_null(result) && error && !json_is_null(error);
    const bool share_answer = !error_answer && id && !json_is_null(id) && result && !opt_xel &&
                              (json_is_integer(id) ? json_integer_value(id) : 0) >= 4;
    if ((error_answer || share_answer) && owed_or_ignored(session, id)) {
        if (error_answer) {
            log_message(LOG_ERR, "CALL share_result HOO (error case)");
            share_result_on(session, 0, error_reason(error));
        } else {
            // Fee shares were counted when they were sent.
            if (!session.fee)
                devfee_count_share(session);
            share_result_on(session, json_is_true(result) ? 1 : 0, error_reason(error));
        }
        devfee_switch_check();
    }
}

void expect_share_answer(stratum_session &session) { session.answers_owed.fetch_add(1); }

void cancel_share_answer(stratum_session &session) { take_owed_answer(session); }
