#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
        EXPECT_TRUE(pool.try_spawn([&] {
            std::unique_lock lock(mutex);
            ++started;
            changed.notify_all();
            changed.wait_for(lock, 10s, [&] { return release; });
        }));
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
    ASSERT_TRUE(pool.try_spawn([&] {
        std::array<char, 32> buffer {};
        pthread_getname_np(pthread_self(), buffer.data(), buffer.size());
        name = buffer.data();
        ran = true;
    }));
    EXPECT_TRUE(kestrun_test::wait_for([&] { return ran.load(); }));
    EXPECT_EQ(name, "quillmere-test");
    EXPECT_EQ(pool.thread_count(), 1U);
}

// At the user's process limit: tasks wait for the busy threads there are and all run once those free
// up; only a pool without any thread refuses. Run in a child as an unprivileged user, whom the limit
// binds (root it does not).
TEST(ThreadPool, AtTheProcessLimitTasksWaitForTheThreadsThereAre)
{
    constexpr int kSkip = 77;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(30); // a stuck child ends itself
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(kSkip);
        const kestrun_core::PoolShape shape { .max_threads = 4 };
        const kestrun_core::ThreadPool busy("quillmere-test", shape);
        const kestrun_core::ThreadPool empty("quillmere-test", shape);
        std::mutex mutex;
        std::condition_variable changed;
        bool release = false;
        if (!busy.try_spawn([&] {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return release; });
            }))
            ::_exit(kSkip);
        rlimit limit {};
        ::getrlimit(RLIMIT_NPROC, &limit);
        limit.rlim_cur = 0;
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0)
            ::_exit(kSkip);
        constexpr int kTasks = 20;
        std::atomic<int> ran = 0;
        int refused = 0;
        for (int i = 0; i < kTasks; ++i)
            if (!busy.try_spawn([&] { ++ran; }))
                ++refused;
        const bool empty_refused = !empty.try_spawn([] {});
        {
            const std::lock_guard lock(mutex);
            release = true;
            changed.notify_all();
        }
        const bool all_ran = kestrun_test::wait_for([&] { return ran.load() == kTasks; }, 10s);
        std::fprintf(
            stderr, "refused %d, ran %d, empty pool refused: %d\n", refused, ran.load(), empty_refused);
        ::_exit(refused == 0 && all_ran && empty_refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == kSkip)
        GTEST_SKIP() << "no unprivileged user to take the process limit";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
