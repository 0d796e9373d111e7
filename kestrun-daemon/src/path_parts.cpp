/*
 * Splits paths into normalised components and compares those, purely on the text.
 */
#include "path_parts.hpp"

#include <algorithm>
#include <cstddef>

namespace kestrun_cloud_syncd {

namespace fs = std::filesystem;

std::vector<fs::path> components(const fs::path& path)
{
    std::vector<fs::path> parts;
    // Normalising "a/b/" leaves an empty last component, which is skipped.
    for (const auto& part : path.lexically_normal())
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

std::optional<std::vector<fs::path>> components_under(const fs::path& path, const fs::path& base)
{
    auto path_parts = components(path);
    const auto base_parts = components(base);
    // "/a/bc" is not under "/a/b", since "bc" and "b" differ as wholes; a path equal to its base
    // gives an empty list, not nullopt.
    if (base_parts.size() > path_parts.size()
        || !std::equal(base_parts.begin(), base_parts.end(), path_parts.begin()))
        return std::nullopt;
    return std::vector<fs::path>(
        path_parts.begin() + static_cast<std::ptrdiff_t>(base_parts.size()), path_parts.end());
}

bool same_path(const fs::path& left, const fs::path& right)
{
    return components(left) == components(right);
}

} // namespace kestrun_cloud_syncd
