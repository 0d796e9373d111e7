/*
 * Exercises SyncService in the test process, one method group after another: opening, status,
 * accounts, mounts, pins, folder selection and path lookup. A test writes config.toml, opens the
 * service, since opening is what reads that file, and calls its methods. It then checks the result
 * from outside where it can: state.db through the sqlite3 tool, the configuration read back from
 * disk, the files in home and cloud, and the recorded rclone calls. Tests with real mounts need
 * FUSE, and the fixture's TearDown releases the folders they registered. The purge, name and pin
 * rules are checked with tables of cases.
 */
#include "service.hpp"

#include <array>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kestrun/core/pin.hpp"
#include "kestrun/rclone/mount.hpp"
#include "purge.hpp"
#include "support/process.hpp"
#include "support/rclone_remote.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun_cloud_syncd::SyncService;
using nlohmann::json;

constexpr const char* kGoogleId = "0f8e2c4a-6b1d-4c3e-9a7f-5d2b8e1c4a6f";
// The first eight characters, b7d1e9a0, are what the offline and mirror folder names in the
// ResolvePath test are built from.
constexpr const char* kOneDriveId = "b7d1e9a0-3c55-4f0e-8d21-9a6b4c2e7f13";

// One [[accounts]] table as text. write_config puts the values between quotes without escaping, so
// a value holding a quote or a backslash would make the file unreadable.
struct AccountRow {
    std::string id;
    std::string provider;
    std::string remote;
    std::string label;
    fs::path mount_path;
    std::string sync_mode = "mirrored";
    bool enabled = true;
};

// Both are needed: the device for the mount itself, and the fusermount3 helper that lets an
// ordinary user mount and unmount.
bool have_fuse()
{
    return fs::exists("/dev/fuse") && (fs::exists("/usr/bin/fusermount3") || fs::exists("/bin/fusermount3"));
}

