// Conflict copies and their resolution against the real rclone (an alias remote of a local folder), a
// real state database and a notification service (python3-dbusmock) on a private session bus.
#include "mirror/conflicts.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "kestrun/core/config.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/core/text.hpp"
#include "mirror/conflict_service.hpp"
#include "mirror/local_path.hpp"
#include "mirror/scan.hpp"
#include "mirror_support.hpp"
#include "service.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/rclone_remote.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace mirror = kestrun_cloud_syncd::mirror;
using namespace std::chrono_literals;
using kestrun_cloud_syncd::SyncService;
using kestrun_core::ResolveChoice;
using json = nlohmann::ordered_json;

constexpr const char* kAccount = "acc-1";
// The two times are exactly an hour apart and long past, so a saved copy that took the other
// side's time, or the time of copying, is noticed.
constexpr std::int64_t kLocalTime = 1700000000;
constexpr std::int64_t kRemoteTime = 1700003600;

// Gives whole seconds, the same unit as the fixed times above. A file that cannot be read gives
// -1, so a missing one fails the comparison instead of throwing.
std::int64_t mtime_of(const fs::path& file)
{
    struct stat info { };
    return ::stat(file.c_str(), &info) == 0 ? info.st_mtim.tv_sec : -1;
}

// Calls the conflict functions directly on an open engine instead of running cycles, so a test
// decides when a conflict is recorded and when it is resolved. The outcome is then read from the
// files on both sides, the database, the captured log and the calls the mock notification service
// received.
class ConflictTest : public kestrun_test::RcloneRemoteTest {
protected:
    // The order counts. The private bus address is in the environment before the engine opens, so
    // notices go to the mock and not to the desktop's own session. The second database connection
    // comes last because it takes its paths from the open engine.
    void SetUp() override
    {
        RcloneRemoteTest::SetUp();
        log_ = std::make_unique<mirror_test::LogCapture>(root() / "mirror.log");
        bus_ = std::make_unique<kestrun_test::PrivateSessionBus>(std::vector<std::string> {
            "/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon" });
        ASSERT_TRUE(bus_->started());
        // A running bus does not mean that the mock has claimed its name yet. Without this wait an
        // early notice could find nobody to receive it.
        ASSERT_TRUE(bus_->wait_for_name("org.freedesktop.Notifications"));
        set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());

