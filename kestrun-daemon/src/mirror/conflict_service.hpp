#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/result.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/core/status.hpp"
#include "mirror/conflicts.hpp"
#include "mirror/engine.hpp"
#include "mirror/scan.hpp"

// Conflicts as the engine keeps them: setting both versions aside, settling them with the user's
// choice, and listing them. The functions that take a context run with the service mutex held.
namespace kestrun_cloud_syncd::mirror {

// Sets both versions of a path that changed on both sides aside in a new conflict folder and records the
// conflict; the file itself is left alone on both sides. Records nothing for a metadata file or while an
// open conflict of the path exists.
[[nodiscard]] kestrun_core::Result<void> record_conflict(EngineContext& context,
    const std::string& account_id, const std::string& remote, const std::string& relative_path,
    const std::filesystem::path& local_file, const std::optional<std::string>& bandwidth_limit);

// The two locked steps of record_conflict, for a cycle that sets the copies aside without the mutex
// (set_conflict_copies_aside): the mirror root to put them in, none when nothing is to be recorded; then
// the row, once the account and the open conflicts are checked again.
[[nodiscard]] kestrun_core::Result<std::optional<std::filesystem::path>> conflict_root(
    const EngineContext& context, const std::string& account_id, const std::string& relative_path);
[[nodiscard]] kestrun_core::Result<void> record_conflict_copies(
    EngineContext& context, const ConflictCopies& copies);

// Settles a conflict with the chosen version; a local version newer than both saved ones is kept in the
// conflict folder before anything is overwritten. The mutex stays held throughout.
[[nodiscard]] kestrun_core::Result<void> resolve_conflict_id(
    EngineContext& context, std::int64_t conflict_id, kestrun_core::ResolveChoice choice);

// resolve_conflict_id without the service mutex held by the caller: the mutex is taken only while the
// row is checked and while the result is recorded, not while files are copied, downloaded or uploaded.
[[nodiscard]] kestrun_core::Result<void> resolve_conflict_shared(
    const ServiceAccess& service, std::int64_t conflict_id, kestrun_core::ResolveChoice choice);

// Writes the path's index row from the local file, through the given connection.
[[nodiscard]] kestrun_core::Result<void> index_from_local(kestrun_core::AppState& state,
    const std::string& account_id, const std::string& relative_path, const LocalFile& file);

// One ConflictDto per conflict row, newest first.
[[nodiscard]] kestrun_core::Result<std::vector<kestrun_core::ConflictDto>> conflict_dtos(
    const kestrun_core::AppConfig& config, const kestrun_core::AppState& state, bool only_open);
// The same list as pretty JSON ("[]" when empty).
[[nodiscard]] kestrun_core::Result<std::string> conflicts_json(
    const kestrun_core::AppConfig& config, const kestrun_core::AppState& state, bool only_open);

} // namespace kestrun_cloud_syncd::mirror
