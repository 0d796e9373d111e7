#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/core/error.hpp"

// Rules for remote paths: text with "/" between segments, relative to an account's root, as rclone
// and the state database hold it.
namespace kestrun_core {

// Trims Unicode white space at both ends, then every "/" at both ends, then turns each backslash into
// "/". The backslashes go last, so one at either end survives as a "/".
[[nodiscard]] std::string normalize_remote_path(std::string_view path);

// Whether normalize_remote_path surely leaves the path as it is: it starts and ends with a visible
// ASCII character other than "/" and holds no backslash. Nearly every path is one, and the test looks
// at the ends and searches once, so a loop over a listing asks it before copying a normal form.
[[nodiscard]] bool is_plain_remote_path(std::string_view path);

// Whether the normal form is non-empty, holds no NUL and has no segment that is empty, ".", ".." or
// holds ":". Only such a path may be placed under a local folder.
[[nodiscard]] bool is_safe_relative_path(std::string_view path);

// The one way a path from outside (a remote listing, a bus argument, a database row) becomes a local
// path: the base joined with the normal form, always strictly below the base. An unsafe path fails
// with "caminho remoto recusado (travessia): " and the path as given.
[[nodiscard]] CoreResult<std::filesystem::path> confined_join(
    const std::filesystem::path& base, std::string_view remote_path);

// Whether a path read from a listing, a local scan or an index row can be placed under a local folder
// byte for byte: not empty, no NUL, and no segment (between "/") that is empty, "." or "..". Blanks at
// either end, ":" and backslashes are parts of names: they stay, and name their own files.
[[nodiscard]] bool is_exact_relative_path(std::string_view path);

// The base joined with the path exactly as listed (nothing trimmed or replaced), always strictly below
// the base. A path that is_exact_relative_path refuses fails with "caminho remoto recusado
// (travessia): " and the path as given.
[[nodiscard]] CoreResult<std::filesystem::path> confined_join_exact(
    const std::filesystem::path& base, std::string_view relative_path);

// The base joined with the segments of the normal form that are safe; the others are dropped. The
// empty path gives the base itself.
[[nodiscard]] std::filesystem::path pin_local_path(
    const std::filesystem::path& base, std::string_view remote_path);

// Whether the last segment is a desktop metadata file that the mirror leaves alone.
[[nodiscard]] bool is_mirror_noise_path(std::string_view path);

// rclone filter arguments that exclude the metadata files at any depth.
[[nodiscard]] std::vector<std::string> rclone_mirror_noise_exclude_args();

// Total size of the regular files below a folder. Symbolic links below it are never followed and
// unreadable entries are skipped; a missing path or one that is not a folder counts 0. The sum stops
// at the largest 64-bit value instead of wrapping.
[[nodiscard]] std::uint64_t dir_size_bytes(const std::filesystem::path& folder);

// The one rendering of sizes shown to the user, in units of 1024: "512 B", "2 KB", "1.5 MB",
// "1.00 GB". Independent of the process locale.
[[nodiscard]] std::string format_bytes(std::uint64_t bytes);

// A sum of byte counts that stops at the largest 64-bit value instead of wrapping.
[[nodiscard]] std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

} // namespace kestrun_core
