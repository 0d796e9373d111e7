// What the first download could not carry reads as a failure, as in any later cycle, and a finished
// first download is not run again for it: through the built program with the real rclone and a local
// folder standing in for the cloud.
#include <array>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/rclone_remote.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAccount = "9b2e4d6f-1a3c-4e5b-8d7f-0a1b2c3d4e5f";

class FirstDownloadFailuresTest : public kestrun_test::RcloneRemoteTest {
protected:
    [[nodiscard]] fs::path mirror() const { return home() / "GoogleDrive"; }
    [[nodiscard]] fs::path state_file() const { return data_home() / "kestrun-cloud-sync/state.db"; }

    void write_config()
    {
        write_file(config_home() / "kestrun-cloud-sync/config.toml",
            fmt::format("[[accounts]]\nid = \"{}\"\nprovider = \"google_drive\"\nrclone_remote = \"{}\"\n"
                        "label = \"Drive\"\nmount_path = \"{}\"\nsync_mode = \"mirrored\"\nenabled = true\n",
                kAccount, kRemote, mirror().string()));
    }

    kestrun_test::ProcessResult cycle()
    {
        auto result = kestrun_test::run_process({ KESTRUN_DAEMON_BIN, "mirror-now", "--account", kAccount },
            { { "QUILLMERE_LOG", "warn" } }, 120s);
        EXPECT_FALSE(result.timed_out);
        return result;
    }

    [[nodiscard]] std::string sql(const std::string& query) const
    {
        auto result = kestrun_test::run_process({ "sqlite3", state_file().string(), query }, {}, 30s);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        while (!result.out.empty() && result.out.back() == '\n')
            result.out.pop_back();
        return result.out;
    }
};

struct RefusalCase {
    const char* name;
    // Cloud files besides Docs/a.txt, which the local link "Docs" keeps out.
    std::vector<const char*> others;
};

TEST_F(FirstDownloadFailuresTest, ARefusedPathFailsTheFirstDownloadAndEveryLaterCycleByName)
{
    const std::array<RefusalCase, 2> cases { {
        { "a link beside files the cloud brings", { "top.txt", "Fotos/b.jpg" } },
        { "a root holding only the link", {} },
    } };
    for (const RefusalCase& row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove_all(mirror());
        fs::remove_all(cloud());
        fs::remove_all(root() / "outside");
        fs::remove(state_file());
        write_file(cloud() / "Docs/a.txt", "cloud a");
        for (const char* other : row.others)
            write_file(cloud() / other, fmt::format("cloud [{}]", other));
        write_file(root() / "outside/mine.txt", "the user's own");
        fs::create_directories(mirror());
        fs::create_directory_symlink(root() / "outside", mirror() / "Docs");
        write_config();

        const auto first = cycle();
        EXPECT_EQ(first.exit_status, 1) << first.err << first.out;
        EXPECT_NE(first.err.find("1 transferência(s) falharam"), std::string::npos) << first.err;
        EXPECT_NE(first.err.find("Docs"), std::string::npos) << first.err;
        EXPECT_EQ(sql("SELECT count(*) FROM sync_events WHERE kind = 'mirror_failed'"), "1");
        for (const char* other : row.others)
            EXPECT_EQ(kestrun_test::read_file(mirror() / other), fmt::format("cloud [{}]", other));

        // An ordinary cycle next: the same refusal, by name, and no second first download.
        const auto second = cycle();
        EXPECT_EQ(second.exit_status, 1) << second.err << second.out;
        EXPECT_NE(second.err.find("transferência(s) falharam"), std::string::npos) << second.err;
        EXPECT_EQ(sql("SELECT count(*) FROM sync_events WHERE message LIKE 'initial_copy%'"), "1");
        EXPECT_EQ(sql("SELECT count(*) FROM sync_events WHERE kind = 'mirror_cycle' AND message LIKE "
                      "'up=0 down=0%'"),
            "1");
        EXPECT_EQ(kestrun_test::read_file(root() / "outside/mine.txt"), "the user's own");
        EXPECT_FALSE(fs::exists(root() / "outside/a.txt"));
        EXPECT_TRUE(fs::is_symlink(mirror() / "Docs"));
    }
}

// A path that fits under the folder but not under the first download's staging folder.
TEST_F(FirstDownloadFailuresTest, APathTooLongForStagingFailsByNameAndTheNextCycleBringsIt)
{
    const std::string root_text = mirror().string() + "/";
    std::string relative;
    while (root_text.size() + relative.size() + 201 < PATH_MAX - 60)
        relative += std::string(200, 'd') + "/";
    relative += std::string(PATH_MAX - 10 - root_text.size() - relative.size(), 'f');
    ASSERT_LT(root_text.size() + relative.size(), static_cast<std::size_t>(PATH_MAX));
    write_file(cloud() / relative, "deep");
    write_file(cloud() / "top.txt", "top");
    write_config();

    const auto first = cycle();
    EXPECT_EQ(first.exit_status, 1) << first.err;
    EXPECT_NE(first.err.find("1 transferência(s) falharam"), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("caminho longo demais"), std::string::npos) << first.err;
    EXPECT_EQ(kestrun_test::read_file(mirror() / "top.txt"), "top");
    // The first download is done: the next cycle brings the file by itself, and the one after is idle.
    const auto second = cycle();
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(kestrun_test::read_file(mirror() / relative), "deep");
    const auto third = cycle();
    EXPECT_EQ(third.exit_status, 0) << third.err;
    EXPECT_EQ(sql("SELECT message FROM sync_events WHERE kind = 'mirror_cycle' ORDER BY id DESC LIMIT 1")
                  .substr(0, 11),
        "up=0 down=0");
    EXPECT_EQ(sql("SELECT count(*) FROM sync_events WHERE message LIKE 'initial_copy%'"), "1");
}

} // namespace
