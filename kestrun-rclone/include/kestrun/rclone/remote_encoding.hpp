#pragma once

#include <string>
#include <string_view>

#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/error.hpp"
#include "kestrun/rclone/name_codec.hpp"

// Which name encoding the backend behind a configured remote uses, so that names reach it as the
// bytes the mirror holds.
namespace kestrun_rclone {

// The options of one section of rclone's configuration file that decide it.
struct RemoteNameOptions {
    std::string type;
    std::string encoding; // the `encoding` option; empty when not set
    std::string alias_target; // an alias's `remote`; empty for other types
};

// The options of the first section of a configuration text (as `rclone config show NAME` prints it).
[[nodiscard]] RemoteNameOptions parse_remote_name_options(std::string_view shown);

// The encoding of the backend the remote really reaches: an alias followed to its target (a local
// path, or another remote), then that backend's `encoding` option, else rclone's default for its type.
// A remote whose type cannot be read (no section, a file protected by a password) or is not one an
// account uses gets Google Drive's, the encoding these names were always given. Read from rclone's
// configuration file and kept while that file is unchanged; an `encoding` option this module does not
// know fails.
[[nodiscard]] RcloneResult<NameEncoding> remote_name_encoding(
    const RcloneBinary& rclone, std::string_view remote);

// The same for a location: its own encoding for a remote_spec ("gd:"), the local one for a folder.
[[nodiscard]] RcloneResult<FileLocation> with_remote_encoding(
    const RcloneBinary& rclone, FileLocation location);

} // namespace kestrun_rclone
