#pragma once

#include "kestrun/core/result.hpp"
#include "kestrun/core/text.hpp"
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

// Small helpers the service's sources share, so that each has one home.
namespace kestrun_cloud_syncd {

// A failure with a message and no cause beneath it.
[[nodiscard]] inline std::unexpected<kestrun_core::Error> fail(std::string message)
{
    return std::unexpected(kestrun_core::Error(std::move(message)));
}

// A local path as text for messages and rclone arguments, invalid UTF-8 replaced.
[[nodiscard]] inline std::string path_text(const std::filesystem::path& path)
{
    return kestrun_core::to_valid_utf8(path.native());
}

} // namespace kestrun_cloud_syncd
