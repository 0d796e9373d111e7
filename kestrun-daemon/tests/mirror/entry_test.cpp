/*
 * Exercises preparing, stopping and removing a mirror inside a sandboxed home folder, with a state
 * database and, in one test, real rclone mounts. Most tests hold their accounts in memory and call
 * the engine directly under its lock; the ones about pausing and account removal write a
 * configuration file and go through the whole service. The tests then compare what is left behind:
 * the configuration in memory and on disk, the progress record, the events in the database and the
 * files in the folders. Mounts a test starts are recorded in the fixture, which takes them down
 * before the base fixture's own teardown.
 */
#include <array>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "kestrun/rclone/mount.hpp"
#include "mirror/entry.hpp"
#include "mirror/progress.hpp"
#include "mirror_support.hpp"
#include "service.hpp"
#include "support/process.hpp"
#include "support/rclone_remote.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun_cloud_syncd::SyncService;
using mirror_test::SharedEngine;
namespace mirror = kestrun_cloud_syncd::mirror;

constexpr const char* kFirst = "5c0e5a52-7d0e-4a53-9f3c-1c2b3d4e5f60";
constexpr const char* kSecond = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// One account as a test spells it. The provider and mode stay as configuration text because the
// same value feeds both the written file and the in-memory configuration, where text that does not
// parse throws from `.value()`.
struct Account {
    std::string id;
    std::string provider;
    std::string label;
    fs::path mount_path;
    std::string sync_mode;
    bool enabled;
};

// Both are needed: the device to mount at all, and the helper because TearDown runs it to unmount.
bool have_fuse()
{
    return fs::exists("/dev/fuse") && fs::exists("/usr/bin/fusermount3");
}

class MirrorEntryTest : public kestrun_test::RcloneRemoteTest {
protected:
    // The rclone processes go first, then the mount points, then the base teardown, so nothing is
    // still mounted on a test's folders when the base fixture takes over.
    void TearDown() override
    {
        for (const auto& folder : mounted_) {
            // A process killed this way gets no chance to unmount, which is why fusermount3 runs
            // afterwards. Its `-z` detaches the folder even while it is busy, and its result is
            // dropped because the test may already have released the mount.
            for (const pid_t pid : kestrun_rclone::find_rclone_mount_processes(folder))
                ::kill(pid, SIGKILL);
            static_cast<void>(
                kestrun_test::run_process({ "/usr/bin/fusermount3", "-uz", folder.string() }, {}, 10s));
        }
        RcloneRemoteTest::TearDown();
    }

    [[nodiscard]] fs::path config_file() const { return config_home() / "kestrun-cloud-sync/config.toml"; }
    [[nodiscard]] fs::path state_file() const { return data_home() / "kestrun-cloud-sync/state.db"; }
    [[nodiscard]] fs::path google_folder() const { return home() / "GoogleDrive"; }

    // Values go into the quoted strings without escaping, so labels and paths must hold no quote
    // or backslash. Each account uses the same remote.
    void write_config(const std::vector<Account>& accounts)
    {
        std::string text;
        for (const auto& account : accounts)
            text += fmt::format("\n[[accounts]]\nid = \"{}\"\nprovider = \"{}\"\nrclone_remote = \"{}\"\n"
                                "label = \"{}\"\nmount_path = \"{}\"\nsync_mode = \"{}\"\nenabled = {}\n",
                account.id, account.provider, kRemote, account.label, account.mount_path.string(),
                account.sync_mode, account.enabled ? "true" : "false");
        write_file(config_file(), text);
    }

    // Throws instead of asserting, because a fatal gtest assertion can only be used in a function
    // returning void; gtest reports the exception as a failure of the test.
    [[nodiscard]] SyncService open_service()
    {
        auto opened = SyncService::open();
        if (!opened)
            throw std::runtime_error(opened.error().render());
        return std::move(*opened);
    }

