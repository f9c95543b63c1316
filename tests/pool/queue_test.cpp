// The deep copies of work I/O requests and their way through the work I/O
// thread's queue. Meant to run under ThreadSanitizer and LeakSanitizer as well.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "mining/work.h"
#include "pool/queue.h"

namespace {

using namespace std::chrono_literals;

// Generous bound on every wait: a healthy run never comes near it.
constexpr auto WAIT_LIMIT = 20s;

// --- work I/O requests --------------------------------------------------------

struct WorkRequests : ::testing::Test {
    std::vector<thread_slot> slots;
    thread_slot *saved_slots = thread_slots;
    int saved_index = workio_thread_index;

    void SetUp() override
    {
        slots.assign(5, thread_slot{});
        for (int i = 0; i < 5; i++)
            slots[std::size_t(i)].id = i;
        slots[3].q = queue_new();
        ASSERT_NE(slots[3].q, nullptr);
        thread_slots = slots.data();
        workio_thread_index = 3;
    }
    void TearDown() override
    {
        // nothing may be left behind
        queue_freeze(slots[3].q);
        while (auto *r = static_cast<workio_request *>(queue_pop(slots[3].q)))
            free_workio_request(r);
        delete slots[3].q;
        thread_slots = saved_slots;
        workio_thread_index = saved_index;
    }
    workio_request *pop_request() { return static_cast<workio_request *>(queue_pop(slots[3].q)); }
};

mining_work found_share()
{
    mining_work w{};
    strcpy(w.hoo_job_id, "job-17");
    w.hoo_nonce = 0x1122334455667788ull;
    w.txs = strdup("0100000001abcdef");
    w.workid = strdup("work-9");
    w.job_id = strdup("3f2a");
    static const uint8_t xn2[] = {0x00, 0x01, 0x00, 0xff}; // bytes, not text
    w.xnonce2_len = sizeof xn2;
    w.xnonce2 = static_cast<uint8_t *>(malloc(sizeof xn2));
    memcpy(w.xnonce2, xn2, sizeof xn2);
    return w;
}

TEST_F(WorkRequests, SubmitQueuesADeepCopy)
{
    mining_work share = found_share();
    ASSERT_TRUE(submit_work_request(&slots[1], &share));

    workio_request *r = pop_request();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->command, WC_SUBMIT_WORK);
    EXPECT_EQ(r->requester, &slots[1]);
    ASSERT_NE(r->work, nullptr);
    ASSERT_NE(r->work, &share);
    const mining_work &copy = *r->work;
    EXPECT_STREQ(copy.hoo_job_id, "job-17");
    EXPECT_EQ(copy.hoo_nonce, share.hoo_nonce);
    for (auto [mine, theirs] : {std::pair{copy.txs, share.txs}, {copy.workid, share.workid}, {copy.job_id, share.job_id}}) {
        ASSERT_NE(mine, nullptr);
        EXPECT_NE(mine, theirs);
        EXPECT_STREQ(mine, theirs);
    }
    ASSERT_NE(copy.xnonce2, nullptr);
    EXPECT_NE(copy.xnonce2, share.xnonce2);
    ASSERT_EQ(copy.xnonce2_len, 4u);
    EXPECT_EQ(memcmp(copy.xnonce2, share.xnonce2, 4), 0);

    // the caller's work is its own again at once
    work_free(share);
    EXPECT_STREQ(r->work->job_id, "3f2a");
    free_workio_request(r);
}

TEST_F(WorkRequests, UnsetOwnedPointersStayUnset)
{
    mining_work share{};
    share.hoo_nonce = 5;
    ASSERT_TRUE(submit_work_request(&slots[0], &share));
    workio_request *r = pop_request();
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->work, nullptr);
    EXPECT_EQ(r->work->txs, nullptr);
    EXPECT_EQ(r->work->workid, nullptr);
    EXPECT_EQ(r->work->job_id, nullptr);
    EXPECT_EQ(r->work->xnonce2, nullptr);
    EXPECT_EQ(r->work->hoo_nonce, 5u);
    free_workio_request(r);
}

TEST_F(WorkRequests, RequestsArriveInOrder)
{
    mining_work share = found_share();
    for (uint64_t n = 1; n <= 3; n++) {
        share.hoo_nonce = n;
        ASSERT_TRUE(submit_work_request(&slots[0], &share));
    }
    for (uint64_t n = 1; n <= 3; n++) {
        workio_request *r = pop_request();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->work->hoo_nonce, n);
        free_workio_request(r);
    }
    work_free(share);
}

