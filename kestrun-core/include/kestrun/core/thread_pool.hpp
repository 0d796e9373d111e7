#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kestrun_core {

// A pool of named threads that grows while every thread is busy: a task runs on an idle thread or on a
// new one, so nothing ever queues behind a thread that is itself waiting (for a child, a bus reply,
// other work of the pool). Threads beyond the base count end after `idle_lifetime` without work; the
// base threads start with the pool and live as long as the process. Each thread holds the pool's
// state, so work still running when the process ends is abandoned, never joined.
class ThreadPool {
public:
    // `thread_name` must fit the 15 bytes Linux keeps of a thread name.
    ThreadPool(std::string thread_name, std::size_t base_threads, std::chrono::seconds idle_lifetime);

    // Runs the task on an idle thread, or on a new one when none is idle. When no thread can be made
    // the task stays queued for the next thread that frees up, and std::system_error is thrown.
    void spawn(std::move_only_function<void()> task) const;

    // How many threads exist right now, busy or idle.
    [[nodiscard]] std::size_t thread_count() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace kestrun_core
