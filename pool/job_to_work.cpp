// Turning a session's current job into a mining_work: the pieces every
// dialect shares (texts, the login, the difficulty line that follows a
// change), and the call that hands the job to the mode's dialect.
#include "pool/dialect.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/options.h"
#include "pool/stratum.h"

namespace {

bool session_is_active(const stratum_session &session)
{
    return session.fee == (devfee_active.load(std::memory_order_relaxed) != 0);
}

} // namespace

void fill_text(char *dst, std::size_t capacity, const char *src)
{
    std::size_t n = src ? strnlen(src, capacity - 1) : 0;
    if (n)
        std::memcpy(dst, src, n);
    std::memset(dst + n, 0, capacity - n);
}

char *dup_text(const std::string &text)
{
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

const char *session_login(const stratum_session &session)
{
    return session.login_user.empty() ? opt_user.load() : session.login_user.c_str();
}

// The line is logged once per change of difficulty, not for every job.
void report_difficulty(const stratum_session &session, const mining_work &work, double d, const char *format,
                       bool with_label)
{
    if (current_job_diff.exchange(d) == d)
        return;
    char suffix[64] = "";
    if (opt_show_diff && work.targetdiff != d)
        std::snprintf(suffix, sizeof suffix, " (%.8f)", work.targetdiff);
    if (with_label) {
        if (session_is_active(session))
            log_message(LOG_WARNING, format, session.session_label, d, suffix);
    } else {
        log_message(LOG_WARNING, format, d, suffix);
    }
}

bool job_to_work(stratum_session &session, mining_work &work)
{
    return stratum_mode_dialect().job_to_work(session, work);
}
