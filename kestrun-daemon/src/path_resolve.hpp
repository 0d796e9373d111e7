#pragma once

#include <filesystem>

namespace kestrun_cloud_syncd {

// The path with its links and dots resolved as far as it exists, as std::filesystem::weakly_canonical
// gives it, except that nothing at or below a FUSE mount point is looked at: the part from the mount
// point on is kept as written. A FUSE server that is stopped or cut off would hold any look at its
// folder for good; the mount table tells where those folders are without touching them.
[[nodiscard]] std::filesystem::path resolve_links_outside_mounts(const std::filesystem::path& path);

} // namespace kestrun_cloud_syncd
