// The developer-fee Stratum threads: one per pool dialect, all running the
// session loop of the user's thread on devfee_ctx after a start-up that the
// miner cannot run without.
#include "pool/devfee.h"

#include <string>

#include "core/exit.h"
#include "core/log.h"
#include "core/options.h"
#include "core/pool_url.h"
#include "mining/work.h"
#include "pool/dns.h"
#include "pool/session_loop.h"
#include "pool/stratum.h"
#include "pool/stratum_session.h"
#include "pool/stratum_thread.h"

std::atomic<uint8_t> devfee_ready{0};

namespace {

// A built-in fee pool must take the login within this many attempts at start.
constexpr int startup_attempts = 5;
constexpr int startup_pause_s = 1;

// The fee session never logs in with the user's password.
constexpr const char *fee_password = "x";

struct devfee_thread_form {
    const char *lookup_failed_line;
    bool dns_success_line;
    session_profile profile;
};

session_profile fee_profile(bool rolling_report, bool hoohash_step, block_step_form block, const char *updated,
                            const char *new_job, const char *timeout, const char *interrupted)
{
    session_profile p;
    p.rolling_report = rolling_report;
    p.url_change = false;
    p.hoohash_step = hoohash_step;
    p.block_step = block;
    p.hoo_job_line = "\x1b[35mGot 10 new DEVFEE HooHash jobs lateset: %s";
    p.updated_work_line = updated;
    p.new_job_line = new_job;
    p.timeout_line = timeout;
    p.interrupted_line = interrupted;
    p.password = fee_password;
    return p;
}

const devfee_thread_form hoohash_form{
    "Internal DNS lookup failed for %s", true,
    fee_profile(true, true, block_step_form::fee, "\x1b[35mUpdated DevFee stratum.work: %s",
                "\x1b[35mGot new DEVFEE work job: %s", "DevFee Stratum connection timeout",
                "DevFee Stratum connection interrupted")};

const devfee_thread_form xelis_form{
    "Internal DNS lookup failed for devfee pool host: %s", false,
    fee_profile(false, false, block_step_form::fee_xelis, "\x1b[01;35mUpdated devfee_ctx->work: %s",
                "\x1b[01;35mGot new DevFee work job: %s", "Stratum connection timeout",
                "Stratum connection interrupted")};

const devfee_thread_form pepepow_form{
    "Internal DNS lookup failed for %s", true,
    fee_profile(true, false, block_step_form::fee, "\x1b[35mUpdated DevFee stratum.work: %s",
                "\x1b[35mGot new DEVFEE work job: %s", "DevFee Stratum connection timeout",
                "DevFee Stratum connection interrupted")};

bool is_http_url(const char *url)
{
    url_scheme scheme = url_scheme_of(url);
    return scheme == url_scheme::http || scheme == url_scheme::https;
}

// A pool reached over HTTP is no Stratum pool: the fee session can follow
// the user's pool only once that pool has named a Stratum URL, and until then
// no fee is mined. Empty when the process ends first.
std::string wait_for_user_stratum_url()
{
    log_message(LOG_INFO, "DevFee waits until the pool names a Stratum URL");
    for (;;) {
        if (const char *url = user_stratum_url.load())
            return url;
        if (!pause_unless_exiting(1))
            return "";
    }
}

// The built-in fee pool, or, in a build without one, the user's own pool.
std::string fee_pool_url()
{
    const std::string built_in = BRINDLE_DEVFEE_URL;
    if (!built_in.empty())
        return built_in;
    const char *url = opt_url.load();
    if (url && is_http_url(url))
        return wait_for_user_stratum_url();
    return url ? url : "";
}

// The built-in payout address, or, in a build without one, the address of the
// user's own login: the user name up to its first '.'.
std::string fee_login_user()
{
    std::string address = BRINDLE_DEVFEE_ADDRESS;
    if (address.empty()) {
        const char *user = opt_user.load();
        address = user ? user : "";
        address = address.substr(0, address.find('.'));
    }
    return address + ".DevFee";
}

void *run_devfee_thread(const devfee_thread_form &form)
{
    stratum_session &session = devfee_ctx;
    const std::string url = fee_pool_url();
    if (url.empty() && exiting.load(std::memory_order_relaxed))
        return nullptr;
    const std::string host = parse_stratum_url(url).host;
    const std::string user = fee_login_user();
    session.pool_url = url;
    session.login_user = user;

    // Only a report: each connection attempt looks the host up again and,
    // failing that, lets the system resolve it, so a failed lookup here is
    // no reason to end. It counts as a failed attempt when the system fails
    // too, under the same rule as any other.
    if (std::optional<std::string> address = resolve_pool_host(host.c_str())) {
        if (form.dns_success_line)
            log_message(LOG_INFO, "Custom DNS: %s resolved to %s", log_escape(host).c_str(), address->c_str());
    } else {
        log_message(LOG_WARNING, form.lookup_failed_line, log_escape(host).c_str());
    }

    log_message(LOG_INFO, "\x1b[22;36mStarting DevFee Stratum on %s opt_xel is %d",
                log_escape(url_without_password(url)).c_str(), int(opt_xel));
    log_message(LOG_INFO, "\x1b[22;36mMining will start after successful connection ...");

    switch (devfee_start_up(session, user.c_str(), !std::string(BRINDLE_DEVFEE_URL).empty())) {
    case devfee_start::connected:
        break;
    case devfee_start::required_failed:
        cleanup_and_exit(20);
    case devfee_start::gave_up:
        stop_workio();
        return nullptr;
    case devfee_start::exiting:
        return nullptr;
    }

    log_message(LOG_INFO, "\x1b[32mDevFee Stratum all good!");
    devfee_ready.store(1);
    if (exiting.load(std::memory_order_relaxed))
        return nullptr;

    session_profile profile = form.profile;
    profile.user = user.c_str();
    run_session_loop(session, profile);
    return nullptr;
}

} // namespace

