#include "dbus/workers.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <utility>

#include "kestrun/core/log.hpp"

namespace kestrun_cloud_syncd::dbus {

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::dbus";
    // "quillmere-worker" cut to the 15 bytes Linux keeps for a thread name.
    constexpr const char* kThreadName = "quillmere-worke";
    constexpr auto kIdleLifetime = std::chrono::seconds(30);

    // Shared by every worker and by spawn_worker; each worker holds its own reference, so the state
    // outlives the static one when the process ends with workers still running.
    struct PoolState {
        std::mutex mutex;
        std::condition_variable work_ready;
        std::deque<std::function<void()>> queue;
        std::size_t idle = 0;
        std::size_t workers = 0;
    };

    std::shared_ptr<PoolState> pool()
    {
        static const auto state = std::make_shared<PoolState>();
        return state;
    }

    void run_worker(const std::shared_ptr<PoolState>& state)
    {
        pthread_setname_np(pthread_self(), kThreadName);
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(state->mutex);
                ++state->idle;
                const bool ready
                    = state->work_ready.wait_for(lock, kIdleLifetime, [&] { return !state->queue.empty(); });
                --state->idle;
                if (!ready) {
                    --state->workers;
                    return;
                }
                work = std::move(state->queue.front());
                state->queue.pop_front();
            }
            work();
        }
    }

} // namespace

void spawn_worker(std::function<void()> work)
{
    auto state = pool();
    {
        std::lock_guard lock(state->mutex);
        state->queue.push_back(std::move(work));
        // Each idle worker takes one piece of queued work.
        if (state->idle >= state->queue.size()) {
            state->work_ready.notify_one();
            return;
        }
        ++state->workers;
    }
    try {
        std::thread(run_worker, state).detach();
    } catch (const std::system_error& error) {
        // The work stays queued for the next worker that becomes free; the main thread never runs it.
        std::lock_guard lock(state->mutex);
        --state->workers;
        kestrun_core::log::error(kTarget, "falha ao criar thread de trabalho", { { "error", error.what() } });
    }
}

std::size_t worker_count()
{
    auto state = pool();
    std::lock_guard lock(state->mutex);
    return state->workers;
}

} // namespace kestrun_cloud_syncd::dbus
