/*
 * Checks that FairMutex serves waiters in arrival order and lets in one thread at a time. One test
 * holds the lock while it queues threads one by one; the other has many threads compete for it.
 * The results go into plain variables, so the lock under test is also what protects them.
 */
#include "kestrun/core/guarded.hpp"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "support/sandbox.hpp"

namespace {

TEST(FairMutex, ServesWaitersInArrivalOrder)
{
    kestrun_core::FairMutex mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    mutex.lock();
    // queued() counts the holder too: for i = 0 the wait ends at 2, the holder and the first
    // waiter.
    for (int i = 0; i < 5; ++i) {
        waiters.emplace_back([&, i] {
            std::lock_guard guard(mutex);
            order.push_back(i);
        });
        // The next waiter starts only once this one is queued.
        ASSERT_TRUE(
            kestrun_test::wait_for([&] { return mutex.queued() == static_cast<std::uint64_t>(i) + 2; }));
    }
    mutex.unlock();
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(order, (std::vector<int> { 0, 1, 2, 3, 4 }));
}

// Each release hands the lock to exactly one waiter: never two inside at once, and every waiter gets
// its turn.
TEST(FairMutex, HandsTheLockToOneWaiterAtATime)
{
    constexpr int kThreads = 64;
    constexpr int kRounds = 200;
    kestrun_core::FairMutex mutex;
    int inside = 0;
    int most_inside = 0;
    long total = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                std::lock_guard guard(mutex);
                ++inside;
                most_inside = std::max(most_inside, inside);
                ++total;
                --inside;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(most_inside, 1);
    EXPECT_EQ(total, static_cast<long>(kThreads) * kRounds);
    // Back at zero, the count has dropped every thread that came through, the last holder
    // included.
    EXPECT_EQ(mutex.queued(), 0U);
}

} // namespace
