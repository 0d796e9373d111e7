#pragma once

#include <string>

#include "kestrun/core/config.hpp"

namespace kestrun_core::detail {

// The record in the written form of config.toml; a value that cannot be written is ConfigSerialize.
[[nodiscard]] CoreResult<std::string> render_config_text(const AppConfig& config);

} // namespace kestrun_core::detail
