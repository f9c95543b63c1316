// The work I/O thread: shares reach a pool on loopback, the stop item and
// exhausted retries end the thread, and a frozen queue refuses new work.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "core/exit.h"
#include "core/options.h"
#include "pool/queue.h"
#include "pool/workio.h"
#include "support/line_server.h"
#include "support/log_capture.h"
#include "support/share_env.h"

namespace {

// Work records built in a test live until the test ends.
const mining_work *ptr(const mining_work &w)
{
    static thread_local std::vector<std::unique_ptr<mining_work>> kept;
    kept.push_back(std::make_unique<mining_work>(w));
    return kept.back().get();
}

struct Workio : ::testing::Test {
    log_capture log;
    thread_slot slot{};
    std::thread thread;
    std::promise<void> ended_promise;
    std::future<void> ended;

    void SetUp() override { start(); }
    void TearDown() override { stop(); }

    void start()
    {
        share_env_reset();
        ended_promise = std::promise<void>();
        ended = ended_promise.get_future();
        slot.q = queue_new();
        thread = std::thread([this] {
            workio_thread(&slot);
            ended_promise.set_value();
        });
    }
    void stop()
    {
        queue_push(slot.q, nullptr);
        if (ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
            thread.join();
            delete slot.q;
        } else {
            ADD_FAILURE() << "work I/O thread still running";
            thread.detach(); // its queue stays: the thread may still use it
        }
        close_stratum_connection(stratum);
        share_env_reset();
    }
    bool push(int command, const mining_work *work)
    {
        auto *r = static_cast<workio_request *>(calloc(1, sizeof(workio_request)));
        r->command = command;
        r->requester = &slot;
        r->work = work ? work_dup(*work) : nullptr;
        if (queue_push(slot.q, r))
            return true;
        free_workio_request(r);
        return false;
    }
    bool ends_within(int seconds) { return ended.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready; }
};

TEST_F(Workio, SharesReachThePoolInOrderAndStaleOnesAreDropped)
{
    line_server pool;
    ASSERT_TRUE(pool.start({}));
    ASSERT_TRUE(open_stratum_connection(stratum, "stratum+tcp://127.0.0.1:" + std::to_string(pool.port())));
    ASSERT_TRUE(pool.wait_client(5000));
    set_current_job("j2", 0);

    ASSERT_TRUE(push(WC_SUBMIT_WORK, ptr(hoo_work("j1", 0, 1))));
    ASSERT_TRUE(push(WC_SUBMIT_WORK, ptr(hoo_work("j2", 0, 0xabcdef0123456789ull))));
    auto line = pool.next_line(5000);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, R"({"id":4,"method":"mining.submit","params":["user.rig","j2","abcdef0123456789",)"
                     R"("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"]})");
    EXPECT_TRUE(log.has("Not submitting stale share: job j1 is not current (latest is j2)"));

    queue_push(slot.q, nullptr);
    ASSERT_TRUE(ends_within(5));
    EXPECT_EQ(pool.received().size(), 1u);
    // The ended thread's queue refuses new work.
    EXPECT_FALSE(push(WC_SUBMIT_WORK, ptr(hoo_work("j2", 0))));
}

TEST_F(Workio, RetriesThenEndsTheThread)
{
    struct row {
        int retries;
        bool benchmark;
        int retry_lines;
    } rows[] = {{0, false, 0}, {2, false, 2}, {2, true, 0}};
    for (const row &r : rows) {
        stop();
        start();
        log.clear();
        opt_retries = r.retries;
        opt_benchmark = r.benchmark;
        set_current_job("j1", 0); // no connection: every send fails
        ASSERT_TRUE(push(WC_SUBMIT_WORK, ptr(hoo_work("j1", 0))));
        ASSERT_TRUE(ends_within(10)) << r.retries;
        int retry_lines = 0, failures = 0;
        for (auto &m : log.messages()) {
            retry_lines += m == "...retry after 0 seconds";
            failures += m == "submit_upstream_work stratum_send_line failed (Hoohash)";
        }
        EXPECT_EQ(retry_lines, r.retry_lines) << r.retries;
        EXPECT_EQ(failures, r.retries + 1);
        EXPECT_EQ(log.messages().back(), "...terminating workio thread");
    }
}

