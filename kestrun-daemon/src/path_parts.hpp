#pragma once

#include <filesystem>
#include <optional>
#include <vector>

// Comparing local paths component by component, without touching the file system.
namespace kestrun_cloud_syncd {

// The named components of a path, so that "a/b/" and "a/b" compare equal.
[[nodiscard]] std::vector<std::filesystem::path> components(const std::filesystem::path& path);

// The components of `path` after `base` when `path` is `base` or lies under it, whole components only.
[[nodiscard]] std::optional<std::vector<std::filesystem::path>> components_under(
    const std::filesystem::path& path, const std::filesystem::path& base);

[[nodiscard]] bool same_path(const std::filesystem::path& left, const std::filesystem::path& right);

} // namespace kestrun_cloud_syncd