    // The accounts held in memory for the engine alone: no configuration file until the engine saves one.
    [[nodiscard]] static SharedEngine open_engine(const std::vector<Account>& accounts)
    {
        std::vector<kestrun_core::AccountConfig> configured;
        for (const auto& account : accounts) {
            auto entry = mirror_test::mirror_account(account.id,
                kestrun_core::Provider::from_config_text(account.provider).value(), kRemote,
                account.mount_path);
            // Replaces the label and the defaults that `mirror_account` gives, so a test can start
            // from, say, a disabled online-only account.
            entry.label = account.label;
            entry.sync_mode = kestrun_core::SyncMode::parse(account.sync_mode).value();
            entry.enabled = account.enabled;
            configured.push_back(std::move(entry));
        }
        auto opened = mirror_test::open_engine(mirror_test::config_of(std::move(configured)));
        if (!opened)
            throw std::runtime_error(opened.error().render());
        return std::move(*opened);
    }
    // The lock is a temporary that lives until the end of the return statement: the whole call
    // runs with the engine held, and the test can lock it again as soon as this returns.
    [[nodiscard]] static kestrun_core::Result<void> prepare(const SharedEngine& engine, const std::string& id)
    {
        return mirror::prepare_mirror(*mirror_test::lend(engine), id);
    }
    [[nodiscard]] static kestrun_core::Result<void> stop(const SharedEngine& engine, const std::string& id)
    {
        return mirror::stop_mirror(*mirror_test::lend(engine), id);
    }

    // Asks the database through the sqlite3 command-line tool, apart from the engine's own
    // connection. Trailing newlines are cut, so a count printed as "0\n" compares equal to "0". A
    // failing query marks the test failed but still returns whatever was printed.
    [[nodiscard]] std::string sql(const std::string& query) const
    {
        auto result = kestrun_test::run_process({ "sqlite3", state_file().string(), query }, {}, 30s);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        while (!result.out.empty() && result.out.back() == '\n')
            result.out.pop_back();
        return result.out;
    }

    // Starts a real `rclone mount` of the stand-in cloud on the folder, left running like one from an
    // earlier run of the service.
    void mount_leftover(const fs::path& folder)
    {
        fs::create_directories(folder);
        // Recorded before the mount starts, so TearDown cleans up even when an assertion below
        // leaves this helper early.
        mounted_.push_back(folder);
        // With `--daemon` the command returns while the mount goes on in a background process,
        // which is what a leftover mount looks like.
        const auto started = kestrun_test::run_process(
            { real_rclone().string(), "mount", std::string(kRemote) + ":", folder.string(), "--daemon" }, {},
            30s);
        ASSERT_EQ(started.exit_status, 0) << started.err;
        ASSERT_TRUE(kestrun_test::wait_for([&] { return kestrun_rclone::is_mountpoint(folder); }, 10s));
    }

    // Folders given to `mount_leftover`, kept even after a test has released them.
    std::vector<fs::path> mounted_;
};

// What the service adds around the engine's entry, through the service itself.
class MirrorEntryServiceTest : public MirrorEntryTest { };

TEST_F(MirrorEntryServiceTest, PausedIsRefusedBeforeAnythingChanges)
{
    // Folder, mode and enabled flag all differ from what a successful prepare sets, so a partial
    // change would show in the file or in memory.
    write_config({ { kFirst, "google_drive", "Drive", root() / "elsewhere", "online_only", false } });
    const std::string before = kestrun_test::read_file(config_file());
    auto service = open_service();
    service.set_paused(true);
    const auto prepared = service.prepare_mirror(kFirst);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message(), "sync pausado");
    EXPECT_EQ(kestrun_test::read_file(config_file()), before);
    EXPECT_FALSE(fs::exists(google_folder() / ".kestrun-conflicts"));
    EXPECT_EQ(service.config().accounts.front().mount_path, root() / "elsewhere");

    // With the pause lifted, the unknown id is what gets the call refused, not the pause.
    service.set_paused(false);
    const auto unknown = service.prepare_mirror("no-such-account");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "conta não encontrada");
}

