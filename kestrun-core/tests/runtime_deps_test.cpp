/*
 * Checks how the package family and the missing tools are detected, which install commands follow
 * from that, and how running them is reported as events. The fixture points a SystemSetting at
 * folders inside the sandbox, and the tests fill these with small shell scripts posing as package
 * managers and pkexec. setting() creates the folders, so it runs after a wipe and before tool()
 * writes into them. Detection and installation receive the same setting, so what one finds is what
 * the other runs.
 */
#include "kestrun/core/runtime_deps.hpp"

#include <array>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using namespace kestrun_core::runtime_deps;

namespace {

TEST(RuntimeDepsOsRelease, ParsesKeysAndQuotes)
{
    // The input mixes a carriage return, outer blanks, double quotes around single ones, a
    // repeated key and a line with no equals sign. Outer double quotes go, inner single quotes
    // stay, and BAD is passed over.
    const OsRelease release = parse_os_release(
        "NAME=x\r\n  ID=\"ubuntu\"  \nPRETTY_NAME=\"Ubuntu 24.04 'LTS'\"\nID_LIKE=debian\nID=later\nBAD\n");
    // The later of two ID lines wins over "ubuntu".
    EXPECT_EQ(release.id, "later");
    EXPECT_EQ(release.pretty_name, "Ubuntu 24.04 'LTS'");
    EXPECT_EQ(release.id_like, "debian");
    // A key that never appears leaves its field unset.
    EXPECT_FALSE(parse_os_release("").id);
}

class RuntimeDepsTest : public kestrun_test::SandboxTest {
protected:
    // A setting with an empty PATH and a private system folder, so the real system never counts.
    SystemSetting setting()
    {
        SystemSetting result;
        // Only the path is set. A test that wants the file writes it, and otherwise the setting
        // stands for a system without one.
        result.os_release = root() / "os-release";
        result.system_dirs = { system_dir() };
        result.path_var = (root() / "userbin").string();
        fs::create_directories(system_dir());
        fs::create_directories(root() / "userbin");
        return result;
    }
    fs::path system_dir() const { return root() / "sys"; }
    fs::path tool(const std::string& name, const std::string& body)
    {
        const fs::path path = write_file(system_dir() / name, "#!/bin/sh\n" + body);
        // Replaces the mode with owner read, write and execute, since a script without the execute
        // bit could not be started.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
};

TEST_F(RuntimeDepsTest, FamiliesFromOsReleaseAndManagers)
{
    struct Row {
        const char* name;
        const char* os_release; // nullptr: no file
        // Package managers to place in the system folder, with nullptr for an unused slot.
        std::array<const char*, 2> managers;
        PackageFamily want;
    };
    // For Debian relatives whole words count, whatever their case, so "notdebian" matches nothing,
    // while "suse" is found inside "opensuse-tumbleweed". Rocky gets Yum only when yum is there
    // without dnf, and Dnf even when neither is. An ID with no family of its own falls back to the
    // managers found, and there zypper beats yum although the row lists yum first.
    static constexpr std::array rows {
        Row { "ubuntu", "ID=ubuntu\n", { nullptr, nullptr }, PackageFamily::Apt },
        Row {
            "capital like", "ID=foo\nID_LIKE=\"Ubuntu Debian\"\n", { nullptr, nullptr }, PackageFamily::Apt },
        Row { "suse substring", "ID=opensuse-tumbleweed\n", { nullptr, nullptr }, PackageFamily::Zypper },
        Row { "rocky with yum only", "ID=rocky\n", { "yum", nullptr }, PackageFamily::Yum },
        Row { "rocky with both", "ID=rocky\n", { "yum", "dnf" }, PackageFamily::Dnf },
        Row { "rocky with neither", "ID=rocky\n", { nullptr, nullptr }, PackageFamily::Dnf },
        Row { "arch bare", "ID=arch\n", { nullptr, nullptr }, PackageFamily::Unknown },
        Row { "arch with apt", "ID=arch\n", { "apt", nullptr }, PackageFamily::Apt },
        Row { "no file, zypper then yum", nullptr, { "yum", "zypper" }, PackageFamily::Zypper },
        Row { "debian word inside another", "ID=notdebian\n", { nullptr, nullptr }, PackageFamily::Unknown },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the managers of the previous row. A leftover yum would otherwise turn "rocky
        // with neither" into Yum.
        fs::remove_all(system_dir());
        const SystemSetting config = setting();
        // Clears the previous row's file, so that the nullptr row really has none. Removing a
        // missing file is no error.
        fs::remove(config.os_release);
        if (row.os_release != nullptr)
            write_file(config.os_release, row.os_release);
        for (const char* manager : row.managers) {
            if (manager != nullptr)
                tool(manager, "exit 0\n");
        }
        EXPECT_EQ(detect_family(config), row.want);
        const RuntimeStatus status = RuntimeStatus::probe(config);
        // No row has a PRETTY_NAME, and the ID is not used in its place, so the generic name is
        // expected even for ubuntu.
        EXPECT_EQ(status.distro, "Linux");
        EXPECT_EQ(status.family, row.want);
    }
    EXPECT_EQ(family_label(PackageFamily::Apt), "deb (APT)");
    EXPECT_EQ(family_label(PackageFamily::Yum), "rpm");
    EXPECT_EQ(family_label(PackageFamily::Unknown), "outro");
}

TEST_F(RuntimeDepsTest, ProbeFindsToolsOnPathAndInSystemFolders)
{
    SystemSetting config = setting();
    write_file(config.os_release, "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\n");
    RuntimeStatus status = RuntimeStatus::probe(config);
    EXPECT_EQ(status.distro, "Debian GNU/Linux 12");
    EXPECT_EQ(status.missing_labels(), (std::vector<std::string> { "rclone", "fuse3" }));
    // One tool goes into the PATH folder and the other into the system folder, so the probe
    // succeeds only if it searches both.
    write_file(root() / "userbin/rclone", "");
    tool("fusermount", "");
    status = RuntimeStatus::probe(config);
    EXPECT_TRUE(status.rclone);
    EXPECT_TRUE(status.fuse);
    EXPECT_TRUE(status.missing_labels().empty());
    // A folder of that name is not a program.
    fs::create_directories(root() / "userbin/pkexec");
    // The search has to look at the file type and not just at whether the name exists.
    EXPECT_FALSE(cmd_on_path("pkexec", config));
}

TEST(RuntimeDepsSteps, PlansLabelsFractionsAndTruncation)
{
    const auto apt = install_pkexec_steps(PackageFamily::Apt);
    ASSERT_EQ(apt.size(), 2U);
    EXPECT_EQ(step_label(apt[0]), "Atualizando a lista de pacotes…");
    EXPECT_EQ(step_label(apt[1]), "Instalando rclone e fuse3…");
    // The fraction is 0.08 + 0.85 * done / total, so one step of two gives 0.08 + 0.425 = 0.505.
    // With all steps done it stops at 0.93, short of a full bar.
    EXPECT_DOUBLE_EQ(step_fraction(0, 2), 0.08);
    EXPECT_DOUBLE_EQ(step_fraction(1, 2), 0.505);
    EXPECT_DOUBLE_EQ(step_fraction(2, 2), 0.93);
    EXPECT_EQ(install_pkexec_steps(PackageFamily::Zypper),
        (std::vector<Step> { { "zypper", "--non-interactive", "install", "rclone", "fuse3" } }));
    // An empty plan means that no install command is known for the family.
    EXPECT_TRUE(install_pkexec_steps(PackageFamily::Unknown).empty());

    // Blanks are trimmed before counting, so these three letters fit the limit and get no
    // ellipsis.
    EXPECT_EQ(kestrun_core::runtime_deps::truncate("  abc  ", 3), "abc");
    EXPECT_EQ(kestrun_core::runtime_deps::truncate("abcd", 3), "abc…");
    // The limit counts characters and not bytes. Both kept letters take two bytes in UTF-8, so a
    // cut at two bytes would leave only the first.
    EXPECT_EQ(kestrun_core::runtime_deps::truncate("çãõé", 2), "çã…");
    EXPECT_EQ(kestrun_core::runtime_deps::truncate(std::string(500, 'x'), 240), std::string(240, 'x') + "…");
}

TEST_F(RuntimeDepsTest, InstallFlowsThroughAFakePkexec)
{
    struct Row {
        const char* name;
        std::string manager_body;
        bool creates_rclone;
        std::string want_failure; // empty: Done
        // How often pkexec is started: once per step on success, and once when the first step
        // fails, because the second must not follow.
        int want_runs;
    };
    const std::string long_output(500, 'y');
    // In the success row read fails at once on an empty standard input, so the extra line appears
    // only if the input is not empty. Exit codes 126 and 127 count as a cancellation when nothing
    // is printed or the text says "Not authorized", while 127 with an authority error is shown as
    // a real failure. Exit 1 is a cancellation here because of the word "dismissed".
    const std::vector<Row> rows {
        { "success", "echo \"$DEBIAN_FRONTEND $*\"; read x && echo stdin-not-null; exit 0\n", true, "", 2 },
        { "success without rclone", "exit 0\n", false,
            "A instalação terminou, mas o rclone ainda não aparece no PATH. Feche e abra o Quillmere.", 2 },
        { "dismissed", "echo 'Error: Request dismissed' >&2; exit 1\n", false,
            "Instalação cancelada. Você pode tentar de novo quando quiser.", 1 },
        { "pkexec 126", "exit 126\n", false, "Instalação cancelada. Você pode tentar de novo quando quiser.",
            1 },
        { "pkexec 127", "exit 127\n", false, "Instalação cancelada. Você pode tentar de novo quando quiser.",
            1 },
        // pkexec could not ask for the password at all: nothing was cancelled.
        { "pkexec 127 without a polkit agent",
            "echo 'Error getting authority: Error initializing authority: Could not connect' >&2; exit 127\n",
            false,
            "A instalação não concluiu. Error getting authority: Error initializing authority: Could not "
            "connect",
            1 },
        { "pkexec 127 not authorised",
            "echo 'Error executing command as another user: Not authorized' >&2; exit 127\n", false,
            "Instalação cancelada. Você pode tentar de novo quando quiser.", 1 },
        { "long failure", "printf '" + long_output + "'; exit 3\n", false,
            "A instalação não concluiu. " + std::string(240, 'y') + "…", 1 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both folders are wiped, since the rclone made by the first row would turn "success
        // without rclone" into a success.
        fs::remove_all(system_dir());
        fs::remove_all(root() / "userbin");
        const SystemSetting config = setting();
        const fs::path runs = root() / "runs.log";
        // The fake pkexec appends to this log, so lines of an earlier row would be counted again.
        fs::remove(runs);
        // The fake pkexec records its arguments, then runs them as the real one would.
        tool("pkexec", "echo \"$@\" >> '" + runs.string() + "'\nexec \"$@\"\n");
        std::string body;
        // rclone appears only while the fake manager runs, so the closing check has to search
        // afresh after the steps. touch sets no execute bit, so finding the file is enough for
        // that check.
        if (row.creates_rclone)
            body = fmt::format("touch '{}'\n", (system_dir() / "rclone").string());
        body += row.manager_body;
        tool("apt-get", body);

        std::vector<InstallEvent> events;
        run_install_steps(
            install_pkexec_steps(PackageFamily::Apt), [&](const InstallEvent& e) { events.push_back(e); },
            config);

        const std::string recorded = kestrun_test::read_file(runs);
        EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), row.want_runs) << recorded;
        // The step says "apt-get", but pkexec must receive the full path found in the system
        // folder.
        EXPECT_EQ(recorded.substr(0, recorded.find(' ')), (system_dir() / "apt-get").string());
        ASSERT_FALSE(events.empty());
        const auto* first = std::get_if<event::Progress>(&events.front());
        ASSERT_NE(first, nullptr);
        EXPECT_DOUBLE_EQ(first->fraction, 0.08);
        if (row.want_failure.empty()) {
            // Two steps give five events. Those at 0, 1 and 3 are Progress at 0.08, 0.505 and
            // 0.93, and Done closes the list.
            ASSERT_EQ(events.size(), 5U);
            EXPECT_TRUE(std::holds_alternative<event::Done>(events.back()));
            const auto& after_update = std::get<event::Progress>(events[1]);
            EXPECT_DOUBLE_EQ(after_update.fraction, 0.505);
            // The exact text shows that the environment variable reached the manager and that its
            // standard input was empty.
            EXPECT_EQ(after_update.log, "noninteractive update\n");
            EXPECT_DOUBLE_EQ(std::get<event::Progress>(events[3]).fraction, 0.93);
        } else {
            // The failure has to be the last event, with nothing reported after it.
            const auto* failed = std::get_if<event::Failed>(&events.back());
            ASSERT_NE(failed, nullptr);
            EXPECT_EQ(failed->message, row.want_failure);
        }
    }
}

TEST_F(RuntimeDepsTest, PkexecOnTheUserPathIsNeverRun)
{
    // The system folder holds no pkexec in this test, so the copy in the user's folder is the only
    // one there is.
    const SystemSetting config = setting();
    const fs::path marker = root() / "ran";
    const fs::path user_pkexec
        = write_file(root() / "userbin/pkexec", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    // The user's copy is made runnable, so a missing marker means that it was not chosen and not
    // that it could not start.
    fs::permissions(user_pkexec, fs::perms::owner_all);
    // With the manager present, the missing pkexec is what stops the installation.
    tool("apt-get", "exit 0\n");
    std::vector<InstallEvent> events;
    run_install_steps(
        install_pkexec_steps(PackageFamily::Apt), [&](const InstallEvent& e) { events.push_back(e); },
        config);
    ASSERT_EQ(events.size(), 2U);
    const auto& failed = std::get<event::Failed>(events.back());
    // The reason after the colon is left open and only the fixed opening is compared.
    EXPECT_TRUE(failed.message.starts_with("Não foi possível iniciar a instalação: ")) << failed.message;
    EXPECT_FALSE(fs::exists(marker));
}

} // namespace
