#include "runtime_ui.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <pthread.h>
#include <thread>

namespace kestrun_cloud_sync::runtime_ui {

namespace {

    // The kernel keeps 15 bytes of a thread name.
    constexpr const char* kThreadName = "kestrun-ui-asyn";

    // A thread beyond the base count ends after this long without work.
    constexpr auto kExtraIdle = std::chrono::seconds(30);

} // namespace

// Each thread holds the pool, so it outlives the static that made it until the process ends.
struct Runtime::Pool : std::enable_shared_from_this<Pool> {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::move_only_function<void()>> tasks;
    unsigned idle = 0;
    unsigned threads = 0;
    unsigned base = 1;

    void start_thread_locked()
    {
        const bool extra = threads >= base;
        ++threads;
        std::thread([pool = shared_from_this(), extra] { pool->work(extra); }).detach();
    }

    void work(bool extra)
    {
        pthread_setname_np(pthread_self(), kThreadName);
        std::unique_lock lock(mutex);
        while (true) {
            ++idle;
            const auto has_task = [&] { return !tasks.empty(); };
            if (extra) {
                if (!ready.wait_for(lock, kExtraIdle, has_task)) {
                    --idle;
                    --threads;
                    return;
                }
            } else {
                ready.wait(lock, has_task);
            }
            --idle;
            auto task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr; // the job's captures go before the lock is taken again
            lock.lock();
        }
    }
};

Runtime::Runtime(unsigned base_threads)
    : pool_(std::make_shared<Pool>())
{
    const std::lock_guard lock(pool_->mutex);
    pool_->base = base_threads == 0 ? 1 : base_threads;
    for (unsigned i = 0; i < pool_->base; ++i)
        pool_->start_thread_locked();
}

void Runtime::spawn(std::move_only_function<void()> task) const
{
    const std::lock_guard lock(pool_->mutex);
    pool_->tasks.push_back(std::move(task));
    if (pool_->tasks.size() > pool_->idle)
        pool_->start_thread_locked();
    else
        pool_->ready.notify_one();
}

const Runtime& runtime()
{
    static const Runtime instance(std::thread::hardware_concurrency());
    return instance;
}

void report_abnormal_end(const std::exception_ptr& fault)
{
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "kestrun-cloud-sync: a job ended abnormally: %s\n", ex.what());
    } catch (...) {
        std::fprintf(stderr, "kestrun-cloud-sync: a job ended abnormally\n");
    }
}

} // namespace kestrun_cloud_sync::runtime_ui