// GTEST_SKIP returns from the function it stands in, so this must be used in the test body itself;
// inside a helper the test would carry on. The do-while makes it one statement.
#define REQUIRE_FUSE()                                                                                       \
    do {                                                                                                     \
        if (!have_fuse())                                                                                    \
            GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";                 \
    } while (false)

class ServiceTest : public kestrun_test::RcloneRemoteTest {
protected:
    void TearDown() override
    {
        // By full path: a test may have taken the system tools off PATH.
        const char* tool = fs::exists("/usr/bin/fusermount3") ? "/usr/bin/fusermount3" : "/bin/fusermount3";
        // -z detaches a mount that is still busy or whose rclone is dead. For a folder that is no
        // longer mounted the tool fails, and that result is dropped on purpose, so tests may
        // register folders they also release. This runs before the base class's own TearDown.
        for (const auto& folder : mounted_)
            static_cast<void>(kestrun_test::run_process({ tool, "-uz", folder.string() }, {}, 10s));
        kestrun_test::RcloneRemoteTest::TearDown();
    }

    [[nodiscard]] fs::path config_dir() const { return config_home() / "kestrun-cloud-sync"; }
    [[nodiscard]] fs::path config_file() const { return config_dir() / "config.toml"; }
    [[nodiscard]] fs::path state_file() const { return data_home() / "kestrun-cloud-sync" / "state.db"; }

    // The globals go first because in TOML a key that follows an [[accounts]] header belongs to
    // that account. Each call replaces the whole file, and a running service sees it only after
    // reload_config.
    void write_config(const std::vector<AccountRow>& accounts, const std::string& globals = "")
    {
        std::string text = globals;
        for (const auto& account : accounts) {
            text += fmt::format("\n[[accounts]]\nid = \"{}\"\nprovider = \"{}\"\nrclone_remote = \"{}\"\n"
                                "label = \"{}\"\nmount_path = \"{}\"\nsync_mode = \"{}\"\nenabled = {}\n",
                account.id, account.provider, account.remote, account.label, account.mount_path.string(),
                account.sync_mode, account.enabled ? "true" : "false");
        }
        write_file(config_file(), text);
    }

    [[nodiscard]] AccountRow google(bool enabled = true) const
    {
        return { kGoogleId, "google_drive", kRemote, "Google Drive", home() / "GoogleDrive", "mirrored",
            enabled };
    }
    // The file spells the provider one_drive, while the status reports it as onedrive. Its remote
    // differs from kRemote, so index_as_synced gives it a cloud folder of its own.
    [[nodiscard]] AccountRow onedrive(bool enabled = true) const
    {
        return { kOneDriveId, "one_drive", "kestrun-onedrive", "OneDrive", home() / "OneDrive", "mirrored",
            enabled };
    }

    // Throws after recording the failure, since a function returning a value cannot use ASSERT and
    // there is no service to return.
    [[nodiscard]] SyncService open_service()
    {
        auto opened = SyncService::open();
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().render());
        if (!opened)
            throw std::runtime_error("the service did not open");
        return std::move(*opened);
    }

    // One value from state.db through the sqlite3 tool.
    [[nodiscard]] std::string sql(const std::string& query) const
    {
        // A separate process reads the database, so it sees only what the service has committed.
        // Rows come back separated by newlines, without the final one. Statements that change the
        // database work as well, which the trigger test uses.
        const auto result = kestrun_test::run_process({ "sqlite3", state_file().string(), query }, {}, 30s);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        std::string out = result.out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // Called by full path, so it still answers after a test has cut PATH down.
    [[nodiscard]] bool is_mount_point(const fs::path& folder) const
    {
        return kestrun_test::run_process({ "/usr/bin/mountpoint", "-q", folder.string() }, {}, 10s)
                   .exit_status
            == 0;
    }

    // Mounts the cloud folder's remote on a folder as another program would: the service holds nothing.
    void mount_outside_service(const fs::path& folder)
    {
        // An ASSERT here returns only from this helper, so a test that depends on the mount should
        // check it with is_mount_point. The handle is dropped at the end while the mount stays up,
        // and the folder is registered for TearDown.
        fs::create_directories(folder);
        auto binary = kestrun_rclone::find_rclone(std::optional<fs::path> {});
        ASSERT_TRUE(binary.has_value());
        kestrun_rclone::MountOptions options;
        options.remote = kRemote;
        options.mount_path = folder;
        options.timeout_secs = 20;
        auto handle = binary->mount(options);
        ASSERT_TRUE(handle.has_value()) << handle.error().display();
        mounted_.push_back(folder);
    }

    // For mounts the service makes. Registered before mounting, the folder is cleaned up even when
    // the test stops halfway.
    void remember_mount(const fs::path& folder) { mounted_.push_back(folder); }

    // Gives the file an index row that matches it and the same file in the account's cloud, as after a
    // cycle: removing the account may then delete it, since the cloud holds it.
    void index_as_synced(
        SyncService& service, const std::string& id, const std::string& relative, const fs::path& file)
    {
        // The same whole second goes to the local file, its index row and the cloud copy, with the
        // nanoseconds at 0, so comparing times finds no difference between them.
        constexpr std::int64_t kSynced = 1'700'000'000;
        const timespec times[2] = { { kSynced, 0 }, { kSynced, 0 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        // The size is taken from the file on disk, so the file must have its final content before
        // this call.
        ASSERT_TRUE(service.state()
                        .upsert_mirror_index(
                            { id, relative, static_cast<std::uint64_t>(fs::file_size(file)), kSynced })
                        .has_value());
        const auto* account = service.config().account_by_id(id);
        ASSERT_NE(account, nullptr);
        fs::path in_cloud = cloud();
        // Only the account on kRemote uses cloud(). Another one gets a folder such as
        // cloud-kestrun-onedrive and an alias remote pointing at it, so what is stored for one
        // account never shows up in the other's cloud.
        if (account->rclone_remote != kRemote) {
            in_cloud = root() / ("cloud-" + account->rclone_remote);
            add_alias_remote(account->rclone_remote, in_cloud);
        }
        // Writing the copy stamps it with the current time, so its time has to be set afterwards.
        write_file(in_cloud / relative, kestrun_test::read_file(file));
        ASSERT_EQ(::utimensat(AT_FDCWD, (in_cloud / relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // Every file below a folder, as relative paths.
    [[nodiscard]] static std::set<std::string> tree(const fs::path& folder)
    {
        std::set<std::string> files;
        // Folders are entries too, so an empty folder that disappeared also shows as a difference.
        // Links are listed but not entered.
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            files.insert(fs::relative(entry.path(), folder).string());
        return files;
    }

private:
    std::vector<fs::path> mounted_;
};

// Counts how often config.toml is replaced or rewritten while it lives.
class ConfigWriteCounter {
public:
    // Watches the folder rather than the file: replacing config.toml by a rename puts a new inode
    // under the name, and a watch on the old one would miss later changes. IN_MOVED_TO reports
    // such a rename, IN_CLOSE_WRITE a rewrite in place.
    explicit ConfigWriteCounter(const fs::path& dir)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ConfigWriteCounter(const ConfigWriteCounter&) = delete;
    ConfigWriteCounter& operator=(const ConfigWriteCounter&) = delete;
    ~ConfigWriteCounter() { ::close(fd_); }

    // Drains what has been queued and returns the total since construction, not since the last
    // call. The descriptor does not block, so the read fails once the queue is empty and ends the
    // loop.
    [[nodiscard]] int writes()
    {
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The name is padded with NULs up to len, and building the view from the pointer
                // stops at the first one. Temporary files written in the same folder have other
                // names and are not counted.
                if (event->len > 0 && std::string_view(event->name) == "config.toml")
                    ++count_;
                // Events vary in size: the next one starts after the fixed part plus this one's
                // padded name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count_;
    }

private:
    int fd_;
    int count_ = 0;
};

// --- Opening ---

TEST_F(ServiceTest, OpeningRepointsOnlyFoldersInsideTheLegacyFolder)
{
    struct Row {
        const char* name;
        fs::path stored;
        fs::path expected;
        int writes;
    };
    // The second row shows that the new folder comes from the account and not from the stored
    // name: Kestrun/Drive/ becomes GoogleDrive. The third shares the text "Kestrun" but not the
    // path segment, so it stays, and an unchanged configuration must not be written at all.
    const std::array rows {
        Row { "legacy folder", home() / "Kestrun/GoogleDrive", home() / "GoogleDrive", 1 },
        Row { "legacy folder with trailing slash", home() / "Kestrun/Drive/", home() / "GoogleDrive", 1 },
        Row { "sibling whose name only begins alike", home() / "KestrunOld/GoogleDrive",
            home() / "KestrunOld/GoogleDrive", 0 },
        Row { "elsewhere in the home", home() / "Nuvem", home() / "Nuvem", 0 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto account = google();
        account.mount_path = row.stored;
        write_config({ account });
        const std::string before = kestrun_test::read_file(config_file());
        // Created after the test's own write, which would otherwise be counted.
        ConfigWriteCounter counter(config_dir());

        auto service = open_service();
        ASSERT_EQ(service.config().accounts.size(), 1U);
        EXPECT_EQ(service.config().accounts[0].mount_path, row.expected);
        EXPECT_EQ(counter.writes(), row.writes);
        if (row.writes == 0)
            EXPECT_EQ(kestrun_test::read_file(config_file()), before);
        else
            EXPECT_NE(
                kestrun_test::read_file(config_file()).find(row.expected.string() + "\""), std::string::npos);
    }
}

TEST_F(ServiceTest, UnwritableConfigurationDoesNotStopOpening)
{
    // A label far longer than the file-size limit below, so the repointed file cannot be saved while
    // the state database and the icons still fit.
    auto account = google();
    // The label alone takes 200,000 bytes, twice the limit of 100,000 set below.
    account.label = std::string(200000, 'L');
    account.mount_path = home() / "Kestrun/GoogleDrive";
    write_config({ account });
    static_cast<void>(open_service()); // creates state.db and the icons while writes are still allowed
    // The first opening repointed the folder and saved it, so the legacy path has to be written
    // again for the second opening to have something to repoint.
    write_config({ account });
    const std::string before = kestrun_test::read_file(config_file());

    rlimit previous {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it leaves
    // the write to fail with EFBIG, an error the service can handle.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    // Only the soft limit is lowered. The hard one stays, so the old value can be set again
    // without privileges.
    small.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto opened = SyncService::open();
    // Put back before the first ASSERT: a failing one returns from the test and would leave the
    // limit on every test that follows in this process.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_TRUE(opened.has_value()) << opened.error().render();
    // The service works with the new folder in memory although the file on disk still has the old
    // one.
    EXPECT_EQ(opened->config().accounts[0].mount_path, home() / "GoogleDrive");
    EXPECT_EQ(kestrun_test::read_file(config_file()), before);
}

// The .directory file marks a branded folder. The online_only account gets one too, so being
// enabled is what decides here, not the sync mode.
TEST_F(ServiceTest, OnlyEnabledAccountsAreBranded)
{
    auto disabled = onedrive(false);
    auto enabled_online = google();
    enabled_online.sync_mode = "online_only";
    write_config({ enabled_online, disabled });
    static_cast<void>(open_service());
    EXPECT_TRUE(fs::exists(home() / "GoogleDrive/.directory"));
    EXPECT_FALSE(fs::exists(home() / "OneDrive/.directory"));
}

TEST_F(ServiceTest, OpeningSettlesConflictsOnMetadataFiles)
{
    write_config({ google() });
    {
        // The block closes the first service, so the settling is done by the second opening on
        // conflicts already stored.
        auto first = open_service();
        ASSERT_TRUE(
            first.state().add_conflict(kGoogleId, "Docs/.DS_Store", home() / "l", home() / "r").has_value());
        ASSERT_TRUE(
            first.state().add_conflict(kGoogleId, "Docs/a.txt", home() / "l", home() / "r").has_value());
    }
    static_cast<void>(open_service());
    // Only the .DS_Store conflict is closed, with the reason ignored_metadata. The one on a.txt
    // stays open with no resolution, because it needs the user's decision.
    EXPECT_EQ(
        sql("SELECT relative_path || ':' || resolved || ':' || ifnull(resolution, '') FROM conflicts ORDER "
            "BY id"),
        "Docs/.DS_Store:1:ignored_metadata\nDocs/a.txt:0:");
}

TEST_F(ServiceTest, WithoutRcloneTheStatusSaysNullAndRcloneUsersFail)
{
    fs::remove(wrapper());
    // Removing the wrapper is not enough: an rclone installed on the machine would be found
    // through PATH.
    set_env("PATH", bin_dir().string());
    write_config({ google() });
    auto service = open_service();

    const json status = json::parse(*service.status_json());
    EXPECT_TRUE(status.at("rclone").is_null());
    const std::string expected = "rclone não encontrado — instale com: sudo apt install rclone";
    ASSERT_FALSE(service.rclone().has_value());
    EXPECT_EQ(service.rclone().error().message(), expected);
    // Mounting and listing folders pass the lookup's message on unchanged, so the user reads the
    // same advice whichever call failed.
    const auto mounted = service.mount_account(kGoogleId);
    ASSERT_FALSE(mounted.has_value());
    EXPECT_EQ(mounted.error().message(), expected);
    const auto listed = service.root_folders_request(kGoogleId);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().message(), expected);
    // Status, listing and pins work on.
    EXPECT_TRUE(service.pin_path(kGoogleId, "").has_value());
    EXPECT_TRUE(service.accounts_json().has_value());
}

// A configured rclone path that does not work is named in every error: rclone may well be installed,
// and the advice to install it would send the user the wrong way.
TEST_F(ServiceTest, AConfiguredRclonePathThatDoesNotWorkIsNamed)
{
    const fs::path missing = home() / "opt/nada/rclone";
    const fs::path plain = home() / "not-a-program";
    write_file(plain, "text");
    // Without the execute bit the file exists but cannot be started, which takes a different error
    // path from a missing one.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    struct Row {
        const char* name;
        fs::path path;
        std::string starts;
        std::string ends;
    };
    // A missing path ends its message with the path itself; a file that cannot be run has the
    // system's reason in the middle and the path in brackets at the end. Starts and ends are
    // checked so that this reason may vary.
    const std::array<Row, 2> rows { {
        { "missing", missing, "rclone não encontrado: " + missing.string(), missing.string() },
        { "not executable", plain, "falha ao executar rclone: ", " (" + plain.string() + ")" },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_config({ google() }, fmt::format("rclone_path = \"{}\"\n", row.path.string()));
        auto service = open_service();
        ASSERT_FALSE(service.rclone().has_value());
        const std::string message = service.rclone().error().message();
        EXPECT_TRUE(message.starts_with(row.starts) && message.ends_with(row.ends)) << message;
        EXPECT_EQ(message.find("instale"), std::string::npos) << message;
        const auto mounted = service.mount_account(kGoogleId);
        ASSERT_FALSE(mounted.has_value());
        EXPECT_EQ(mounted.error().message(), message);
    }
}

// --- Status ---

TEST_F(ServiceTest, EmptyServiceStatusHasEmptyLists)
{
    write_config({});
    auto service = open_service();
    const json status = json::parse(*service.status_json());
    EXPECT_EQ(status.at("app"), "Quillmere");
    EXPECT_EQ(status.at("version"), "0.2.8");
    EXPECT_EQ(status.at("paused"), false);
    EXPECT_TRUE(status.at("rclone").get<std::string>().starts_with(wrapper().string() + " (rclone v"));
    for (const char* key : { "accounts", "pins", "conflicts", "sync_progress" }) {
        SCOPED_TRACE(key);
        // The lists must be present as empty arrays. A null or an absent key would be a different
        // answer to a client that loops over them.
        EXPECT_EQ(status.at(key), json::array());
    }
    EXPECT_EQ(status.at("pins_bytes"), 0);
    EXPECT_EQ(status.at("pins_bytes_human"), "0 B");
    // The interval in use when the configuration does not set one.
    EXPECT_EQ(status.at("mirror_interval_secs"), 120);
    EXPECT_EQ(*service.accounts_json(), "[]");
    EXPECT_EQ(*service.pins_json(std::nullopt), "[]");
}

TEST_F(ServiceTest, StatusOfTwoAccountsWithPinsAndProgress)
{
    auto online = onedrive();
    online.sync_mode = "online_only";
    write_config({ google(), online }, "mirror_interval_secs = 300\n");
    // Written before the pin, because a pin records the size of its folder at the moment it is
    // made.
    write_file(home() / "GoogleDrive/Docs/a.txt", std::string(1500, 'a'));
    auto service = open_service();
    ASSERT_TRUE(service.pin_path(kGoogleId, "/Docs/").has_value());
    // This folder has no files. Its pin is ready all the same and adds 0 bytes, so the total below
    // stays at the 1500 of Docs.
    ASSERT_TRUE(service.pin_path(kOneDriveId, "Vazio").has_value());
    service.set_last_error(kOneDriveId, "falhou");
    {
        kestrun_core::SyncProgress record;
        record.account_id = kGoogleId;
        record.phase = "scanning";
        record.percent = 40;
        record.message = "Preparando espelho…";
        // What lock() returns is a temporary that is gone at the end of the statement, so nothing
        // is held when status_json reads the same records later. The second record has an account
        // id that is not in the configuration.
        service.progress()->lock()->emplace(kGoogleId, record);
        record.account_id = "gone";
        record.phase = "done";
        service.progress()->lock()->emplace("gone", record);
    }

    const json status = json::parse(*service.status_json());
    EXPECT_EQ(status.at("mirror_interval_secs"), 300);
    ASSERT_EQ(status.at("accounts").size(), 2U);
    const json& first = status.at("accounts")[0];
    EXPECT_EQ(first.at("id"), kGoogleId);
    EXPECT_EQ(first.at("label"), "Google Drive");
    EXPECT_EQ(first.at("provider"), "google_drive");
    EXPECT_EQ(first.at("remote"), kRemote);
    EXPECT_EQ(first.at("mount_path"), (home() / "GoogleDrive").string());
    EXPECT_EQ(first.at("sync_mode"), "mirrored");
    // No mount was made in this test: the mirrored account reports true even so, while the
    // online_only account without a mount reports false.
    EXPECT_EQ(first.at("mounted"), true);
    EXPECT_TRUE(first.at("rc_addr").is_null());
    EXPECT_TRUE(first.at("last_error").is_null());
    EXPECT_EQ(first.at("pin_count"), 1);
    EXPECT_EQ(first.at("syncing"), true);
    EXPECT_EQ(first.at("sync_percent"), 40.0);
    EXPECT_EQ(first.at("sync_message"), "Preparando espelho…");
    const json& second = status.at("accounts")[1];
    EXPECT_EQ(second.at("provider"), "onedrive");
    EXPECT_EQ(second.at("sync_mode"), "online_only");
    EXPECT_EQ(second.at("mounted"), false);
    EXPECT_EQ(second.at("last_error"), "falhou");
    // There is no progress record for this account, so the three progress fields have their
    // neutral values instead of being left out.
    EXPECT_EQ(second.at("syncing"), false);
    EXPECT_EQ(second.at("sync_percent"), 0.0);
    EXPECT_EQ(second.at("sync_message"), "");

    ASSERT_EQ(status.at("pins").size(), 2U);
    // Added up over the pins, so the check does not depend on the order in which they are listed.
    std::uint64_t bytes = 0;
    for (const auto& pin : status.at("pins")) {
        EXPECT_EQ(pin.at("status"), "ready");
        EXPECT_TRUE(pin.at("error").is_null());
        EXPECT_FALSE(pin.at("synced_at").is_null());
        bytes += pin.at("bytes").get<std::uint64_t>();
    }
    EXPECT_EQ(bytes, 1500U);
    EXPECT_EQ(status.at("pins_bytes"), 1500);
    EXPECT_EQ(status.at("pins_bytes_human"), kestrun_core::format_bytes(1500));
    // Progress of an account the configuration no longer has is still reported.
    EXPECT_EQ(status.at("sync_progress").size(), 2U);

    const json pins = json::parse(*service.pins_json(std::string(kGoogleId)));
    ASSERT_EQ(pins.size(), 1U);
    EXPECT_EQ(pins[0].at("account_label"), "Google Drive");
    // The pin was asked for as "/Docs/" and is stored without its outer slashes.
    EXPECT_EQ(pins[0].at("remote_path"), "Docs");
    EXPECT_EQ(pins[0].at("local_path"), (home() / "GoogleDrive/Docs").string());
    EXPECT_EQ(pins[0].at("bytes"), 1500);
}

TEST_F(ServiceTest, ReloadReplacesTheConfigurationOnly)
{
    write_config({ google(), onedrive() });
    auto service = open_service();
    service.set_last_error(kOneDriveId, "x");
    write_config({ google() });
    ASSERT_TRUE(service.reload_config().has_value());
    EXPECT_EQ(service.config().accounts.size(), 1U);
    // The error of an account that has just left the configuration stays: a reload does not touch
    // what the service gathered at run time.
    EXPECT_EQ(service.last_errors().count(kOneDriveId), 1U);

    // Valid TOML, but accounts has the wrong type. The reload fails as a whole and the last good
    // configuration stays in use.
    write_file(config_file(), "accounts = 3\n");
    EXPECT_FALSE(service.reload_config().has_value());
    EXPECT_EQ(service.config().accounts.size(), 1U);
}

// A hand edit the service could not read is never lost to the service's next change: it is kept beside
// the file the change writes.
TEST_F(ServiceTest, AChangeAfterAFailedReloadKeepsTheUnreadableFileAside)
{
    write_config({ google() });
    auto service = open_service();
    // The header lacks its second closing bracket, so the file cannot be parsed.
    const std::string edit = "# my edit\n[[accounts]\nid = \"typo\"\n";
    write_file(config_file(), edit);
    ASSERT_FALSE(service.reload_config().has_value());
    // This change saves the configuration held in memory over the edited file, which is the moment
    // when the edit could be lost.
    ASSERT_TRUE(service.add_account(kestrun_core::Provider::OneDrive, "od").has_value());

    std::vector<fs::path> kept;
    // The name goes on after bad- with a part the test does not know, so the folder is searched.
    // Exactly one copy must be there, with the edit byte for byte.
    for (const auto& entry : fs::directory_iterator(config_file().parent_path()))
        if (entry.path().filename().string().starts_with("config.toml.bad-"))
            kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kestrun_test::read_file(kept.front()), edit);
    auto reread = kestrun_core::AppConfig::load(service.paths());
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->accounts, service.config().accounts);
}

// The database deleted while the service runs: what it records next is in the file at the path, where
// the next start reads it, instead of in the deleted one.
TEST_F(ServiceTest, WritesAfterTheDatabaseWasDeletedAreKept)
{
    write_config({});
    auto service = open_service();
    ASSERT_TRUE(service.add_account(kestrun_core::Provider::OneDrive, "od").has_value());
    // SQLite in WAL mode keeps recent commits in the -wal file and its index in -shm. All three
    // go, so nothing of the old database is left at the path.
    for (const char* suffix : { "", "-wal", "-shm" })
        fs::remove(state_file().string() + suffix);
    ASSERT_TRUE(service.add_account(kestrun_core::Provider::GoogleDrive, "gd").has_value());
    // 1 and not 2: the first event went with the deleted files, the second is in the new database.
    EXPECT_EQ(sql("SELECT count(*) FROM sync_events WHERE kind = 'add_account'"), "1");
}

// --- Accounts ---

TEST_F(ServiceTest, AddingTheSameRemoteTwiceKeepsOneAccountAndItsId)
{
    write_config({});
    auto service = open_service();
    const auto first = service.add_account(kestrun_core::Provider::OneDrive, "od");
    ASSERT_TRUE(first.has_value()) << first.error().render();
    const auto second = service.add_account(kestrun_core::Provider::OneDrive, "od");
    ASSERT_TRUE(second.has_value());
    // The second call finds the remote already configured and returns its id, so a client may
    // repeat the call.
    EXPECT_EQ(*first, *second);
    ASSERT_EQ(service.config().accounts.size(), 1U);
    const auto& account = service.config().accounts[0];
    EXPECT_EQ(account.id, *first);
    EXPECT_EQ(account.label, "OneDrive");
    EXPECT_EQ(account.mount_path, home() / "OneDrive");
    // A new account starts out disabled; adding it alone does not make it take part in mounting.
    EXPECT_FALSE(account.enabled);
    EXPECT_EQ(account.sync_mode, kestrun_core::SyncMode::Mirrored);
    // DISTINCT returns a single line only if both events carry the same id. The repeated call is
    // logged too, hence the count of 2.
    EXPECT_EQ(sql("SELECT DISTINCT account_id FROM sync_events WHERE kind = 'add_account'"), *first);
    EXPECT_EQ(sql("SELECT count(*) FROM sync_events WHERE kind = 'add_account'"), "2");

    auto reread = kestrun_core::AppConfig::load(service.paths());
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->accounts, service.config().accounts);
}

// Narrowing the selection forgets the index rows outside it and only those: the top level, the chosen
// folders (any ASCII case), the other account's rows stay.
TEST_F(ServiceTest, NarrowingTheFoldersForgetsOnlyRowsOutsideTheSelection)
{
    write_config({ google(), onedrive() });
    auto service = open_service();
    struct Row {
        const char* account;
        const char* path;
        bool kept;
    };
    // With only Fotos selected, topo.txt stays as a top-level file and fotos/Outra matches in
    // another case. Fotos2 goes because whole segments are compared, not leading text. The same
    // Docs/a.txt goes for one account and stays for the other.
    static constexpr std::array<Row, 9> rows { {
        { kGoogleId, "topo.txt", true },
        { kGoogleId, "Fotos/praia.jpg", true },
        { kGoogleId, "fotos/Outra/funda.jpg", true },
        { kGoogleId, "Fotos2/não.jpg", false },
        { kGoogleId, "Docs/a.txt", false },
        { kGoogleId, "Docs/b/c/d.txt", false },
        { kGoogleId, "Personal Vault/x", false },
        { kOneDriveId, "Docs/a.txt", true },
        { kOneDriveId, "Outra/b.txt", true },
    } };
    std::vector<kestrun_core::MirrorIndexEntry> entries;
    for (const Row& row : rows)
        entries.push_back({ row.account, row.path, 1, 1 });
    ASSERT_TRUE(service.state().upsert_mirror_index_all(entries).has_value());

    ASSERT_TRUE(service.set_sync_folders(kGoogleId, false, { "Fotos" }).has_value());
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{} {}", row.account, row.path));
        EXPECT_EQ(sql(fmt::format(
                      "SELECT count(*) FROM mirror_index WHERE account_id = '{}' AND relative_path = '{}'",
                      row.account, row.path)),
            row.kept ? "1" : "0");
    }
    // Widening again removes nothing.
    ASSERT_TRUE(service.set_sync_folders(kGoogleId, true, {}).has_value());
    // The three rows marked as kept for this account. Rows that were forgotten do not come back by
    // widening.
    EXPECT_EQ(sql(fmt::format("SELECT count(*) FROM mirror_index WHERE account_id = '{}'", kGoogleId)), "3");
}

TEST_F(ServiceTest, RemovingAnUnknownIdDropsItsPinsAndWritesNoEvent)
{
    write_config({});
    auto service = open_service();
    // Pins can be left for an id the configuration does not know. The call must fail for the
    // unknown account and still clear them.
    ASSERT_TRUE(service.state()
                    .upsert_pin("ghost", "Docs", home() / "x", kestrun_core::PinStatus::Ready)
                    .has_value());
    const auto removed = service.remove_account_purge("ghost", true);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().message(), "conta não encontrada: ghost");
    EXPECT_EQ(sql("SELECT count(*) FROM pins"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM sync_events WHERE kind = 'remove_account'"), "0");
}

TEST_F(ServiceTest, RemovingAnAccountPurgesItsRowsAndOnlyAManagedFolder)
{
    auto outside = onedrive();
    // A OneDrive folder below Documentos is not the managed one directly in home, so its files
    // must survive even though purging is asked for.
    outside.mount_path = home() / "Documentos/OneDrive";
    write_config({ google(), outside });
    write_file(home() / "GoogleDrive/Docs/a.txt", "a");
    write_file(home() / "Documentos/OneDrive/b.txt", "b");
    write_file(home() / "Fora/keep.txt", "keep");
    // A link inside the managed folder to a folder outside it. Following it while deleting would
    // take keep.txt along.
    fs::create_directory_symlink(home() / "Fora", home() / "GoogleDrive/atalho");
    auto service = open_service();
    for (const char* id : { kGoogleId, kOneDriveId }) {
        ASSERT_TRUE(service.pin_path(id, "Docs").has_value());
        // Both accounts get a row for the same local file, and the helper stores a copy in each
        // one's own cloud. Without a matching row and copy the removal would have no proof that
        // the file can be fetched again.
        index_as_synced(service, id, "Docs/a.txt", home() / "GoogleDrive/Docs/a.txt");
        ASSERT_TRUE(service.state().add_conflict(id, "Docs/c.txt", home() / "l", home() / "r").has_value());
        service.set_last_error(id, "x");
        service.progress()->lock()->emplace(id, kestrun_core::SyncProgress {});
    }

    for (const char* id : { kGoogleId, kOneDriveId })
        ASSERT_TRUE(service.remove_account_purge(id, true).has_value());

    // What the cloud holds is gone; a link is never followed and stays.
    EXPECT_FALSE(fs::exists(home() / "GoogleDrive/Docs"));
    EXPECT_TRUE(fs::is_symlink(home() / "GoogleDrive/atalho"));
    EXPECT_EQ(kestrun_test::read_file(home() / "Fora/keep.txt"), "keep");
    EXPECT_EQ(kestrun_test::read_file(home() / "Documentos/OneDrive/b.txt"), "b");
    for (const char* table : { "pins", "mirror_index", "conflicts", "mounts" }) {
        SCOPED_TRACE(table);
        EXPECT_EQ(sql(fmt::format("SELECT count(*) FROM {}", table)), "0");
    }
    // The pins made above wrote events as well. They are gone, so removal clears the account's
    // earlier events and then writes its own.
    EXPECT_EQ(sql("SELECT group_concat(kind) FROM sync_events"), "remove_account,remove_account");
    EXPECT_TRUE(service.config().accounts.empty());
    // What is held in memory has to go along with the rows, or the status would still report the
    // removed accounts.
    EXPECT_TRUE(service.last_errors().empty());
    EXPECT_TRUE(service.progress()->lock()->empty());
}

TEST_F(ServiceTest, RemovingOneOfTwoAccountsSharingAFolderKeepsItsFiles)
{
    auto second = google();
    // Another id and another remote on the same mount_path: both accounts put their files in one
    // folder.
    second.id = "5c3f7a1e-2b4d-4e6f-8a9b-0c1d2e3f4a5b";
    second.remote = "kestrun-gdrive-2";
    write_config({ google(), second });
    write_file(home() / "GoogleDrive/Docs/other.txt", "the other account's");
    auto service = open_service();

    // Purging is requested, yet the folder is still used by the second account, so its files have
    // to stay.
    ASSERT_TRUE(service.remove_account_purge(kGoogleId, true).has_value());
    EXPECT_EQ(kestrun_test::read_file(home() / "GoogleDrive/Docs/other.txt"), "the other account's");

    // The last account of the folder takes it with it.
    index_as_synced(service, second.id, "Docs/other.txt", home() / "GoogleDrive/Docs/other.txt");
    ASSERT_TRUE(service.remove_account_purge(second.id, true).has_value());
    EXPECT_FALSE(fs::exists(home() / "GoogleDrive"));
}

TEST_F(ServiceTest, RemovingAnAccountReleasesAMountAnEarlierRunLeft)
{
    REQUIRE_FUSE();
    write_file(cloud() / "hello.txt", "hello");
    write_config({ google() });
    const fs::path folder = home() / "GoogleDrive";
    // Registered before the mount exists, so TearDown releases it even if an assertion below ends
    // the test.
    remember_mount(folder);
    {
        // Mounted by a service object that then goes away holding it.
        auto earlier = open_service();
        // Destroying the service does not unmount. The later object holds no handle and finds the
        // mount by what is stored in state.db.
        ASSERT_TRUE(earlier.mount_account(kGoogleId).has_value());
    }
    ASSERT_TRUE(is_mount_point(folder));
    auto service = open_service();
    // The flag is false, so local files are not to be purged. The mount is released regardless,
    // because no account would be left to manage it.
    ASSERT_TRUE(service.remove_account_purge(kGoogleId, false).has_value());
    EXPECT_FALSE(is_mount_point(folder));
    EXPECT_EQ(sql("SELECT count(*) FROM mounts"), "0");
    EXPECT_EQ(kestrun_test::read_file(cloud() / "hello.txt"), "hello");
}

TEST_F(ServiceTest, RemovingAnAccountWhoseFolderIsGoneSucceeds)
{
    write_config({ google() });
    auto service = open_service();
    // Opening had created the folder, so it is removed only now. A folder that is already gone
    // counts as purged and is no error.
    fs::remove_all(home() / "GoogleDrive");
    EXPECT_TRUE(service.remove_account_purge(kGoogleId, true).has_value());
}

TEST_F(ServiceTest, PurgeAllEmptiesEverythingAndLeavesAMissingCacheMissing)
{
    write_config({ google(), onedrive() });
    auto service = open_service();
    write_file(home() / "GoogleDrive/a.txt", "a");
    write_file(home() / "OneDrive/b.txt", "b");
    index_as_synced(service, kGoogleId, "a.txt", home() / "GoogleDrive/a.txt");
    index_as_synced(service, kOneDriveId, "b.txt", home() / "OneDrive/b.txt");
    write_file(service.paths().logs_dir() / "daemon.log", "log");
    // Removed after opening, to see that the purge does not create a cache folder just to empty
    // it.
    fs::remove_all(service.paths().cache_dir());
    // An event without an account: clearing the log account by account would leave it behind.
    ASSERT_TRUE(service.state().log_event(std::nullopt, "x", "y").has_value());

    ASSERT_TRUE(service.purge_all_local_data().has_value());
    EXPECT_FALSE(fs::exists(home() / "GoogleDrive"));
    EXPECT_FALSE(fs::exists(home() / "OneDrive"));
    EXPECT_TRUE(fs::is_directory(service.paths().logs_dir()));
    // The log folder itself stays and only its content goes, unlike the cloud folders, which are
    // removed whole.
    EXPECT_TRUE(fs::is_empty(service.paths().logs_dir()));
    EXPECT_FALSE(fs::exists(service.paths().cache_dir()));
    EXPECT_EQ(sql("SELECT count(*) FROM sync_events"), "0");
    auto reread = kestrun_core::AppConfig::load(service.paths());
    ASSERT_TRUE(reread.has_value());
    EXPECT_TRUE(reread->accounts.empty());
}

// The worst case there is: deleting through a live mount would delete the cloud copy.
TEST_F(ServiceTest, RemovingAnAccountMountedLiveKeepsEveryCloudAndOutsideFile)
{
    REQUIRE_FUSE();
    write_file(cloud() / "Docs/report.txt", "cloud report");
    write_file(cloud() / "top.txt", "cloud top");
    write_file(cloud() / "Fotos/a/b.jpg", "jpg");
    write_file(home() / "Fora/keep.txt", "keep");
    write_file(home() / "OneDrive/local.txt", "local");
    write_config({ google(), onedrive() });
    auto service = open_service();
    // Done before the mounts appear, so that local.txt is a plain local file that the removal may
    // delete.
    index_as_synced(service, kOneDriveId, "local.txt", home() / "OneDrive/local.txt");
    // The tree to compare with later, taken before anything is mounted or removed.
    const auto cloud_before = tree(cloud());

    // The Google Drive folder itself is the mount; the OneDrive folder holds one inside it.
    mount_outside_service(home() / "GoogleDrive");
    mount_outside_service(home() / "OneDrive/Nuvem");
    ASSERT_TRUE(is_mount_point(home() / "GoogleDrive"));
    ASSERT_TRUE(is_mount_point(home() / "OneDrive/Nuvem"));

    ASSERT_TRUE(service.remove_account_purge(kGoogleId, true).has_value());
    ASSERT_TRUE(service.remove_account_purge(kOneDriveId, true).has_value());

    EXPECT_EQ(tree(cloud()), cloud_before);
    EXPECT_EQ(kestrun_test::read_file(cloud() / "Docs/report.txt"), "cloud report");
    EXPECT_EQ(kestrun_test::read_file(home() / "Fora/keep.txt"), "keep");
    // The account is removed but a mount that the service did not make is left up.
    EXPECT_TRUE(is_mount_point(home() / "GoogleDrive"));
    EXPECT_TRUE(is_mount_point(home() / "OneDrive/Nuvem"));
    // Read through the mount this time, which shows that it still works and is not just listed.
    EXPECT_EQ(tree(home() / "GoogleDrive"), cloud_before);
    // Outside the inner mount the OneDrive folder was emptied.
    EXPECT_FALSE(fs::exists(home() / "OneDrive/local.txt"));
}

TEST_F(ServiceTest, WithoutTheMountpointToolTheMountTableStillProtectsAMount)
{
    REQUIRE_FUSE();
    write_file(cloud() / "Docs/report.txt", "cloud report");
    write_config({ google() });
    auto service = open_service();
    mount_outside_service(home() / "GoogleDrive");
    const auto cloud_before = tree(cloud());
    set_env("PATH", bin_dir().string()); // no mountpoint to run

    ASSERT_TRUE(service.remove_account_purge(kGoogleId, true).has_value());
    // The removal must succeed and leave the folder alone: not being able to run the tool may not
    // be taken to mean that nothing is mounted.
    EXPECT_EQ(tree(cloud()), cloud_before);
    EXPECT_TRUE(is_mount_point(home() / "GoogleDrive"));
}

TEST_F(ServiceTest, PurgeDeletesOnlyAPlainManagedFolder)
{
    write_config({});
    auto service = open_service();
    write_file(home() / "Fora/keep.txt", "keep");
    struct Row {
        const char* name;
        // The cases are functions because several use the same folder names; each is built just
        // before its check, after the one before has been cleared away.
        std::function<fs::path()> make;
        bool deleted;
    };
    const std::array rows {
        Row { "plain managed folder with links inside",
            [&] {
                write_file(home() / "GoogleDrive/a/b.txt", "b");
                fs::create_directory_symlink(home() / "Fora", home() / "GoogleDrive/a/dir-link");
                fs::create_symlink(home() / "Fora/keep.txt", home() / "GoogleDrive/file-link");
                return home() / "GoogleDrive";
            },
            true },
        Row { "managed name that is a link to another folder",
            [&] {
                fs::create_directory_symlink(home() / "Fora", home() / "OneDrive");
                return home() / "OneDrive";
            },
            false },
        Row { "managed name that is a file",
            [&] {
                write_file(home() / "GoogleDrive", "not a folder");
                return home() / "GoogleDrive";
            },
            false },
        Row { "folder inside a managed folder",
            [&] {
                write_file(home() / "GoogleDrive/Docs/a.txt", "a");
                return home() / "GoogleDrive/Docs";
            },
            false },
        Row { "unmanaged folder",
            [&] {
                write_file(home() / "Outra/a.txt", "a");
                return home() / "Outra";
            },
            false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // For the row where OneDrive is a link, remove_all deletes the link and leaves the folder
        // it points to.
        for (const char* name : { "GoogleDrive", "OneDrive" })
            fs::remove_all(home() / name);
        const fs::path folder = row.make();
        EXPECT_EQ(kestrun_cloud_syncd::purge_cloud_folder(service.paths(), folder), row.deleted);
        // symlink_status looks at the entry itself, so a link that was left in place counts as
        // existing, whatever its target.
        EXPECT_EQ(fs::exists(fs::symlink_status(folder)), !row.deleted);
        EXPECT_EQ(kestrun_test::read_file(home() / "Fora/keep.txt"), "keep");
    }
}

// --- Mounts ---

TEST_F(ServiceTest, MountsAreRefusedWhenPausedDisabledUnknownOrNeverMounted)
{
    write_config({ google(), onedrive(false) });
    auto service = open_service();
    struct Row {
        const char* name;
        const char* id;
        bool paused;
        std::string expected;
    };
    // The paused row uses an enabled account, so the pause alone is the reason for the refusal.
    const std::array rows {
        Row { "paused", kGoogleId, true, "sync pausado — ResumeSync antes de montar" },
        Row { "disabled", kOneDriveId, false, fmt::format("conta desabilitada: {}", kOneDriveId) },
        Row { "unknown", "nope", false, "conta não encontrada: nope" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        service.set_paused(row.paused);
        const auto mounted = service.mount_account(row.id);
        ASSERT_FALSE(mounted.has_value());
        EXPECT_EQ(mounted.error().message(), row.expected);
    }
    service.set_paused(false);
    // With the pause lifted, the error is about the missing mount and nothing else.
    const auto unmounted = service.unmount_account(kGoogleId);
    ASSERT_FALSE(unmounted.has_value());
    EXPECT_EQ(unmounted.error().message(), fmt::format("conta não está montada: {}", kGoogleId));
    // Opening may have asked rclone for its version. If that is still the last call, none of the
    // refusals above got as far as starting a mount.
    EXPECT_TRUE(recorded_calls().empty() || recorded_calls().back().front() == "version");
}

TEST_F(ServiceTest, AFailedMountIsReturnedAndLeavesTheLastErrorAlone)
{
    auto account = google();
    // A remote that rclone does not know, so the mount fails; the configured limit of 5 s bounds
    // the wait if rclone does not report it at once.
    account.remote = "no-such-remote";
    write_config({ account }, "mount_timeout_secs = 5\n");
    auto service = open_service();
    service.set_last_error(kGoogleId, "old");
    const auto mounted = service.mount_account(kGoogleId);
    ASSERT_FALSE(mounted.has_value());
    // The caller gets the error as the result. The stored one is left as it was, and a failed
    // attempt leaves neither a held mount nor a row nor an event.
    EXPECT_EQ(service.last_errors().at(kGoogleId), "old");
    EXPECT_TRUE(service.mounts().empty());
    EXPECT_EQ(sql("SELECT count(*) FROM mounts"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM sync_events WHERE kind = 'mount'"), "0");
}

TEST_F(ServiceTest, RemountRecordsEachEnabledAccountsFailureAndGoesOn)
{
    write_config({ google(), onedrive(false) });
    auto service = open_service();
    service.set_paused(true); // preparing a mirror while paused fails
    // Returns nothing: failures are found in last_errors. The disabled account is skipped, so it
    // must have no entry there.
    service.remount_enabled();
    ASSERT_EQ(service.last_errors().count(kGoogleId), 1U);
    EXPECT_EQ(service.last_errors().at(kGoogleId), "sync pausado");
    EXPECT_EQ(service.last_errors().count(kOneDriveId), 0U);
    const json accounts = json::parse(*service.accounts_json());
    EXPECT_TRUE(accounts[0].at("last_error").is_string());
    EXPECT_TRUE(accounts[1].at("last_error").is_null());
}

TEST_F(ServiceTest, MountHoldsOneRcloneAndUnmountsByHandleAndByRow)
{
    REQUIRE_FUSE();
    write_file(cloud() / "hello.txt", "hello");
    auto account = google();
    account.sync_mode = "online_only"; // the mode plays no part
    write_config({ account });
    const fs::path folder = home() / "GoogleDrive";
    remember_mount(folder);
    // Counts the rclone runs whose first argument is mount; other runs, such as version, are
    // recorded as well.
    auto count_mounts = [&] {
        int count = 0;
        for (const auto& call : recorded_calls())
            count += !call.empty() && call.front() == "mount";
        return count;
    };
    {
        auto service = open_service();
        service.set_last_error(kGoogleId, "old");
        ASSERT_TRUE(service.mount_account(kGoogleId).has_value());
        // Mounting an account that is already mounted succeeds without starting a second rclone,
        // so the count below is 1.
        ASSERT_TRUE(service.mount_account(kGoogleId).has_value());
        EXPECT_EQ(count_mounts(), 1);
        // A successful mount clears the old error.
        EXPECT_TRUE(service.last_errors().empty());
        EXPECT_EQ(kestrun_test::read_file(folder / "hello.txt"), "hello");
        EXPECT_EQ(sql("SELECT remote FROM mounts"), kRemote);
        EXPECT_EQ(sql("SELECT message FROM sync_events WHERE kind = 'mount'"),
            fmt::format("{} -> {} ({})", kRemote, folder.string(), service.mounts().at(kGoogleId).rc_addr()));

        // This object holds the handle, so the release goes through it and removes the row and the
        // entry in memory.
        ASSERT_TRUE(service.unmount_account(kGoogleId).has_value());
        EXPECT_FALSE(is_mount_point(folder));
        EXPECT_TRUE(service.mounts().empty());
        EXPECT_EQ(sql("SELECT count(*) FROM mounts"), "0");
        EXPECT_EQ(sql("SELECT message FROM sync_events WHERE kind = 'unmount'"), "ok");

        // Mounted by this object, which then goes away holding it: the mount outlives it.
        ASSERT_TRUE(service.mount_account(kGoogleId).has_value());
    }
    ASSERT_TRUE(is_mount_point(folder));
    // The new object has no handle, only the row the earlier one left in state.db.
    auto later = open_service();
    ASSERT_TRUE(later.unmount_account(kGoogleId).has_value());
    EXPECT_FALSE(is_mount_point(folder));
    EXPECT_EQ(sql("SELECT count(*) FROM mounts"), "0");
    // Two mounts were released after being logged as mounted, but the one released through its row
    // adds no unmount event.
    EXPECT_EQ(sql("SELECT count(*) FROM sync_events WHERE kind = 'unmount'"), "1");
}

TEST_F(ServiceTest, AMountWhoseRowOrEventCannotBeWrittenIsReleased)
{
    REQUIRE_FUSE();
    struct Row {
        const char* name;
        const char* trigger;
    };
    // RAISE(ABORT) makes the insert fail as a database error would. The second trigger fires only
    // for events of kind mount, so the mounts row can be written and has to be taken back again.
    const std::array rows {
        Row { "row",
            "CREATE TRIGGER refuse BEFORE INSERT ON mounts BEGIN SELECT RAISE(ABORT, 'no rows'); END;" },
        Row { "event",
            "CREATE TRIGGER refuse BEFORE INSERT ON sync_events WHEN NEW.kind = 'mount' BEGIN SELECT "
            "RAISE(ABORT, "
            "'no rows'); END;" },
    };
    write_config({ google() });
    const fs::path folder = home() / "GoogleDrive";
    remember_mount(folder);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto service = open_service();
        // Set after opening, because the tables must exist before a trigger can be put on them.
        static_cast<void>(sql(row.trigger));
        const auto mounted = service.mount_account(kGoogleId);
        ASSERT_FALSE(mounted.has_value());
        // The trigger's own text must reach the caller, which shows that the database was the
        // cause and not rclone.
        EXPECT_NE(mounted.error().render().find("no rows"), std::string::npos) << mounted.error().render();
        EXPECT_FALSE(is_mount_point(folder));
        EXPECT_TRUE(service.mounts().empty());
        EXPECT_EQ(sql("SELECT count(*) FROM mounts"), "0");
        // The next row creates a trigger of the same name, which would fail if this one were still
        // there.
        static_cast<void>(sql("DROP TRIGGER refuse"));
    }
}

// --- Pins ---

TEST_F(ServiceTest, PinsAreNormalisedMeasuredAndUnpinnedWithoutDeleting)
{
    write_config({ google() });
    write_file(home() / "GoogleDrive/Docs/a.txt", "12345");
    write_file(home() / "GoogleDrive/b.txt", "123");
    auto service = open_service();

    ASSERT_TRUE(service.pin_path(kGoogleId, "").has_value());
    ASSERT_TRUE(service.pin_path(kGoogleId, "/Docs/").has_value());
    write_file(home() / "GoogleDrive/Docs/c.txt", "1234567");
    // The same path as "/Docs/" after cleaning, so this measures the existing pin again instead of
    // adding a second one.
    ASSERT_TRUE(service.pin_path(kGoogleId, "Docs").has_value());

    std::uint64_t whole = 0; // the branding's own files count too
    for (const auto& entry : fs::recursive_directory_iterator(home() / "GoogleDrive"))
        if (entry.is_regular_file())
            whole += entry.file_size();
    // 5 bytes in a.txt, 3 in b.txt and 7 in c.txt make 15, plus the .directory file that branding
    // wrote on opening.
    EXPECT_EQ(whole, 15U + fs::file_size(home() / "GoogleDrive/.directory"));
    // The root was measured before c.txt (7 bytes) was written, Docs after.
    EXPECT_EQ(sql("SELECT remote_path || ':' || bytes || ':' || status FROM pins ORDER BY remote_path"),
        fmt::format(":{}:ready\nDocs:12:ready", whole - 7));
    EXPECT_EQ(sql("SELECT local_path FROM pins WHERE remote_path = ''"), (home() / "GoogleDrive").string());
    // The first pin event is the root's. Its remote path is empty, so the message begins with the
    // blank before the bracket.
    EXPECT_EQ(
        sql("SELECT message FROM sync_events WHERE kind = 'pin' ORDER BY id LIMIT 1"), " (espelho local)");

    // Even with the flag set to true, the files in the folder stay.
    ASSERT_TRUE(service.unpin_path(kGoogleId, "Docs", true).has_value());
    EXPECT_TRUE(fs::exists(home() / "GoogleDrive/Docs/a.txt"));
    EXPECT_EQ(sql("SELECT message FROM sync_events WHERE kind = 'unpin'"), "Docs");
    const auto again = service.unpin_path(kGoogleId, "/Docs", false);
    // Unpinning what is not pinned is an error, and it writes no event, so the count stays at 1.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), fmt::format("pin não encontrado: {}:Docs", kGoogleId));
    EXPECT_EQ(sql("SELECT count(*) FROM sync_events WHERE kind = 'unpin'"), "1");

    const auto unknown = service.pin_path("nope", "Docs");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "conta não encontrada: nope");
    service.set_paused(true);
    const auto paused = service.pin_path(kGoogleId, "Docs");
    ASSERT_FALSE(paused.has_value());
    EXPECT_EQ(paused.error().message(), "sync pausado — ResumeSync antes de pin");
}

// --- Folder selection ---

TEST_F(ServiceTest, APinOutsideTheAccountsFolderIsRefused)
{
    write_config({ google() });
    auto service = open_service();
    // The cases cover leading parent steps, steps that climb out from inside a folder, a colon
    // within a segment and a single-dot segment. They are refused rather than tidied up, and
    // nothing may be stored for them.
    for (const char* path : { "../../etc", "Docs/../../x", "a:b/c", "Docs/./x" }) {
        SCOPED_TRACE(path);
        const auto pinned = service.pin_path(kGoogleId, path);
        ASSERT_FALSE(pinned.has_value());
        EXPECT_TRUE(pinned.error().message().starts_with("caminho remoto recusado (travessia): "))
            << pinned.error().message();
    }
    EXPECT_EQ(sql("SELECT count(*) FROM pins"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM sync_events WHERE kind = 'pin'"), "0");
}

TEST_F(ServiceTest, FolderSelectionIsCleanedStoredAndPrunesTheIndex)
{
    write_config({ google() });
    auto service = open_service();
    for (const char* path : { "Docs/a.txt", "Docs/sub/b.txt", "Fotos/c.jpg", "top.txt", "Personal Vault/x" })
        ASSERT_TRUE(service.state().upsert_mirror_index({ kGoogleId, path, 1, 1 }).has_value());
    auto index = [&] {
        // The inner query sorts first, as group_concat by itself promises no order. The result can
        // then be compared as one string.
        return sql("SELECT group_concat(relative_path, '|') FROM (SELECT relative_path FROM "
                   "mirror_index ORDER BY relative_path)");
    };

    // Outer slashes are cut, and the empty name and Personal Vault are dropped, leaving Docs. As
    // everything is synced, Fotos keeps its row although it is not in the list; only the Personal
    // Vault row goes.
    ASSERT_TRUE(service.set_sync_folders(kGoogleId, true, { "/Docs/", "", "Personal Vault" }).has_value());
    EXPECT_EQ(service.config().accounts[0].sync_folders, std::vector<std::string> { "Docs" });
    EXPECT_EQ(index(), "Docs/a.txt|Docs/sub/b.txt|Fotos/c.jpg|top.txt");
    EXPECT_EQ(sql("SELECT message FROM sync_events WHERE kind = 'sync_folders'"), "todas");
    EXPECT_EQ(*service.get_sync_folders_json(kGoogleId), R"({"folders":["Docs"],"sync_all":true})");

    // Now the list counts: Fotos/c.jpg loses its row, while top.txt stays because files at the top
    // level belong to any selection. The repeated Docs and the given order are kept as they are.
    ASSERT_TRUE(service.set_sync_folders(kGoogleId, false, { "Docs", "B", "Docs" }).has_value());
    EXPECT_EQ(index(), "Docs/a.txt|Docs/sub/b.txt|top.txt");
    EXPECT_EQ(sql("SELECT message FROM sync_events WHERE kind = 'sync_folders' ORDER BY id DESC LIMIT 1"),
        "Docs, B, Docs");
    EXPECT_EQ(
        *service.get_sync_folders_json(kGoogleId), R"({"folders":["Docs","B","Docs"],"sync_all":false})");
    // Read from disk, to see that the selection was saved and would survive a restart.
    auto reread = kestrun_core::AppConfig::load(service.paths());
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->accounts[0].sync_folders, (std::vector<std::string> { "Docs", "B", "Docs" }));

    const auto set_unknown = service.set_sync_folders("nope", true, {});
    ASSERT_FALSE(set_unknown.has_value());
    EXPECT_EQ(set_unknown.error().message(), "conta não encontrada");
    const auto get_unknown = service.get_sync_folders_json("nope");
    ASSERT_FALSE(get_unknown.has_value());
    EXPECT_EQ(get_unknown.error().message(), "conta não encontrada");
}

// --- Root folders ---

TEST_F(ServiceTest, RootFoldersAreFoldersOnlySortedByLowercasedName)
{
    // Personal Vault must be missing from the list, as must file.txt, which is no folder. Sorted
    // by lowercased name, Alpha comes before alpha2 and Doc before Docs. Écrits is last because
    // its first letter has a higher UTF-8 value than the ASCII letters.
    for (const char* folder : { "beta", "Docs", "Alpha", "Doc", "alpha2", "Personal Vault", "Écrits" })
        fs::create_directories(cloud() / folder);
    write_file(cloud() / "file.txt", "x");
    write_config({ google() });
    // The listing is a static function that takes the shared service, so the object is moved into
    // the shared holder first.
    auto shared = SyncService::share(open_service());

    const auto listed = SyncService::root_folders_json(shared, kGoogleId);
    ASSERT_TRUE(listed.has_value()) << listed.error().render();
    EXPECT_EQ(*listed,
        R"([{"name":"Alpha","path":"Alpha"},{"name":"alpha2","path":"alpha2"},{"name":"beta","path":"beta"},)"
        R"({"name":"Doc","path":"Doc"},{"name":"Docs","path":"Docs"},{"name":"Écrits","path":"Écrits"}])");

    const auto unknown = SyncService::root_folders_json(shared, "nope");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "conta não encontrada");
}

// --- Local paths ---

TEST_F(ServiceTest, ResolvePathTellsAccountAndRemotePath)
{
    auto second = onedrive();
    second.label = "Meu Drive";
    write_config({ google(), second });
    write_file(home() / "GoogleDrive/Docs/a.txt", "a");
    auto service = open_service();
    ASSERT_TRUE(service.pin_path(kGoogleId, "Docs").has_value());
    ASSERT_TRUE(
        service.state().add_conflict(kGoogleId, "Docs/a.txt", home() / "l", home() / "r").has_value());
    const fs::path offline = home() / "Kestrun/Offline";

    struct Row {
        const char* name;
        fs::path path;
        std::optional<std::string> account;
        std::string remote;
        std::string kind;
        bool pinned;
        bool in_conflict;
    };
    // b7d1e9a0 for this account. With the label Meu Drive, the offline folder is therefore named
    // Meu-Drive-b7d1e9a0.
    const std::string id8 = std::string(kOneDriveId).substr(0, 8);
    // Files need not exist to be resolved, and a trailing slash makes no difference. a.txt counts
    // as pinned through its folder, while Docs2 does not, despite the same beginning. Offline and
    // mirror folders are tied to an account by the eight characters anywhere in their name, and
    // what follows the folder becomes the remote path.
    const std::array rows {
        Row { "folder itself", home() / "GoogleDrive", kGoogleId, "", "mount", false, false },
        Row { "file in conflict", home() / "GoogleDrive/Docs/a.txt", kGoogleId, "Docs/a.txt", "mount", true,
            true },
        Row { "pinned folder", home() / "GoogleDrive/Docs/", kGoogleId, "Docs", "mount", true, false },
        Row { "sibling of pin", home() / "GoogleDrive/Docs2/x", kGoogleId, "Docs2/x", "mount", false, false },
        Row { "missing file", home() / "OneDrive/novo/x.txt", kOneDriveId, "novo/x.txt", "mount", false,
            false },
        Row { "offline by convention", offline / ("Meu-Drive-" + id8) / "a/b", kOneDriveId, "a/b", "offline",
            false, false },
        Row {
            "offline with id8 inside", offline / ("Drive-" + id8), kOneDriveId, "", "offline", false, false },
        Row { "mirror folder", home() / "Kestrun/Mirror" / ("x" + id8 + "y") / "f", kOneDriveId, "f",
            "mirror", false, false },
        Row { "offline name of no account", offline / "Outro-12345678/f", std::nullopt, "", "outside", false,
            false },
        Row { "outside", home() / "Documentos/a.txt", std::nullopt, "", "outside", false, false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto dto = service.resolve_path(row.path.string());
        EXPECT_EQ(dto.account_id, row.account);
        EXPECT_EQ(dto.remote_path, row.remote);
        EXPECT_EQ(dto.kind, row.kind);
        EXPECT_EQ(dto.pinned, row.pinned);
        EXPECT_EQ(dto.in_conflict, row.in_conflict);
        // The label is present exactly when an account was found.
        EXPECT_EQ(dto.label.has_value(), row.account.has_value());
    }
}

TEST_F(ServiceTest, ResolvePathMeetsAFolderBehindALinkFromEitherSide)
{
    fs::create_directories(home() / "real");
    fs::create_directory_symlink(home() / "real", home() / "alias");
    auto account = google();
    // The configured folder goes through the link, while two of the rows come in by the real path.
    account.mount_path = home() / "alias/Drive";
    write_config({ account });
    write_file(home() / "real/Drive/Docs/a.txt", "a");
    const auto service = open_service();
    struct Row {
        const char* name;
        fs::path path;
        const char* remote;
    };
    // A missing file has no real path of its own to compare, only its existing parent folders
    // have, so present and missing files are tried from both sides.
    const std::array rows {
        Row { "existing file through the link", home() / "alias/Drive/Docs/a.txt", "Docs/a.txt" },
        Row { "missing file through the link", home() / "alias/Drive/Docs/b.txt", "Docs/b.txt" },
        Row { "existing file by its real path", home() / "real/Drive/Docs/a.txt", "Docs/a.txt" },
        Row { "missing file by its real path", home() / "real/Drive/novo.txt", "novo.txt" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto dto = service.resolve_path(row.path.string());
        EXPECT_EQ(dto.kind, "mount");
        EXPECT_EQ(dto.account_id, std::optional<std::string>(kGoogleId));
        EXPECT_EQ(dto.remote_path, row.remote);
    }
}

TEST_F(ServiceTest, PinnedMatchesWholeSegmentsBothWays)
{
    write_config({ google() });
    auto service = open_service();
    const auto& account = service.config().accounts[0];
    struct Row {
        const char* name;
        const char* pin;
        const char* path;
        bool pinned;
    };
    // A pin covers what lies below it, and a folder above a pin is shown as pinned too. The root
    // is the exception in both directions: a folder pin does not mark it, and its own pin marks
    // nothing but the root.
    const std::array rows {
        Row { "same path", "Docs", "Docs", true },
        Row { "file inside", "Docs", "Docs/a.txt", true },
        Row { "other folder sharing the prefix", "Docs", "Docs2/a.txt", false },
        Row { "root not pinned by a folder pin", "Docs", "", false },
        Row { "pin below makes the folder pinned", "Docs/sub", "Docs", true },
        Row { "root pin pins the root", "", "", true },
        Row { "root pin pins nothing else", "", "Docs", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(service.state()
                        .upsert_pin(kGoogleId, row.pin, home(), kestrun_core::PinStatus::Ready)
                        .has_value());
        EXPECT_EQ(service.path_dto_for(account, row.path, "mount").pinned, row.pinned);
        // Removed again so that the next row is judged by its own pin alone.
        ASSERT_TRUE(service.state().remove_pin(kGoogleId, row.pin).has_value());
    }
}

TEST(SanitizeFolder, KeepsLettersAndDigitsOfAnyScript)
{
    struct Row {
        const char* name;
        std::string_view text;
        std::string_view expected;
    };
    // Each blank or sign becomes one dash, so " (" gives two. The byte 0xff is no valid UTF-8 and
    // also becomes a dash. Its literal is split in two because the hex escape would otherwise take
    // the following b as another digit.
    static const std::array rows {
        Row { "blank and punctuation", "Meu Drive (1)", "Meu-Drive--1-" },
        Row { "accents and other scripts", "Ação日本語٣", "Ação日本語٣" },
        Row { "nothing merged or trimmed", " a..b ", "-a--b-" },
        Row { "invalid bytes",
            "a\xff"
            "b",
            "a-b" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrun_cloud_syncd::sanitize_folder(row.text), row.expected);
    }
}

TEST(OfflineFolder, FirstAccountMatchingAnyTestWins)
{
    auto account = [](std::string id, std::string label) {
        kestrun_core::AccountConfig config;
        config.id = std::move(id);
        config.label = std::move(label);
        return config;
    };
    const std::vector accounts { account("abcdefgh-1", "Meu Drive"), account("12345678-2", "Outro") };
    struct Row {
        const char* name;
        std::string_view folder;
        std::optional<std::string> expected;
    };
    // The third row has neither the label nor the id at the end, so finding the eight characters
    // anywhere is enough. The last row has only seven of them, abcdefg, and even the right label
    // does not make up for that.
    static const std::array rows {
        Row { "convention", "Meu-Drive-abcdefgh", "abcdefgh-1" },
        Row { "any label with the id8 suffix", "X-12345678", "12345678-2" },
        Row { "id8 anywhere", "a12345678b", "12345678-2" },
        Row { "no match", "Meu-Drive-abcdefg", std::nullopt },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto found = SyncService::account_from_offline_folder(accounts, row.folder);
        EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, row.expected);
    }
    const std::vector empty_id { account("", "x") };
    EXPECT_TRUE(SyncService::account_from_offline_folder(empty_id, "anything").has_value());
}

} // namespace
