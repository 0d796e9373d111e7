#pragma once

#include <string>

#include "kestrun/core/config.hpp"
#include "kestrun/core/result.hpp"
#include "kestrun/rclone/detect.hpp"

namespace kestrun_cloud_syncd {

// What the root-folder listing needs, copied under the service mutex so that the listing itself can run
// without it.
struct RootFolderRequest {
    kestrun_core::AccountConfig account;
    kestrun_rclone::RcloneBinary rclone;
};

// The listing half of SyncService::root_folders_json, run without the service mutex: the remote's
// top-level folders (no files, no Personal Vault) as a compact JSON array sorted by lowercased name.
[[nodiscard]] kestrun_core::Result<std::string> list_root_folders(const RootFolderRequest& request);

} // namespace kestrun_cloud_syncd
