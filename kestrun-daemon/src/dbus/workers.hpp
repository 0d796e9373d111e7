#pragma once

#include <cstddef>
#include <functional>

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
// The background workers are a kestrun_core::ThreadPool, the same pool the desktop program's jobs run
// on. The call workers are not: a pool that never grows past its limit, whose threads never end, and
// that gives memory back once a deep queue has drained.
namespace kestrun_cloud_syncd::dbus {

// Runs the work on an idle background worker, or on a new one when none is idle: nothing ever queues
// behind a worker that is itself waiting (a cycle that waits for rclone or for its transfers). Idle
// workers end after a while. Never fails; work still running when the process ends is abandoned.
void spawn_worker(std::function<void()> work);

// Which fixed set of call workers runs a bus call.
enum class CallLane {
    // Calls that take the service mutex and hold it only for bookkeeping or short waits.
    Service,
    // Calls that never take the service mutex (live progress, introspection, properties): they stay
    // answerable while every service call waits.
    Quick,
};

// Queues the call's body for the lane's workers, which take the queue in arrival order.
void spawn_call(CallLane lane, std::function<void()> work);

// How many workers of the lane exist at most.
[[nodiscard]] std::size_t call_workers(CallLane lane);

// How many background workers exist right now, busy or idle.
[[nodiscard]] std::size_t worker_count();

} // namespace kestrun_cloud_syncd::dbus
