#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "kestrun/core/raii.hpp"
#include "kestrun/core/result.hpp"

// How kestrun_core and the desktop program start child processes: argv only (never a shell), argv[0]
// looked up on this process's PATH, standard input on the null device, no descriptor of ours handed down
// but the ones given here. Built on GSubprocess, whose children share our process group and session
// unless told otherwise, and whose exit GLib collects even for a child nobody waits for.
//
// The service's own children (every rclone run, the mount tools) go through kestrun_rclone::run
// instead, which shares the types below and adds what a service needs: a launcher thread whose
// parent-death signal ends every child with the process, a process group per child, and a registry by
// which a stop ends them all.
namespace kestrun_core::process {

// One change to the child's environment: a value sets the variable, no value removes it.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

// How a finished child ended: a normal exit with its code, or death by a signal.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    // A normal exit with code 0.
    [[nodiscard]] bool success() const { return code == 0; }
    // "código 3" or "sinal 9", for messages.
    [[nodiscard]] std::string describe() const;
    [[nodiscard]] static ExitStatus from_wait_status(int status);
};

// What becomes of a run's standard output or error.
enum class Stream {
    Capture,
    Null,
    // Standard error only: into the same pipe as standard output, in the order written.
    IntoOut,
};

struct RunOptions {
    // Absent: no limit. On expiry the child alone is killed (SIGKILL) and reaped.
    std::optional<std::chrono::milliseconds> timeout {};
    std::vector<EnvChange> env {};
    Stream out = Stream::Capture;
    Stream err = Stream::Capture;
    // Called once the child runs, with its process id, before any output is read.
    std::function<void(pid_t)> on_start {};
    // Called with each piece of standard output as it arrives (raw bytes); it is collected all the same.
    std::function<void(std::string_view)> on_out {};
};

struct RunOutput {
    ExitStatus status;
    // Raw bytes, as the child wrote them.
    std::string out;
    std::string err;
    // The time limit ran out and the child was killed.
    bool timed_out = false;
};

// Runs the child and collects both outputs at once (a child filling one pipe never blocks), until both
// are closed and the child has ended. The error is the reason the child could not be started.
[[nodiscard]] Result<RunOutput> run(const std::vector<std::string>& argv, const RunOptions& options = {});

struct StartOptions {
    std::vector<EnvChange> env {};
    // Where standard output and error go; an invalid descriptor leaves ours to the child.
    UniqueFd out {};
    UniqueFd err {};
    // A session (and process group) of its own, so that no terminal signal of ours reaches it.
    bool new_session = false;
};

// Starts a child that outlives the call and is never waited for here; its exit is still collected in
// the background, so it never stays a zombie. Gives its process id.
[[nodiscard]] Result<pid_t> start(const std::vector<std::string>& argv, StartOptions options);

} // namespace kestrun_core::process
