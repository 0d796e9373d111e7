#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrun/core/raii.hpp"
#include "kestrun/core/result.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/rclone/detect.hpp"
#include "mirror/local_path.hpp"

// The conflict folder inside every mirror root: ".kestrun-conflicts/{secs}-{name}/local|remote/{file}",
// and the few file operations every writer of a conflict shares, so that a conflict found by a cycle and
// one found by a download that had to be set aside are kept and recorded the same way.
namespace kestrun_cloud_syncd::mirror {

inline constexpr std::string_view kConflictFolderName = ".kestrun-conflicts";
// Downloads are written here first and renamed into place, so a killed one never leaves a part file
// where a version is expected. Inside the conflict folder, which the scan never enters.
inline constexpr std::string_view kStagingFolder = ".kestrun-conflicts/.staging";
// The longest file name, in bytes, that Linux file systems take.
inline constexpr std::size_t kNameMax = 255;

// The relative path with every "/" and "\" turned into "_", byte by byte.
[[nodiscard]] std::string sanitize_name(std::string_view relative_path);

// "{secs}-{sanitized path}": one recorded conflict's folder inside ".kestrun-conflicts". A long path is
// cut (see fit_name) so that the name, with a "-N" suffix added when it is taken, still fits.
[[nodiscard]] std::string conflict_folder_name(std::int64_t secs, std::string_view relative_path);

// The last component of the relative path (invalid UTF-8 replaced), or "file" when there is none;
// cut to fit a file name.
[[nodiscard]] std::string conflict_file_name(std::string_view relative_path);

// The name itself when it fits in `limit` bytes. Otherwise its start, cut at a character boundary,
// then "~" and eight hex digits of a hash of the whole name, then its extension when that is short:
// two long names that differ only near their end stay two names.
[[nodiscard]] std::string fit_name(std::string_view name, std::size_t limit = kNameMax);

// A file name split for the keep-both names: "report.odt" is ("report", ".odt"); a name without a
// dot, or whose only dot is its first character, is its own stem with no extension.
struct NameParts {
    std::string stem;
    std::string extension;
};
[[nodiscard]] NameParts split_extension(std::string_view file_name);

// "{stem}.{marker}{ext}" for the first attempt, "{stem}.{marker}-{attempt}{ext}" from the second on;
// the stem is cut when the whole would not fit a file name.
[[nodiscard]] std::string side_name(const NameParts& parts, std::string_view marker, unsigned attempt);

// One recorded conflict's own folder, with its two subfolders open.
struct ConflictFolder {
    std::filesystem::path path;
    kestrun_core::UniqueFd local;
    kestrun_core::UniqueFd remote;
    // The file name inside each subfolder.
    std::string file;
    std::filesystem::path local_copy;
    std::filesystem::path remote_copy;
};

// Creates a conflict folder that no earlier conflict uses: "{secs}-{name}", else the name with "-2",
// "-3"…, each tried with one exclusive mkdir; then its "local" and "remote" subfolders. Reached from the
// root through the no-symlink walk.
[[nodiscard]] kestrun_core::Result<ConflictFolder> create_conflict_folder(
    const std::filesystem::path& root, std::string_view relative_path, std::int64_t secs);

// Makes a new folder inside the open folder `parent`: `name`, else "name-2", "name-3"…; gives its
// descriptor and the name it got.
[[nodiscard]] kestrun_core::Result<std::pair<kestrun_core::UniqueFd, std::string>> make_unique_folder(
    int parent, std::string_view name, const std::filesystem::path& parent_path);

enum class KeepTimes : bool { No, Yes };

// Copies a regular file between two open folders: its content and permission bits, and with
// KeepTimes::Yes its access and modification times. The source is opened without following a link;
// the target is created exclusively (an existing one is an error), flushed to disk, and removed again
// when the copy fails part-way.
[[nodiscard]] kestrun_core::Result<void> copy_file_at(int from_folder, const std::string& from_name,
    int to_folder, const std::string& to_name, KeepTimes times, const std::filesystem::path& shown_target);

// Whether the two entries (regular files) hold the same bytes.
[[nodiscard]] bool same_content(
    int folder_a, const std::string& name_a, int folder_b, const std::string& name_b);

// How a remote version was fetched into place.
enum class Fetched { Placed, Missing };

// Downloads the remote file into the staging folder, then renames it to `name` inside the open folder
// `folder` without replacing anything there, as one placement of `durable` (the caller makes it durable
// before it records the file). Missing: rclone tolerated a failure or produced no file.
[[nodiscard]] kestrun_core::Result<Fetched> fetch_remote_file(const kestrun_rclone::RcloneBinary& rclone,
    const std::filesystem::path& root, std::string_view remote, std::string_view relative_path,
    const std::optional<std::string>& bandwidth_limit, int folder, const std::string& name,
    DurablePlacement& durable);

// Whether an open conflict row already holds the account's path: while one does, the path is not
// recorded again, so an unresolved conflict costs one set of copies, not one per cycle.
[[nodiscard]] kestrun_core::Result<bool> has_open_conflict(
    const kestrun_core::AppState& state, std::string_view account_id, std::string_view relative_path);

// Writes a new conflict's row and its "conflict" event, logs "conflito detectado" and raises the
// desktop notification. Gives the new row's id.
[[nodiscard]] kestrun_core::Result<std::int64_t> write_conflict_record(kestrun_core::AppState& state,
    std::string_view account_id, std::string_view relative_path, const std::filesystem::path& local_copy,
    const std::filesystem::path& remote_copy);

// One conflict's two saved copies, set aside and not yet recorded.
struct ConflictCopies {
    std::string account_id;
    std::string relative_path;
    std::filesystem::path local_copy;
    std::filesystem::path remote_copy;
};

// Copies the local file into a new conflict folder under the root and downloads the remote version
// beside it; runs without the service mutex. Only a failure to keep the local version fails; a failed
// download is a warning (a resolution fetches it again).
[[nodiscard]] kestrun_core::Result<ConflictCopies> set_conflict_copies_aside(
    const kestrun_rclone::RcloneBinary& rclone, const std::filesystem::path& root,
    const std::string& account_id, const std::string& remote, const std::string& relative_path,
    const std::filesystem::path& local_file, const std::optional<std::string>& bandwidth_limit);

// What a conflict listing shows of one saved copy (the file is read following links).
struct ConflictSide {
    bool exists = false;
    std::uint64_t size = 0;
    std::string size_human;
    std::string mtime;
};
[[nodiscard]] ConflictSide conflict_side_meta(const std::filesystem::path& copy);

// Whole seconds since 1970 in the machine's time zone as "%d/%m/%Y %H:%M"; "desconhecida" before 1970
// or outside the calendar's range.
[[nodiscard]] std::string local_time_text(std::int64_t secs);

} // namespace kestrun_cloud_syncd::mirror
