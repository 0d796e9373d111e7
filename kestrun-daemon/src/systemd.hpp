#pragma once

#include <filesystem>
#include <string>

// How to run the service as a systemd user unit. The program never writes or reads the unit itself.
namespace kestrun_cloud_syncd::systemd {

// XDG_CONFIG_HOME (used as given, even empty) / "systemd/user/kestrun-cloud-syncd.service", else
// HOME (or "/tmp") / ".config/systemd/user/kestrun-cloud-syncd.service".
[[nodiscard]] std::filesystem::path unit_path();

// Four lines without a final line feed; callers add it when they print.
[[nodiscard]] std::string enable_instructions();

} // namespace kestrun_cloud_syncd::systemd