// A pool that takes nothing: while the thread retries one share, the shares
// found meanwhile wait in a bounded queue; the oldest are dropped, in one
// line that counts them, and the newest go out once the pool is back.
TEST_F(Workio, SharesPilingUpBehindAFailingSendAreBounded)
{
    thread_slot *saved_slots = thread_slots;
    const int saved_index = workio_thread_index;
    thread_slots = &slot;
    workio_thread_index = 0;
    opt_retry_pause = 1;
    set_current_job("j1", 0); // no connection: the first share's send fails
    ASSERT_TRUE(push(WC_SUBMIT_WORK, ptr(hoo_work("j1", 0, 100000))));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!log.has("submit_upstream_work stratum_send_line failed (Hoohash)") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(log.has("submit_upstream_work stratum_send_line failed (Hoohash)"));

    const std::size_t extra = 44;
    for (uint64_t n = 1; n <= max_waiting_shares + extra; n++)
        ASSERT_TRUE(submit_work_request(&slot, ptr(hoo_work("j1", 0, n))));
    ASSERT_TRUE(push(WC_GET_WORK + 7, nullptr)); // ends the thread after the shares

    pool_pair pool;
    pool.attach(stratum);
    std::vector<std::string> nonces;
    for (std::string line = pool.read_line(5000); !line.empty(); line = pool.read_line(2000))
        nonces.push_back(line.substr(line.find("\"j1\",\"") + 6, 16));
    ASSERT_TRUE(ends_within(10));
    thread_slots = saved_slots;
    workio_thread_index = saved_index;

    ASSERT_EQ(nonces.size(), 1 + max_waiting_shares);
    EXPECT_EQ(nonces[0], "00000000000186a0");
    EXPECT_EQ(nonces[1], "000000000000002d"); // 45: the 44 oldest were dropped
    EXPECT_EQ(nonces.back(), "000000000000012c");
    std::size_t reports = 0;
    for (const std::string &m : log.messages())
        reports += m.find("Share queue full") != std::string::npos;
    EXPECT_EQ(reports, 1u);
    EXPECT_TRUE(log.has("Share queue full: dropped 44 oldest shares waiting to be sent"));
}

TEST_F(Workio, FailedFeeShareIsNotRetried)
{
    opt_retries = 0;
    set_session_job(devfee_ctx, "f1");
    devfee_active = 1;
    ASSERT_TRUE(push(WC_SUBMIT_WORK, ptr(hoo_work("f1", 1))));
    ASSERT_TRUE(push(WC_GET_WORK + 7, nullptr)); // an unknown command ends the thread
    ASSERT_TRUE(ends_within(5));
    EXPECT_TRUE(log.has("submit_upstream_work stratum_send_line failed (Hoohash)"));
    EXPECT_FALSE(log.has("...terminating workio thread"));
}

TEST_F(Workio, GetWorkWithoutHttpRetriesThenEnds)
{
    opt_retries = 1;
    // An HTTP pool where nothing listens: every fetch fails at once.
    pool_uses_stratum = false;
    const char *url = opt_url.load();
    opt_url = "http://127.0.0.1:1/";
    ASSERT_TRUE(push(WC_GET_WORK, nullptr));
    const bool ended = ends_within(10);
    opt_url = url;
    ASSERT_TRUE(ended);
    // Each failed fetch says why ("HTTP request failed: ..."), then the retry lines.
    std::vector<std::string> m;
    for (const std::string &line : log.messages())
        if (line.rfind("json_rpc_call failed", 0) == 0)
            m.push_back(line);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], "json_rpc_call failed, retry after 0 seconds");
    EXPECT_EQ(m[1], "json_rpc_call failed, terminating workio thread");
}

// Giving up on a pool is a failure the process must report: the stop item a
// Stratum thread sends once its retries are used up, and the thread's own
// used-up retries, leave the give-up status; an end for any other reason
// leaves 0.
TEST_F(Workio, GivingUpLeavesItsOwnExitStatus)
{
    struct row {
        const char *way;
        int command; // -1: the stop item
        int status;
    } rows[] = {
        {"stop item", -1, POOL_GAVE_UP_STATUS},
        {"share retries used up", WC_SUBMIT_WORK, POOL_GAVE_UP_STATUS},
        {"work retries used up", WC_GET_WORK, POOL_GAVE_UP_STATUS},
        {"unknown command", WC_GET_WORK + 7, 0},
    };
    const char *url = opt_url.load();
    for (const row &r : rows) {
        SCOPED_TRACE(r.way);
        stop();
        start();
        opt_retries = 0;
        pool_uses_stratum = false;
        opt_url = "http://127.0.0.1:1/"; // nothing listens: every fetch fails
        set_current_job("j1", 0);         // no connection: every send fails
        if (r.command < 0)
            ASSERT_TRUE(queue_push(slot.q, nullptr));
        else
            ASSERT_TRUE(push(r.command, r.command == WC_SUBMIT_WORK ? ptr(hoo_work("j1", 0)) : nullptr));
        const bool ended = ends_within(10);
        opt_url = url;
        ASSERT_TRUE(ended);
        EXPECT_EQ(workio_end_status(), r.status);
    }
}

} // namespace
