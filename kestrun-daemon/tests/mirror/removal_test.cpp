// Removing an account, alone or with all the others, deletes a file of its folder only when the cloud,
// listed for the removal, holds that same version: through the built program with the real rclone and
// a local folder standing in for the cloud.
#include <array>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "mirror_support.hpp"
#include "service.hpp"
#include "support/process.hpp"
#include "support/rclone_remote.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAccount = "3e9a6c21-7b4d-4f8e-a5c0-1d2b3e4f5a6b";

class RemovalTest : public kestrun_test::RcloneRemoteTest {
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

    // The files of the folder the user could still need: the staged and noise files go either way.
    [[nodiscard]] std::set<std::string> user_files() const
    {
        std::set<std::string> files;
        if (!fs::exists(mirror()))
            return files;
        for (const std::string& file : mirror_test::files_below(mirror()))
            if (file != ".directory" && !file.starts_with(".kestrun-conflicts/"))
                files.insert(file);
        return files;
    }
};

enum class Removal : std::uint8_t { OneAccount, Everything };

// What happened between the last cycle and the removal.
enum class Change : std::uint8_t {
    // A/b.txt deleted in the cloud; a cycle kept the local copy.
    DeletedInTheCloud,
    // same.txt saved again with as many bytes, in the second its row recorded.
    SavedInTheSameSecond,
    // edited.txt replaced in the cloud by another version of the same size.
    EditedInTheCloud,
    // The cloud cannot be listed at all.
    ListingFails,
};

struct RemovalCase {
    const char* name;
    Removal removal;
    Change change;
    // What stays in the folder; everything else there went.
    std::set<std::string> kept;
    bool fails;
};

TEST_F(RemovalTest, OnlyWhatTheCloudHoldsNowGoes)
{
    const std::set<std::string> all { "A/b.txt", "edited.txt", "same.txt", "synced.txt" };
    const std::array<RemovalCase, 8> cases { {
        { "deleted in the cloud, one account", Removal::OneAccount, Change::DeletedInTheCloud, { "A/b.txt" },
            false },
        { "deleted in the cloud, everything", Removal::Everything, Change::DeletedInTheCloud, { "A/b.txt" },
            false },
        { "saved in the same second, one account", Removal::OneAccount, Change::SavedInTheSameSecond,
            { "same.txt" }, false },
        { "saved in the same second, everything", Removal::Everything, Change::SavedInTheSameSecond,
            { "same.txt" }, false },
        { "edited in the cloud, one account", Removal::OneAccount, Change::EditedInTheCloud, { "edited.txt" },
            false },
        { "edited in the cloud, everything", Removal::Everything, Change::EditedInTheCloud, { "edited.txt" },
            false },
        { "listing fails, one account", Removal::OneAccount, Change::ListingFails, all, true },
        { "listing fails, everything", Removal::Everything, Change::ListingFails, all, true },
    } };
    for (const RemovalCase& row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove_all(mirror());
        fs::remove_all(cloud());
        fs::remove_all(root() / "cloud-away");
        fs::remove(state_file());
        write_file(cloud() / "synced.txt", "in both places");
        write_file(cloud() / "A/b.txt", "deleted on the web later");
        write_file(cloud() / "same.txt", "one");
        write_file(cloud() / "edited.txt", "first");
        write_config();
        ASSERT_EQ(cycle().exit_status, 0);
        ASSERT_EQ(user_files(), all);

        switch (row.change) {
        case Change::DeletedInTheCloud: {
            fs::remove(cloud() / "A/b.txt");
            const auto kept = cycle();
            ASSERT_EQ(kept.exit_status, 0) << kept.err << kept.out;
            ASSERT_EQ(kestrun_test::read_file(mirror() / "A/b.txt"), "deleted on the web later");
            break;
        }
        case Change::SavedInTheSameSecond: {
            const std::int64_t second = std::stoll(sql(fmt::format(
                "SELECT mtime_secs FROM mirror_index WHERE relative_path = 'same.txt' AND account_id = '{}'",
                kAccount)));
            write_file(mirror() / "same.txt", "two");
            struct stat before { };
            ASSERT_EQ(::stat((mirror() / "same.txt").c_str(), &before), 0);
            // Later in the same second than the recorded version, whatever fraction that one had.
            const long fraction = before.st_mtim.tv_nsec == 999'999'999 ? 999'999'998 : 999'999'999;
            const timespec times[2] = { { second, fraction }, { second, fraction } };
            ASSERT_EQ(::utimensat(AT_FDCWD, (mirror() / "same.txt").c_str(), times, 0), 0);
            break;
        }
        case Change::EditedInTheCloud:
            write_file(cloud() / "edited.txt", "later");
            break;
        case Change::ListingFails:
            fs::rename(cloud(), root() / "cloud-away");
            break;
        }

        auto service = kestrun_cloud_syncd::SyncService::open();
        ASSERT_TRUE(service.has_value()) << service.error().render();
        const auto removed = row.removal == Removal::OneAccount
            ? service->remove_account_purge(kAccount, true)
            : service->purge_all_local_data();

        EXPECT_EQ(user_files(), row.kept);
        EXPECT_TRUE(service->config().accounts.empty());
        ASSERT_EQ(removed.has_value(), !row.fails) << (removed ? "" : removed.error().render());
        const std::string kept_text = fmt::format("{} arquivo(s)", row.kept.size());
        if (row.fails) {
            EXPECT_NE(removed.error().message().find("nenhum arquivo"), std::string::npos)
                << removed.error().message();
            EXPECT_NE(removed.error().message().find(kept_text), std::string::npos)
                << removed.error().message();
            EXPECT_NE(removed.error().message().find(mirror().string()), std::string::npos);
        }
        if (row.removal == Removal::OneAccount || row.fails) {
            const std::string event = sql("SELECT message FROM sync_events WHERE kind = 'remove_account'");
            EXPECT_NE(event.find(kept_text), std::string::npos) << event;
            EXPECT_NE(event.find(mirror().string()), std::string::npos) << event;
        }
        if (row.change == Change::SavedInTheSameSecond) {
            EXPECT_EQ(kestrun_test::read_file(mirror() / "same.txt"), "two");
        }
        // The cloud is never touched by a removal.
        const fs::path cloud_now = row.change == Change::ListingFails ? root() / "cloud-away" : cloud();
        EXPECT_EQ(kestrun_test::read_file(cloud_now / "synced.txt"), "in both places");
    }
}

} // namespace
