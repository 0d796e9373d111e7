#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrun/rclone/error.hpp"

// rclone shows and reads names in its own "standard" encoding: control characters as the control
// pictures U+2401-U+241F, DEL as U+2421, NUL as U+2400, "/" inside a name as U+FF0F, the names "." and
// ".." as full stops U+FF0E, and a literal character that would otherwise be decoded (a control
// picture, U+FF0F, the quote U+201B itself) prefixed with the quote U+201B. Its local backend on Linux
// stores names under a second, smaller encoding (NUL, "/", "." and ".."; the quote and U+2400 quoted).
// Everything outside this module holds names as the bytes on disk and in the cloud; these functions are
// the only translation between those bytes and what rclone reads or prints.
namespace kestrun_rclone {

inline constexpr std::string_view kQuoteCharacter = "\u201B";

// One name (no "/" separator) in rclone's standard encoding, and back. The name is taken as UTF-8;
// a byte that does not form a character is kept as it is.
[[nodiscard]] std::string encode_standard_name(std::string_view name);
[[nodiscard]] std::string decode_standard_name(std::string_view text);

// How rclone's local backend on Linux turns a name it means into the bytes it writes on disk, and how it
// reads a name back from the bytes on disk. Reading is not one-to-one: "a‛b" and "a‛‛b" on disk both
// read as "a‛b", and rclone can then open only the second.
[[nodiscard]] std::string encode_local_name(std::string_view name);
[[nodiscard]] std::string decode_local_name(std::string_view disk_name);

// A "/"-separated path of cloud names (real bytes, relative to the remote's root) as rclone must be
// given it, on a command line, in a --files-from-raw line or in a remote-control call. A path that is
// not UTF-8 cannot be expressed: refused with a Message error naming it.
[[nodiscard]] RcloneResult<std::string> remote_path_argument(std::string_view path);

// A local path (the bytes on disk) as rclone must be given it so that its local backend opens exactly
// that file. Refused, with a Message error naming it, when it is not UTF-8 or when rclone's local
// backend cannot address it (a quote U+201B not followed by a character it quotes).
[[nodiscard]] RcloneResult<std::string> local_path_argument(std::string_view path);

// The real bytes of a path rclone listed; none when one of its names cannot be a file name here: it
// holds "/" or NUL, or rclone could not show it because it is not UTF-8 (lsjson writes such bytes as
// the escape \ufffd, which the listing reader turns into NUL before decoding). Empty, "." and ".."
// names are left to the path rules, as any listed path is.
[[nodiscard]] std::optional<std::string> listed_path_bytes(std::string_view listed);
// The same in place: false (and the text left as listed) when the path is refused. A text with none
// of the characters rclone's encoding uses is left untouched, without a copy.
[[nodiscard]] bool decode_listed_path(std::string& listed);

// A listed path for messages and logs, whatever it holds.
[[nodiscard]] std::string listed_path_for_display(std::string_view listed);

// The error that names a listed cloud path whose bytes cannot be carried.
[[nodiscard]] std::string refused_listed_name_text(std::string_view listed);

// One side of a single-file copy: a file system rclone knows and the file's path inside it, both as
// real bytes. `fs` is a local folder (an absolute path) or a remote_spec ending in ":" (such as "gd:").
struct FileLocation {
    std::string fs;
    std::string path;
};

// Whether the location is on the local disk.
[[nodiscard]] bool is_local_location(const FileLocation& location);

// The location's file system and path as rclone must be given them (each refused as above).
struct LocationArguments {
    std::string fs;
    std::string path;
};
[[nodiscard]] RcloneResult<LocationArguments> location_arguments(const FileLocation& location);

// The location as one rclone argument ("gd:a/b", "/home/u/GoogleDrive/a/b").
[[nodiscard]] RcloneResult<std::string> location_argument(const FileLocation& location);

} // namespace kestrun_rclone
