#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kestrun/core/result.hpp"

// Making sure a service answers on the bus: finding stale instances, starting the service program as a
// child whose output goes to its log, and waiting for it. Everything here blocks its (job) thread;
// only one supervision runs at a time in the process, so two callers never end each other's fresh
// service.
namespace kestrun_cloud_sync::supervisor {

using kestrun_core::Result;

inline constexpr const char* kDaemonProgram = "kestrun-cloud-syncd";

// "logs/daemon.log" in the application's data folder; an error when no home folder can be found.
[[nodiscard]] Result<std::filesystem::path> daemon_log_path();

// Runs a program (argv, no shell) with its standard streams on the null device and waits for it.
// Its exit status, or -1 when it could not start or did not exit normally.
int run_quiet(const std::vector<std::string>& argv);

// This user's processes that run the service program itself (by its executable, not by its
// arguments) as a service (no subcommand, or "serve") on this session bus. A sign-in child
// ("authorize") is not one, nor is a service of the same user's other login.
[[nodiscard]] std::vector<pid_t> find_serving_instances();

// Ends whatever owns the service's bus name (never this process): terminate, 400 ms, kill.
void kill_name_owner();

// Clears the way for a fresh service: the bus name's owner, the systemd user unit, then every
// remaining serving instance of this user. Never fails.
void reclaim_bus();

// Starts `bin serve` in a session of its own with its output appended to the service log, and keeps
// no hold on it (its exit is still collected in the background).
[[nodiscard]] Result<void> spawn_engine(const std::filesystem::path& bin);

// How ensure_engine_running treats a service that does not answer the first probe.
enum class FirstWait {
    // Another launch or the systemd unit may be starting one: about 5 s for it first.
    ForStarting,
    // The caller saw the service die: nothing is coming up, so it is replaced at once.
    None,
};

// Probes; when nothing answers, waits about 5 s for an instance that is already starting (unless told
// not to), then up to three times reclaims, starts and waits 10 s. The final error carries the log's
// last 8 lines.
[[nodiscard]] Result<void> ensure_engine_running(const std::filesystem::path& bin,
    const std::function<bool()>& probe, FirstWait first_wait = FirstWait::ForStarting);

// Replaces an outdated service: reclaim, start, and up to 6 s for it to answer the probe.
[[nodiscard]] Result<void> force_restart_engine(
    const std::filesystem::path& bin, const std::function<bool()>& probe);

// The last `count` lines of the text, or "(sem detalhes no log)" when they are blank.
[[nodiscard]] std::string log_tail(const std::string& text, std::size_t count);

} // namespace kestrun_cloud_sync::supervisor
