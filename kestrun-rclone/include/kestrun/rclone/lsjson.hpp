#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/rclone/error.hpp"
#include "kestrun/rclone/run.hpp"

namespace kestrun_rclone {

// One object of `rclone lsjson` output. Paths are outside input: they hold the names' real bytes
// (rclone's name encoding undone, name_codec.hpp), and become local paths only through confined_join.
struct RemoteEntry {
    std::string path; // "Path": relative to the listed folder, "/"-separated
    std::string name; // "Name": the last component
    std::int64_t size = 0; // "Size"; -1 for folders on most remotes
    std::optional<std::string> mime_type {};
    std::optional<std::string> mod_time {}; // exactly as rclone wrote it
    bool is_dir = false;

    bool operator==(const RemoteEntry&) const = default;
};

// Takes one listed entry as it is read.
using EntrySink = std::function<void(RemoteEntry&&)>;

struct RemoteListing {
    std::vector<RemoteEntry> entries {}; // Personal Vault entries removed
    // Folders (remote paths) whose listing failed or was partial: nothing may be concluded about files
    // under them.
    std::vector<std::string> skipped {};
    // False when rclone failed but printed a usable list, so missing files are not proof of deletion.
    bool complete = true;
    // Files listed under a name that cannot be a local name (refused_listed_name_text says why), as
    // listed; they are given to no sink.
    std::vector<std::string> refused {};
};

// What one lsjson run yields.
struct RawListing {
    std::vector<RemoteEntry> entries;
    bool complete = true;
    std::vector<std::string> refused {};
};

// "gd:" for ("gd", ""), "gd:a/b" for ("gd", "a/b") and for ("gd:", "a/b"). The path is used unchanged.
[[nodiscard]] std::string remote_spec(std::string_view remote, std::string_view path);

// The child's path relative to the remote root, given the folder it was listed under. A child that
// already starts with the folder (any case) is returned as it is.
[[nodiscard]] std::string prefix_remote_path(std::string_view folder, std::string_view child);

// Reads one lsjson run: an empty output, a JSON array of entries, or an error; a failed run with a
// usable list gives that list marked incomplete. Personal Vault entries are dropped.
[[nodiscard]] RcloneResult<RawListing> parse_lsjson_output(
    std::string_view spec, const CaptureOutput& output);

} // namespace kestrun_rclone
