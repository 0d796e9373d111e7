#pragma once

#include <filesystem>

#include "kestrun/core/paths.hpp"

namespace kestrun_cloud_syncd {

// Deletes a managed cloud folder's contents and the folder itself, never leaving the folder's file system
// and never following a symbolic link. Keeps the whole folder when it is not one of the two managed cloud
// folders, is itself a mount point, or when that cannot be told. Returns true when the folder is gone.
bool purge_cloud_folder(const kestrun_core::AppPaths& paths, const std::filesystem::path& folder);

} // namespace kestrun_cloud_syncd
