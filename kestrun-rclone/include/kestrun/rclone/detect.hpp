#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kestrun/rclone/error.hpp"

namespace kestrun_rclone {

struct MountOptions;
class MountHandle;

// The located rclone program. A plain value, copied freely; every rclone operation is one of its methods.
struct RcloneBinary {
    std::filesystem::path path;
    // First line of `rclone version`, or "rclone (versão desconhecida)" when it printed nothing.
    std::string version;

    // Mounts a remote on a folder and returns once the folder is a mount point (mount.hpp).
    [[nodiscard]] RcloneResult<MountHandle> mount(const MountOptions& options) const;
};

// Locates rclone: the configured path when there is one (used unchanged, no search), otherwise what
// `which rclone` prints; then reads its version. Blocks while `which` and the version query run, with no
// time limit on either.
[[nodiscard]] RcloneResult<RcloneBinary> find_rclone(const std::optional<std::filesystem::path>& rclone_path);

} // namespace kestrun_rclone
