#include <array>
#include <atomic>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrun/core/thread.hpp"
#include "kestrun/core/thread_pool.hpp"

namespace {

// The user nobody, for a child of a test run as root: the process limit binds no privileged user.
constexpr uid_t kNobody = 65534;

// Runs `body` in a child process whose user may start no further thread or process, and gives the
// child's exit status (the body's return value), or -1 when the limit could not be set.
template <class Body> int with_no_threads_left(Body body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0
            && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0
                || ::setresuid(kNobody, kNobody, kNobody) != 0))
            ::_exit(100);
        // The limit counts every thread of the user, and this user has this process at least.
        const rlimit one { 1, 1 };
        if (::setrlimit(RLIMIT_NPROC, &one) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 100)
        return -1;
    return WEXITSTATUS(status);
}

TEST(Thread, StartsANamedThread)
{
    std::string name;
    auto thread = kestrun_core::start_thread("quillmere-long-name-cut", [&] {
        std::array<char, 32> buffer {};
        pthread_getname_np(pthread_self(), buffer.data(), buffer.size());
        name = buffer.data();
    });
    ASSERT_TRUE(thread.has_value());
    thread->join();
    EXPECT_EQ(name, "quillmere-long-");
}

// At the user's process limit each start says why instead of throwing, and a pool refuses the task it
// has no thread for rather than keeping it queued for ever.
TEST(Thread, AtTheProcessLimitEveryStartFailsWithAReason)
{
    const int status = with_no_threads_left([] {
        std::atomic<bool> ran = false;
        auto joined = kestrun_core::start_thread("quillmere-test", [&] { ran = true; });
        if (joined
            || joined.error().message().find("não foi possível criar uma thread (quillmere-test)")
                == std::string::npos)
            return 1;
        if (kestrun_core::start_detached_thread("quillmere-test", [&] { ran = true; }))
            return 2;
        if (kestrun_core::start_stoppable_thread(
                "quillmere-test", [&](const std::stop_token&) { ran = true; }))
            return 3;
        const kestrun_core::ThreadPool pool("quillmere-test", kestrun_core::PoolShape { .max_threads = 2 });
        if (pool.try_spawn([&] { ran = true; }) || pool.thread_count() != 0)
            return 4;
        return ran ? 5 : 0;
    });
    if (status < 0)
        GTEST_SKIP()
            << "the process limit cannot be set here (no root to become nobody, or setrlimit refused)";
    EXPECT_EQ(status, 0);
}

} // namespace
