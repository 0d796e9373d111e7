#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "kestrun/core/paths.hpp"
#include "purge_check.hpp"

namespace kestrun_cloud_syncd {

// Which files of a mirror folder may go with the account: only those the cloud holds as they are now.
// Every other entry (a file never uploaded or changed since, an open conflict's file and its saved
// copies, anything that is not a regular file) stays on disk.
struct PurgeSelection {
    // The files the cloud was seen holding, each as it stood then (files_the_cloud_holds).
    CloudHeldFiles synced;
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

// The regular files below a folder but desktop metadata, links not followed.
[[nodiscard]] std::uint64_t regular_files_below(const std::filesystem::path& folder);

} // namespace kestrun_cloud_syncd
