#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kestrun/core/paths.hpp"

namespace kestrun_cloud_syncd {

// Which files of a mirror folder may go with the account: only those the cloud holds as they are now.
// Every other entry (a file never uploaded or changed since, an open conflict's file and its saved
// copies, anything that is not a regular file) stays on disk.
struct PurgeSelection {
    // Relative path to (size, whole-second time) of each file as the index last saw it on both sides.
    std::unordered_map<std::string, std::pair<std::uint64_t, std::int64_t>> synced;
    // Relative paths of open conflicts' files, and their folders inside ".kestrun-conflicts".
    std::unordered_set<std::string> kept_files;
    std::unordered_set<std::string> kept_folders;
    // Filled by the purge: how many files stayed.
    std::uint64_t kept = 0;
};

// Deletes a managed cloud folder's contents and the folder itself, never leaving the folder's file system
// and never following a symbolic link. Keeps the whole folder when it is not one of the two managed cloud
// folders, is itself a mount point, or when that cannot be told. Returns true when the folder is gone.
// With a selection, only the files it allows are deleted and the folder goes only when nothing stayed.
bool purge_cloud_folder(const kestrun_core::AppPaths& paths, const std::filesystem::path& folder,
    PurgeSelection* selection = nullptr);

} // namespace kestrun_cloud_syncd
