#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime_ui.hpp"

using kestrun_cloud_sync::GRef;
using kestrun_cloud_sync::runtime_ui::runtime;
using kestrun_cloud_sync::runtime_ui::spawn_ui;

namespace {

using namespace std::chrono_literals;

// Runs the default main context until the predicate holds or the time runs out.
bool run_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Keeps a job waiting until the test lets it go.
class Gate {
public:
    void open()
    {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

GRef<GObject> new_page()
{
    return GRef<GObject>::adopt(static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr)));
}

} // namespace

TEST(JobBridge, AnImmediateJobCompletesOnALaterIteration)
{
    const auto page = new_page();
    int calls = 0;
    GObject* seen_page = nullptr;
    spawn_ui(
        page.get(), [] { return 42; },
        [&](GObject* on, int value) {
            ++calls;
            seen_page = on;
            EXPECT_EQ(value, 42);
        });
    // Give the job every chance to finish first: the completion still waits for the main loop.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(run_until([&] { return calls == 1; }));
    EXPECT_EQ(seen_page, page.get());
    std::this_thread::sleep_for(50ms);
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(calls, 1);
}

TEST(JobBridge, TwentyJobsGiveTwentySingleCompletions)
{
    const auto page = new_page();
    std::array<int, 20> calls {};
    auto token = std::make_shared<int>(0);
    Gate gate;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        spawn_ui(
            page.get(),
            [i, &gate] {
                gate.wait();
                return i;
            },
            [&calls, token](GObject*, std::size_t index) { ++calls.at(index); });
    }
    gate.open();
    // Each delivery frees its completion once it has run; all twenty gone means none is left.
    ASSERT_TRUE(run_until([&] { return token.use_count() == 1; }));
    for (const int count : calls)
        EXPECT_EQ(count, 1);
}

TEST(JobBridge, ACompletionMayStartAJob)
{
    const auto page = new_page();
    std::vector<std::string> steps;
    spawn_ui(
        page.get(), [] { return std::string("first"); },
        [&steps](GObject* on, const std::string& value) {
            steps.push_back(value);
            spawn_ui(
                on, [] { return std::string("second"); },
                [&steps](GObject*, const std::string& inner) { steps.push_back(inner); });
        });
    ASSERT_TRUE(run_until([&] { return steps.size() == 2; }));
    EXPECT_EQ(steps, (std::vector<std::string> { "first", "second" }));
}

TEST(JobBridge, APageGoneBeforeItsJobEndsGetsNoCall)
{
    auto page = new_page();
    auto token = std::make_shared<int>(0);
    Gate gate;
    std::atomic<bool> job_ended = false;
    bool called = false;
    spawn_ui(
        page.get(),
        [&] {
            gate.wait();
            job_ended = true;
            return 1;
        },
        [&called, token](GObject*, int) { called = true; });
    page = {};
    // The page going lets go of the completion even while the job runs.
    ASSERT_TRUE(run_until([&] { return token.use_count() == 1; }));
    gate.open();
    ASSERT_TRUE(run_until([&] { return job_ended.load(); }));
    std::this_thread::sleep_for(50ms);
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(called);
}

TEST(JobBridge, AThrowingJobRunsNoCompletionAndLeavesNoTimer)
{
    const auto page = new_page();
    auto token = std::make_shared<int>(0);
    bool called = false;
    testing::internal::CaptureStderr();
    spawn_ui(
        page.get(), []() -> int { throw std::runtime_error("boom"); },
        [&called, token](GObject*, int) { called = true; });
    const bool timer_gone = run_until([&] { return token.use_count() == 1; });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(timer_gone);
    EXPECT_FALSE(called);
    EXPECT_NE(err.find("boom"), std::string::npos) << err;
}

namespace {

// In a child as the user nobody, whom the process limit binds, with no thread or process left:
// starts a plain job and a job returning a result, and gives 0 when the result job got the
// refusal, later, and the plain job nothing.
int run_jobs_without_threads()
{
    constexpr uid_t kNobody = 65534;
    const rlimit one { 1, 1 };
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0
        || ::setresuid(kNobody, kNobody, kNobody) != 0 || ::setrlimit(RLIMIT_NPROC, &one) != 0)
        return 2;
    const auto page = new_page();
    bool plain_called = false;
    std::optional<kestrun_core::Result<int>> failed;
    spawn_ui(
        page.get(), [] { return 1; }, [&](GObject*, int) { plain_called = true; });
    spawn_ui(
        page.get(), [] { return kestrun_core::Result<int>(1); },
        [&](GObject*, kestrun_core::Result<int> value) { failed = std::move(value); });
    // Never inside the call, refused or not.
    if (failed)
        return 3;
    if (!run_until([&] { return failed.has_value(); }) || *failed || plain_called)
        return 4;
    std::fprintf(stderr, "delivered: %s\n", failed->error().message().c_str());
    return 0;
}

} // namespace

// With no thread to be had, a job that returns a result fails with the system's reason, delivered
// as any failure is; nothing throws. The child is run afresh, so that its runtime starts under the
// limit.
TEST(JobBridge, AJobTheSystemGivesNoThreadFailsWithTheReason)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "no root to become nobody, whom the process limit binds";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(run_jobs_without_threads()), testing::ExitedWithCode(0),
        "a job did not start: .*delivered: não foi possível criar uma thread \\(kestrun-ui-asyn\\)");
}

TEST(JobBridge, AWaitingJobLeavesTheMainLoopWithNothingToDo)
{
    // Whatever earlier tests left for the main loop runs first.
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
    const auto page = new_page();
    Gate gate;
    bool called = false;
    spawn_ui(
        page.get(),
        [&gate] {
            gate.wait();
            return 1;
        },
        [&called](GObject*, int) { called = true; });
    // A job that has not ended wakes nothing: no source looks for its result meanwhile.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(g_main_context_pending(nullptr));
    EXPECT_FALSE(called);
    gate.open();
    ASSERT_TRUE(run_until([&] { return called; }));
}

TEST(JobBridge, AThreadOtherThanTheMainOneMayNotStartJobs)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const auto page = new_page();
            std::thread([&] {
                spawn_ui(
                    page.get(), [] { return 0; }, [](GObject*, int) {});
            }).join();
        },
        "main-thread code called from another thread");
}

TEST(JobRuntime, GrowsWhileEveryThreadIsBusyAndNamesItsThreads)
{
    // More jobs than processors, each waiting for all the others to start: a fixed pool would never
    // get them all running.
    const unsigned count = std::thread::hardware_concurrency() + 4;
    std::mutex mutex;
    std::condition_variable changed;
    unsigned started = 0;
    unsigned ended = 0;
    unsigned met = 0;
    std::vector<std::string> names;
    for (unsigned i = 0; i < count; ++i) {
        EXPECT_TRUE(runtime().try_spawn([&] {
            std::array<char, 32> name {};
            pthread_getname_np(pthread_self(), name.data(), name.size());
            std::unique_lock lock(mutex);
            names.emplace_back(name.data());
            ++started;
            changed.notify_all();
            if (changed.wait_for(lock, 5s, [&] { return started == count; }))
                ++met;
            ++ended;
            changed.notify_all();
        }));
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return ended == count; }));
    EXPECT_EQ(met, count);
    for (const auto& name : names)
        EXPECT_EQ(name, "kestrun-ui-asyn");
}
