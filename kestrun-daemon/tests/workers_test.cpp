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
        kestrun_cloud_syncd::dbus::spawn_worker([&] {
            std::unique_lock lock(mutex);
            ++started;
            all_started.notify_all();
            all_started.wait_for(lock, 20s, [&] { return started == kPieces; });
            if (started == kPieces)
                ++finished;
        });
    }
    EXPECT_TRUE(kestrun_test::wait_for([&] { return finished.load() == kPieces; }, 20s));
    EXPECT_GE(kestrun_cloud_syncd::dbus::worker_count(), static_cast<std::size_t>(kPieces));
}

} // namespace
