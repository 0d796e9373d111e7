#pragma once

#include <cstddef>
#include <functional>

// The worker threads of the serving process: bus method bodies, the tick, the restore task and
// background cycles run here, never on the main thread, which only runs the main loop.
namespace kestrun_cloud_syncd::dbus {

// Runs the work on an idle worker, or on a new one when none is idle: nothing ever queues behind a
// worker that is itself waiting (a method body that waits for the service mutex, a cycle that waits for
// rclone). Idle workers end after a while. Never fails; work still running when the process ends is
// abandoned.
void spawn_worker(std::function<void()> work);

// How many workers exist right now, busy or idle.
[[nodiscard]] std::size_t worker_count();

} // namespace kestrun_cloud_syncd::dbus
