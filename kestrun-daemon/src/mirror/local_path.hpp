#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrun/core/raii.hpp"
#include "kestrun/core/result.hpp"

// The one way the mirror engine reaches a local path it is about to write. The relative path comes from
// outside (a remote listing, a conflict row), so it goes through confined_join_exact (byte for byte: blanks,
// ":" and backslashes are parts of names), and every folder between
// the mirror root and the target must be a real folder on the root's own mount: a symbolic link or a
// mount point on the way could otherwise send a write outside the root.
namespace kestrun_cloud_syncd::mirror {

enum class MissingFolders : bool { Refuse, Create };

// What the path names: a file (absent, or a regular file) or a folder (every component a folder).
enum class TargetKind : bool { File, Folder };

struct SafeLocalPath {
    // The root joined with the relative path.
    std::filesystem::path path;
    // File: the folder holding the target. Folder: the target folder itself. Opened by descriptor from
    // the root, one component at a time, never through a link.
    kestrun_core::UniqueFd folder;
    // File: the target's name inside `folder`. Folder: empty.
    std::string name;
    // File: whether the target exists (always a regular file then).
    bool exists = false;
};

// Walks from the root to the target one component at a time, creating missing folders with mkdirat
// when asked (0777 before the umask). Refuses an unsafe relative path, a link or a mount point on the
// way or at the target, a component that is not a folder and, for a file, a target that is not a
// regular file. The root itself may be reached through a link (a user may keep the folder elsewhere);
// a missing root is created only when folders may be created.
[[nodiscard]] kestrun_core::Result<SafeLocalPath> safe_local_path(const std::filesystem::path& root,
    std::string_view relative_path, TargetKind kind, MissingFolders missing);

// Opens `name` (one component) inside the open folder `parent` without following a link and without
// entering another mount; -1 with errno set otherwise (ELOOP for a link, EXDEV for a mount point).
[[nodiscard]] int open_beneath(int parent, const char* name, int flags);

} // namespace kestrun_cloud_syncd::mirror