devfee_start devfee_start_up(stratum_session &session, const char *user, bool built_in_pool)
{
    // On the user's own pool the fee session is as patient as the user's
    // session: an outage there at start ends the miner only when the user's
    // retries say so, never sooner.
    const int retries = opt_retries;
    // Attempts in all, or 0 when the user retries without end.
    const int attempts = built_in_pool ? startup_attempts : retries >= 0 ? retries + 1 : 0;
    for (int attempt = 1;; attempt++) {
        if (attempts > 0)
            log_message(LOG_INFO, "Trying to connect to DevFee stratum ... (attempt %d/%d)", attempt, attempts);
        else
            log_message(LOG_INFO, "Trying to connect to DevFee stratum ... (attempt %d)", attempt);
        if (session_connect_attempt(session, user, fee_password))
            return devfee_start::connected;
        close_stratum_connection(session);

        if (built_in_pool) {
            log_message(LOG_ERR, "FATAL: Could not connect to DevFee stratum at startup (attempt %d/%d)", attempt,
                        startup_attempts);
            if (attempt == startup_attempts) {
                log_message(LOG_ERR, "DevFee stratum connection required! Exiting miner.");
                return devfee_start::required_failed;
            }
            if (!pause_unless_exiting(startup_pause_s))
                return devfee_start::exiting;
            continue;
        }
        if (retries >= 0 && attempt > retries) {
            log_message(LOG_ERR, "Could not connect to DevFee stratum at startup ...terminating workio thread");
            return devfee_start::gave_up;
        }
        log_message(LOG_ERR, "Could not connect to DevFee stratum at startup (attempt %d), retrying in %d seconds",
                    attempt, opt_retry_pause);
        if (!pause_unless_exiting(opt_retry_pause))
            return devfee_start::exiting;
    }
}

void *devfee_thread_hoohash(void *) { return run_devfee_thread(hoohash_form); }
void *devfee_thread_xelis(void *) { return run_devfee_thread(xelis_form); }
void *devfee_thread_pepepow(void *) { return run_devfee_thread(pepepow_form); }
