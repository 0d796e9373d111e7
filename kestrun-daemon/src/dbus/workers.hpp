#pragma once

#include <cstddef>
#include <functional>

#include "kestrun/core/result.hpp"

// The worker threads of the serving process: bus method bodies, the tick, the restore task and
// background cycles run here, never on the main thread, which only runs the main loop.
//
// Two kinds of worker. Background work (the tick, the restore task, cycles, the long bus calls) runs on
// workers that grow as needed, since it may wait for other background work. Bus calls that only wait
// for the service mutex run on a fixed number of call workers with a queue in front of them, so a flood
// of calls costs queue entries, not threads. That is safe because nothing ever waits for work queued
// behind a call worker: whoever holds the service mutex finishes without a call worker's help, and call
// bodies start background work without waiting for it.
//
// Both are a kestrun_core::ThreadPool, the pool the desktop program's jobs run on: the background one
// grows without limit, the call lanes never grow past theirs, their threads never end, and they give
// memory back once a deep queue has drained.
//
// Near the user's process limit a worker may not be had: the work is then refused with an error (a bus
// call is answered with it) instead of waiting for a thread that may never come.
namespace kestrun_cloud_syncd::dbus {

using kestrun_core::Result;

// Runs the work on an idle background worker, or on a new one when none is idle: nothing ever queues
// behind a worker that is itself waiting (a cycle that waits for rclone or for its transfers). Idle
// workers end after a while; work still running when the process ends is abandoned. Fails only when no
// worker is idle and the system gives no new thread: the work was dropped.
[[nodiscard]] Result<void> spawn_worker(std::function<void()> work);

// Which fixed set of call workers runs a bus call.
enum class CallLane {
    // Calls that take the service mutex and hold it only for bookkeeping or short waits.
    Service,
    // Calls that never take the service mutex (live progress, introspection, properties): they stay
    // answerable while every service call waits.
    Quick,
};

// Queues the call's body for the lane's workers, which take the queue in arrival order. Fails when the
// lane is below its limit, no worker is idle and the system gives no new thread: the body was dropped.
[[nodiscard]] Result<void> spawn_call(CallLane lane, std::function<void()> work);

// How many workers of the lane exist at most.
[[nodiscard]] std::size_t call_workers(CallLane lane);

// How many background workers exist right now, busy or idle.
[[nodiscard]] std::size_t worker_count();

} // namespace kestrun_cloud_syncd::dbus
