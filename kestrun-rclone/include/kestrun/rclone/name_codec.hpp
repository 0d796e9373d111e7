#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/rclone/error.hpp"

// rclone shows and reads names in its own "standard" encoding: control characters as the control
// pictures U+2401-U+241F, DEL as U+2421, NUL as U+2400, "/" inside a name as U+FF0F, the names "." and
// ".." as full stops U+FF0E, and a literal character that would otherwise be decoded (a control
// picture, U+FF0F, the quote U+201B itself) prefixed with the quote U+201B. Each backend stores names
// under an encoding of its own (the local backend on Linux: NUL, "/", "." and ".."; OneDrive: also the
// characters Windows refuses, blanks at the ends...), which rclone undoes when it lists and applies
// when it writes. Everything outside this module holds names as the bytes on disk and in the cloud, as
// the backend really stores them; these functions are the only translation between those bytes and
// what rclone reads or prints.
namespace kestrun_rclone {

inline constexpr std::string_view kQuoteCharacter = "\u201B";

// A backend's name encoding: which characters it stores under another form, by rclone's flag names
// (NUL and the quote are always encoded). Bit values are this module's own.
struct NameEncoding {
    std::uint32_t flags = 0;
    bool operator==(const NameEncoding&) const = default;
};

// The encodings rclone 1.60.1 uses by default for the backends an account can reach.
[[nodiscard]] NameEncoding standard_name_encoding();
[[nodiscard]] NameEncoding local_name_encoding();
[[nodiscard]] NameEncoding drive_name_encoding();
[[nodiscard]] NameEncoding onedrive_name_encoding();

// An rclone `encoding` option ("Slash,Dot", "None"); a flag this module does not know fails with a
// Message error naming it, since guessing would store names under other bytes.
[[nodiscard]] RcloneResult<NameEncoding> parse_name_encoding(std::string_view text);

// A backend's default encoding by its rclone type; none for a type accounts do not use.
[[nodiscard]] std::optional<NameEncoding> backend_default_name_encoding(std::string_view type);

// One name (no separator) as the backend stores it for the name rclone means, and back. Decoding can
// give bytes that are not UTF-8 (InvalidUtf8 spells a byte as the quote and two hex digits).
[[nodiscard]] std::string encode_stored_name(std::string_view name, NameEncoding encoding);
[[nodiscard]] std::string decode_stored_name(std::string_view stored, NameEncoding encoding);

// One name (no "/" separator) in rclone's standard encoding, and back. The name is taken as UTF-8;
// a byte that does not form a character is kept as it is.
[[nodiscard]] std::string encode_standard_name(std::string_view name);
[[nodiscard]] std::string decode_standard_name(std::string_view text);

// How rclone's local backend on Linux turns a name it means into the bytes it writes on disk, and how it
// reads a name back from the bytes on disk. Reading is not one-to-one: "a‛b" and "a‛‛b" on disk both
// read as "a‛b", and rclone can then open only the second.
[[nodiscard]] std::string encode_local_name(std::string_view name);
[[nodiscard]] std::string decode_local_name(std::string_view disk_name);

// A "/"-separated path of cloud names (the bytes the backend stores, relative to the remote's root) as
// rclone must be given it, on a command line, in a --files-from-raw line or in a remote-control call.
// Refused with a Message error naming it when it is not UTF-8 or when rclone would store one of its
// names under other bytes than these (a OneDrive name holding ":", a lone quote...): carried, it would
// arrive renamed.
[[nodiscard]] RcloneResult<std::string> remote_path_argument(std::string_view path, NameEncoding encoding);

// A local path (the bytes on disk) as rclone must be given it so that its local backend opens exactly
// that file. Refused, with a Message error naming it, when it is not UTF-8 or when rclone's local
// backend cannot address it (a quote U+201B not followed by a character it quotes).
[[nodiscard]] RcloneResult<std::string> local_path_argument(std::string_view path);

// The bytes the backend stores for a path rclone listed from it; none when one of its names cannot be
// a file name here (it holds "/" or NUL, or rclone could not show it because it is not UTF-8: lsjson
// writes such bytes as the escape \ufffd, which the listing reader turns into NUL before decoding), or
// cannot be given back to rclone as the same name. Empty, "." and ".." names are left to the path
// rules, as any listed path is.
[[nodiscard]] std::optional<std::string> listed_path_bytes(std::string_view listed, NameEncoding encoding);
// The same in place: false (and the text left as listed) when the path is refused. A text that no
// step would change is left untouched, without a copy.
[[nodiscard]] bool decode_listed_path(std::string& listed, NameEncoding encoding);

// A listed path for messages and logs, whatever it holds.
[[nodiscard]] std::string listed_path_for_display(std::string_view listed);

// The error that names a listed cloud path whose bytes cannot be carried.
[[nodiscard]] std::string refused_listed_name_text(std::string_view listed);

// One side of a single-file copy: a file system rclone knows and the file's path inside it, both as
// real bytes. `fs` is a local folder (an absolute path) or a remote_spec ending in ":" (such as "gd:"),
// whose names are stored under `encoding` (remote_name_encoding, config_cmd.hpp).
struct FileLocation {
    std::string fs;
    std::string path;
    NameEncoding encoding = drive_name_encoding();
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
