// Thread queues: order, blocking, freezing and the null stop item. Meant to
// run under ThreadSanitizer and LeakSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/thread_queue.h"

namespace {

using namespace std::chrono_literals;

// Generous bound on every wait: a healthy run never comes near it.
constexpr auto WAIT_LIMIT = 20s;

std::unique_ptr<thread_queue> make_queue()
{
    std::unique_ptr<thread_queue> q(queue_new());
    EXPECT_NE(q, nullptr);
    return q;
}

void *item(uintptr_t n) { return reinterpret_cast<void *>(n); }

TEST(Queue, ItemsComeOutInPushOrder)
{
    auto q = make_queue();
    for (uintptr_t i = 1; i <= 100; i++)
        ASSERT_TRUE(queue_push(q.get(), item(i)));
    for (uintptr_t i = 1; i <= 100; i++)
        EXPECT_EQ(queue_pop(q.get()), item(i));
    // refilled after running empty
    ASSERT_TRUE(queue_push(q.get(), item(7)));
    EXPECT_EQ(queue_pop(q.get()), item(7));
}

TEST(Queue, PopWaitsForAPush)
{
    auto q = make_queue();
    auto popped = std::async(std::launch::async, [&] { return queue_pop(q.get()); });
    // Not a timing assertion: an empty queue must not return at all.
    EXPECT_EQ(popped.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(queue_push(q.get(), item(42)));
    if (popped.wait_for(WAIT_LIMIT) != std::future_status::ready) {
        queue_freeze(q.get()); // releases the waiter so the test can end
        FAIL() << "pop did not return after a push";
    }
    EXPECT_EQ(popped.get(), item(42));
}

TEST(Queue, FreezeWakesTheWaitingOwnerWithNull)
{
    auto q = make_queue();
    auto popped = std::async(std::launch::async, [&] { return queue_pop(q.get()); });
    EXPECT_EQ(popped.wait_for(20ms), std::future_status::timeout);
    queue_freeze(q.get());
    ASSERT_EQ(popped.wait_for(WAIT_LIMIT), std::future_status::ready) << "a frozen queue kept its owner waiting";
    EXPECT_EQ(popped.get(), nullptr);
    // and every later pop on the empty frozen queue returns at once
    EXPECT_EQ(queue_pop(q.get()), nullptr);
}

TEST(Queue, PushAfterFreezeIsRefusedAndTheCallerKeepsTheItem)
{
    auto q = make_queue();
    queue_freeze(q.get());
    char *text = strdup("pool url");
    EXPECT_FALSE(queue_push(q.get(), text));
    EXPECT_STREQ(text, "pool url"); // still the caller's
    free(text);
    EXPECT_EQ(queue_pop(q.get()), nullptr);
}

TEST(Queue, ItemsQueuedBeforeAFreezeCanStillBePopped)
{
    auto q = make_queue();
    ASSERT_TRUE(queue_push(q.get(), item(1)));
    ASSERT_TRUE(queue_push(q.get(), item(2)));
    queue_freeze(q.get());
    EXPECT_FALSE(queue_push(q.get(), item(3)));
    EXPECT_EQ(queue_pop(q.get()), item(1));
    EXPECT_EQ(queue_pop(q.get()), item(2));
    EXPECT_EQ(queue_pop(q.get()), nullptr);
}

TEST(Queue, NullIsAnItemLikeAnyOther)
{
    auto q = make_queue();
    ASSERT_TRUE(queue_push(q.get(), item(1)));
    ASSERT_TRUE(queue_push(q.get(), nullptr));
    ASSERT_TRUE(queue_push(q.get(), item(2)));
    EXPECT_EQ(queue_pop(q.get()), item(1));
    EXPECT_EQ(queue_pop(q.get()), nullptr); // the stop item
    EXPECT_EQ(queue_pop(q.get()), item(2)); // the queue itself is still open
}

TEST(Queue, DeletingAQueueFreesItsEntriesNotItsItems)
{
    auto q = make_queue();
    int kept = 5;
    ASSERT_TRUE(queue_push(q.get(), &kept));
    ASSERT_TRUE(queue_push(q.get(), &kept));
    q.reset(); // LeakSanitizer sees the entries go
    EXPECT_EQ(kept, 5);
}

TEST(Queue, NullQueueIsRefused)
{
    EXPECT_FALSE(queue_push(nullptr, item(1)));
    EXPECT_EQ(queue_pop(nullptr), nullptr);
    queue_freeze(nullptr);
}

TEST(Queue, ManyProducersOneConsumer)
{
    auto q = make_queue();
    constexpr int producers = 4, per_producer = 2000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++)
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; i++)
                queue_push(q.get(), item(uintptr_t(p) << 32 | uintptr_t(i + 1)));
        });
    auto consumed = std::async(std::launch::async, [&] {
        std::vector<uintptr_t> next(producers, 1);
        for (int n = 0; n < producers * per_producer; n++) {
            auto v = reinterpret_cast<uintptr_t>(queue_pop(q.get()));
            std::size_t p = v >> 32;
            if (p >= next.size() || (v & 0xffffffffu) != next[p])
                return false; // each producer's items in its own order
            next[p]++;
        }
        return true;
    });
    for (auto &t : threads)
        t.join();
    if (consumed.wait_for(WAIT_LIMIT) != std::future_status::ready) {
        queue_freeze(q.get());
        FAIL() << "items were lost";
    }
    EXPECT_TRUE(consumed.get());
}

TEST(Queue, FreezeRacingPushesLosesNothing)
{
    // Every push either lands (and is popped) or is refused (and stays with
    // its maker): no item is both, none is neither.
    auto q = make_queue();
    constexpr int pushes = 5000;
    std::atomic<int> accepted{0};
    std::thread pusher([&] {
        for (int i = 0; i < pushes; i++) {
            int *value = new int(i);
            if (queue_push(q.get(), value))
                accepted++;
            else
                delete value;
        }
    });
    std::this_thread::sleep_for(1ms);
    queue_freeze(q.get());
    pusher.join();
    int popped = 0;
    while (void *v = queue_pop(q.get())) {
        delete static_cast<int *>(v);
        popped++;
    }
    EXPECT_EQ(popped, accepted.load());
}

} // namespace
