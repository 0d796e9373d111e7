#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/error.hpp"
#include "kestrun/rclone/run.hpp"

// rclone's configuration file and the remotes it holds.
namespace kestrun_rclone {

// One configured remote with its backend type ("drive", "onedrive"; empty when it cannot be read).
struct RemoteInfo {
    std::string name;
    std::string backend_type;
    bool operator==(const RemoteInfo&) const = default;
};

// RCLONE_CONFIG, else XDG_CONFIG_HOME/rclone/rclone.conf, else ~/.config/rclone/rclone.conf.
[[nodiscard]] std::filesystem::path rclone_config_path();

// Creates the file's folder and the file itself when missing (leaving any content alone) and makes
// the file private to the user; the error tells the user how to fix the ownership.
[[nodiscard]] RcloneResult<void> ensure_rclone_config_writable();

// 1 to 64 ASCII letters, digits, "-" or "_".
[[nodiscard]] bool is_valid_remote_name(std::string_view name);

// Replaces the remote's section (or appends it) and writes the whole file through a private
// temporary file that is flushed to disk and renamed over the old one.
[[nodiscard]] RcloneResult<void> upsert_rclone_section(std::string_view name, std::string_view section);

// The token JSON written again compactly, on one line, its values kept as they are.
[[nodiscard]] std::string compact_token(std::string_view token);

[[nodiscard]] RcloneResult<void> write_drive_remote(std::string_view name, std::string_view token);
[[nodiscard]] RcloneResult<void> write_onedrive_remote(
    std::string_view name, std::string_view token, std::string_view drive_id, std::string_view drive_type);

[[nodiscard]] RcloneResult<std::vector<std::string>> list_remotes(const RcloneBinary& rclone);
[[nodiscard]] RcloneResult<std::string> remote_type(const RcloneBinary& rclone, std::string_view name);
[[nodiscard]] RcloneResult<std::vector<RemoteInfo>> list_remotes_detailed(const RcloneBinary& rclone);

} // namespace kestrun_rclone
