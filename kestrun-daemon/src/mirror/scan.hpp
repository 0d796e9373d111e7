#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrun/core/text.hpp"
#include "mirror/path_map.hpp"

struct stat;

// The local side of a mirror: what is under a mirror root, read without changing anything.
namespace kestrun_cloud_syncd::mirror {

// One regular file under a mirror root.
struct LocalFile {
    std::uint64_t size = 0;
    std::int64_t mtime = 0; // whole seconds since 1970, negative before
    // The fraction of the modification time in nanoseconds, the change time in nanoseconds since 1970
    // and the inode number, as the file system gives them: a save within the same second shows there.
    // -1 and 0: not known (a file described by its whole-second time alone).
    std::int32_t mtime_nsec = -1;
    std::int64_t ctime_ns = 0;
    std::uint64_t inode = 0;

    bool operator==(const LocalFile&) const = default;
};

// Whether two looks at a file show the same version: the same size and time, to the nanosecond and
// the same inode where both looks know them.
[[nodiscard]] bool same_version(const LocalFile& a, const LocalFile& b);

// Relative path ("/"-separated) to the file.
using LocalMap = PathMap<LocalFile>;
// Relative paths of folders, searched by string_view.
using LocalFolders = std::unordered_set<std::string, kestrun_core::TextHash, std::equal_to<>>;

// A scan's files, and the folders it entered (empty ones too): a folder where the cloud has a file is
// found even when it holds nothing.
struct LocalTree {
    LocalMap files;
    LocalFolders folders;
    // Names that are not UTF-8, left out with a warning (rclone cannot carry them): files, and folders
    // that were not entered.
    std::vector<std::string> not_utf8 {};
};

// The files of a mirror root within the account's folder selection. Never fails: unreadable folders
// and entries are left out. Symbolic links are never followed, folders on another file system are
// not entered, and ".kestrun-conflicts", desktop metadata and Personal Vault names are skipped.
[[nodiscard]] LocalMap walk_local(
    const std::filesystem::path& root, bool sync_all, const std::vector<std::string>& sync_folders);

// The same scan, with the folders it entered. `expected_files`, about how many files there are (the
// index's rows), sizes the map once instead of growing it step by step.
[[nodiscard]] LocalTree walk_local_tree(const std::filesystem::path& root, bool sync_all,
    const std::vector<std::string>& sync_folders, std::size_t expected_files = 0);

// Adds the files found from `folder` (the root itself, or a folder below it) to the map; the folder
// selection is applied to the root's own entries only. Iterative, so the depth of a tree is no limit.
void walk_local_rec(const std::filesystem::path& root, const std::filesystem::path& folder, bool sync_all,
    const std::vector<std::string>& sync_folders, LocalMap& map);

// Whether walk_local would find at least one file; stops at the first.
[[nodiscard]] bool has_any_file(
    const std::filesystem::path& root, bool sync_all, const std::vector<std::string>& sync_folders);

// What a regular file's metadata shows of it.
[[nodiscard]] LocalFile local_file(const struct stat& info);

// The file's own metadata (a link is not followed): a regular file (modified at any time), or none.
[[nodiscard]] std::optional<LocalFile> file_meta(const std::filesystem::path& path);

// "remote:path", or "remote:path" from "remote:" and "path" without a second colon.
[[nodiscard]] std::string remote_spec(std::string_view remote, std::string_view relative_path);

} // namespace kestrun_cloud_syncd::mirror
