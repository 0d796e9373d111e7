#include "kestrun/core/thread_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace kestrun_core {

struct ThreadPool::State : std::enable_shared_from_this<State> {
    std::string thread_name;
    std::size_t base = 0;
    std::chrono::seconds idle_lifetime {};
    std::mutex mutex;
    std::condition_variable work_ready;
    std::deque<std::move_only_function<void()>> queue;
    std::size_t idle = 0;
    std::size_t threads = 0;

    // Undone when the thread cannot be made.
    void start_thread_locked()
    {
        const bool extra = threads >= base;
        ++threads;
        try {
            std::thread([state = shared_from_this(), extra] { state->work(extra); }).detach();
        } catch (const std::system_error&) {
            --threads;
            throw;
        }
    }

    void work(bool extra)
    {
        pthread_setname_np(pthread_self(), thread_name.c_str());
        std::unique_lock lock(mutex);
        while (true) {
            ++idle;
            const auto has_work = [&] { return !queue.empty(); };
            if (extra) {
                if (!work_ready.wait_for(lock, idle_lifetime, has_work)) {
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
        }
    }
};

ThreadPool::ThreadPool(std::string thread_name, std::size_t base_threads, std::chrono::seconds idle_lifetime)
    : state_(std::make_shared<State>())
{
    const std::lock_guard lock(state_->mutex);
    state_->thread_name = std::move(thread_name);
    state_->base = base_threads;
    state_->idle_lifetime = idle_lifetime;
    for (std::size_t i = 0; i < base_threads; ++i)
        state_->start_thread_locked();
}

void ThreadPool::spawn(std::move_only_function<void()> task) const
{
    const std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(task));
    // Each idle thread takes one queued task.
    if (state_->idle >= state_->queue.size())
        state_->work_ready.notify_one();
    else
        state_->start_thread_locked();
}

std::size_t ThreadPool::thread_count() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->threads;
}

} // namespace kestrun_core
