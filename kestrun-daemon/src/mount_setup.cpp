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
    options.timeout_secs = std::max<std::uint64_t>(config.mount_timeout_secs, 5);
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

} // namespace kestrun_cloud_syncd