        auto account = kestrun_core::AccountConfig::create(kestrun_core::Provider::GoogleDrive, local());
        account.id = kAccount;
        account.label = "Drive Pessoal";
        account.rclone_remote = kRemote;
        account.enabled = true;
        auto opened = mirror_test::open_engine(mirror_test::config_of({ account }));
        ASSERT_TRUE(opened.has_value()) << opened.error().render();
        engine_ = std::move(*opened);
        auto own = kestrun_core::AppState::open(engine_->lock()->paths());
        ASSERT_TRUE(own.has_value()) << kestrun_core::Error(own.error()).render();
        state_.emplace(std::move(*own));
    }
    // Takes things down in the reverse order of SetUp: the database connection and the engine go
    // before the bus and the log capture, and the base fixture goes last.
    void TearDown() override
    {
        state_.reset();
        engine_.reset();
        bus_.reset();
        log_.reset();
        RcloneRemoteTest::TearDown();
    }

    // The test's own connection to the engine's database: usable while the engine holds its lock, as the
    // placement watches need.
    kestrun_core::AppState& state() { return *state_; }

    kestrun_core::Result<void> resolve(std::int64_t conflict_id, ResolveChoice choice)
    {
        return mirror::resolve_conflict_id(*mirror_test::lend(engine_), conflict_id, choice);
    }

    // `host` is held until the result is built and released on return, so the caller gets plain
    // values and can call resolve() next.
    [[nodiscard]] kestrun_core::Result<std::vector<kestrun_core::ConflictDto>> dtos(bool only_open)
    {
        const auto host = engine_->lock();
        return mirror::conflict_dtos(host->config(), host->state(), only_open);
    }
    [[nodiscard]] kestrun_core::Result<std::string> listing(bool only_open)
    {
        const auto host = engine_->lock();
        return mirror::conflicts_json(host->config(), host->state(), only_open);
    }

    // The same file edited on both sides: the local and the remote version, each with its own time.
    void edit_both(const std::string& relative, const std::string& local_text = "local version",
        const std::string& remote_text = "remote version, longer")
    {
        // The time is set after each write, since writing would replace it. The default texts
        // differ in length as well as content, 13 bytes against 22, so a size alone already tells
        // which version a file holds.
        write_file(local() / relative, local_text);
        mirror_test::set_mtime(local() / relative, kLocalTime);
        write_file(cloud() / relative, remote_text);
        mirror_test::set_mtime(cloud() / relative, kRemoteTime);
    }

    // Gives the raw result, so a test can look at a refusal or repeat the call on a conflict that
    // is already open. recorded() builds on it for the ordinary case.
    kestrun_core::Result<void> record(const std::string& relative)
    {
        return mirror::record_conflict(
            *mirror_test::lend(engine_), kAccount, kRemote, relative, local() / relative, std::nullopt);
    }

    // Records the conflict and gives its row.
    kestrun_core::ConflictRecord recorded(const std::string& relative)
    {
        // Searches open rows only, so a path with an older settled conflict gives the new row. If
        // none is found the test is marked as failed and an empty record comes back, because
        // gtest's ASSERT macros cannot be used in a function that returns a value.
        const auto done = record(relative);
        EXPECT_TRUE(done.has_value()) << done.error().render();
        const auto rows = *state().list_conflicts(true);
        for (const auto& row : rows)
            if (row.relative_path == relative)
                return row;
        ADD_FAILURE() << "no open row for " << relative;
        return {};
    }

    // Asks AppPaths for the file at each call, so the query follows the sandbox's environment.
    // Trailing newlines are removed to allow comparison with a plain string.
    [[nodiscard]] std::string sql(const std::string& query) const
    {
        const auto state_file = kestrun_core::AppPaths::resolve()->state_file();
        auto result = kestrun_test::run_process({ "sqlite3", state_file.string(), query }, {}, 30s);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        while (!result.out.empty() && result.out.back() == '\n')
            result.out.pop_back();
        return result.out;
    }

    // Gives one line per event in the order they were written, such as `conflict #1
    // docs/report.odt`, so `ends_with` tests the latest. The pattern takes in both `conflict` and
    // `conflict_resolved`.
    [[nodiscard]] std::string events() const
    {
        return sql("SELECT kind || ' ' || message FROM sync_events WHERE kind LIKE 'conflict%' ORDER BY id");
    }

    // Keyed by relative path so a test can ask for one file. A failed listing gives an empty map
    // but also marks the test as failed, so a check for emptiness cannot pass by accident.
    [[nodiscard]] std::map<std::string, kestrun_core::MirrorIndexEntry> index_rows()
    {
        std::map<std::string, kestrun_core::MirrorIndexEntry> rows;
        const auto listed = state().list_mirror_index(kAccount);
        EXPECT_TRUE(listed.has_value());
        if (listed)
            for (const auto& row : *listed)
                rows.emplace(row.relative_path, row);
        return rows;
    }

    // How many notifications the mock service was asked to show whose text holds `needle`.
    [[nodiscard]] std::size_t notices(const std::string& needle) const
    {
        // Asks the mock for the Notify calls it has logged and searches the printed reply. What is
        // counted is occurrences of the text: a notice naming the file twice would count as two.
        const auto calls = kestrun_test::run_process(
            { "gdbus", "call", "--address", bus_->address(), "--dest", "org.freedesktop.Notifications",
                "--object-path", "/org/freedesktop/Notifications", "--method",
                "org.freedesktop.DBus.Mock.GetMethodCalls", "Notify" },
            {}, 10s);
        std::size_t found = 0;
        for (auto at = calls.out.find(needle); at != std::string::npos; at = calls.out.find(needle, at + 1))
            ++found;
        return found;
    }

    // Leaves out the staging area, so that the count covers just the copies set aside: two for a
    // conflict with both versions saved.
    [[nodiscard]] std::vector<std::string> conflict_files() const
    {
        std::vector<std::string> files;
        for (auto& file : mirror_test::files_below(local() / ".kestrun-conflicts"))
            if (!file.starts_with(".staging/"))
                files.push_back(std::move(file));
        return files;
    }

    std::unique_ptr<mirror_test::LogCapture> log_;
    std::unique_ptr<kestrun_test::PrivateSessionBus> bus_;
    mirror_test::SharedEngine engine_;
    // Optional because it can be opened only once the engine is there to give its paths; TearDown
    // empties it before the engine goes.
    std::optional<kestrun_core::AppState> state_;
};

// The service's own view of the conflicts the engine keeps: the service opened on the same configuration
// and database.
class ConflictServiceTest : public ConflictTest {
protected:
    // SyncService::open() takes no arguments, while the engine was given its configuration in
    // memory. The configuration is therefore saved to disk first, or the service would not know
    // the account.
    void SetUp() override
    {
        ConflictTest::SetUp();
        {
            // The block gives the engine back before the service is opened.
            const auto host = engine_->lock();
            ASSERT_TRUE(host->config().save(host->paths()).has_value());
        }
        auto opened = SyncService::open();
        ASSERT_TRUE(opened.has_value()) << opened.error().render();
        service_.emplace(std::move(*opened));
    }
    void TearDown() override
    {
        service_.reset();
        ConflictTest::TearDown();
    }

    std::optional<SyncService> service_;
};

} // namespace

