#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kestrun/rclone/detect.hpp"
#include "mirror/progress.hpp"

namespace kestrun_cloud_syncd::mirror {

// What every step of one account's cycle is handed, taken once when the cycle begins: the first
// download and the transfers start from it.
struct AccountRun {
    std::string account_id;
    std::string account_label;
    std::string remote;
    std::filesystem::path mirror_root;
    std::optional<std::string> bandwidth_limit;
    kestrun_rclone::RcloneBinary rclone;
    SharedProgress progress;
    // OneDrive: names that differ only in letter case are one file there, so what is written on the PC
    // goes into its folders as the PC spells them.
    bool names_ignore_case = false;
};

} // namespace kestrun_cloud_syncd::mirror
