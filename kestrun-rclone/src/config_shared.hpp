#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/rclone/error.hpp"

// Helpers the rclone configuration file, the sign-in and the Graph lookup share (config_cmd.cpp).
namespace kestrun_rclone::detail {

// The three log under the configuration command's target.
inline constexpr const char* kLogTarget = "kestrun_rclone::config_cmd";

[[nodiscard]] RcloneError command(std::string text);
// The variable's value when it is set and UTF-8.
[[nodiscard]] std::optional<std::string> env_utf8(const char* name);
// Any C0 control character or DEL.
[[nodiscard]] bool has_control_characters(std::string_view text);
// The whole file; empty when it does not exist or cannot be read.
[[nodiscard]] std::string read_or_empty(const std::filesystem::path& path);
// Fails, with how to fix it, when rclone's file is protected by a password.
[[nodiscard]] RcloneResult<void> refuse_encrypted(const std::filesystem::path& path, std::string_view text);

} // namespace kestrun_rclone::detail
