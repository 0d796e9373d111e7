/*
 * Checks where the systemd user unit is expected and the exact instruction text that names that
 * path. Both results depend on HOME and XDG_CONFIG_HOME, so the tests set or clear these variables
 * first and call the functions after, in their own process. XDG_CONFIG_HOME wins when present,
 * then HOME, then a folder under /tmp.
 */
#include <array>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "support/sandbox.hpp"
#include "systemd.hpp"

namespace {

class SystemdTest : public kestrun_test::SandboxTest { };

} // namespace

TEST_F(SystemdTest, UnitPathRules)
{
    struct Row {
        const char* name;
        std::optional<std::string> home;
        std::optional<std::string> config_home;
        const char* expected;
    };
    // std::nullopt stands for a variable that is not set at all. The trailing slash of "/x/" is
    // not doubled in the result, which begins /x/systemd.
    static const std::array<Row, 6> rows { {
        { "home only", "/home/ana", std::nullopt,
            "/home/ana/.config/systemd/user/kestrun-cloud-syncd.service" },
        { "config home wins", "/home/ana", "/cfg", "/cfg/systemd/user/kestrun-cloud-syncd.service" },
        { "empty config home is relative", "/home/ana", "", "systemd/user/kestrun-cloud-syncd.service" },
        { "neither", std::nullopt, std::nullopt, "/tmp/.config/systemd/user/kestrun-cloud-syncd.service" },
        { "config home without home", std::nullopt, "/x/", "/x/systemd/user/kestrun-cloud-syncd.service" },
        { "accented home", "/home/joão", std::nullopt,
            "/home/joão/.config/systemd/user/kestrun-cloud-syncd.service" },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both variables are set or cleared in every row, so no row inherits a value from the one
        // before or from the machine.
        set_env("HOME", row.home);
        set_env("XDG_CONFIG_HOME", row.config_home);
        EXPECT_EQ(kestrun_cloud_syncd::systemd::unit_path(), row.expected);
        const std::string text = kestrun_cloud_syncd::systemd::enable_instructions();
        EXPECT_TRUE(text.ends_with(std::string("\n# unit esperada em: ") + row.expected)) << text;
    }
}

TEST_F(SystemdTest, InstructionText)
{
    set_env("XDG_CONFIG_HOME", std::nullopt);
    set_env("HOME", "/home/ana");
    EXPECT_EQ(kestrun_cloud_syncd::systemd::enable_instructions(),
        "systemctl --user daemon-reload\n"
        "systemctl --user enable --now kestrun-cloud-syncd.service\n"
        "busctl --user introspect com.kestrun.CloudSync.Daemon /com/kestrun/CloudSync "
        "com.kestrun.CloudSync1\n"
        "# unit esperada em: /home/ana/.config/systemd/user/kestrun-cloud-syncd.service");

    // Bytes that are not UTF-8 are shown with the replacement character.
    set_env("XDG_CONFIG_HOME", "/cfg\xff");
    // Byte 0xFF cannot occur in UTF-8, so the text shows EF BF BD, the encoding of U+FFFD, in its
    // place.
    EXPECT_TRUE(kestrun_cloud_syncd::systemd::enable_instructions().ends_with(
        "# unit esperada em: /cfg\xEF\xBF\xBD/systemd/user/kestrun-cloud-syncd.service"));
}
