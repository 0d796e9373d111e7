#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/error.hpp"
#include "kestrun/rclone/rc.hpp"
#include "kestrun/rclone/run.hpp"

// `rclone mount`: a remote shown as a FUSE file system on a local folder, and the tools that release a
// folder and end leftover mount processes.
namespace kestrun_rclone {

struct MountOptions {
    std::string remote; // "name" or "name:"; the whole remote is mounted
    std::filesystem::path mount_path;
    std::string vfs_cache_mode = "writes";
    std::vector<std::string> extra_args;
    std::optional<std::string> bandwidth_limit;
    // host:port for the remote-control interface; absent picks a free loopback port.
    std::optional<std::string> rc_addr;
    // Absent: fresh random credentials for this mount.
    std::optional<RcCredentials> rc_credentials;
    std::uint64_t timeout_secs = 5;
    // Asked between the probes of the readiness waits; true ends them at once (the child ended, the
    // folder released) with kMountCancelled.
    std::function<bool()> cancelled;
};

// The error text of a mount whose readiness wait was cancelled.
inline constexpr const char* kMountCancelled = "montagem interrompida antes de ficar pronta";

// One running `rclone mount` child. Move-only. Dropping it leaves the mount in place and the process
// running (it is still reaped whenever it ends); `unmount` ends both.
class MountHandle {
public:
    MountHandle(MountHandle&&) noexcept = default;
    MountHandle& operator=(MountHandle&&) noexcept = default;
    MountHandle(const MountHandle&) = delete;
    MountHandle& operator=(const MountHandle&) = delete;
    ~MountHandle() = default;

    [[nodiscard]] const std::string& remote() const { return remote_; }
    [[nodiscard]] const std::filesystem::path& mount_path() const { return mount_path_; }
    [[nodiscard]] const std::string& rc_addr() const { return rc_addr_; }
    // 0 when the process id could not be read.
    [[nodiscard]] std::uint32_t pid() const { return pid_; }

    // Polls "/rc/noop" every 200 ms until it answers, the child exits (an error with its output), the
    // duration has passed or `cancelled` says so.
    [[nodiscard]] RcloneResult<void> wait_ready(
        std::chrono::milliseconds duration, const std::function<bool()>& cancelled = {});
    // Waits (bounded by the upload limit) while the remote control reports files still to upload, so a
    // file just written reaches the remote; then kills the child, lazily releases the folder without
    // looking at it first (a stopped rclone would hang that look) and waits (bounded) for the reaping.
    // A mount on the folder that is not the one this child made (another holder's, made after this
    // one died) is left alone.
    [[nodiscard]] RcloneResult<void> unmount() &&;
    // True while the child has not exited. Never waits.
    [[nodiscard]] bool is_running();
    // A client of this mount's remote-control interface, with its credentials.
    [[nodiscard]] RcClient rc_client() const;

private:
    friend struct RcloneBinary;
    MountHandle(ChildProcess child, std::string remote, std::filesystem::path mount_path, std::string rc_addr,
        RcCredentials credentials, std::chrono::seconds upload_limit);

    void wait_for_uploads() const;
    // "rclone mount encerrou antes de montar a pasta", with how it ended and what it printed.
    [[nodiscard]] RcloneError exited_early();

    ChildProcess child_;
    std::string remote_;
    std::filesystem::path mount_path_;
    std::string rc_addr_;
    std::uint32_t pid_ = 0;
    RcCredentials credentials_;
    std::chrono::seconds upload_limit_;
    // The device of the mount this child made, once it was seen; empty when unknown.
    std::string device_;
};

// What the kernel's mount table shows mounted on a folder.
struct MountPoint {
    std::string device; // "major:minor": tells one mount on a folder from a later one
    std::filesystem::path path; // as the table writes it
    std::string fs_type; // "fuse.rclone" for an rclone mount
    std::string source;
};

// The mount on the folder (the latest, when several are stacked), found in the kernel's mount table
// without touching the folder itself, so a mount whose server is stopped or dead cannot block the
// call; none when the folder is not a mount point. A relative path is taken from the working folder;
// the folders above it and symbolic links on its way are resolved.
[[nodiscard]] std::optional<MountPoint> mount_at(const std::filesystem::path& path);
// Whether mount_at finds a mount at the folder, of any file system: the cheap test, for callers that
// hold a lock.
[[nodiscard]] bool in_mount_table(const std::filesystem::path& path);

// Releases whatever is mounted on the path (fusermount3, fusermount, then umount -l, each lazily and
// within a time limit; the path handed over absolute, after "--"). Does nothing only when the path
// does not exist; a dead or stopped FUSE mount is released without being looked at. Never fails.
void unmount_path(const std::filesystem::path& path);

// The process ids of this user's `rclone mount` processes with exactly this folder among their
// arguments (this process excluded).
[[nodiscard]] std::vector<pid_t> find_rclone_mount_processes(const std::filesystem::path& path);

// Sends the terminate signal to every process find_rclone_mount_processes names (and lets a stopped
// one run, so that it takes the signal).
void kill_stale_rclone_mount(const std::filesystem::path& path);

// True when `mountpoint -q` says the path is a mount point within its time limit; a mount that does not
// answer in time (its server stopped) counts as none. It runs a child and may take that whole limit
// (in_mount_table reads the table in this process, without one).
[[nodiscard]] bool is_mountpoint(const std::filesystem::path& path);

// The flags every mount carries, tuned for browsing.
[[nodiscard]] std::vector<std::string> browse_optimized_flags();

// A TCP port that was free on 127.0.0.1 at the time of the call.
[[nodiscard]] RcloneResult<std::uint16_t> free_port();

// The full argument list of `rclone mount` (without the program) for the options and address.
[[nodiscard]] std::vector<std::string> mount_arguments(
    const MountOptions& options, const std::string& rc_addr);

} // namespace kestrun_rclone