TEST_F(MirrorEntryTest, MovesTheAccountToItsProvidersFolderAndLeavesTheOldFiles)
{
    write_file(root() / "old-folder/keep.txt", "kept");
    struct Row {
        const char* name;
        const char* provider;
        const char* folder;
    };
    static constexpr std::array kRows {
        Row { "Google Drive", "google_drive", "GoogleDrive" },
        Row { "OneDrive", "one_drive", "OneDrive" },
    };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        // Each row's account is the one in the file: a save applies its change to the file as it stands,
        // and the row before left its own account there.
        const auto paths = kestrun_core::AppPaths::resolve();
        ASSERT_TRUE(paths.has_value());
        std::error_code ignored;
        fs::remove(paths->config_file(), ignored);
        const auto engine = open_engine(
            { { kFirst, row.provider, "Minha conta", root() / "old-folder", "online_only", false } });
        ASSERT_TRUE(prepare(engine, kFirst).has_value());
        const fs::path folder = home() / row.folder;
        // A copy, since `config()` refers into the guarded host and the lock ends with this
        // statement.
        const kestrun_core::AccountConfig account = engine->lock()->config().accounts.front();
        EXPECT_EQ(account.mount_path, folder);
        EXPECT_EQ(account.sync_mode, kestrun_core::SyncMode::Mirrored);
        EXPECT_TRUE(account.enabled);
        // `open_engine` writes no configuration file and the old one was removed above, so what
        // loads here was saved by the prepare call.
        auto saved = kestrun_core::AppConfig::load(engine->lock()->paths());
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->accounts.front(), account);
        EXPECT_TRUE(fs::is_directory(folder / ".kestrun-conflicts"));
        EXPECT_EQ(kestrun_test::read_file(root() / "old-folder/keep.txt"), "kept");
        auto root_for = mirror::mirror_root_for(engine->lock()->config(), kFirst);
        ASSERT_TRUE(root_for.has_value());
        EXPECT_EQ(*root_for, folder);

        // The progress handle has a lock of its own, so the records can be read later without
        // holding the engine.
        const auto progress = engine->lock()->progress();
        const auto record = progress->lock()->at(kFirst);
        EXPECT_EQ(record.phase, "scanning");
        EXPECT_EQ(record.message, "Preparando espelho…");
        EXPECT_EQ(record.account_label, "Minha conta");

        // Again: the same steps, a second event, and the record back to "scanning".
        kestrun_core::SyncProgress done;
        // Without this the record would still say "scanning" from the first call, and the check
        // after the second would prove nothing.
        done.phase = "done";
        mirror::set_progress(progress, kFirst, done);
        ASSERT_TRUE(prepare(engine, kFirst).has_value());
        EXPECT_EQ(progress->lock()->at(kFirst).phase, "scanning");
        // Each prepare adds one event whose message is the folder, so two calls on /h/GoogleDrive
        // give "/h/GoogleDrive|/h/GoogleDrive".
        EXPECT_EQ(
            sql(fmt::format("SELECT group_concat(message, '|') FROM sync_events WHERE kind = 'mirror_start' "
                            "AND account_id = '{}'",
                kFirst)),
            fmt::format("{0}|{0}", folder.string()));
        ASSERT_TRUE(stop(engine, kFirst).has_value());
        // Both rows use the same account id and database; with the first row's two events left in
        // place, the second row would read four messages.
        static_cast<void>(sql("DELETE FROM sync_events"));
    }
}

TEST_F(MirrorEntryTest, ASecondAccountOfAProviderCannotShareTheFolder)
{
    const auto engine
        = open_engine({ { kFirst, "google_drive", "Trabalho", google_folder(), "mirrored", true },
            { kSecond, "google_drive", "Pessoal", root() / "pessoal", "online_only", false } });
    const auto refused = prepare(engine, kSecond);
    ASSERT_FALSE(refused.has_value());
    // The refusal names the label of the account that holds the folder, not the one that asked.
    EXPECT_NE(refused.error().message().find("já é o espelho da conta Trabalho"), std::string::npos)
        << refused.error().message();
    // The refused account keeps its own folder and stays disabled: the check comes before any
    // change to it.
    const kestrun_core::AccountConfig second = engine->lock()->config().accounts.back();
    EXPECT_FALSE(second.enabled);
    EXPECT_EQ(second.mount_path, root() / "pessoal");

    // Once the first is switched off, the second may take the folder.
    ASSERT_TRUE(stop(engine, kFirst).has_value());
    // Stopping does not clear the first account's `mount_path`, so what frees the folder is its
    // being switched off, not its path. The roles are then reversed, and the first account is the
    // one refused.
    EXPECT_TRUE(prepare(engine, kSecond).has_value());
    EXPECT_FALSE(prepare(engine, kFirst).has_value());
}

