#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "kestrun/core/config.hpp"
#include "kestrun/core/result.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/rclone/mount.hpp"

// What every mount this program makes shares, whether the service holds it or the foreground `mount`
// subcommand does: the rclone options taken from the configuration, and the mounts row that records it.
namespace kestrun_cloud_syncd {

// The whole remote on the folder with write caching, the configured bandwidth limit and readiness
// limit (at least 5 s, at most the longest limit a configuration may set). The remote-control credentials are left for the caller (absent: fresh ones).
[[nodiscard]] kestrun_rclone::MountOptions mount_options_for(
    const kestrun_core::AppConfig& config, const std::string& remote, const std::filesystem::path& folder);

// The row for a mount just made, started now.
[[nodiscard]] kestrun_core::MountRecord mount_record_for(
    const std::string& account_id, const kestrun_rclone::MountHandle& handle);

// Removes the account's mounts row only when it still describes the mount with this process id: once
// that mount is gone, another holder may have mounted the folder and written its own row. True when
// the row was removed.
[[nodiscard]] kestrun_core::Result<bool> remove_own_mount_row(
    kestrun_core::AppState& state, const std::string& account_id, std::uint32_t pid);

} // namespace kestrun_cloud_syncd