// Shares that nobody takes never pile up: the newest wait, the oldest go.
// Other requests and the stop item are never dropped.
TEST_F(WorkRequests, WaitingSharesAreBoundedAndTheOldestDropped)
{
    const std::size_t bound = max_waiting_shares, extra = 44;
    take_dropped_shares();
    mining_work share = found_share();
    ASSERT_TRUE(queue_push(slots[3].q, nullptr));
    for (uint64_t n = 1; n <= bound + extra; n++) {
        share.hoo_nonce = n;
        ASSERT_TRUE(submit_work_request(&slots[0], &share));
    }
    work_free(share);
    EXPECT_EQ(pop_request(), nullptr); // the stop item is still first
    std::vector<uint64_t> nonces;
    queue_freeze(slots[3].q);
    while (workio_request *r = pop_request()) {
        nonces.push_back(r->work->hoo_nonce);
        free_workio_request(r);
    }
    ASSERT_EQ(nonces.size(), bound);
    for (std::size_t i = 0; i < bound; i++)
        EXPECT_EQ(nonces[i], extra + 1 + i);
    EXPECT_EQ(take_dropped_shares(), extra);
    EXPECT_EQ(take_dropped_shares(), 0u);
}

TEST_F(WorkRequests, SubmitAfterFreezeFailsAndLeaksNothing)
{
    queue_freeze(slots[3].q);
    mining_work share = found_share();
    EXPECT_FALSE(submit_work_request(&slots[0], &share));
    EXPECT_STREQ(share.job_id, "3f2a"); // only read
    EXPECT_EQ(pop_request(), nullptr);
    work_free(share);
}

TEST_F(WorkRequests, SubmitWithoutAWorkThreadFails)
{
    mining_work share{};
    workio_thread_index = -1;
    EXPECT_FALSE(submit_work_request(&slots[0], &share));
    workio_thread_index = 3;
    EXPECT_FALSE(submit_work_request(&slots[0], nullptr));
}

TEST_F(WorkRequests, GetWorkRequestIsFreedWithoutAWork)
{
    auto *r = static_cast<workio_request *>(calloc(1, sizeof(workio_request)));
    ASSERT_NE(r, nullptr);
    r->command = WC_GET_WORK;
    r->requester = &slots[0];
    ASSERT_TRUE(queue_push(slots[3].q, r));
    workio_request *popped = pop_request();
    ASSERT_EQ(popped, r);
    free_workio_request(popped);
    free_workio_request(nullptr);
}

TEST_F(WorkRequests, ConcurrentSubmittersAndAStoppingWorker)
{
    // Miners submit while the work I/O thread drains its queue and then, on
    // the stop item, freezes it: every share is either handled or refused,
    // and all memory is returned.
    std::atomic<int> handled{0}, refused{0}, submitted{0};
    take_dropped_shares();
    std::thread worker([&] {
        while (auto *r = pop_request()) {
            handled++;
            free_workio_request(r);
        }
        queue_freeze(slots[3].q);
    });
    std::vector<std::thread> miners;
    for (int m = 0; m < 3; m++)
        miners.emplace_back([&, m] {
            mining_work share = found_share();
            for (int i = 0; i < 300; i++) {
                share.hoo_nonce = uint64_t(i);
                if (submit_work_request(&slots[std::size_t(m)], &share))
                    submitted++;
                else
                    refused++;
            }
            work_free(share);
        });
    std::this_thread::sleep_for(1ms);
    // Only the worker freezes its queue, after the stop item, so this lands.
    EXPECT_TRUE(queue_push(slots[3].q, nullptr));
    for (auto &t : miners)
        t.join();
    auto joined = std::async(std::launch::async, [&] { worker.join(); });
    ASSERT_EQ(joined.wait_for(WAIT_LIMIT), std::future_status::ready) << "the stop item did not stop the worker";
    // shares queued behind the stop item
    int left = 0;
    queue_freeze(slots[3].q);
    while (auto *r = pop_request()) {
        left++;
        free_workio_request(r);
    }
    // Shares beyond the bound of waiting ones went, counted.
    EXPECT_EQ(handled + left + int(take_dropped_shares()), submitted.load());
    EXPECT_EQ(submitted + refused, 900);
}

} // namespace