// The same conflict is recorded four times but may leave one trace of each kind: one row, one pair
// of files, one event, one log line and one notice. Settling the row is what lets the path become
// a conflict again.
TEST_F(ConflictTest, AnEditOnBothSidesIsSetAsideOnceWhileItsRowIsOpen)
{
    const std::string relative = "docs/report.odt";
    edit_both(relative);
    const auto row = recorded(relative);

    // Both versions saved, each with its own modification time.
    EXPECT_EQ(kestrun_test::read_file(row.local_copy), "local version");
    EXPECT_EQ(kestrun_test::read_file(row.remote_copy), "remote version, longer");
    EXPECT_EQ(mtime_of(row.local_copy), kLocalTime);
    EXPECT_EQ(mtime_of(row.remote_copy), kRemoteTime);
    // The conflict's own folder holds `local` and `remote`, each with one saved version. Its name
    // ends in the relative path with the slash turned into an underscore.
    EXPECT_EQ(row.local_copy.parent_path().filename(), "local");
    EXPECT_EQ(row.remote_copy.parent_path().filename(), "remote");
    EXPECT_TRUE(row.local_copy.parent_path().parent_path().filename().string().ends_with("-docs_report.odt"));
    // The file itself is left alone on both sides, and no index row is written.
    EXPECT_EQ(kestrun_test::read_file(local() / relative), "local version");
    EXPECT_EQ(kestrun_test::read_file(cloud() / relative), "remote version, longer");
    EXPECT_EQ(mtime_of(local() / relative), kLocalTime);
    EXPECT_TRUE(index_rows().empty());
    EXPECT_EQ(events(), fmt::format("conflict #{} {}", row.id, relative));
    EXPECT_EQ(log_->count("conflito detectado"), 1U);
    // The notice travels through another process, so it is waited for; the row, the event and the
    // log line can be read as soon as the call returns.
    EXPECT_TRUE(kestrun_test::wait_for([&] { return notices(relative) == 1; }, 10s));

    const auto files = conflict_files();
    ASSERT_EQ(files.size(), 2U);
    // Three more cycles find the same conflict: nothing new.
    for (int cycle = 0; cycle < 3; ++cycle)
        ASSERT_TRUE(record(relative).has_value());
    EXPECT_EQ(state().list_conflicts(false)->size(), 1U);
    EXPECT_EQ(conflict_files(), files);
    EXPECT_EQ(log_->count("conflito detectado"), 1U);
    EXPECT_EQ(events(), fmt::format("conflict #{} {}", row.id, relative));
    // To show that no second notice comes, the test has to give one time to arrive. Counting at
    // once could pass while it was still on its way.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(notices(relative), 1U);

    // Once settled, the path may become a conflict again, in a folder of its own.
    ASSERT_TRUE(state().resolve_conflict(row.id, "keep_both").has_value());
    const auto again = recorded(relative);
    EXPECT_NE(again.id, row.id);
    EXPECT_NE(again.local_copy.parent_path().parent_path(), row.local_copy.parent_path().parent_path());
    // The settled conflict's pair stays on disk beside the new one, so 2 + 2 files.
    EXPECT_EQ(conflict_files().size(), 4U);
    EXPECT_EQ(kestrun_test::read_file(row.local_copy), "local version");
}

// Three ways to end without a row. A metadata file is quietly accepted and ignored, while an
// unknown account and a missing local file are errors. The last checks also require that the
// failed set-aside leaves no copies behind.
TEST_F(ConflictTest, NoiseFilesAndUnknownAccountsAreNotRecorded)
{
    write_file(local() / "docs/.DS_Store", "x");
    ASSERT_TRUE(record("docs/.DS_Store").has_value());
    const auto unknown = mirror::record_conflict(
        *mirror_test::lend(engine_), "nope", kRemote, "a.txt", local() / "a.txt", std::nullopt);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "conta não encontrada");
    const auto gone = record("never-there.txt");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message(),
        fmt::format("não foi possível preservar a cópia local do conflito: {}",
            (local() / "never-there.txt").string()));
    EXPECT_TRUE(state().list_conflicts(false)->empty());
    EXPECT_TRUE(conflict_files().empty());
}

