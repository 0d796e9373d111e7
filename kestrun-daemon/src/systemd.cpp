/*
 * Works out where the user unit is expected and builds the printable text for enabling the
 * service; it only reads the environment and never checks that the unit exists.
 */
#include "systemd.hpp"

#include <cstdlib>

#include "kestrun/core/text.hpp"

namespace kestrun_cloud_syncd::systemd {

std::filesystem::path unit_path()
{
    // Set but empty, this still wins and gives the relative path
    // "systemd/user/kestrun-cloud-syncd.service".
    if (const char* config_home = std::getenv("XDG_CONFIG_HOME"))
        return std::filesystem::path(config_home) / "systemd/user/kestrun-cloud-syncd.service";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/tmp") / ".config/systemd/user/kestrun-cloud-syncd.service";
}

std::string enable_instructions()
{
    std::string text = "systemctl --user daemon-reload\n"
                       "systemctl --user enable --now kestrun-cloud-syncd.service\n"
                       "busctl --user introspect com.kestrun.CloudSync.Daemon /com/kestrun/CloudSync "
                       "com.kestrun.CloudSync1\n"
                       "# unit esperada em: ";
    // The path is raw bytes, so invalid UTF-8 is replaced before it joins printable text.
    text += kestrun_core::to_valid_utf8(unit_path().native());
    return text;
}

} // namespace kestrun_cloud_syncd::systemd
