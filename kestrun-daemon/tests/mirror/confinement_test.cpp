// Where the engine writes, and under which names: through the built program with the real rclone and a
// local folder standing in for the cloud. Names are used byte for byte in both directions, links the
// user keeps in the folder are never written through, and removing an account keeps what only this
// computer holds.
#include <array>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/core/state.hpp"
#include "mirror_support.hpp"
#include "service.hpp"
#include "support/process.hpp"
#include "support/rclone_remote.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both the generated config.toml and the `--account` argument use this id, so the daemon run and
// the purge act on the same account.
constexpr const char* kAccount = "7d3b1f59-4c2e-4a8d-b6e0-5f1a3c7e9b24";

// Drops the folder marker at the top level and everything under the conflict folder, so that a
// mirror can be compared directly with the cloud. The match is on the whole relative path:
// `docs/.directory` would stay in the list.
std::vector<std::string> user_files(const fs::path& folder)
{
    auto files = mirror_test::files_below(folder);
    std::erase_if(files, [](const std::string& file) {
        return file == ".directory" || file.starts_with(".kestrun-conflicts/");
    });
    return files;
}

// Tests write a config.toml, run the daemon's binary for one cycle in a process of its own, and
// judge it by the files on both sides and the rows in state.db. A cycle therefore starts from what
// the one before it left on disk.
class ConfinementTest : public kestrun_test::RcloneRemoteTest {
protected:
    [[nodiscard]] fs::path mirror() const { return home() / "GoogleDrive"; }
    [[nodiscard]] fs::path state_file() const { return data_home() / "kestrun-cloud-sync/state.db"; }

    // An empty `folders` turns sync_all on. Otherwise sync_all is false and the names become a
    // TOML array: { "Docs", "Pics" } gives `sync_folders = ["Docs", "Pics"]`. Values go between
    // the quotes as they are, so pass names without quotes or backslashes.
    void write_config(const char* provider, bool initial_done, const std::vector<std::string>& folders = {})
    {
        std::string list;
        for (const auto& folder : folders)
            list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", folder);
        write_file(config_home() / "kestrun-cloud-sync/config.toml",
            fmt::format("[[accounts]]\nid = \"{}\"\nprovider = \"{}\"\nrclone_remote = \"{}\"\n"
                        "label = \"Drive\"\nmount_path = \"{}\"\nsync_mode = \"mirrored\"\nenabled = true\n"
                        "sync_all = {}\nsync_folders = [{}]\ninitial_mirror_done = {}\n",
                kAccount, provider, kRemote, mirror().string(), folders.empty() ? "true" : "false", list,
                initial_done ? "true" : "false"));
    }

    // The exit status is left to the caller, because the link test wants 1 where the others want
    // 0. Only a timeout is a failure for every caller.
    kestrun_test::ProcessResult cycle()
    {
        auto result = kestrun_test::run_process({ KESTRUN_DAEMON_BIN, "mirror-now", "--account", kAccount },
            { { "QUILLMERE_LOG", "warn" } }, 120s);
        EXPECT_FALSE(result.timed_out);
        return result;
    }

    // Reads the database from outside with the sqlite3 tool, so a check sees what was committed.
    // Trailing newlines are stripped to let a count compare equal to plain text such as "7";
    // newlines between rows stay.
    [[nodiscard]] std::string sql(const std::string& query) const
    {
        auto result = kestrun_test::run_process({ "sqlite3", state_file().string(), query }, {}, 30s);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        while (!result.out.empty() && result.out.back() == '\n')
            result.out.pop_back();
        return result.out;
    }
};