// The second is passed in rather than read from the clock, so the folder names can be written out.
// A name is the seconds, a dash and the path with `/` turned into `_`; while it is taken, a number
// from 2 upwards is added.
TEST_F(ConflictTest, ConflictFoldersNeverCollideAndLongNamesFit)
{
    constexpr std::int64_t kSecs = 1700000000;
    const std::string long_name(300, 'n');
    struct Row {
        const char* name;
        std::string relative;
        std::string folder;
    };
    // The order of the rows matters, as each needs the folders made before it. `docs/a.txt` and
    // `docs_a.txt` flatten to the same text, so the last row collides with the three before it
    // although it is another file, and becomes `-4`.
    const std::array rows {
        Row { "first", "docs/a.txt", "1700000000-docs_a.txt" },
        Row { "same second", "docs/a.txt", "1700000000-docs_a.txt-2" },
        Row { "same second again", "docs/a.txt", "1700000000-docs_a.txt-3" },
        Row { "another path with the same name", "docs_a.txt", "1700000000-docs_a.txt-4" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto made = mirror::create_conflict_folder(local(), row.relative, kSecs);
        ASSERT_TRUE(made.has_value()) << made.error().render();
        EXPECT_EQ(made->path, local() / ".kestrun-conflicts" / row.folder);
        EXPECT_TRUE(fs::is_directory(made->path / "local"));
        EXPECT_TRUE(fs::is_directory(made->path / "remote"));
    }

    // Two long paths that differ only at their end get two folders, each name within 255 bytes.
    std::set<fs::path> folders;
    // Each file name is 308 bytes, 300 times `n` and an ending of 8, which is past the 255 a name
    // may have. The two agree in their first 301 bytes, so a plain cut would make the shortened
    // names alike.
    for (const char* ending : { "-one.txt", "-two.txt" }) {
        const auto made = mirror::create_conflict_folder(local(), "deep/" + long_name + ending, kSecs);
        ASSERT_TRUE(made.has_value()) << made.error().render();
        EXPECT_LE(made->path.filename().string().size(), 247U);
        EXPECT_TRUE(made->path.filename().string().ends_with(".txt"));
        EXPECT_LE(made->file.size(), 255U);
        folders.insert(made->path);
    }
    EXPECT_EQ(folders.size(), 2U);
    // A name of many-byte characters is cut between characters.
    std::string accents;
    // 200 times `é` is 400 bytes in UTF-8. With 4 bytes kept for `.txt`, 251 remain, an odd
    // number, so a cut at exactly that byte would split a two-byte character.
    for (int i = 0; i < 200; ++i)
        accents += "é";
    const std::string fitted = mirror::fit_name(accents + ".txt");
    EXPECT_LE(fitted.size(), 255U);
    EXPECT_TRUE(kestrun_core::is_valid_utf8(fitted));

    struct NameRow {
        const char* file;
        unsigned attempt;
        const char* local;
    };
    // The side goes in front of the last extension only, so `archive.tar.gz` becomes
    // `archive.tar.local.gz`. Without an extension, or with nothing but a leading dot, it goes at
    // the end. Attempt 1 adds no number; attempt 3 adds `-3`.
    static constexpr std::array kNames {
        NameRow { "report.odt", 1, "report.local.odt" },
        NameRow { "report.odt", 3, "report.local-3.odt" },
        NameRow { "Makefile", 1, "Makefile.local" },
        NameRow { ".bashrc", 1, ".bashrc.local" },
        NameRow { "archive.tar.gz", 1, "archive.tar.local.gz" },
    };
    for (const auto& row : kNames) {
        SCOPED_TRACE(row.file);
        EXPECT_EQ(mirror::side_name(mirror::split_extension(row.file), "local", row.attempt), row.local);
    }
    // The name has 254 bytes already and `.remote-2` adds 9, which makes 263, so the stem has to
    // be shortened to make room.
    EXPECT_LE(
        mirror::side_name(mirror::split_extension(std::string(250, 'x') + ".odt"), "remote", 2).size(), 255U);
}

// Each round works in a folder named after its resolution, so the rounds share one engine and
// database without touching each other's files. At the end of a round the same conflict is
// resolved again, which must be refused and not carried out a second time.
TEST_F(ConflictTest, EachChoiceSettlesTheConflict)
{
    struct Row {
        const char* name;
        ResolveChoice choice;
        const char* resolution;
        const char* target_after; // what the file itself holds afterwards, locally
        const char* cloud_after;
        bool indexed;
    };
    static constexpr std::array kRows {
        Row { "keep local", ResolveChoice::KeepLocal, "keep_local", "local version", "local version", true },
        Row { "keep remote", ResolveChoice::KeepRemote, "keep_remote", "remote version, longer",
            "remote version, longer", true },
        // Both versions stand beside the path, and the path itself takes the local one on both sides.
        Row { "keep both", ResolveChoice::KeepBoth, "keep_both", "local version", "local version", true },
    };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        const std::string relative = fmt::format("{}/notes.txt", row.resolution);
        edit_both(relative);
        const auto conflict = recorded(relative);
        const auto resolved = resolve(conflict.id, row.choice);
        ASSERT_TRUE(resolved.has_value()) << resolved.error().render();

        EXPECT_EQ(kestrun_test::read_file(local() / relative), row.target_after);
        EXPECT_EQ(kestrun_test::read_file(cloud() / relative), row.cloud_after);
        const auto rows = index_rows();
        EXPECT_EQ(rows.contains(relative), row.indexed);
        if (row.indexed) {
            // The row has to carry the size and time the placed file really has; values that
            // differ would make the file look edited afterwards.
            const auto meta = mirror::file_meta(local() / relative);
            ASSERT_TRUE(meta.has_value());
            EXPECT_EQ(rows.at(relative).size, meta->size);
            EXPECT_EQ(rows.at(relative).mtime_secs, meta->mtime);
        }
        const auto stored = *state().get_conflict(conflict.id);
        EXPECT_TRUE(stored->resolved);
        EXPECT_EQ(stored->resolution, row.resolution);
        EXPECT_TRUE(events().ends_with(fmt::format("conflict_resolved #{} {}", conflict.id, row.resolution)));
        if (row.choice == ResolveChoice::KeepBoth) {
            const std::string folder = row.resolution;
            EXPECT_EQ(kestrun_test::read_file(local() / folder / "notes.local.txt"), "local version");
            EXPECT_EQ(
                kestrun_test::read_file(local() / folder / "notes.remote.txt"), "remote version, longer");
            // Both names go up at once and are indexed, so the next cycle finds nothing to do.
            EXPECT_EQ(kestrun_test::read_file(cloud() / folder / "notes.local.txt"), "local version");
            EXPECT_EQ(
                kestrun_test::read_file(cloud() / folder / "notes.remote.txt"), "remote version, longer");
            EXPECT_TRUE(rows.contains(folder + "/notes.local.txt"));
            EXPECT_TRUE(rows.contains(folder + "/notes.remote.txt"));
        }
        // No resolution left a newer-edit copy: the file still held a saved version.
        EXPECT_EQ(mirror_test::files_below(conflict.local_copy.parent_path().parent_path()).size(), 2U);

        const auto twice = resolve(conflict.id, row.choice);
        ASSERT_FALSE(twice.has_value());
        EXPECT_EQ(twice.error().message(), "conflito já resolvido");
    }
    const auto unknown = resolve(424242, ResolveChoice::KeepLocal);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "conflito não encontrado");
}

