/*
 * Starts named threads, turning the library's exception on a failed start into an error value, and
 * shares indexed work among several of them. The named wrappers carry both the name and the work
 * into the new thread, which names itself before it runs the work.
 */
#include "kestrun/core/thread.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <pthread.h>
#include <string>
#include <system_error>
#include <vector>

#include "kestrun/core/text.hpp"

namespace kestrun_core {

namespace {

    // What Linux keeps of a thread name, without its final zero.
    constexpr std::size_t kNameBytes = 15;

    std::move_only_function<void()> named(std::string_view name, std::move_only_function<void()> work)
    {
        // Linux refuses a longer name outright instead of shortening it, so it is cut here:
        // "update-checker-main" becomes "update-checker-".
        return [name = std::string(name.substr(0, kNameBytes)), work = std::move(work)]() mutable {
            if (!name.empty())
                ::pthread_setname_np(::pthread_self(), name.c_str());
            work();
        };
    }

    std::move_only_function<void(std::stop_token)> named(
        std::string_view name, std::move_only_function<void(std::stop_token)> work)
    {
        return [name = std::string(name.substr(0, kNameBytes)), work = std::move(work)](
                   std::stop_token stop) mutable {
            if (!name.empty())
                ::pthread_setname_np(::pthread_self(), name.c_str());
            work(std::move(stop));
        };
    }

    Error refused(std::string_view name, const std::system_error& error)
    {
        // The library reports the system's own error number (EAGAIN at a process limit).
        return Error(
            fmt::format("não foi possível criar uma thread ({}): {}", name, io_text(error.code().value())));
    }

} // namespace

Result<std::jthread> start_thread(std::string_view name, std::move_only_function<void()> work)
{
    try {
        return std::jthread(named(name, std::move(work)));
    } catch (const std::system_error& error) {
        // The work was already moved into the wrapper, so a failed start destroys it and the
        // caller cannot try again with the same object.
        return std::unexpected(refused(name, error));
    }
}

Result<std::jthread> start_stoppable_thread(
    std::string_view name, std::move_only_function<void(std::stop_token)> work)
{
    try {
        return std::jthread(named(name, std::move(work)));
    } catch (const std::system_error& error) {
        return std::unexpected(refused(name, error));
    }
}

Result<void> start_detached_thread(std::string_view name, std::move_only_function<void()> work)
{
    try {
        std::thread(named(name, std::move(work))).detach();
        return {};
    } catch (const std::system_error& error) {
        return std::unexpected(refused(name, error));
    }
}

unsigned work_threads(std::size_t parts, unsigned most)
{
    // hardware_concurrency may return 0 when the count is unknown.
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    // The result is at least 1, even for no parts: with 4 cores and most at 8, 0 parts give 1, 3
    // give 3 and 20 give 4.
    return static_cast<unsigned>(std::clamp<std::size_t>(parts, 1, std::max(1U, std::min(cores, most))));
}

// The shared counter hands each index out once, in no fixed order across threads, so work must
// bear being called from several threads at once.
void spread_work(
    std::string_view name, std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work)
{
    std::atomic<std::size_t> next { 0 };
    const auto worker = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            work(i);
    };
    std::vector<std::jthread> others;
    // Counting starts at 1 because the caller is a worker too. A thread that fails to start is
    // skipped, and the others take its share.
    for (unsigned t = 1; t < threads; ++t)
        if (auto started = start_thread(name, worker))
            others.push_back(std::move(*started));
    worker();
    // The workers refer to this function's locals, so they must finish before it returns.
    others.clear(); // joins
}

} // namespace kestrun_core