TEST_F(MirrorEntryTest, AFolderReplacedByALinkOrAFileIsRefusedAndNothingWrittenThroughIt)
{
    struct Row {
        const char* name;
        bool link;
        const char* refusal;
    };
    for (const Row& row : { Row { "a link", true, "é um link simbólico (aponta para " },
             Row { "a file", false, "não é uma pasta" } }) {
        SCOPED_TRACE(row.name);
        // `remove_all` on a symbolic link removes the link itself and not its target, so the
        // second row can clear the first row's link this way.
        fs::remove_all(google_folder());
        fs::remove_all(root() / "elsewhere");
        write_file(root() / "elsewhere/private.txt", "not the mirror's");
        if (row.link)
            fs::create_directory_symlink(root() / "elsewhere", google_folder());
        else
            write_file(google_folder(), "a file");
        const auto engine
            = open_engine({ { kFirst, "google_drive", "Drive", google_folder(), "online_only", false } });
        const auto refused = prepare(engine, kFirst);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().message().find(row.refusal), std::string::npos)
            << refused.error().message();
        EXPECT_NE(refused.error().message().find("antes de sincronizar"), std::string::npos);
        // An exact list: a `.kestrun-conflicts` folder created through the link would appear here
        // as soon as it held a file.
        EXPECT_EQ(mirror_test::files_below(root() / "elsewhere"), std::vector<std::string> { "private.txt" });
        // The link is still a link after the refusal, and a plain file has not been turned into
        // one.
        EXPECT_EQ(fs::is_symlink(google_folder()), row.link);
        // The root check refuses on its own as well, without a prepare call around it.
        EXPECT_EQ(kestrun_cloud_syncd::mirror::check_mirror_root(google_folder()).has_value(), false);
    }
    // A missing folder is no refusal: it is made as a plain folder.
    fs::remove(google_folder());
    EXPECT_TRUE(kestrun_cloud_syncd::mirror::check_mirror_root(google_folder()).has_value());
    const auto engine
        = open_engine({ { kFirst, "google_drive", "Drive", google_folder(), "online_only", false } });
    ASSERT_TRUE(prepare(engine, kFirst).has_value());
    // `is_directory` follows links, so a link to a folder would pass it; the second test rules
    // that out.
    EXPECT_TRUE(fs::is_directory(google_folder()) && !fs::is_symlink(google_folder()));
}

TEST_F(MirrorEntryTest, StopLeavesEveryFileAndAcceptsAnUnknownAccount)
{
    const auto engine
        = open_engine({ { kFirst, "google_drive", "Drive", google_folder(), "mirrored", true } });
    ASSERT_TRUE(prepare(engine, kFirst).has_value());
    write_file(google_folder() / "doc.txt", "mine");
    write_file(google_folder() / ".kestrun-conflicts/1-doc.txt/local/doc.txt", "old");
    // The handle outlives the engine lock, and the generation is read before the stop to have
    // something to compare with.
    const auto cancels = engine->lock()->cancels();
    const auto generation = cancels->generation(kFirst);

    ASSERT_TRUE(stop(engine, kFirst).has_value());
    const kestrun_core::AccountConfig account = engine->lock()->config().accounts.front();
    EXPECT_EQ(account.sync_mode, kestrun_core::SyncMode::OnlineOnly);
    EXPECT_FALSE(account.enabled);
    // Only the mode and the enabled flag change; the account still remembers its folder.
    EXPECT_EQ(account.mount_path, google_folder());
    EXPECT_EQ(engine->lock()->progress()->lock()->count(kFirst), 0U);
    // Compared only for being different, so the test does not depend on how generations are
    // counted.
    EXPECT_NE(cancels->generation(kFirst), generation);
    EXPECT_EQ(kestrun_test::read_file(google_folder() / "doc.txt"), "mine");
    EXPECT_TRUE(fs::exists(google_folder() / ".kestrun-conflicts/1-doc.txt/local/doc.txt"));

    // An id that is not configured is refused with an error, and the refusal records no event
    // under that id.
    const auto unknown_stop = stop(engine, "not-configured");
    ASSERT_FALSE(unknown_stop.has_value());
    EXPECT_EQ(unknown_stop.error().message(), "conta não encontrada");
    EXPECT_EQ(sql("SELECT count(*) FROM sync_events WHERE account_id = 'not-configured'"), "0");
    const auto unknown_root = mirror::mirror_root_for(engine->lock()->config(), "not-configured");
    ASSERT_FALSE(unknown_root.has_value());
    EXPECT_EQ(unknown_root.error().message(), "conta não encontrada");
}

