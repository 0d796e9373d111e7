#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "kestrun/core/config.hpp"
#include "kestrun/core/result.hpp"

// Every save of config.toml this program makes: only its own change, applied to the file as it is now.
namespace kestrun_cloud_syncd {

// Applies `change` to the running record and to the file (AppConfig::save_change). When an unreadable
// file had to be kept aside, the warning naming the copy is printed for the person at a command line
// and kept for the service's status (config_kept_aside).
[[nodiscard]] kestrun_core::Result<void> save_config_change(kestrun_core::AppConfig& config,
    const kestrun_core::AppPaths& paths, const std::function<void(kestrun_core::AppConfig&)>& change);

// The text saying where the last unreadable config.toml this process wrote over was kept; none when
// no save had to keep one.
[[nodiscard]] std::optional<std::string> config_kept_aside();

// Once a good file was read again (a reload), the copy is the user's business no more.
void forget_config_kept_aside();

} // namespace kestrun_cloud_syncd
