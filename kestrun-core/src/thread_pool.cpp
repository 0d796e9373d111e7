#include "kestrun/core/thread_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <malloc.h>
#include <mutex>

#include "kestrun/core/thread.hpp"

namespace kestrun_core {

struct ThreadPool::State : std::enable_shared_from_this<State> {
    std::string thread_name;
    PoolShape shape;
    std::mutex mutex;
    std::condition_variable work_ready;
    std::deque<std::move_only_function<void()>> queue;
    std::size_t idle = 0;
    std::size_t threads = 0;
    std::size_t deepest = 0; // the longest the queue was since memory was last given back
    bool ran_since_trim = false;

    // Undone when the thread cannot be made.
    Result<void> start_thread_locked()
    {
        const bool extra = threads >= shape.base_threads;
        ++threads;
        auto started
            = start_detached_thread(thread_name, [state = shared_from_this(), extra] { state->work(extra); });
        if (!started)
            --threads;
        return started;
    }

    // Whether a thread that found the queue empty should give memory back first.
    bool take_trim_locked()
    {
        if (shape.trim_after_depth == 0 || !queue.empty() || deepest < shape.trim_after_depth)
            return false;
        deepest = 0;
        return true;
    }

    // Whether this thread, the last to go idle after work ran, is the one that waits for quiet.
    [[nodiscard]] bool quiet_trim_due_locked() const
    {
        return shape.trim_when_quiet && ran_since_trim && queue.empty() && idle + 1 == threads;
    }

    // Waits for quiet as the pool's last busy thread: with no work for the whole wait, and every thread
    // still idle, gives the memory back; work that comes first is taken as usual.
    void trim_when_quiet_locked(std::unique_lock<std::mutex>& lock)
    {
        if (!shape.trim_when_quiet)
            return;
        ++idle;
        const bool woken = work_ready.wait_for(lock, *shape.trim_when_quiet, [&] { return !queue.empty(); });
        --idle;
        if (woken || !ran_since_trim || idle + 1 != threads)
            return;
        ran_since_trim = false;
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
    }

    void work(bool extra)
    {
        std::unique_lock lock(mutex);
        while (true) {
            if (take_trim_locked()) {
                lock.unlock();
                ::malloc_trim(0);
                lock.lock();
            }
            if (quiet_trim_due_locked())
                trim_when_quiet_locked(lock);
            ++idle;
            const auto has_work = [&] { return !queue.empty(); };
            if (extra && shape.idle_lifetime) {
                if (!work_ready.wait_for(lock, *shape.idle_lifetime, has_work)) {
                    --idle;
                    --threads;
                    return;
                }
            } else {
                work_ready.wait(lock, has_work);
            }
            --idle;
            auto task = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            task();
            task = nullptr; // the task's captures go before the lock is taken again
            lock.lock();
            ran_since_trim = true;
        }
    }
};

ThreadPool::ThreadPool(std::string thread_name, PoolShape shape)
    : state_(std::make_shared<State>())
{
    const std::lock_guard lock(state_->mutex);
    state_->thread_name = std::move(thread_name);
    state_->shape = shape;
    state_->shape.max_threads = std::max({ shape.max_threads, shape.base_threads, std::size_t { 1 } });
    // A base thread that cannot start now is started by the first task that finds none idle.
    for (std::size_t i = 0; i < shape.base_threads; ++i) {
        if (!state_->start_thread_locked())
            break;
    }
}

ThreadPool::ThreadPool(std::string thread_name, std::size_t base_threads, std::chrono::seconds idle_lifetime)
    : ThreadPool(
        std::move(thread_name), PoolShape { .base_threads = base_threads, .idle_lifetime = idle_lifetime })
{
}

Result<void> ThreadPool::try_spawn(std::move_only_function<void()> task) const
{
    const std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(task));
    state_->deepest = std::max(state_->deepest, state_->queue.size());
    // Each idle thread takes one queued task; at the limit the task waits for a busy one.
    if (state_->idle >= state_->queue.size() || state_->threads >= state_->shape.max_threads) {
        state_->work_ready.notify_one();
        return {};
    }
    auto started = state_->start_thread_locked();
    if (!started && state_->threads > 0) {
        // The threads there are take it once they free up: a moment's wait, not a refusal.
        state_->work_ready.notify_one();
        return {};
    }
    if (!started) {
        // Nobody would run it: the caller hears so now rather than waiting for it forever.
        state_->queue.pop_back();
        // An idle thread may still take what was queued before.
        state_->work_ready.notify_one();
    }
    return started;
}

std::size_t ThreadPool::thread_count() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->threads;
}

std::size_t ThreadPool::max_threads() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->shape.max_threads;
}

} // namespace kestrun_core
