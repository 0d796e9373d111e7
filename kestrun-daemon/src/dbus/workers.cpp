#include "dbus/workers.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <utility>

#include "kestrun/core/log.hpp"
#include "kestrun/core/thread_pool.hpp"

namespace kestrun_cloud_syncd::dbus {

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::dbus";
    // Only one call holds the service mutex at a time; a few more let the others build and send their
    // replies meanwhile.
    constexpr std::size_t kServiceCallWorkers = 8;
    constexpr std::size_t kQuickCallWorkers = 2;
    constexpr std::size_t kTrimAfterDepth = 256;

    // The background workers; none lives longer than 30 s without work.
    const kestrun_core::ThreadPool& background_pool()
    {
        // "quillmere-worker" cut to the 15 bytes Linux keeps for a thread name.
        static const kestrun_core::ThreadPool pool("quillmere-worke", 0, std::chrono::seconds(30));
        return pool;
    }

    // A fixed number of workers, started as calls arrive and kept for the life of the process.
    struct CallPool {
        const char* thread_name;
        std::size_t limit;
        std::mutex mutex;
        std::condition_variable work_ready;
        std::deque<std::function<void()>> queue;
        std::size_t idle = 0;
        std::size_t workers = 0;
        std::size_t deepest = 0; // the longest the queue was since memory was last given back
    };

    std::shared_ptr<CallPool> call_pool(CallLane lane)
    {
        // "quillmere-call" and "quillmere-quick", within the 15 bytes of a thread name.
        static const auto service = [] {
            auto pool = std::make_shared<CallPool>();
            pool->thread_name = "quillmere-call";
            pool->limit = kServiceCallWorkers;
            return pool;
        }();
        static const auto quick = [] {
            auto pool = std::make_shared<CallPool>();
            pool->thread_name = "quillmere-quick";
            pool->limit = kQuickCallWorkers;
            return pool;
        }();
        return lane == CallLane::Quick ? quick : service;
    }

    void run_call_worker(const std::shared_ptr<CallPool>& pool)
    {
        pthread_setname_np(pthread_self(), pool->thread_name);
        for (;;) {
            std::function<void()> work;
            bool trim = false;
            {
                std::unique_lock lock(pool->mutex);
                // A deep queue has drained: the memory its calls and replies took goes back to the system
                // rather than staying with the process.
                if (pool->queue.empty() && pool->deepest >= kTrimAfterDepth) {
                    pool->deepest = 0;
                    trim = true;
                }
            }
            if (trim)
                ::malloc_trim(0);
            {
                std::unique_lock lock(pool->mutex);
                ++pool->idle;
                pool->work_ready.wait(lock, [&] { return !pool->queue.empty(); });
                --pool->idle;
                work = std::move(pool->queue.front());
                pool->queue.pop_front();
            }
            work();
        }
    }

} // namespace

void spawn_call(CallLane lane, std::function<void()> work)
{
    auto pool = call_pool(lane);
    {
        const std::lock_guard lock(pool->mutex);
        pool->queue.push_back(std::move(work));
        pool->deepest = std::max(pool->deepest, pool->queue.size());
        // A new worker only while queued calls outnumber the idle workers, up to the limit.
        if (pool->idle >= pool->queue.size() || pool->workers >= pool->limit) {
            pool->work_ready.notify_one();
            return;
        }
        ++pool->workers;
    }
    try {
        std::thread(run_call_worker, pool).detach();
    } catch (const std::system_error& error) {
        // The call stays queued for a worker that exists or a later one.
        const std::lock_guard lock(pool->mutex);
        --pool->workers;
        kestrun_core::log::error(kTarget, "falha ao criar thread de trabalho", { { "error", error.what() } });
    }
}

std::size_t call_workers(CallLane lane)
{
    return call_pool(lane)->limit;
}

void spawn_worker(std::function<void()> work)
{
    try {
        background_pool().spawn(std::move(work));
    } catch (const std::system_error& error) {
        // The work stays queued for the next worker that becomes free; the main thread never runs it.
        kestrun_core::log::error(kTarget, "falha ao criar thread de trabalho", { { "error", error.what() } });
    }
}

std::size_t worker_count()
{
    return background_pool().thread_count();
}

} // namespace kestrun_cloud_syncd::dbus
