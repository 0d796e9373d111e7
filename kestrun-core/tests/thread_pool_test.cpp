#include <array>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <string>

#include "kestrun/core/thread_pool.hpp"
#include "support/sandbox.hpp"

using namespace std::chrono_literals;

// The threads added for a burst of work go once idle; the base ones stay and take later work.
TEST(ThreadPool, ExtraThreadsEndWhenIdleAndBaseThreadsStay)
{
    const kestrun_core::ThreadPool pool("quillmere-test", 1, 1s);
    EXPECT_EQ(pool.thread_count(), 1U);
    constexpr int kBusy = 4;
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool release = false;
    for (int i = 0; i < kBusy; ++i) {
        pool.spawn([&] {
            std::unique_lock lock(mutex);
            ++started;
            changed.notify_all();
            changed.wait_for(lock, 10s, [&] { return release; });
        });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started == kBusy; }));
        // At least one each (a base thread not yet waiting when the first task came counts as busy).
        EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kBusy));
        release = true;
        changed.notify_all();
    }
    EXPECT_TRUE(kestrun_test::wait_for([&] { return pool.thread_count() == 1; }, 10s));

    std::atomic<bool> ran = false;
    std::string name;
    pool.spawn([&] {
        std::array<char, 32> buffer {};
        pthread_getname_np(pthread_self(), buffer.data(), buffer.size());
        name = buffer.data();
        ran = true;
    });
    EXPECT_TRUE(kestrun_test::wait_for([&] { return ran.load(); }));
    EXPECT_EQ(name, "quillmere-test");
    EXPECT_EQ(pool.thread_count(), 1U);
}
