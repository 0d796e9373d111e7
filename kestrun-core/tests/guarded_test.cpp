#include "kestrun/core/guarded.hpp"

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

} // namespace
