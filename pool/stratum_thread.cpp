// The user's Stratum thread: takes the pool URL handed over at start-up (or by
// the HTTP client) and keeps the user's session for the life of the process.
#include "pool/stratum_thread.h"

#include <cstdlib>
#include <string>

#include "core/exit.h"
#include "core/log.h"
#include "core/options.h"
#include "mining/work.h"
#include "pool/dns.h"
#include "pool/queue.h"
#include "pool/session_loop.h"
#include "pool/stratum_session.h"

std::atomic<const char *> user_stratum_url{nullptr};

namespace {

// The host of a plain "stratum+tcp://host:port" URL, looked up once so that a
// name the resolver cannot find shows early; the connection resolves it again.
void log_custom_dns(const std::string &url)
{
    stratum_url parts = parse_stratum_url(url);
    if (parts.tls || !parts.pinnable)
        return;
    if (auto address = resolve_pool_host(parts.host.c_str()))
        log_message(LOG_DEBUG, "Custom DNS: %s resolved to %s", parts.host.c_str(), address->c_str());
}

const session_profile user_profile = [] {
    session_profile p;
    p.rolling_report = true;
    p.url_change = true;
    p.hoohash_step = true;
    p.block_step = block_step_form::user;
    p.hoo_job_line = "\x1b[35mGot 10 more  HooHash job, lastest id: %s";
    p.updated_work_line = "\x1b[35mUpdated stratum.work: %s";
    p.new_job_line = "\x1b[35mGot new work job: %s";
    p.timeout_line = "Stratum connection timeout";
    p.interrupted_line = "Stratum connection interrupted";
    return p;
}();

} // namespace

void *user_stratum_thread(void *arg)
{
    auto *slot = static_cast<thread_slot *>(arg);
    char *url = static_cast<char *>(queue_pop(slot->q));
    if (!url) {
        stratum.pool_url.clear();
        return nullptr;
    }
    stratum.pool_url = url;
    free(url);
    user_stratum_url = keep_text(stratum.pool_url.c_str());

    log_custom_dns(stratum.pool_url);
    log_message(LOG_INFO, "\x1b[22;36mStarting Stratum on %s",
                log_escape(url_without_password(stratum.pool_url)).c_str());
    if (exiting.load(std::memory_order_relaxed))
        return nullptr;
    run_session_loop(stratum, user_profile);
    return nullptr;
}
