// Share submission: the tests every dialect makes before a share goes out,
// and the call that hands the share to the mode's dialect.
#include "pool/submit.h"

#include <cstring>

#include "core/log.h"
#include "mining/work.h"
#include "pool/devfee_switch.h"
#include "pool/dialect.h"
#include "pool/share_result.h"
#include "pool/stratum_session.h"
#include "pool/stratum.h"

std::string work_text(const char *s, std::size_t max)
{
    return s ? std::string(s, strnlen(s, max)) : std::string();
}

// The session a share belongs to: the one its work was built from, so that
// a share never reaches the other pool.
stratum_session &share_session(const mining_work &work) { return work.devfee_work ? devfee_ctx : stratum; }

bool stale_session(const mining_work &work, bool fee_active)
{
    if ((work.devfee_work != 0) == fee_active)
        return false;
    log_message(LOG_DEBUG, "Stale work after pool switch, dropping share.");
    return true;
}

// A failed send of a fee share is not retried: the user's mining must not
// wait on the fee pool, nor end with it.
bool send_failed(const mining_work &work) { return work.devfee_work != 0; }

bool send_share_line(stratum_session &session, const std::string &line)
{
    // No share goes out before the pool has answered mining.authorize: it
    // would only be refused. The share waits for the next attempt.
    if (session.logging_in.load())
        return false;
    expect_share_answer(session);
    if (!stratum_send_line(session, line)) {
        cancel_share_answer(session);
        return false;
    }
    // A fee share counts once it is out, whatever the fee pool then answers
    // (an error, or nothing at all): otherwise a pool that never answers it
    // with a result keeps the miners on the fee for good.
    if (session.fee)
        devfee_count_share(session);
    return true;
}

bool submit_upstream_work(CURL *curl, const mining_work &work)
{
    return stratum_mode_dialect().submit(curl, work);
}
