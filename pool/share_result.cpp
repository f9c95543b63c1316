// The share line: counters, the summed hash rate and the report of one
// answered share.
#include "pool/share_result.h"

#include <cstdint>
#include <cstdio>

#include "core/log.h"
#include "core/options.h"
#include "mining/work.h"
#include "pool/devfee_switch.h"
#include "pool/share_stats.h"
#include "pool/stratum_session.h"


namespace {

// Adds up each miner thread's rate, with relaxed loads, over the first opt_threads entries. Before
// the stats array exists it gives 0, which the share line shows as ". calculating .".
double summed_rate()
{
    double rate = 0;
    if (!thread_stats_array)
        return 0;
    for (int i = 0; i < opt_threads; i++)
        rate += thread_stats_array[i].rate.load(std::memory_order_relaxed);
    return rate;
}

// user_share only decides whether an acceptance also counts toward the first count of the share
// line. The totals are counted either way.
void report_share(int accepted, const mining_work *work, const char *reason, bool user_share)
{
    if (opt_debug) {
        log_message(LOG_DEBUG, "share_result: result=%d, reason=%s", accepted, reason ? log_escape(reason).c_str() : "NULL");
        if (work)
            log_message(LOG_DEBUG, "share_result: work->sharediff=%.8f, work->targetdiff=%.8f, work->shareratio=%.8f",
                        work->sharediff, work->targetdiff, work->shareratio);
        else
            log_message(LOG_DEBUG, "share_result: work=NULL, using stratum.sharediff=%.8f", stratum.sharediff.load());
    }
    const double sharediff = work ? work->sharediff : stratum.sharediff.load();
    const double rate = summed_rate();

    if (accepted) {
        shares_accepted.fetch_add(1, std::memory_order_relaxed);
        if (user_share)
            user_shares_accepted.fetch_add(1, std::memory_order_relaxed);
    } else
        shares_rejected.fetch_add(1, std::memory_order_relaxed);
    // The summed rate is stored truncated to whole hashes per second: 1234.9 H/s is stored as
    // 1234.
    total_hashrate.store(uint64_t(rate));

    const char *label;
    const double net = network_diff.load(std::memory_order_relaxed);
    // A known network difficulty that the share's difficulty reaches counts as a solved block. The
    // label of a rejected share then replaces the block label.
    if (net != 0 && net <= sharediff) {
        blocks_solved.fetch_add(1, std::memory_order_relaxed);
        label = opt_no_color ? "(yay!!!)" : "\x1b[32myay!!!";
    } else {
        label = opt_no_color ? "(accepted)" : "\x1b[32maccepted";
    }
    if (!accepted)
        label = opt_no_color ? "(rejected)" : "\x1b[31mrejected";

    char rate_text[64];
    const char *prefix;
    // The rate is scaled by powers of 1000 to the largest unit below it. For example, 2.5e6 is
    // printed as "2.50" with prefix "M", giving "2.50 MH/s". A zero rate gives ". calculating ."
    // with a blank prefix.
    if (rate == 0) {
        snprintf(rate_text, sizeof rate_text, ". calculating .");
        prefix = " ";
    } else if (rate < 1e3) {
        snprintf(rate_text, sizeof rate_text, "%.2f", rate);
        prefix = "";
    } else if (rate < 1e6) {
        snprintf(rate_text, sizeof rate_text, "%.2f", rate / 1e3);
        prefix = "K";
    } else if (rate < 1e9) {
        snprintf(rate_text, sizeof rate_text, "%.2f", rate / 1e6);
        prefix = "M";
    } else if (rate < 1e12) {
        snprintf(rate_text, sizeof rate_text, "%.2f", rate / 1e9);
        prefix = "G";
    } else {
        snprintf(rate_text, sizeof rate_text, "%.2f", rate / 1e12);
        prefix = "T";
    }

    const uint64_t acc = shares_accepted.load(std::memory_order_relaxed);
    const uint64_t rej = shares_rejected.load(std::memory_order_relaxed);
    const uint64_t fee = devfee_share_count.load(std::memory_order_relaxed);
    char middle[64];
    // Without the difficulty display, the middle field is the acceptance ratio over all shares,
    // fee shares included. For example, 3 accepted and 1 rejected give "75.00%". With no answers
    // yet it gives 0.00% rather than dividing by zero.
    if (opt_show_diff && !opt_hoo)
        snprintf(middle, sizeof middle, "diff %.8f", sharediff);
    else
        snprintf(middle, sizeof middle, "%.2f%%", acc + rej ? 100.0 * double(acc) / double(acc + rej) : 0.0);

    // The first bracket shows the user's accepted shares, not shares_accepted. The rejects and the
    // fee count are totals.
    const uint64_t user_accepted = user_shares_accepted.load(std::memory_order_relaxed);
    log_message(LOG_NOTICE, "%s\x1b[01;37m: [%lu]:[\x1b[31m%lu\x1b[01;37m]:[\x1b[33m%lu DevFee\x1b[01;37m] %s %s %sH/s",
                label, (unsigned long)user_accepted, (unsigned long)rej, (unsigned long)fee, middle, rate_text, prefix);
    if (reason)
        log_message(LOG_WARNING, "reject reason: %s", log_escape(reason).c_str());
}

} // namespace

void share_result(int accepted, const mining_work *work, const char *reason)
{
    // A share counts as the user's when no work is given or the work is not fee work.
    report_share(accepted, work, reason, !work || !work->devfee_work);
}

void share_result_on(const stratum_session &session, int accepted, const char *reason)
{
    // The session's fee flag alone decides whose share was answered. The difficulty comes from the
    // user session, since no work is passed.
    report_share(accepted, nullptr, reason, !session.fee);
}
