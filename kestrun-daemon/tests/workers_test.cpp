#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

#include "dbus/workers.hpp"
#include "support/sandbox.hpp"

namespace {

using namespace std::chrono_literals;

// Work that waits for later work must never starve it: 40 pieces that each wait until all 40 have
// started only finish when every one got a thread of its own.
TEST(Workers, WorkThatWaitsForLaterWorkNeverStarvesIt)
{
    constexpr int kPieces = 40;
    std::mutex mutex;
    std::condition_variable all_started;
    int started = 0;
    std::atomic<int> finished = 0;
    for (int i = 0; i < kPieces; ++i) {
        EXPECT_TRUE(kestrun_cloud_syncd::dbus::spawn_worker([&] {
            std::unique_lock lock(mutex);
            ++started;
            all_started.notify_all();
            all_started.wait_for(lock, 20s, [&] { return started == kPieces; });
            if (started == kPieces)
                ++finished;
        }));
    }
    EXPECT_TRUE(kestrun_test::wait_for([&] { return finished.load() == kPieces; }, 20s));
    EXPECT_GE(kestrun_cloud_syncd::dbus::worker_count(), static_cast<std::size_t>(kPieces));
}

// Calls queue behind a fixed number of call workers instead of getting a thread each; the quick lane
// still runs while every call worker waits.
TEST(Workers, CallsQueueBehindBoundedWorkersAndQuickCallsStillRun)
{
    using kestrun_cloud_syncd::dbus::CallLane;
    constexpr int kCalls = 200;
    const auto limit = static_cast<int>(kestrun_cloud_syncd::dbus::call_workers(CallLane::Service));
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int running = 0;
    int most = 0;
    std::atomic<int> done = 0;
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_TRUE(kestrun_cloud_syncd::dbus::spawn_call(CallLane::Service, [&] {
            {
                std::unique_lock lock(mutex);
                ++running;
                most = std::max(most, running);
                changed.notify_all();
                changed.wait_for(lock, 20s, [&] { return release; });
                --running;
            }
            ++done;
        }));
    }
    ASSERT_TRUE(kestrun_test::wait_for([&] {
        const std::lock_guard lock(mutex);
        return running == limit;
    }));
    std::atomic<bool> quick_ran = false;
    EXPECT_TRUE(kestrun_cloud_syncd::dbus::spawn_call(CallLane::Quick, [&] { quick_ran = true; }));
    EXPECT_TRUE(kestrun_test::wait_for([&] { return quick_ran.load(); }));
    EXPECT_EQ(done.load(), 0);
    {
        const std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(kestrun_test::wait_for([&] { return done.load() == kCalls; }, 20s));
    const std::lock_guard lock(mutex);
    EXPECT_EQ(most, limit);
}

} // namespace