// The saved copies hold both versions as they were when the conflict was recorded. A later edit is
// in neither of them, so replacing the file would lose it unless it goes into the conflict's
// folder first, under `local-edited` or `remote-edited`.
TEST_F(ConflictTest, AnEditMadeAfterTheConflictIsKeptBeforeTheTargetIsReplaced)
{
    struct Row {
        const char* name;
        ResolveChoice choice;
        const char* target_after;
    };
    static constexpr std::array kRows {
        Row { "keep local", ResolveChoice::KeepLocal, "local version" },
        Row { "keep remote", ResolveChoice::KeepRemote, "remote version, longer" },
    };
    std::size_t kept_so_far = 0;
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        const std::string relative = fmt::format("{}.txt", row.name);
        edit_both(relative);
        const auto conflict = recorded(relative);
        // The user goes on editing the file before choosing.
        write_file(local() / relative, "written after the conflict");
        ASSERT_TRUE(resolve(conflict.id, row.choice).has_value());
        EXPECT_EQ(kestrun_test::read_file(local() / relative), row.target_after);
        const fs::path kept = conflict.local_copy.parent_path().parent_path() / "local-edited" / relative;
        EXPECT_EQ(kestrun_test::read_file(kept), "written after the conflict");
        // The log is shared by the rounds, so the expected count grows with them: 1 after the
        // first and 2 after the second. A round that logged nothing, or logged twice, is caught.
        EXPECT_EQ(
            log_->count("versão local mais nova que o conflito guardada antes de resolver"), ++kept_so_far);
    }
    // The cloud file edited again after the conflict: keep-local saves it before uploading over it.
    edit_both("cloud-edited.txt");
    const auto cloud_edited = recorded("cloud-edited.txt");
    write_file(cloud() / "cloud-edited.txt", "written in the cloud later");
    ASSERT_TRUE(resolve(cloud_edited.id, ResolveChoice::KeepLocal).has_value());
    EXPECT_EQ(kestrun_test::read_file(cloud() / "cloud-edited.txt"), "local version");
    EXPECT_EQ(kestrun_test::read_file(
                  cloud_edited.local_copy.parent_path().parent_path() / "remote-edited/cloud-edited.txt"),
        "written in the cloud later");
    EXPECT_EQ(log_->count("versão remota mais nova que o conflito guardada antes de resolver"), 1U);

    // Same bytes as a saved version but a new time (the user saved without changing anything): nothing kept.
    edit_both("touched.txt");
    const auto conflict = recorded("touched.txt");
    // The file is 50 seconds newer but still holds the same 13 bytes. A new time alone must not
    // count as an edit; the content decides.
    mirror_test::set_mtime(local() / "touched.txt", kLocalTime + 50);
    ASSERT_TRUE(resolve(conflict.id, ResolveChoice::KeepRemote).has_value());
    EXPECT_FALSE(fs::exists(conflict.local_copy.parent_path().parent_path() / "local-edited"));
}

// The attempts can be followed by number. `notes.local.txt` is taken in the mirror and `-2` in the
// cloud, where only the case differs, so the local version gets `-3`. `notes.remote.txt` is taken
// in the cloud, so the remote version gets `-2`. A name must be free on both sides, compared
// without regard to case.
TEST_F(ConflictTest, KeepBothTakesNamesFreeOnBothSides)
{
    const std::string relative = "docs/notes.txt";
    edit_both(relative);
    // Names already in use: a local file, a remote file, and the remote of the ".remote" name.
    write_file(local() / "docs/notes.local.txt", "user's own local file");
    write_file(cloud() / "docs/Notes.Local-2.txt", "someone else's remote file");
    write_file(cloud() / "docs/notes.remote.txt", "remote file of that name");
    const auto conflict = recorded(relative);
    ASSERT_TRUE(resolve(conflict.id, ResolveChoice::KeepBoth).has_value());

    EXPECT_EQ(kestrun_test::read_file(local() / "docs/notes.local.txt"), "user's own local file");
    EXPECT_EQ(kestrun_test::read_file(cloud() / "docs/Notes.Local-2.txt"), "someone else's remote file");
    EXPECT_EQ(kestrun_test::read_file(cloud() / "docs/notes.remote.txt"), "remote file of that name");
    EXPECT_EQ(kestrun_test::read_file(local() / "docs/notes.local-3.txt"), "local version");
    EXPECT_EQ(kestrun_test::read_file(cloud() / "docs/notes.local-3.txt"), "local version");
    EXPECT_EQ(kestrun_test::read_file(local() / "docs/notes.remote-2.txt"), "remote version, longer");
    EXPECT_EQ(kestrun_test::read_file(local() / relative), "local version");
    // That name exists in the cloud alone. The resolution must step past it without fetching it,
    // and no cycle has run here that would bring it down.
    EXPECT_FALSE(fs::exists(local() / "docs/notes.remote.txt"));
}

