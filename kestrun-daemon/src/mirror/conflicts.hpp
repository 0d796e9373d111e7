#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The conflict folder inside every mirror root: ".kestrun-conflicts/{secs}-{name}/local|remote/{file}".
namespace kestrun_cloud_syncd::mirror {

inline constexpr std::string_view kConflictFolderName = ".kestrun-conflicts";

// The relative path with every "/" and "\" turned into "_", byte by byte.
[[nodiscard]] std::string sanitize_name(std::string_view relative_path);

// "{secs}-{sanitized path}": one recorded conflict's folder inside ".kestrun-conflicts".
[[nodiscard]] std::string conflict_folder_name(std::int64_t secs, std::string_view relative_path);

// The last component of the relative path (invalid UTF-8 replaced), or "file" when there is none.
[[nodiscard]] std::string conflict_file_name(std::string_view relative_path);

} // namespace kestrun_cloud_syncd::mirror
