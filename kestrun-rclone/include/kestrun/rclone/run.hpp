#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <vector>

#include "kestrun/core/process.hpp"

// The runner of the service program (kestrun-cloud-syncd) for its child processes: argv only (never a
// shell), standard input on the null device, no descriptor of ours handed down, each child in a process
// group of its own. Every rclone run and every system tool the service runs (`mountpoint`, `fusermount`)
// goes through here; rules.hpp holds what is particular to rclone. It shares its exit statuses and
// environment changes with kestrun_core::process, the runner of kestrun_core and of the desktop program
// (which never links this library): the pkexec package installs (runtime_deps) and, in the desktop
// program, the service itself and `systemctl` (supervisor) and the sign-in through
// `kestrun-cloud-syncd authorize` (dbus_client). That one is built on GSubprocess and gives none of the
// guarantees below; a folder's icon is set in-process, through GIO, with no child at all.
//
// No run outlives this process, however it ends: the kernel sends each one a parent-death signal
// (SIGKILL), a stop ends the children's process groups, and each child carries a mark
// (`QUILLMERE_CHILD`: its own number, ours and the owner tag) by which a later start finds what an
// instance that died left running. A mount is the exception: killed, rclone would leave a dead FUSE
// mount on the folder, so one left behind keeps serving until a mirror preparation or unmount ends it.
namespace kestrun_rclone {

// What a child is to us: a run we wait for (a transfer, a listing, a tool), or a long-running child that
// serves something (a mount). A long-running child may also be started as a Run: it then dies with
// this process and is ended by every stop that ends runs (the copy server).
enum class ChildKind { Run, Serve };

// The environment changes and exit statuses of kestrun_core's runner.
using EnvChange = kestrun_core::process::EnvChange;
using ExitStatus = kestrun_core::process::ExitStatus;

// The child could not be started (program missing, not executable) or its pipes failed. Distinct from
// a child that started and exited with a failure.
struct SpawnError {
    std::string program;
    std::error_code code;

    [[nodiscard]] std::string message() const;
};

struct CaptureOptions {
    // Absent: no limit.
    std::optional<std::chrono::milliseconds> timeout {};
    // What the expiry of the limit ends: the child's whole process group, or the child alone when its
    // descendants are not ours to end (the browser a sign-in opened belongs to the user).
    bool timeout_ends_group = true;
    std::vector<EnvChange> env {};
    // Absent: the caller's working folder.
    std::optional<std::filesystem::path> working_dir {};
    // Called with each piece of standard output as it arrives (raw bytes), so a reader can work while
    // the child is still writing; the whole output is collected all the same.
    std::function<void(std::string_view)> on_out {};
    // The same for standard error.
    std::function<void(std::string_view)> on_err {};
    // Whether standard output is also collected into the result; a reader that keeps what it needs
    // spares the whole text (a listing of a large drive is tens of megabytes).
    bool collect_out = true;
    // The same for standard error, for a reader that keeps only part of it.
    bool collect_err = true;
    // The most bytes either output may collect (0: no limit). A child that writes more is ended as on
    // expiry of the time limit, and what was collected is cut at the limit.
    std::size_t max_collected = 0;
};

struct CaptureOutput {
    ExitStatus status;
    // Both outputs whole, with ill-formed UTF-8 replaced by U+FFFD.
    std::string out;
    std::string err;
    // The time limit ran out; the child (and its process group, unless told otherwise) was killed and
    // reaped.
    bool timed_out = false;
    // An output passed `max_collected`: the child was killed and reaped, and the outputs are cut.
    bool too_large = false;
};

// Runs argv[0] (looked up on PATH when it has no "/") with the rest as arguments and collects both
// outputs at once, so a child filling one pipe never blocks. On expiry of the time limit the child's
// process group (or the child alone) is killed and the child reaped before this returns.
[[nodiscard]] std::expected<CaptureOutput, SpawnError> run_captured(
    const std::vector<std::string>& argv, const CaptureOptions& options = {});

// Where a long-running child's standard output or error goes.
struct OutputTarget {
    enum class Kind { Null, File, Capture };
    Kind kind = Kind::Null;
    std::filesystem::path file; // Kind::File: appended to, created with mode 0600 when missing

    [[nodiscard]] static OutputTarget null() { return {}; }
    [[nodiscard]] static OutputTarget to_file(std::filesystem::path path)
    {
        return { Kind::File, std::move(path) };
    }
    [[nodiscard]] static OutputTarget capture() { return { Kind::Capture, {} }; }
};

struct SpawnOptions {
    std::vector<EnvChange> env {};
    std::optional<std::filesystem::path> working_dir {};
    OutputTarget out {};
    OutputTarget err {};
    // Serve: a mount, which outlives this process. Run: a server of this process alone, killed with it
    // (parent-death signal) and by every stop that ends runs.
    ChildKind kind = ChildKind::Serve;
    // The remote ("name:") a Run child works for although its arguments do not name it: ending that
    // remote's children ends it too.
    std::string remote {};
};

// A long-running child (an `rclone mount`, the copy server). Its destructor kills the child's process
// group and reaps it, unless leave_running() was called: then a background waiter reaps it whenever it
// exits, so it never stays a zombie. Safe to use from several threads.
class ChildProcess {
public:
    [[nodiscard]] static std::expected<ChildProcess, SpawnError> spawn(
        const std::vector<std::string>& argv, const SpawnOptions& options = {});

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    [[nodiscard]] pid_t pid() const;
    // The exit status once the child has ended; never blocks.
    [[nodiscard]] std::optional<ExitStatus> try_wait();
    // Waits at most the given time for the child to end.
    [[nodiscard]] std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
    // SIGTERM to the child, SIGKILL to its process group; nothing once it has been reaped.
    void terminate();
    void kill();
    // Lets the child outlive this object; it is still reaped when it exits.
    void leave_running();

    // What a Capture target has collected so far (the last 1 MiB of each), invalid UTF-8 replaced.
    [[nodiscard]] std::string captured_out() const;
    [[nodiscard]] std::string captured_err() const;

    struct State;

private:
    explicit ChildProcess(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The tag every child carries in its mark: the state folder of the instance, so that a start ends only
// what an instance of the same profile left. Set once, before the first child starts.
void set_child_owner_tag(std::string tag);
[[nodiscard]] std::string child_owner_tag();

// Ends every child that runs now: runs with SIGKILL, long-running children with SIGTERM; each one's
// whole process group, except a child that shares it with the user's programs (a sign-in's browser).
// Gives how many were signalled.
std::size_t end_all_children();
// The same for runs only (transfers, listings, tools), leaving mounts to be released properly.
std::size_t end_run_children();
// Runs of one program (its path as started, such as the located rclone), leaving the system tools be.
std::size_t end_runs_of(const std::filesystem::path& program);
// Runs whose arguments name the remote ("remote:" or "remote:path"): an account's listings and copies.
std::size_t end_children_using_remote(std::string_view remote);
// SIGKILL to every child's group, from a signal handler (async-signal-safe, takes no lock).
void end_all_children_from_signal() noexcept;
// For one-shot commands: SIGINT, SIGTERM, SIGHUP and SIGQUIT end every child, then the process ends by
// the signal's default action.
void end_children_on_fatal_signals();
// Ends the children that an instance of this user and tag started and that outlived it (now orphans,
// found under /proc by their mark; mounts left alone), and waits (at most 3 s) until they are gone.
// Gives how many there were.
std::size_t end_orphaned_children();

} // namespace kestrun_rclone
