#include "mirror/conflicts.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "kestrun/core/text.hpp"

namespace kestrun_cloud_syncd::mirror {

std::string sanitize_name(std::string_view relative_path)
{
    std::string name(relative_path);
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; }, '_');
    return name;
}

std::string conflict_folder_name(std::int64_t secs, std::string_view relative_path)
{
    return fmt::format("{}-{}", secs, sanitize_name(relative_path));
}

std::string conflict_file_name(std::string_view relative_path)
{
    const auto slash = relative_path.find_last_of('/');
    const std::string_view last
        = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..")
        return "file";
    return kestrun_core::to_valid_utf8(last);
}

} // namespace kestrun_cloud_syncd::mirror
