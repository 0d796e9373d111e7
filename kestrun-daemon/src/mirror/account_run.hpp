#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/rclone/detect.hpp"
#include "mirror/cancel.hpp"
#include "mirror/progress.hpp"

namespace kestrun_cloud_syncd::mirror {

// What every step of one account's cycle is handed, taken once when the cycle begins: the first
// download and the transfers start from it.
struct AccountRun {
    std::string account_id;
    std::string account_label;
    std::string remote;
    kestrun_core::Provider provider = kestrun_core::Provider::GoogleDrive;
    bool sync_all = true;
    std::vector<std::string> sync_folders;
    std::filesystem::path mirror_root;
    std::optional<std::string> bandwidth_limit;
    kestrun_rclone::RcloneBinary rclone;
    SharedProgress progress;
    // OneDrive: names that differ only in letter case are one file there, so what is written on the PC
    // goes into its folders as the PC spells them.
    bool names_ignore_case = false;
    // The index rows go to this database.
    std::filesystem::path state_file;
    // The account's cancel generation when the cycle started.
    SharedCycleCancels cancels;
    std::uint64_t generation = 0;
    // When the cycle began to scan and list (0: not known): a download's row was seen no later.
    std::int64_t observed_at_ns = 0;
};

} // namespace kestrun_cloud_syncd::mirror