// Three cycles: the first brings the cloud names down, the second sends the local ones up, the
// third must find nothing. Each content carries its own name in brackets, so a file that landed on
// its twin shows as wrong content and not just as a missing file.
TEST_F(ConfinementTest, NamesArriveUnderTheirOwnBytesInBothDirections)
{
    // Each name beside its trimmed or re-cut twin, each with content of its own.
    static constexpr std::array<const char*, 7> kCloudNames { "report.txt ", "report.txt", " report.txt",
        "Meeting 10:30.txt", "back\\slash.txt", "Pasta /inner.txt", "Pasta/inner.txt" };
    // Here a colon and a backslash are ordinary name bytes: `back\slash.txt` is one file in the
    // root, while `Pasta ` and `Pasta` are two separate folders.
    for (const char* name : kCloudNames)
        write_file(cloud() / name, fmt::format("cloud [{}]", name));
    write_config("google_drive", false);
    const auto first = cycle();
    ASSERT_EQ(first.exit_status, 0) << first.err << first.out;
    for (const char* name : kCloudNames) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kestrun_test::read_file(mirror() / name), fmt::format("cloud [{}]", name));
    }
    // Seven files must give seven rows. Two twins folded into one key would lower the count even
    // if both files had reached the disk.
    EXPECT_EQ(sql("SELECT count(*) FROM mirror_index"), std::to_string(kCloudNames.size()));

    static constexpr std::array<const char*, 5> kLocalNames { "notes.txt ", " notes.txt", "at 10:30.txt",
        "up\\back.txt", "Nova /deep.txt" };
    // This is the trimmed form of two of the names written next, so it must come through their
    // upload with its own content.
    write_file(mirror() / "notes.txt", "plain notes");
    for (const char* name : kLocalNames)
        write_file(mirror() / name, fmt::format("local [{}]", name));
    const auto second = cycle();
    ASSERT_EQ(second.exit_status, 0) << second.err << second.out;
    for (const char* name : kLocalNames) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kestrun_test::read_file(cloud() / name), fmt::format("local [{}]", name));
    }
    EXPECT_EQ(kestrun_test::read_file(cloud() / "notes.txt"), "plain notes");
    // Files already in step must keep their content through the second cycle: sending `report.txt
    // ` up again as `report.txt` would replace its twin.
    for (const char* name : kCloudNames) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kestrun_test::read_file(cloud() / name), fmt::format("cloud [{}]", name));
    }
    // The reads by name above cannot see a surplus file, such as a second copy under an altered
    // name. Equal lists do: 7 from the cloud and 6 written locally make 13 on each side.
    EXPECT_EQ(user_files(mirror()), user_files(cloud()));

    // Nothing is left to do: no name was read as another.
    const auto third = cycle();
    ASSERT_EQ(third.exit_status, 0) << third.err;
    EXPECT_TRUE(sql("SELECT message FROM sync_events WHERE kind = 'mirror_cycle' ORDER BY id DESC LIMIT 1")
                    .starts_with("up=0 down=0"));
    EXPECT_EQ(sql("SELECT count(*) FROM conflicts"), "0");
}

// A link the user keeps in the folder when the first download runs.
struct LinkCase {
    const char* name;
    const char* provider;
    // The chosen folders; empty: the whole account.
    std::vector<std::string> folders;
    // The link's path in the mirror folder, and whether it points at a folder.
    const char* link;
    bool to_folder;
    // The cloud file that would be written through it.
    const char* cloud_file;
};

TEST_F(ConfinementTest, TheFirstDownloadNeverWritesThroughALink)
{
    // The last row links a file that lies outside the chosen folder `Docs`. It still has to be
    // refused by name, which shows that the root's files are handled even when folders are chosen.
    const std::array<LinkCase, 4> cases { {
        { "a linked file, whole account", "google_drive", {}, "victim.txt", false, "victim.txt" },
        { "a linked folder, whole account", "google_drive", {}, "Elsewhere", true, "Elsewhere/victim.txt" },
        { "a linked folder inside a chosen folder", "google_drive", { "Docs" }, "Docs/Elsewhere", true,
            "Docs/Elsewhere/victim.txt" },
        { "a linked file among the root's files", "onedrive", { "Docs" }, "victim.txt", false, "victim.txt" },
    } };
    for (const LinkCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row has to be a first download again. Index rows kept from the row before would
        // describe files that are gone, so the database goes too. Removing something that does not
        // exist yet is no error.
        fs::remove_all(mirror());
        fs::remove_all(cloud());
        fs::remove_all(root() / "outside");
        fs::remove(state_file());
        write_file(root() / "outside/victim.txt", "the user's own file");
        write_file(cloud() / row.cloud_file, "cloud content that must not land outside");
        write_file(cloud() / "Docs/normal.txt", "normal");
        // For `Docs/Elsewhere` this makes a real `Docs`, so just the last part of the path is a
        // link.
        fs::create_directories((mirror() / row.link).parent_path());
        if (row.to_folder)
            fs::create_directory_symlink(root() / "outside", mirror() / row.link);
        else
            fs::create_symlink(root() / "outside/victim.txt", mirror() / row.link);
        write_config(row.provider, false, row.folders);

        const auto run = cycle();
        // The refused path is a failed transfer, named, as in any later cycle.
        EXPECT_EQ(run.exit_status, 1) << run.err << run.out;
        // Three kinds of damage are told apart: the target overwritten, a new file dropped beside
        // it, and the link itself replaced by a real file or folder.
        EXPECT_EQ(kestrun_test::read_file(root() / "outside/victim.txt"), "the user's own file");
        EXPECT_EQ(mirror_test::files_below(root() / "outside"), std::vector<std::string> { "victim.txt" });
        EXPECT_TRUE(fs::is_symlink(mirror() / row.link));
        // One refused path must not stop the download: the ordinary file still arrives although
        // the run ends with status 1.
        EXPECT_EQ(kestrun_test::read_file(mirror() / "Docs/normal.txt"), "normal");
        EXPECT_NE(run.out.find("recusado no download inicial"), std::string::npos) << run.out;
    }
}

