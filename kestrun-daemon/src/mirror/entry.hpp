#pragma once

#include <filesystem>
#include <string>

#include "kestrun/core/config.hpp"
#include "kestrun/core/result.hpp"
#include "mirror/engine.hpp"

// Entering and leaving mirror mode, with the service mutex held.
namespace kestrun_cloud_syncd::mirror {

// Puts the account in mirror mode in its provider's folder, clearing any mount left on the folder. The
// caller has checked that sync is not paused and released its own mount of the account.
[[nodiscard]] kestrun_core::Result<void> prepare_mirror(
    EngineContext& context, const std::string& account_id);

// Takes the account out of mirror mode and stops its running cycle before its next transfer; no file,
// index row or conflict is touched.
[[nodiscard]] kestrun_core::Result<void> stop_mirror(EngineContext& context, const std::string& account_id);

// The account's mirror root.
[[nodiscard]] kestrun_core::Result<std::filesystem::path> mirror_root_for(
    const kestrun_core::AppConfig& config, const std::string& account_id);

// Refuses a mirror root that is a symbolic link or something other than a folder, saying what to do:
// the engine would read and write wherever the link points. A missing root passes (it is created as a
// plain folder). Every entry that opens the root asks this first.
[[nodiscard]] kestrun_core::Result<void> check_mirror_root(const std::filesystem::path& root);

} // namespace kestrun_cloud_syncd::mirror