// Recording succeeds even when the cloud version cannot be fetched, and the row still names the
// place where it belongs. Choosing the remote version then tries again: two attempts fail in
// different ways, and the third runs against a working rclone.
TEST_F(ConflictTest, AMissingRemoteVersionIsFetchedWhenItIsNeeded)
{
    const std::string relative = "docs/late.txt";
    edit_both(relative);
    // The wrapper around rclone makes calls with the argument `copyto` fail with status 1 and this
    // error text. An empty behaviour, as set further down, lets the calls through again.
    set_wrapper_behaviour({ "copyto", {}, {}, "rede fora do ar", 1, {} });
    const auto conflict = recorded(relative);
    EXPECT_FALSE(fs::exists(conflict.remote_copy));
    EXPECT_EQ(
        log_->count("falha ao baixar versão remota do conflito — resolução 'remoto/ambos' tentará de novo"),
        1U);
    const auto listed = *dtos(true);
    ASSERT_EQ(listed.size(), 1U);
    // A copy that is absent is still listed, with `ausente` for its size and a dash for its time,
    // so the user can see which side is lacking.
    EXPECT_FALSE(listed[0].remote_exists);
    EXPECT_EQ(listed[0].remote_size_human, "ausente");
    EXPECT_EQ(listed[0].remote_mtime, "\u2014");
    EXPECT_TRUE(listed[0].local_exists);

    // rclone says it copied but nothing arrives (a tolerated OneDrive failure, or the file gone).
    set_wrapper_behaviour({ "copyto", {}, {}, {}, 0, {} });
    // The status is 0, so only looking for the file shows that nothing came. This case has a
    // message of its own, apart from that of a failed download.
    const auto empty = resolve(conflict.id, ResolveChoice::KeepRemote);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(),
        "versão remota de 'docs/late.txt' não está disponível (arquivo ausente após download). Use «Manter "
        "local» ou verifique se o arquivo ainda existe na nuvem.");
    set_wrapper_behaviour({ "copyto", {}, {}, "rede fora do ar", 1, {} });
    const auto failed = resolve(conflict.id, ResolveChoice::KeepRemote);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(
        failed.error().message(), "não foi possível baixar a versão remota de 'docs/late.txt' da nuvem");
    // Neither failure may touch the file: the remote version has to be in hand before anything is
    // replaced.
    EXPECT_EQ(kestrun_test::read_file(local() / relative), "local version");

    set_wrapper_behaviour({});
    // The cloud file has changed since the conflict was recorded. The fetch brings it as it is
    // now, saves it under the row's remote path and puts the same content in place.
    write_file(cloud() / relative, "remote as it is now");
    ASSERT_TRUE(resolve(conflict.id, ResolveChoice::KeepRemote).has_value());
    EXPECT_EQ(kestrun_test::read_file(conflict.remote_copy), "remote as it is now");
    EXPECT_EQ(kestrun_test::read_file(local() / relative), "remote as it is now");
    // Staging must be empty after two failed fetches and a good one, so no partial download is
    // left behind.
    EXPECT_TRUE(mirror_test::files_below(local() / ".kestrun-conflicts/.staging").empty());
}

TEST_F(ConflictTest, MissingCopiesNoiseAndUnsafeRowsChangeNothing)
{
    // The user deleted the conflict folder before choosing.
    edit_both("gone.txt");
    const auto gone = recorded("gone.txt");
    // Both choices in the loop need the saved local copy, so both must fail without it. The file
    // keeps its content and the row stays open, since nothing was settled.
    fs::remove_all(gone.local_copy.parent_path().parent_path());
    for (const auto choice : { ResolveChoice::KeepLocal, ResolveChoice::KeepBoth }) {
        const auto failed = resolve(gone.id, choice);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message(), "cópia local do conflito ausente: " + gone.local_copy.string());
    }
    EXPECT_EQ(kestrun_test::read_file(local() / "gone.txt"), "local version");
    EXPECT_FALSE(state().get_conflict(gone.id)->value().resolved);

    // A metadata file is only marked, whatever the choice.
    auto& state = this->state();
    // The row goes straight into the table, because record_conflict would skip such a file. The
    // two copies it names do not exist, and the call must succeed all the same.
    const auto noise = *state.add_conflict(kAccount, "docs/.directory", root() / "l", root() / "r");
    ASSERT_TRUE(resolve(noise, ResolveChoice::KeepRemote).has_value());
    EXPECT_EQ(state.get_conflict(noise)->value().resolution, "ignored_metadata");
    // No conflict in this test has been settled in the ordinary way so far, so the event must be
    // absent altogether.
    EXPECT_EQ(events().find("conflict_resolved"), std::string::npos);
    EXPECT_FALSE(fs::exists(local() / "docs/.directory"));

    // Rows that would send a write or a read outside the root are refused.
    write_file(root() / "outside/secret.txt", "secret");
    write_file(root() / "outside/target.txt", "must stay");
    fs::create_symlink(root() / "outside", local() / "linked");
    // The file at this path was deleted above. The first three rows must therefore be refused for
    // their relative path before the copy is looked for, since a missing copy would give a
    // different message.
    const fs::path saved = gone.local_copy;
    struct Row {
        const char* name;
        std::string relative;
        fs::path local_copy;
        const char* message_start;
    };
    // The last row begins with the conflict folder as text but leaves it again through `..`,
    // ending in a folder beside the mirror. Comparing prefixes alone would let it pass; the path
    // has to be resolved first.
    const std::array rows {
        Row { "climbs out", "../outside/target.txt", saved, "caminho do conflito recusado" },
        Row { "not in normal form", "/gone.txt", saved, "caminho do conflito recusado" },
        Row { "through a link", "linked/target.txt", saved, "recusando seguir symlink no caminho" },
        Row { "copy outside the conflict folder", "gone.txt", root() / "outside/secret.txt",
            "cópia do conflito fora da pasta de conflitos recusada" },
        Row { "copy climbing out of it", "gone.txt", local() / ".kestrun-conflicts/../../outside/secret.txt",
            "cópia do conflito fora da pasta de conflitos recusada" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // These rows are put into the table directly, so the resolution has to judge the stored
        // values itself instead of relying on checks made when a conflict is recorded.
        const auto id = *state.add_conflict(kAccount, row.relative, row.local_copy, row.local_copy);
        const auto refused = resolve(id, ResolveChoice::KeepLocal);
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().message().starts_with(row.message_start)) << refused.error().message();
        EXPECT_EQ(kestrun_test::read_file(root() / "outside/target.txt"), "must stay");
        EXPECT_EQ(kestrun_test::read_file(local() / "gone.txt"), "local version");
        EXPECT_FALSE(fs::exists(cloud() / "outside"));
    }
    // The two are secret.txt and target.txt: nothing was added beside them and neither was moved
    // away.
    EXPECT_EQ(mirror_test::files_below(root() / "outside").size(), 2U);
    EXPECT_EQ(kestrun_test::read_file(cloud() / "gone.txt"), "remote version, longer");
}

