#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "kestrun/core/result.hpp"

namespace kestrun_core {

// How many threads a pool keeps and how far it grows.
struct PoolShape {
    // Started with the pool; they live as long as the process.
    std::size_t base_threads = 0;
    // At most this many at once; with every one busy, work waits in the queue. The default never
    // stops growing, so nothing ever queues behind a thread that is itself waiting.
    std::size_t max_threads = std::numeric_limits<std::size_t>::max();
    // How long a thread beyond the base count lives without work; none: as long as the process.
    std::optional<std::chrono::seconds> idle_lifetime = std::chrono::seconds(30);
    // Once the queue has been at least this deep and drains, the memory its work took is given back
    // to the system; 0: never.
    std::size_t trim_after_depth = 0;
    // Once work has run and the whole pool has then been idle this long, the memory that work took is
    // given back to the system, once; none: never. Freed memory otherwise stays in the arenas of the
    // threads that ran it, however quiet the process becomes.
    std::optional<std::chrono::milliseconds> trim_when_quiet = std::nullopt;
};

// A pool of named threads, all started through start_thread. A task runs on an idle thread, or on a
// new one while the pool is below its limit; at the limit it waits in arrival order. Each thread holds
// the pool's state, so work still running when the process ends is abandoned, never joined.
class ThreadPool {
public:
    // `thread_name` must fit the 15 bytes Linux keeps of a thread name.
    ThreadPool(std::string thread_name, PoolShape shape);
    // A pool that grows without limit, threads beyond the base ending after `idle_lifetime`.
    ThreadPool(std::string thread_name, std::size_t base_threads, std::chrono::seconds idle_lifetime);

    // Queues the task for an idle thread, a new one, or (at the limit) the next that frees up. When the
    // task needs a new thread and the system gives none, it waits for the pool's busy threads; only
    // when the pool has none at all is the task dropped, and the error says why.
    [[nodiscard]] Result<void> try_spawn(std::move_only_function<void()> task) const;

    // How many threads exist right now, busy or idle.
    [[nodiscard]] std::size_t thread_count() const;
    // The most threads the pool ever has at once.
    [[nodiscard]] std::size_t max_threads() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace kestrun_core
