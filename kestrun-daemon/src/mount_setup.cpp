/*
 * Builds the rclone options and the state row for a mount, and removes that row again when it
 * still belongs to the mount being ended.
 */
#include "mount_setup.hpp"

#include <algorithm>
#include <cstdint>

namespace kestrun_cloud_syncd {

kestrun_rclone::MountOptions mount_options_for(
    const kestrun_core::AppConfig& config, const std::string& remote, const std::filesystem::path& folder)
{
    kestrun_rclone::MountOptions options;
    options.remote = remote;
    options.mount_path = folder;
    options.vfs_cache_mode = "writes";
    options.bandwidth_limit = config.bandwidth_limit;
    // The floor is applied first, then configured_limit: a configured 2 is passed on as 5.
    options.timeout_secs = static_cast<std::uint64_t>(
        kestrun_rclone::configured_limit(std::max<std::uint64_t>(config.mount_timeout_secs, 5)).count());
    return options;
}

kestrun_core::MountRecord mount_record_for(
    const std::string& account_id, const kestrun_rclone::MountHandle& handle)
{
    kestrun_core::MountRecord record;
    record.account_id = account_id;
    record.remote = handle.remote();
    record.mount_path = handle.mount_path();
    record.rc_addr = handle.rc_addr();
    record.pid = handle.pid();
    record.started_at = kestrun_core::now_utc();
    return record;
}

kestrun_core::Result<bool> remove_own_mount_row(
    kestrun_core::AppState& state, const std::string& account_id, std::uint32_t pid)
{
    const auto row = KR_TRY(state.get_mount(account_id));
    // A missing row and a row of another process both give false, which is not an error. A row
    // without a process id counts as 0 and so matches no real process.
    if (!row || row->pid.value_or(0) != pid)
        return false;
    KR_TRY(state.remove_mount(account_id));
    return true;
}

} // namespace kestrun_cloud_syncd
