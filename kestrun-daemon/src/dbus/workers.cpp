#include "dbus/workers.hpp"

#include <chrono>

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
    // Calls and cycles leave what they freed in the malloc arenas of the threads that ran them; a
    // second without any gives it back, so a busy minute does not stay in the service's size.
    constexpr std::chrono::milliseconds kTrimWhenQuiet { 1000 };

    // The background workers; none lives longer than 30 s without work.
    const kestrun_core::ThreadPool& background_pool()
    {
        // "quillmere-worker" cut to the 15 bytes Linux keeps for a thread name.
        static const kestrun_core::ThreadPool pool("quillmere-worke",
            kestrun_core::PoolShape {
                .idle_lifetime = std::chrono::seconds(30), .trim_when_quiet = kTrimWhenQuiet });
        return pool;
    }

    // A fixed number of workers, started as calls arrive and kept for the life of the process; a deep
    // queue that has drained gives the memory its calls and replies took back to the system.
    constexpr kestrun_core::PoolShape call_shape(std::size_t limit)
    {
        return { .base_threads = 0,
            .max_threads = limit,
            .idle_lifetime = std::nullopt,
            .trim_after_depth = kTrimAfterDepth,
            .trim_when_quiet = kTrimWhenQuiet };
    }

    const kestrun_core::ThreadPool& call_pool(CallLane lane)
    {
        // "quillmere-call" and "quillmere-quick", within the 15 bytes of a thread name.
        static const kestrun_core::ThreadPool service("quillmere-call", call_shape(kServiceCallWorkers));
        static const kestrun_core::ThreadPool quick("quillmere-quick", call_shape(kQuickCallWorkers));
        return lane == CallLane::Quick ? quick : service;
    }

    Result<void> logged(Result<void> spawned)
    {
        if (!spawned)
            kestrun_core::log::error(
                kTarget, "falha ao criar thread de trabalho", { { "error", spawned.error() } });
        return spawned;
    }

} // namespace

Result<void> spawn_call(CallLane lane, std::function<void()> work)
{
    return logged(call_pool(lane).try_spawn(std::move(work)));
}

std::size_t call_workers(CallLane lane)
{
    return call_pool(lane).max_threads();
}

Result<void> spawn_worker(std::function<void()> work)
{
    return logged(background_pool().try_spawn(std::move(work)));
}

std::size_t worker_count()
{
    return background_pool().thread_count();
}

} // namespace kestrun_cloud_syncd::dbus
