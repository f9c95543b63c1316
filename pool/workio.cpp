// The work I/O thread: the one thread that talks to pools for the miners. It
// serves their requests in arrival order and retries failed ones after the
// retry pause.
#include "pool/workio.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <unistd.h>

#include "core/exit.h"
#include "core/log.h"
#include "core/options.h"
#include "mining/work.h"
#include "pool/queue.h"
#include "pool/submit.h"
#include "pool/submit_http.h"

namespace {

std::atomic<int> end_status{0};

// Says in one line how many waiting shares were dropped. While shares keep
// coming faster than the pool takes them, the count is said every few
// seconds, not for every share.
void report_dropped_shares()
{
    using clock = std::chrono::steady_clock;
    static std::optional<clock::time_point> last_report;
    static unsigned long long count = 0;
    count += take_dropped_shares();
    if (count == 0)
        return;
    const clock::time_point now = clock::now();
    if (last_report && now - *last_report < std::chrono::seconds(10))
        return;
    last_report = now;
    log_message(LOG_WARNING, "Share queue full: dropped %llu oldest shares waiting to be sent", count);
    count = 0;
}

// What serving one request left the thread to do: go on, or end, after giving
// up on the pool or for another reason.
enum class served { go_on, gave_up, ended };

served serve_submit(CURL *curl, workio_request *request)
{
    int failures = 0;
    for (;;) {
        // Said here, where the thread looks again after any wait, so that a
        // flood of dropped shares is one line.
        report_dropped_shares();
        if (submit_upstream_work(curl, *request->work))
            break;
        if (opt_retries >= 0 && failures >= opt_retries) {
            log_message(LOG_ERR, "...terminating workio thread");
            free_workio_request(request);
            return served::gave_up;
        }
        if (!opt_benchmark)
            log_message(LOG_ERR, "...retry after %d seconds", opt_retry_pause);
        if (opt_retries >= 0)
            failures++;
        sleep(unsigned(opt_retry_pause > 0 ? opt_retry_pause : 0));
    }
    free_workio_request(request);
    return served::go_on;
}

served serve_get_work(CURL *curl, workio_request *request)
{
    auto *work = static_cast<mining_work *>(calloc(1, sizeof(mining_work)));
    if (!work) {
        free_workio_request(request);
        return served::ended;
    }
    int failures = 0;
    while (!workio_fetch_work(curl, *work)) {
        if (opt_retries >= 0 && failures >= opt_retries) {
            log_message(LOG_ERR, "json_rpc_call failed, terminating workio thread");
            work_release(work);
            free_workio_request(request);
            return served::gave_up;
        }
        if (opt_retries >= 0)
            failures++;
        log_message(LOG_ERR, "json_rpc_call failed, retry after %d seconds", opt_retry_pause);
        sleep(unsigned(opt_retry_pause > 0 ? opt_retry_pause : 0));
    }
    if (!request->requester || !queue_push(request->requester->q, work))
        work_release(work);
    free_workio_request(request);
    return served::go_on;
}

} // namespace

void *workio_thread(void *arg)
{
    auto *slot = static_cast<thread_slot *>(arg);
    end_status = 0;
    CURL *curl = curl_easy_init();
    if (!curl) {
        log_message(LOG_ERR, "CURL initialization failed");
        queue_freeze(slot->q);
        return nullptr;
    }
    for (;;) {
        auto *request = static_cast<workio_request *>(queue_pop(slot->q));
        // Only a Stratum thread whose retries are used up sends the null item.
        if (!request) {
            end_status = POOL_GAVE_UP_STATUS;
            break;
        }
        served outcome = served::ended;
        if (request->command == WC_SUBMIT_WORK && request->work)
            outcome = serve_submit(curl, request);
        else if (request->command == WC_GET_WORK)
            outcome = serve_get_work(curl, request);
        else
            free_workio_request(request);
        if (outcome == served::gave_up)
            end_status = POOL_GAVE_UP_STATUS;
        if (outcome != served::go_on)
            break;
    }
    queue_freeze(slot->q);
    // Shares queued before the freeze go with the process; release them.
    while (void *left = queue_pop(slot->q))
        free_workio_request(static_cast<workio_request *>(left));
    curl_easy_cleanup(curl);
    return nullptr;
}

int workio_end_status() { return end_status; }