// Removing the account also stops a cycle that is still running for it.
TEST_F(MirrorEntryServiceTest, RemovingAnAccountStopsItsCycle)
{
    write_config({ { kFirst, "google_drive", "Drive", google_folder(), "mirrored", true } });
    auto service = open_service();
    ASSERT_TRUE(service.prepare_mirror(kFirst).has_value());
    // Read after preparing, so that a change made by the prepare call itself cannot pass for the
    // one the removal must make.
    const auto before_removal = service.cycle_cancels()->generation(kFirst);
    ASSERT_TRUE(service.remove_account_purge(kFirst, false).has_value());
    EXPECT_NE(service.cycle_cancels()->generation(kFirst), before_removal);
}

TEST_F(MirrorEntryTest, PreparingClearsWhatKilledDownloadsLeft)
{
    // Both files lie under `.kestrun-conflicts`, but only the partial download in `.staging` may
    // go; the conflict copy next to it must survive.
    write_file(google_folder() / ".kestrun-conflicts/.staging/123-4.part", "half a file");
    write_file(google_folder() / ".kestrun-conflicts/9-a.txt/remote/a.txt", "a conflict copy");
    const auto engine
        = open_engine({ { kFirst, "google_drive", "Drive", google_folder(), "mirrored", true } });
    ASSERT_TRUE(prepare(engine, kFirst).has_value());
    EXPECT_FALSE(fs::exists(google_folder() / ".kestrun-conflicts/.staging/123-4.part"));
    EXPECT_TRUE(fs::exists(google_folder() / ".kestrun-conflicts/9-a.txt/remote/a.txt"));
}

TEST_F(MirrorEntryTest, AStaleFuseMountOnTheFolderIsReleased)
{
    if (!have_fuse())
        GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    write_file(cloud() / "hello.txt", "hello");
    mount_leftover(google_folder());
    // A folder whose name starts with the same text is another folder: its mount stays.
    const fs::path sibling = home() / "GoogleDrive-old";
    mount_leftover(sibling);
    // Confirms that the folder really shows the cloud before the prepare call, otherwise the
    // checks after it would pass with no mount at all.
    ASSERT_EQ(kestrun_test::read_file(google_folder() / "hello.txt"), "hello");

    const auto engine
        = open_engine({ { kFirst, "google_drive", "Drive", google_folder(), "mirrored", true } });
    ASSERT_TRUE(prepare(engine, kFirst).has_value());
    EXPECT_FALSE(kestrun_rclone::is_mountpoint(google_folder()));
    // The rclone process may end a little after its mount is gone, so its exit is waited for
    // instead of checked once.
    EXPECT_TRUE(kestrun_test::wait_for(
        [&] { return kestrun_rclone::find_rclone_mount_processes(google_folder()).empty(); }, 10s));
    EXPECT_TRUE(fs::is_directory(google_folder() / ".kestrun-conflicts"));
    // The file was visible only through the mount: it disappears from the folder with the release,
    // while the cloud's own copy must remain, as releasing is not deleting.
    EXPECT_FALSE(fs::exists(google_folder() / "hello.txt"));
    EXPECT_EQ(kestrun_test::read_file(cloud() / "hello.txt"), "hello");
    EXPECT_TRUE(kestrun_rclone::is_mountpoint(sibling));
    EXPECT_FALSE(kestrun_rclone::find_rclone_mount_processes(sibling).empty());
}

} // namespace
