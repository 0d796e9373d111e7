#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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
};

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

    // Polls "/rc/noop" every 200 ms until it answers or the duration has passed.
    [[nodiscard]] RcloneResult<void> wait_ready(std::chrono::milliseconds duration) const;
    // Releases the folder, kills the child and waits (bounded) until it has been reaped.
    [[nodiscard]] RcloneResult<void> unmount() &&;
    // True while the child has not exited. Never waits.
    [[nodiscard]] bool is_running();
    // A client of this mount's remote-control interface, with its credentials.
    [[nodiscard]] RcClient rc_client() const;

private:
    friend struct RcloneBinary;
    MountHandle(ChildProcess child, std::string remote, std::filesystem::path mount_path, std::string rc_addr,
        RcCredentials credentials);

    ChildProcess child_;
    std::string remote_;
    std::filesystem::path mount_path_;
    std::string rc_addr_;
    std::uint32_t pid_ = 0;
    RcCredentials credentials_;
};

// Releases whatever is mounted on the path (fusermount3, fusermount, then umount -l). Does nothing only
// when the path does not exist; a dead FUSE mount is released. Never fails.
void unmount_path(const std::filesystem::path& path);

// The process ids of this user's `rclone mount` processes with exactly this folder among their
// arguments (this process excluded).
[[nodiscard]] std::vector<pid_t> find_rclone_mount_processes(const std::filesystem::path& path);

// Sends the terminate signal to every process find_rclone_mount_processes names.
void kill_stale_rclone_mount(const std::filesystem::path& path);

// True when `mountpoint -q` says the path is a mount point.
[[nodiscard]] bool is_mountpoint(const std::filesystem::path& path);

// The flags every mount carries, tuned for browsing.
[[nodiscard]] std::vector<std::string> browse_optimized_flags();

// A TCP port that was free on 127.0.0.1 at the time of the call.
[[nodiscard]] RcloneResult<std::uint16_t> free_port();

// The full argument list of `rclone mount` (without the program) for the options and address.
[[nodiscard]] std::vector<std::string> mount_arguments(
    const MountOptions& options, const std::string& rc_addr);

} // namespace kestrun_rclone
