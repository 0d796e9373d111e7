#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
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

// Files renamed into place that must be on the disk before anything records them: a power cut right
// after an index row is committed must not bring the file back empty with its time already set, which
// the next cycle would take for a local edit and upload over the good cloud copy. Each placement is a
// rename; `make_durable` is then one syncfs of the file system that holds them, which writes the data of
// every placed file and the folder entries of their new names at once. Measured 20 to 35 times cheaper
// than a flush of each file and its folder for batches of 1,000 and 10,000 small files, and about as dear
// for a single file. Call it once per batch, before the batch's rows are committed.
class DurablePlacement {
public:
    DurablePlacement() = default;

    // renameat2 of a whole staged file (or folder) to its place; 0, or the errno of the failure.
    [[nodiscard]] int place(int from_folder, const std::string& from_name, int to_folder,
        const std::string& to_name, unsigned flags);
    // Takes a file written in place by another writer (a copy made with its own descriptor) into the
    // batch: `folder` holds it.
    void add(int folder);
    // Whether something placed since the last sync still waits for it.
    [[nodiscard]] bool pending() const { return placed_ > 0; }
    // Brings everything placed since the last call to the disk; nothing when nothing was placed.
    [[nodiscard]] kestrun_core::Result<void> make_durable(const std::filesystem::path& shown);

private:
    void keep(int folder);

    // A folder on the placed files' file system, kept open until they are synced.
    kestrun_core::UniqueFd folder_;
    std::size_t placed_ = 0;
};

// What a test watches of durable placement, in order: each placement (its new name) and each sync,
// which the hook carries out itself (0 or an errno). Unset, syncs are the system's syncfs.
struct PlacementHooks {
    std::function<void(std::string_view name)> placed;
    std::function<int(int fd)> sync;
};
void set_placement_hooks_for_tests(PlacementHooks hooks);

} // namespace kestrun_cloud_syncd::mirror
