#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/rclone/error.hpp"
#include "kestrun/rclone/lsjson.hpp"
#include "kestrun/rclone/name_codec.hpp"
#include "kestrun/rclone/rules.hpp"
#include "kestrun/rclone/sync.hpp"

namespace kestrun_rclone {

struct MountOptions;
class MountHandle;

// The located rclone program. A plain value, copied freely; every rclone operation is one of its methods.
struct RcloneBinary {
    std::filesystem::path path;
    // First line of `rclone version`, or "rclone (versão desconhecida)" when it printed nothing.
    std::string version;
    // How long each kind of run of this program may take.
    TimeLimits limits {};

    // Listings (lsjson.cpp). The remote is the name rclone's configuration knows, normally without a
    // colon; an empty name or one starting with "-" is refused, so it can never be read as an option.

    // One lsjson run of remote:path with the listing guard arguments and the Personal Vault exclusions.
    // With a sink, each entry goes to it (on another thread) as soon as it is read, and `entries` stays
    // empty; a run that then fails has still handed over what it read.
    [[nodiscard]] RcloneResult<RawListing> lsjson_raw(std::string_view remote, std::string_view path,
        bool files_only, std::optional<std::uint32_t> max_depth, std::chrono::seconds limit,
        const EntrySink& sink = {}) const;
    // The remote's root, files and folders, not recursive. A partial list is returned as it is.
    [[nodiscard]] RcloneResult<std::vector<RemoteEntry>> lsjson_top_level(std::string_view remote) const;
    // Every file below the path ("" for the whole remote), in one recursive run.
    [[nodiscard]] RcloneResult<RemoteListing> lsjson(std::string_view remote, std::string_view path) const;
    // Every file of the remote, one top-level folder at a time, so that a folder that hangs or fails
    // costs only its own listing and is reported in `skipped`. No selection: every folder; otherwise the
    // folders named in it (any case). A top level that rclone cut short makes the listing incomplete,
    // and a chosen folder it did not print is named in `skipped`.
    [[nodiscard]] RcloneResult<RemoteListing> lsjson_walk_skip_hanging(
        std::string_view remote, const std::optional<std::vector<std::string>>& selection) const;
    // lsjson and lsjson_walk_skip_hanging, handing each entry to `sink` in the order listed instead of
    // keeping them all (the result's `entries` stays empty), so a large listing is never held whole.
    // The sink may be called from another thread, but never from two at once, and not after the
    // call returns. An error means the entries handed over are to be thrown away.
    [[nodiscard]] RcloneResult<RemoteListing> lsjson_each(
        std::string_view remote, std::string_view path, const EntrySink& sink) const;
    [[nodiscard]] RcloneResult<RemoteListing> lsjson_walk_each(std::string_view remote,
        const std::optional<std::vector<std::string>>& selection, const EntrySink& sink) const;
    // Just the named files (paths relative to the remote's root, as real bytes), in one run under
    // the folder-listing limit: rclone looks each one up instead of walking the tree. A file that is
    // not there is simply not in the result; a path rclone cannot be given (not UTF-8) is refused with
    // a Message error. A run that fails is an error, never a shorter list.
    [[nodiscard]] RcloneResult<std::vector<RemoteEntry>> lsjson_files(
        std::string_view remote, const std::vector<std::string>& paths) const;

    // Copies and deletions (sync.cpp). Locations are local paths or remote_spec texts.

    // A whole tree. Soft OneDrive failures, and any failure when "--ignore-errors" is passed, count
    // as success with a warning.
    [[nodiscard]] RcloneResult<void> copy(
        const std::string& source, const std::string& destination, const SyncOptions& options) const;
    // One file. Only soft OneDrive failures count as success, "directory not found" not among them.
    [[nodiscard]] RcloneResult<void> copyto(
        const std::string& source, const std::string& destination, const SyncOptions& options) const;
    // One file within the given time. A soft OneDrive failure is told apart from a copy, since nothing
    // may be assumed copied then.
    [[nodiscard]] RcloneResult<CopyOutcome> copyto_within(const std::string& source,
        const std::string& destination, const SyncOptions& options, std::chrono::seconds limit) const;
    // copyto_within between two locations of real bytes, each translated into rclone's own name
    // encoding; a name rclone cannot be given fails with a Message error that names it.
    [[nodiscard]] RcloneResult<CopyOutcome> copyto_location(const FileLocation& source,
        const FileLocation& destination, const SyncOptions& options, std::chrono::seconds limit) const;
    // One remote file. Soft OneDrive failures (a file already gone among them) count as success.
    [[nodiscard]] RcloneResult<void> deletefile(const std::string& remote_file) const;

    // Mounts a remote on a folder and returns once the folder is a mount point (mount.hpp).
    [[nodiscard]] RcloneResult<MountHandle> mount(const MountOptions& options) const;
};

// Whether finding rclone may run `rclone version` when no earlier run's answer is kept for that program
// file. A one-shot command shows the version nowhere and would pay a start of rclone for a log line.
enum class VersionProbe : bool { Run, KeptOnly };

// The version of a program found with VersionProbe::KeptOnly whose version was not known yet.
inline constexpr std::string_view kVersionNotAsked = "rclone (versão não consultada)";

// Locates rclone: the configured path when there is one (used unchanged, no search), otherwise what
// `which rclone` prints; then reads its version. Each of the two runs is bounded by `limits.query`; a run
// that outlives it is ended and fails the search.
[[nodiscard]] RcloneResult<RcloneBinary> find_rclone(
    const kestrun_core::AppConfig& config, VersionProbe probe = VersionProbe::Run);
// The same with the configured path given directly.
[[nodiscard]] RcloneResult<RcloneBinary> find_rclone(const std::optional<std::filesystem::path>& rclone_path,
    const TimeLimits& limits = {}, VersionProbe probe = VersionProbe::Run);

// What a user reads when rclone could not be located. A configured path that does not work is named
// ("rclone não encontrado: /opt/x/rclone"): advice to install rclone would be wrong when it is
// installed and only the path is mistyped. Without a configured path: `advice`.
[[nodiscard]] std::string unusable_rclone_text(const std::optional<std::filesystem::path>& rclone_path,
    const RcloneError& error, std::string_view advice);

// "{what} não respondeu em {n}s e foi encerrado": a short question to a program that outlived its limit.
[[nodiscard]] std::string timed_out_text(std::string_view what, std::chrono::seconds limit);

} // namespace kestrun_rclone