TEST_F(ConflictTest, ListingShowsBothCopiesInLocalTime)
{
    // Times are shown in the process's own zone, so the zone is fixed to make the texts
    // predictable. tzset() makes the C library take up the change, and both steps are repeated at
    // the end to undo it for later tests.
    set_env("TZ", "America/Sao_Paulo");
    ::tzset();
    EXPECT_EQ(*listing(true), "[]");

    edit_both("docs/a.txt", "12345", "1234567890");
    const auto first = recorded("docs/a.txt");
    edit_both("b.txt");
    const auto second = recorded("b.txt");
    // Ten seconds before 1970. The copy exists, but a time like this is shown as `desconhecida`
    // and not as a date.
    mirror_test::set_mtime(second.remote_copy, -10);
    // A conflict of an account that is no longer configured shows its id as the label.
    const auto orphan = *state().add_conflict("removed-account", "c.txt", root() / "l", root() / "r");

    const json listed = json::parse(*listing(true));
    ASSERT_EQ(listed.size(), 3U);
    // The newest comes first: the orphan, added last, is at 0, `b.txt` at 1 and `docs/a.txt` at 2.
    EXPECT_EQ(listed[0]["id"], orphan);
    EXPECT_EQ(listed[0]["account_label"], "removed-account");
    EXPECT_EQ(listed[2]["id"], first.id);
    const json& a = listed[2];
    std::vector<std::string> keys;
    // ordered_json keeps the keys as they stand in the text, so this fixes the order of the fields
    // too. The plain json type would sort them and hide a change.
    for (const auto& [key, value] : a.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string> { "id", "account_id", "account_label", "relative_path", "local_copy",
            "remote_copy", "created_at", "resolved", "local_exists", "local_size", "local_size_human",
            "local_mtime", "remote_exists", "remote_size", "remote_size_human", "remote_mtime" }));
    EXPECT_EQ(a["account_label"], "Drive Pessoal");
    EXPECT_EQ(a["local_copy"], first.local_copy.string());
    EXPECT_EQ(a["local_size"], 5);
    EXPECT_EQ(a["local_size_human"], "5 B");
    EXPECT_EQ(a["remote_size"], 10);
    // 1700000000 is 14/11/2023 22:13 UTC, 19:13 in São Paulo; the remote copy is an hour later.
    EXPECT_EQ(a["local_mtime"], "14/11/2023 19:13");
    EXPECT_EQ(a["remote_mtime"], "14/11/2023 20:13");
    // The test does not set this time, so the expected text is worked out from the row instead of
    // being written out.
    EXPECT_EQ(a["created_at"], kestrun_core::format_time(first.created_at));
    EXPECT_EQ(listed[1]["remote_exists"], true);
    EXPECT_EQ(listed[1]["remote_mtime"], "desconhecida");
    EXPECT_EQ(listed[0]["local_exists"], false);

    // A settled one leaves the list of open ones.
    ASSERT_TRUE(state().resolve_conflict(orphan, "keep_local").has_value());
    EXPECT_EQ(json::parse(*listing(true)).size(), 2U);
    EXPECT_EQ(json::parse(*listing(false)).size(), 3U);
    set_env("TZ", std::nullopt);
    ::tzset();
}

// The status carries the same open conflicts as the service's listing; a settled one leaves both.
TEST_F(ConflictServiceTest, TheStatusCarriesTheOpenConflicts)
{
    edit_both("docs/a.txt", "12345", "1234567890");
    static_cast<void>(recorded("docs/a.txt"));
    edit_both("b.txt");
    static_cast<void>(recorded("b.txt"));
    // Added straight to the table for an account the configuration does not have, then settled. It
    // therefore counts in the full listing only: 2 open, 3 in all.
    const auto orphan = *state().add_conflict("removed-account", "c.txt", root() / "l", root() / "r");
    ASSERT_TRUE(state().resolve_conflict(orphan, "keep_local").has_value());
    // Compares the whole arrays, so the number of conflicts, their order and their fields all have
    // to agree.
    EXPECT_EQ(
        json::parse(*service_->status_json())["conflicts"], json::parse(*service_->conflicts_json(true)));
    EXPECT_EQ(json::parse(*service_->conflicts_json(true)).size(), 2U);
    EXPECT_EQ(json::parse(*service_->conflicts_json(false)).size(), 3U);
}

