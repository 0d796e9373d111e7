// What the product's writes of rclone's configuration file must never do.
#include "kestrun/rclone/config_cmd.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/non_regular_files.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using kestrun_test::read_file;

namespace {

class RcloneConfigWriteTest : public kestrun_test::SandboxTest { };

std::string shown(const kestrun_rclone::RcloneError& error)
{
    return kestrun_core::Error(error).message();
}

} // namespace

// Four sign-ins finishing at once each write their own remote; every section is there at the end.
TEST_F(RcloneConfigWriteTest, SectionsWrittenFromSeveralProcessesAtOnceAreAllKept)
{
    constexpr int kProcesses = 6;
    constexpr int kRounds = 20;
    write_file(rclone_config(), "[theirs]\ntype = local\n");
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string name = fmt::format("r{}", i);
            for (int round = 0; round < kRounds; ++round)
                if (!kestrun_rclone::upsert_rclone_section(
                        name, fmt::format("[{}]\ntype = drive\nround = {}\n", name, round)))
                    ::_exit(1);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string text = read_file(rclone_config());
    EXPECT_NE(text.find("[theirs]\ntype = local\n"), std::string::npos) << text;
    for (int i = 0; i < kProcesses; ++i)
        EXPECT_NE(
            text.find(fmt::format("[r{}]\ntype = drive\nround = {}\n", i, kRounds - 1)), std::string::npos)
            << i << "\n"
            << text;
}

// RCLONE_CONFIG (or the usual path) naming something that is not a file: both the check made before a
// sign-in and the write after it refuse, naming the path, and leave it as it was (with /dev/null, a
// mode change would take the device away from every other user).
TEST_F(RcloneConfigWriteTest, SpecialFilesAtThePathAreRefusedAndLeftAsTheyWere)
{
    for (const auto& special : kestrun_test::special_files()) {
        SCOPED_TRACE(special.name);
        fs::remove_all(rclone_config().parent_path());
        special.make(rclone_config());
        const std::string before = kestrun_test::identity_of(rclone_config());

        const auto checked = kestrun_rclone::ensure_rclone_config_writable();
        ASSERT_FALSE(checked.has_value());
        EXPECT_NE(shown(checked.error()).find(rclone_config().string()), std::string::npos)
            << shown(checked.error());
        const auto written = kestrun_rclone::upsert_rclone_section("gd", "[gd]\ntype = drive\n");
        ASSERT_FALSE(written.has_value());
        EXPECT_NE(shown(written.error()).find(rclone_config().string()), std::string::npos)
            << shown(written.error());

        EXPECT_EQ(kestrun_test::identity_of(rclone_config()), before);
        for (const auto& entry : fs::directory_iterator(rclone_config().parent_path()))
            EXPECT_EQ(entry.path(), rclone_config()) << "left behind";
    }
}
