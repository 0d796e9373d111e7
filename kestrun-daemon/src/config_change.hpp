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

// Changes one account of the running record, then writes that account's whole entry as this program
// now holds it over the entry with its id in the file as it is now: the file's other accounts and keys
// stay as they are there, and an account the file no longer has is not brought back. Nothing is
// changed or written when the running record has no such account.
[[nodiscard]] kestrun_core::Result<void> save_account_change(kestrun_core::AppConfig& config,
    const kestrun_core::AppPaths& paths, const std::string& account_id,
    const std::function<void(kestrun_core::AccountConfig&)>& change);

// The text saying where the last unreadable config.toml this process wrote over was kept; none when
// no save had to keep one.
[[nodiscard]] std::optional<std::string> config_kept_aside();

// Once a good file was read again (a reload), the copy is the user's business no more.
void forget_config_kept_aside();

} // namespace kestrun_cloud_syncd