// The copies set aside for a conflict are on the disk before its row, and what a resolution places is
// on the disk before the index rows that record it. The watch fails when the sync is removed (a placed
// name is never synced), when it comes after the rows (already recorded at the sync), or when a file is
// renamed into place some other way (its name is never seen placed).
TEST_F(ConflictTest, SetAsideCopiesAndSettledFilesReachTheDiskBeforeTheirRows)
{
    struct Row {
        const char* name;
        ResolveChoice choice;
        // The file names the resolution has to put in place in the mirror; nullptr fills the
        // second slot when there is one name only.
        std::array<const char*, 2> placed;
    };
    static constexpr std::array kRows {
        Row { "keep local", ResolveChoice::KeepLocal, { "notes.txt", nullptr } },
        Row { "keep remote", ResolveChoice::KeepRemote, { "notes.txt", nullptr } },
        Row { "keep both", ResolveChoice::KeepBoth, { "notes.local.txt", "notes.remote.txt" } },
    };
    // The watch is given this as a question to ask while the call is running: which names are
    // recorded at this moment? It answers with bare file names, the form in which the watch
    // reports placed files. A failed read counts as nothing recorded.
    const auto conflict_names = [this] {
        std::set<std::string> names;
        for (const auto& row :
            state().list_conflicts(true).value_or(std::vector<kestrun_core::ConflictRecord> {}))
            names.insert(mirror_test::file_name_of(row.relative_path));
        return names;
    };
    const auto index_names = [this] {
        std::set<std::string> names;
        for (const auto& [relative, row] : index_rows())
            names.insert(mirror_test::file_name_of(relative));
        return names;
    };
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        const Row& row = kRows[i];
        SCOPED_TRACE(row.name);
        // The file is `notes.txt` in every round and only the folder differs. Since the watch goes
        // by file name, rows left from an earlier round would be mistaken for this one's, which is
        // why they are checked or removed before each watch.
        const std::string relative = fmt::format("durable-{}/notes.txt", i);
        edit_both(relative);
        // Declared outside the block because the second half resolves this conflict. The block
        // ends the first watch, so recording and resolving are observed separately.
        kestrun_core::ConflictRecord conflict;
        {
            // Open rows only: the earlier rounds' are resolved.
            ASSERT_TRUE(state().list_conflicts(true)->empty());
            const mirror_test::PlacementWatch watch(conflict_names);
            conflict = recorded(relative);
            EXPECT_TRUE(watch.placed().contains("notes.txt"));
            EXPECT_TRUE(watch.unsynced().empty());
            EXPECT_TRUE(watch.recorded_before_sync().empty());
        }
        // Earlier rounds' rows would show as recorded already.
        for (const auto& [path, entry] : index_rows())
            ASSERT_TRUE(state().remove_mirror_index_entry(kAccount, path).has_value());
        const mirror_test::PlacementWatch watch(index_names);
        const auto resolved = resolve(conflict.id, row.choice);
        ASSERT_TRUE(resolved.has_value()) << resolved.error().render();
        for (const char* name : row.placed) {
            if (name != nullptr) {
                EXPECT_TRUE(watch.placed().contains(name)) << name;
            }
        }
        EXPECT_TRUE(watch.unsynced().empty());
        EXPECT_TRUE(watch.recorded_before_sync().empty());
        // The path itself is indexed for each choice, including keep both, whose row in the table
        // names only the side files.
        EXPECT_TRUE(index_rows().contains(relative));
    }
}

// A keep-both resolution interrupted part way (here: one of its uploads fails) and run again finishes
// as one run would: the side files it already placed, and sent up, are taken again when they hold the
// right bytes, never copied a second time under "-2" names.
TEST_F(ConflictTest, AnInterruptedKeepBothRunAgainReusesItsSideFiles)
{
    struct Row {
        const char* name;
        // The upload that fails on the first run.
        const char* failing;
    };
    // The uploads go in the order local side file, remote side file, then the path itself, so each
    // row breaks off one step later than the one before.
    static constexpr std::array kRows {
        Row { "before any side file went up", "notes.local.txt" },
        Row { "after the local side file went up", "notes.remote.txt" },
        Row { "after both side files went up", "notes.txt" },
    };
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        const Row& row = kRows[i];
        SCOPED_TRACE(row.name);
        const std::string folder = fmt::format("again-{}", i);
        const std::string relative = folder + "/notes.txt";
        edit_both(relative);
        const auto conflict = recorded(relative);
        // Set only after recorded(), so both versions were saved normally and just the resolution
        // is cut short. The argument is the full remote path of one file,
        // `again-0/notes.local.txt` on the remote in the first round, so uploads of the other
        // names go through.
        set_wrapper_behaviour({ .when_arg = fmt::format("{}:{}/{}", kRemote, folder, row.failing),
            .print_stderr = "ERROR : interrupted\n",
            .exit_code = 1 });
        ASSERT_FALSE(resolve(conflict.id, ResolveChoice::KeepBoth).has_value());
        set_wrapper_behaviour({});
        // Success here also shows that the failed run left the row open: a resolved one would be
        // refused as already settled.
        const auto again = resolve(conflict.id, ResolveChoice::KeepBoth);
        ASSERT_TRUE(again.has_value()) << again.error().render();

        // Exactly these three names on each side. A side file copied again would show as an extra
        // `notes.local-2.txt` or `notes.remote-2.txt`.
        const std::vector<std::string> expected { "notes.local.txt", "notes.remote.txt", "notes.txt" };
        EXPECT_EQ(mirror_test::files_below(local() / folder), expected);
        EXPECT_EQ(mirror_test::files_below(cloud() / folder), expected);
        for (const fs::path& side : { local() / folder, cloud() / folder }) {
            EXPECT_EQ(kestrun_test::read_file(side / "notes.local.txt"), "local version");
            EXPECT_EQ(kestrun_test::read_file(side / "notes.remote.txt"), "remote version, longer");
            EXPECT_EQ(kestrun_test::read_file(side / "notes.txt"), "local version");
        }
        EXPECT_TRUE(state().get_conflict(conflict.id)->value().resolved);
    }
}
