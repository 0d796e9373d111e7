#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "kestrun/core/result.hpp"

// The one way the programs start a thread. Near the user's process limit (or a service's task limit)
// the system refuses new threads; std::thread then throws, and a throw nobody catches ends the whole
// process. Here the refusal is an error the caller can turn into one failed cycle or call.
namespace kestrun_core {

// Starts `work` on a new thread named `name` (cut to the 15 bytes Linux keeps of a thread name), or
// says why the system gave none. The thread is joined when the returned object goes.
[[nodiscard]] Result<std::jthread> start_thread(std::string_view name, std::move_only_function<void()> work);

// The same for work that watches for a request to stop (std::jthread::request_stop).
[[nodiscard]] Result<std::jthread> start_stoppable_thread(
    std::string_view name, std::move_only_function<void(std::stop_token)> work);

// The same for a thread that nobody joins: it ends when its work does, or with the process.
[[nodiscard]] Result<void> start_detached_thread(std::string_view name, std::move_only_function<void()> work);

// How many threads `parts` pieces of work are worth: one each, at least one, at most `most` and the
// machine's cores.
[[nodiscard]] unsigned work_threads(std::size_t parts, unsigned most);

// Calls `work(i)` for every i below `count`, spread over `threads` threads named `name`, this one
// among them. A thread the system refuses leaves its share to the others: slower, the same work.
void spread_work(
    std::string_view name, std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work);

} // namespace kestrun_core