TEST_F(ConfinementTest, RemovingAnAccountKeepsWhatOnlyThisComputerHolds)
{
    write_file(cloud() / "synced.txt", "in both places");
    write_file(cloud() / "changed.txt", "as first synchronised");
    write_file(cloud() / "docs/conflicted.txt", "cloud side");
    write_config("google_drive", false);
    ASSERT_EQ(cycle().exit_status, 0);
    ASSERT_EQ(kestrun_test::read_file(mirror() / "synced.txt"), "in both places");
    // Both sides now differ from what the first cycle synchronised, which makes this a conflict
    // and not a plain upload or download.
    write_file(mirror() / "docs/conflicted.txt", "local side, changed here");
    write_file(cloud() / "docs/conflicted.txt", "cloud side, changed there too");
    ASSERT_EQ(cycle().exit_status, 0);
    // One query gives both paths, joined by `|`. The split is at the first `|`, so the local path
    // must not contain one.
    const std::string copies
        = sql("SELECT local_copy || '|' || remote_copy FROM conflicts WHERE resolved = 0");
    ASSERT_NE(copies.find('|'), std::string::npos) << copies;
    const fs::path local_copy = copies.substr(0, copies.find('|'));
    const fs::path remote_copy = copies.substr(copies.find('|') + 1);
    ASSERT_TRUE(fs::exists(local_copy));
    // Not yet uploaded: written or changed after the last cycle.
    write_file(mirror() / "unsynced.txt", "written here, never uploaded");
    // The cloud has this file too, but with the older text, so deleting it here would lose the
    // edit.
    write_file(mirror() / "changed.txt", "changed here since, not uploaded");

    auto opened = kestrun_cloud_syncd::SyncService::open();
    ASSERT_TRUE(opened.has_value()) << opened.error().render();
    ASSERT_TRUE(opened->remove_account_purge(kAccount, true).has_value());

    EXPECT_FALSE(fs::exists(mirror() / "synced.txt"));
    EXPECT_EQ(kestrun_test::read_file(mirror() / "unsynced.txt"), "written here, never uploaded");
    EXPECT_EQ(kestrun_test::read_file(mirror() / "changed.txt"), "changed here since, not uploaded");
    EXPECT_EQ(kestrun_test::read_file(mirror() / "docs/conflicted.txt"), "local side, changed here");
    EXPECT_EQ(kestrun_test::read_file(local_copy), "local side, changed here");
    EXPECT_TRUE(fs::exists(remote_copy));
    const std::string event = sql("SELECT message FROM sync_events WHERE kind = 'remove_account'");
    EXPECT_NE(event.find(mirror().string()), std::string::npos) << event;
    // The five are unsynced.txt, changed.txt, docs/conflicted.txt and the two saved conflict
    // copies. synced.txt is not among them, as it was deleted.
    EXPECT_NE(event.find("5 arquivo(s) sem cópia na nuvem mantido(s)"), std::string::npos) << event;
    // The purge deletes on this computer only; the cloud file must outlive its local copy.
    EXPECT_EQ(kestrun_test::read_file(cloud() / "synced.txt"), "in both places");
}

} // namespace
