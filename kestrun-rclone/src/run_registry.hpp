#pragma once

// Private to run's sources: the children that are running, noted when started and forgotten when reaped.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kestrun/rclone/run.hpp"
#include "run_launch.hpp"

namespace kestrun_rclone::detail {

// The children that are running, for ending them all at a stop. The slots are what a signal handler
// reads (lock-free, fixed size): a positive number ends its whole process group, a negative one the
// child alone. A child that finds no free slot is still ended by the kernel when we die.
constexpr std::size_t kSlots = 512;
extern std::array<std::atomic<pid_t>, kSlots> g_slots;

struct LiveChild {
    pid_t pid = 0;
    bool whole_group = true;
    ChildKind kind = ChildKind::Run;
    std::vector<std::string> args;
    std::string remote;
};

struct Registry {
    std::mutex mutex;
    std::vector<LiveChild> children;
    std::string owner_tag;
};

std::shared_ptr<Registry> registry();

void note_child(const ChildPlan& plan, pid_t pid);

// Forgets the child and reaps it, once it has ended (a zombie), under the registry's lock: no stop
// ever signals a number the system has handed to another process.
int forget_and_reap(pid_t pid);

// Signals the child's process group and the child itself.
void kill_group(pid_t pid, int signal_number);

// Waits for the child to end, then forgets and reaps it.
int wait_blocking(pid_t pid);

// The child's wait status when it has ended (it is then reaped); none while it runs.
std::optional<int> reap_if_ended(pid_t pid);

} // namespace kestrun_rclone::detail
