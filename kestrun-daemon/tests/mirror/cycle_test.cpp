// The mirror cycle: in process for the guard and failed transfers, and through the built program with
// the real rclone and a local folder standing in for the cloud.
#include "mirror/cycle.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "kestrun/rclone/mount.hpp"
#include "mirror/entry.hpp"
#include "mirror_support.hpp"
#include "support/background.hpp"
#include "support/process.hpp"
#include "support/rclone_remote.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun_cloud_syncd::mirror::CycleRequest;

// One id ties the TOML account, the in-memory account, the index queries and the maps of running
// cycles, progress and last errors together, so a cycle started in process and one started through
// the program are looked up the same way.
constexpr const char* kAccount = "5c2e8a41-7b3d-4f10-9e6a-2d4c6b8a0f13";

// The files below a folder, without the folder icon file that opening the service writes into it.
std::vector<std::string> user_files(const fs::path& folder)
{
    // The erase compares whole relative paths, so it drops the icon file of the top folder;
    // "docs/.directory" would stay in the list.
    auto files = mirror_test::files_below(folder);
    std::erase(files, ".directory");
    return files;
}

// The program's last line on standard output (log lines come before it).
std::string last_line(const std::string& out)
{
    // `end` leaves out a final newline, so that the search below finds the line break before the
    // last line and not the one that closes it.
    const auto end = out.ends_with('\n') ? out.size() - 1 : out.size();
    // For "log\nDone.\n" (10 characters) `end` is 9, the search from 8 finds the break at 3, and
    // the result is "Done.\n". The closing newline is kept, which is why the expected texts carry
    // one. When no break lies before `end`, the whole text is returned.
    const auto start = out.rfind('\n', end == 0 ? 0 : end - 1);
    return out.substr(start == std::string::npos || start >= end ? 0 : start + 1);
}

// Fixture with two ways to drive a cycle: `open_engine` then `run_cycle` inside the test process,
// or `write_config` then `run` for the built program. Both leave their traces in the same places,
// which the tests then read: the `cloud()` and `mirror()` folders, the state database through
// `sql`, and the rclone calls recorded by the wrapper. What rclone does wrong or slowly is set
// with `set_wrapper_behaviour` before the cycle starts.
class CycleTest : public kestrun_test::RcloneRemoteTest {
protected:
    // The log capture writes below `root()`, which belongs to the base fixture, so the base is set
    // up first and, in `TearDown`, taken down last.
    void SetUp() override
    {
        RcloneRemoteTest::SetUp();
        log_ = std::make_unique<mirror_test::LogCapture>(root() / "mirror.log");
    }
    void TearDown() override
    {
        // The engine and the mount process are let go before the folder is unmounted and before
        // the base fixture ends.
        engine_.reset();
        mount_.reset();
        // Guarded by the flag, so that tests which never mounted anything don't run the unmounting
        // steps.
        if (mounted_) {
            kestrun_rclone::kill_stale_rclone_mount(mirror());
            kestrun_rclone::unmount_path(mirror());
        }
        log_.reset();
        RcloneRemoteTest::TearDown();
    }

    [[nodiscard]] fs::path mirror() const { return home() / "GoogleDrive"; }
    [[nodiscard]] fs::path state_file() const { return data_home() / "kestrun-cloud-sync/state.db"; }

    // One mirrored Google Drive account of the test remote.
    // `selection` is the TOML text of the chosen folders; none means the whole drive.
    void write_config(bool initial_done, const std::string& mode = "mirrored",
        const std::optional<std::string>& selection = std::nullopt)
    {
        // The whole file is replaced. `selection` goes in unquoted, so it must be a complete TOML
        // array, and giving one also turns `sync_all` off. No `mirror_interval_secs` is written
        // here: a test that finds that key in the file knows that the program saved it.
        write_file(config_home() / "kestrun-cloud-sync/config.toml",
            fmt::format("[[accounts]]\nid = \"{}\"\nprovider = \"google_drive\"\nrclone_remote = "
                        "\"{}\"\nlabel = \"Drive\"\n"
                        "mount_path = \"{}\"\nsync_mode = \"{}\"\nenabled = true\nsync_all = {}\n"
                        "sync_folders = {}\ninitial_mirror_done = {}\n",
                kAccount, kRemote, mirror().string(), mode, selection ? "false" : "true",
                selection.value_or("[]"), initial_done ? "true" : "false"));
    }

    // The same account held in memory for the engine alone; `selection` names the chosen folders.
    void open_engine(
        bool initial_done, const std::optional<std::vector<std::string>>& selection = std::nullopt)
    {
        auto account
            = mirror_test::mirror_account(kAccount, kestrun_core::Provider::GoogleDrive, kRemote, mirror());
        account.initial_mirror_done = initial_done;
        // A selection needs both fields: `sync_all` off and the list of folders. Without one the
        // account keeps what `mirror_account` gave it.
        if (selection) {
            account.sync_all = false;
            account.sync_folders = *selection;
        }
        auto opened = mirror_test::open_engine(mirror_test::config_of({ account }));
        // Throwing ends the test at once; an expectation would let it go on with an engine that
        // was never opened.
        if (!opened)
            throw std::runtime_error(opened.error().render());
        // A test may call this again for another account state; the earlier engine is held until
        // this assignment, after the new one has opened.
        engine_ = std::move(*opened);
    }

    // Runs the cycle on the calling thread and returns when it is over, so a test that must act
    // during a cycle calls this from a thread of its own. `open_engine` has to come first.
    [[nodiscard]] kestrun_core::Result<void> run_cycle(CycleRequest request = CycleRequest::Background)
    {
        return kestrun_cloud_syncd::mirror::run_mirror_cycle_shared(engine_, kAccount, request);
    }

    kestrun_test::ProcessResult run(std::vector<std::string> words)
    {
        // Callers pass the subcommand and its arguments alone; the program's path is put in front
        // here.
        words.insert(words.begin(), KESTRUN_DAEMON_BIN);
        auto result = kestrun_test::run_process(words, { { "QUILLMERE_LOG", "warn" } }, 120s);
        // A timeout is recorded as a failure but does not stop the test: the caller still gets the
        // result and goes on to its own checks.
        EXPECT_FALSE(result.timed_out);
        return result;
    }

    // The query runs in a separate sqlite3 process, so it sees what was committed to the file and
    // not what an engine holds in memory. That also makes it work alike for cycles in process and
    // through the program.
    [[nodiscard]] std::string sql(const std::string& query) const
    {
        auto result = kestrun_test::run_process({ "sqlite3", state_file().string(), query }, {}, 30s);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        // Trailing newlines go, so that a single value can be compared directly, for example a
        // count with `std::to_string`.
        while (!result.out.empty() && result.out.back() == '\n')
            result.out.pop_back();
        return result.out;
    }

    [[nodiscard]] std::string cycle_events() const
    {
        // One message a line, oldest first. A test with several cycles checks the newest with
        // `ends_with`; comparing the whole text also proves that no other cycle left an event.
        return sql("SELECT message FROM sync_events WHERE kind = 'mirror_cycle' ORDER BY id");
    }

    [[nodiscard]] std::vector<std::string> indexed() const
    {
        // Rows come sorted by path, so the lists they are compared with must be sorted too.
        const std::string rows = sql(fmt::format(
            "SELECT relative_path FROM mirror_index WHERE account_id = '{}' ORDER BY relative_path",
            kAccount));
        std::vector<std::string> paths;
        std::size_t start = 0;
        while (start < rows.size()) {
            // The last row has no newline after it, so `find` gives npos and the minimum cuts it
            // to the size. With "a.txt\nb.txt" (11 characters) the first row ends at 5, the second
            // runs from 6 to 11, and `start` becomes 12, which ends the loop.
            const auto end = std::min(rows.find('\n', start), rows.size());
            paths.push_back(rows.substr(start, end - start));
            start = end + 1;
        }
        return paths;
    }

    [[nodiscard]] std::optional<std::string> last_error() const
    {
        // The lock is held while the map is searched, and the text is returned as a copy, so
        // nothing points into the engine once the lock is gone.
        const auto held = engine_->lock();
        const auto& errors = held->last_errors();
        const auto found = errors.find(kAccount);
        return found == errors.end() ? std::nullopt : std::optional(found->second);
    }

    // Stays unset in tests that drive the program alone; `run_cycle` and `last_error` use it
    // without a check.
    mirror_test::SharedEngine engine_;
    std::unique_ptr<mirror_test::LogCapture> log_;
    std::unique_ptr<kestrun_test::BackgroundProcess> mount_;
    // Set before the mount is started, so that `TearDown` also cleans up after a mount that came
    // up too late for the test.
    bool mounted_ = false;
};

// Each kind of change is made once between two cycles: an addition, an edit and a deletion on
// either side. A deletion is not carried over: the file deleted locally is downloaded again, and
// the one deleted in the cloud stays in the local folder.
TEST_F(CycleTest, TwoWayChangesMeetWithoutDeletingAnything)
{
    const std::array<const char*, 6> initial { "keep.txt", "docs/edit-local.txt", "docs/delete-local.txt",
        "docs/edit-remote.txt", "docs/delete-remote.txt", "deep/a/b/c.txt" };
    for (const char* name : initial)
        write_file(cloud() / name, std::string("first ") + name);
    // With the initial mirror not yet done, the first command makes the full download instead of
    // comparing both sides.
    write_config(false);

    // The empty folder gets the initial download, which indexes everything.
    const auto first = run({ "mirror-now", "--account", kAccount });
    ASSERT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(last_line(first.out), "Ciclo de espelho concluído.\n");
    ASSERT_EQ(indexed().size(), initial.size());

    write_file(mirror() / "docs/new-local.txt", "added here");
    // The new text has another length, so the edit shows in the file's size as well as in its
    // time.
    write_file(mirror() / "docs/edit-local.txt", "edited here, longer than before");
    fs::remove(mirror() / "docs/delete-local.txt");
    write_file(cloud() / "docs/edit-remote.txt", "edited in the cloud, longer than before");
    write_file(cloud() / "new-remote/file.txt", "added in the cloud");
    fs::remove(cloud() / "docs/delete-remote.txt");

    const auto second = run({ "mirror-now", "--account", kAccount });
    ASSERT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(last_line(second.out), "Ciclo de espelho concluído.\n");
    const std::string events = cycle_events();
    // The two uploads are new-local and edit-local. The three downloads are edit-remote,
    // new-remote/file.txt and delete-local, which comes back because the cloud still has it.
    EXPECT_TRUE(events.ends_with("up=2 down=3 del=0 conflicts=0")) << events;

    const std::vector<std::string> local_files = user_files(mirror());
    const std::vector<std::string> expected_local { "deep/a/b/c.txt", "docs/delete-local.txt",
        "docs/delete-remote.txt", "docs/edit-local.txt", "docs/edit-remote.txt", "docs/new-local.txt",
        "keep.txt", "new-remote/file.txt" };
    EXPECT_EQ(local_files, expected_local);
    std::vector<std::string> expected_cloud = expected_local;
    // The cloud differs from the local folder by this one file: its loss there is neither undone
    // by an upload nor copied as a local deletion.
    std::erase(expected_cloud, "docs/delete-remote.txt");
    EXPECT_EQ(user_files(cloud()), expected_cloud);
    // The row of docs/delete-remote.txt is still there although the cloud lacks the file. The
    // third cycle then shows that the file is not sent up as if it were new.
    EXPECT_EQ(indexed(), expected_local);
    for (const char* name : { "docs/edit-local.txt", "docs/edit-remote.txt", "docs/new-local.txt",
             "new-remote/file.txt", "docs/delete-local.txt" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kestrun_test::read_file(mirror() / name), kestrun_test::read_file(cloud() / name));
    }
    EXPECT_EQ(kestrun_test::read_file(mirror() / "docs/edit-local.txt"), "edited here, longer than before");
    EXPECT_EQ(kestrun_test::read_file(mirror() / "docs/edit-remote.txt"),
        "edited in the cloud, longer than before");

    // Nothing changed since: the next cycle transfers nothing and keeps the file the cloud lost.
    const auto third = run({ "mirror-now", "--account", kAccount });
    ASSERT_EQ(third.exit_status, 0) << third.err;
    EXPECT_TRUE(cycle_events().ends_with("up=0 down=0 del=0 conflicts=0")) << cycle_events();
    EXPECT_EQ(user_files(mirror()), expected_local);
}

// The guard is per account: while one cycle is in progress, a second request returns success at
// once, does no work and leaves a log line.
TEST_F(CycleTest, ASecondCycleOfTheSameAccountIsSkippedWhileOneRuns)
{
    write_file(mirror() / "a.txt", "local only");
    open_engine(true);
    kestrun_test::RcloneWrapperBehaviour slow;
    // The sleep holds the first cycle inside its cloud listing, which leaves 3 s in which to start
    // the second.
    slow.when_arg = "lsjson";
    slow.sleep_secs = 3;
    set_wrapper_behaviour(slow);

    kestrun_core::Result<void> first;
    // `first` is declared before the thread that writes it, so the thread is joined before `first`
    // is destroyed, even when an assertion leaves the test early.
    std::jthread running([&] { first = run_cycle(); });
    // The second request waits until the first is registered as running; started sooner, it could
    // be the one that runs.
    ASSERT_TRUE(
        kestrun_test::wait_for([&] { return engine_->lock()->running_cycles().contains(kAccount); }, 10s));
    const auto started = std::chrono::steady_clock::now();
    const auto second = run_cycle();
    EXPECT_TRUE(second.has_value());
    // The limit is shorter than the 3 s sleep, so a second cycle that queued behind the first
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(log_->count("ciclo já em andamento — ignorado"), 1U) << log_->text();
    // `first` may be read only after the join, since the thread writes it.
    running.join();
    ASSERT_TRUE(first.has_value()) << first.error().render();
    // Compared whole: one event for two requests, so the skipped one recorded none.
    EXPECT_EQ(cycle_events(), "up=1 down=0 del=0 conflicts=0");
    EXPECT_FALSE(engine_->lock()->running_cycles().contains(kAccount));
    EXPECT_TRUE(fs::exists(cloud() / "a.txt"));
}

// The cycle plans from the index as it stands after the listing, whoever wrote to it meanwhile: a row
// removed then must be recorded again, not taken as still there.
TEST_F(CycleTest, IndexRowsWrittenWhileTheCloudIsListedArePlannedAsWritten)
{
    // One case per way of changing the index behind the running cycle: `remove_row` deletes a
    // single path's row while the listing sleeps.
    struct Writer {
        const char* name;
        std::function<void(const std::string& path)> remove_row;
    };
    const std::array<Writer, 2> writers { {
        { "another process",
            [this](const std::string& path) {
                EXPECT_EQ(sql(fmt::format(
                              "DELETE FROM mirror_index WHERE account_id = '{}' AND relative_path = '{}'",
                              kAccount, path)),
                    "");
            } },
        { "the service's own connection",
            [this](const std::string& path) {
                // This takes the engine's lock in the middle of a cycle. If the cycle kept that
                // lock during its listing, the removal would wait until the end and the row would
                // be missing from the final index.
                ASSERT_TRUE(engine_->lock()->state().remove_mirror_index_entry(kAccount, path).has_value());
            } },
    } };
    const std::vector<std::string> files { "a.txt", "b.txt", "c.txt" };
    for (const std::string& file : files)
        write_file(cloud() / file, "same on both sides: " + file);
    // The first download puts the three files on both sides and records a row for each, so the
    // later cycles have nothing to transfer.
    open_engine(false);
    const auto initial = run_cycle();
    ASSERT_TRUE(initial.has_value()) << initial.error().render();
    ASSERT_EQ(indexed(), files);

    for (std::size_t at = 0; at < writers.size(); ++at) {
        SCOPED_TRACE(writers[at].name);
        kestrun_test::RcloneWrapperBehaviour slow;
        slow.when_arg = "lsjson";
        slow.sleep_secs = 3;
        set_wrapper_behaviour(slow);
        // Counted anew for each case, so that calls from earlier cycles are not taken for this
        // one's listing.
        const std::size_t calls = recorded_calls().size();
        kestrun_core::Result<void> cycle;
        std::jthread running([&] { cycle = run_cycle(); });
        // The wrapper notes its call before it sleeps: the listing has begun, phase A is over.
        ASSERT_TRUE(kestrun_test::wait_for([&] { return recorded_calls().size() > calls; }, 10s));
        writers[at].remove_row(files[at]); // a row of its own, so that each case shows on its own
        running.join();
        ASSERT_TRUE(cycle.has_value()) << cycle.error().render();
        // The files are equal on both sides, so no transfer can bring the row back; the next check
        // finds it recorded again all the same. A plan made from rows read before the listing
        // would have left it out.
        EXPECT_TRUE(cycle_events().ends_with("up=0 down=0 del=0 conflicts=0")) << cycle_events();
        EXPECT_EQ(indexed(), files);
    }
}

// Single transfers that fail do not fail the cycle. They are left out of its counts and the index,
// they replace the account's last error, and the next cycle tries them again.
TEST_F(CycleTest, FailedTransfersLeaveTheCycleSuccessfulAndBecomeTheLastError)
{
    write_file(mirror() / "a.txt", "one");
    write_file(mirror() / "b/c.txt", "two");
    open_engine(true);
    // An error already in place shows that the new one replaces it.
    engine_->lock()->set_last_error(kAccount, "an older error");
    kestrun_test::RcloneWrapperBehaviour refusing;
    // With two files to move, each goes through its own `copyto` call, so refusing that command
    // refuses both.
    refusing.when_arg = "copyto";
    refusing.print_stderr = "ERROR : quota exceeded";
    refusing.exit_code = 7;
    set_wrapper_behaviour(refusing);

    const auto failed = run_cycle();
    ASSERT_TRUE(failed.has_value()) << failed.error().render();
    EXPECT_EQ(cycle_events(), "up=0 down=0 del=0 conflicts=0");
    const auto error = last_error();
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->starts_with("2 transferência(s) falharam: ")) << *error;
    // The text must go on after the colon, with the reason and not just the number.
    EXPECT_GT(error->size(), std::string("2 transferência(s) falharam: ").size()) << *error;
    // A failed upload gets no row; a row would make the file look as if it had been mirrored
    // before.
    EXPECT_TRUE(indexed().empty());
    // The locks are taken in the order engine, then progress, and both last until the end of this
    // statement.
    EXPECT_EQ(engine_->lock()->progress()->lock()->at(kAccount).phase, "done");

    // Once the transfers go through, the error goes.
    set_wrapper_behaviour({});
    const auto passed = run_cycle();
    ASSERT_TRUE(passed.has_value()) << passed.error().render();
    EXPECT_TRUE(cycle_events().ends_with("up=2 down=0 del=0 conflicts=0")) << cycle_events();
    EXPECT_FALSE(last_error().has_value()) << *last_error();
    EXPECT_EQ(indexed(), (std::vector<std::string> { "a.txt", "b/c.txt" }));
}

// A cycle that fails as a whole (its listing, or a first download that did not finish) is the account's
// last error and a `mirror_failed` event, whoever asked for it, and the next cycle that works clears it.
TEST_F(CycleTest, ACycleThatFailsWholeIsTheLastErrorAndAFailedEvent)
{
    // `failing` is the rclone argument at which the wrapper fails: "copy" stops the first
    // download, "lsjson" the listing of an ordinary cycle.
    struct Row {
        const char* name;
        CycleRequest request;
        bool initial_done;
        const char* failing;
    };
    // The first download first, into an empty folder.
    static constexpr std::array kRows {
        Row { "first download, asked on the bus", CycleRequest::Bus, false, "copy" },
        Row { "listing, asked on the bus", CycleRequest::Bus, true, "lsjson" },
        Row { "listing, in the background", CycleRequest::Background, true, "lsjson" },
    };
    write_file(cloud() / "a.txt", "one");
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        // A new engine for each row, since `initial_done` decides which of the two kinds of cycle
        // runs. The database and the folders carry over from row to row.
        open_engine(row.initial_done);
        kestrun_test::RcloneWrapperBehaviour failing;
        failing.when_arg = row.failing;
        failing.print_stderr = "ERROR : Failed to create file system: dial tcp: lookup example.invalid";
        failing.exit_code = 1;
        set_wrapper_behaviour(failing);
        // Events of earlier rows stay in the database, so the check is for exactly one more than
        // before.
        const std::string events_before
            = sql("SELECT count(*) FROM sync_events WHERE kind = 'mirror_failed'");

        const auto failed = run_cycle(row.request);
        ASSERT_FALSE(failed.has_value());
        const auto error = last_error();
        ASSERT_TRUE(error.has_value());
        // The caller, the last error and the event carry the same message.
        EXPECT_EQ(*error, failed.error().message());
        EXPECT_EQ(sql("SELECT count(*) FROM sync_events WHERE kind = 'mirror_failed'"),
            std::to_string(std::stoi(events_before) + 1));
        EXPECT_EQ(
            sql("SELECT message FROM sync_events WHERE kind = 'mirror_failed' ORDER BY id DESC LIMIT 1"),
            failed.error().message());

        set_wrapper_behaviour({});
        // The same engine is used again, so the error vanishes because the cycle worked and not
        // because the engine is new.
        const auto passed = run_cycle(row.request);
        ASSERT_TRUE(passed.has_value()) << passed.error().render();
        EXPECT_FALSE(last_error().has_value()) << *last_error();
    }
}

// Enough transfers for the cycle to copy them all through one rclone: a file that fails in the middle
// of the batch costs only itself, and the next cycle sends it.
TEST_F(CycleTest, ABatchThatLosesOneFileLandsAndIndexesTheOthers)
{
    // With the blocked file this makes 40 + 10 + 1 = 51 transfers. The check on the recorded calls
    // proves that this is enough for a single `rcd` in place of one `copyto` for each file.
    constexpr int kUploads = 40;
    constexpr int kDownloads = 10;
    std::vector<std::string> expected;
    for (int i = 0; i < kUploads; ++i) {
        const std::string relative = fmt::format("envios/f{:02}.txt", i);
        write_file(mirror() / relative, "local " + relative);
        expected.push_back(relative);
    }
    for (int i = 0; i < kDownloads; ++i) {
        const std::string relative = fmt::format("nuvem/g{:02}.txt", i);
        write_file(cloud() / relative, "cloud " + relative);
        expected.push_back(relative);
    }
    // In the middle of the plan's order: an empty folder in the cloud where the upload must go.
    const std::string blocked = "envios/f20-bloqueado.txt";
    // Left out of `expected`, so the counts and the index checked below must do without it. By
    // name it sorts between f19.txt and f20.txt, because '-' comes before '.'.
    write_file(mirror() / blocked, "local " + blocked);
    // A folder already holds the name the file needs, so this one upload fails while its
    // neighbours can still be written.
    fs::create_directories(cloud() / blocked);
    std::sort(expected.begin(), expected.end());
    open_engine(true);
    const std::size_t calls_before = recorded_calls().size();

    const auto first = run_cycle();
    ASSERT_TRUE(first.has_value()) << first.error().render();
    std::vector<std::string> commands;
    // Calls recorded before the cycle are skipped, and a call without arguments counts as an empty
    // name instead of reading the front of an empty list.
    const auto calls = recorded_calls();
    for (std::size_t i = calls_before; i < calls.size(); ++i)
        commands.push_back(calls[i].empty() ? std::string() : calls[i].front());
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "rcd"), 1) << fmt::format("{}", commands);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "copyto"), 0) << fmt::format("{}", commands);
    // Uploads that landed are counted: 40, not the 41 that were tried.
    EXPECT_EQ(cycle_events(), fmt::format("up={} down={} del=0 conflicts=0", kUploads, kDownloads));
    for (const std::string& relative : expected) {
        SCOPED_TRACE(relative);
        ASSERT_TRUE(fs::is_regular_file(cloud() / relative));
        ASSERT_TRUE(fs::is_regular_file(mirror() / relative));
        EXPECT_EQ(kestrun_test::read_file(cloud() / relative), kestrun_test::read_file(mirror() / relative));
    }
    EXPECT_EQ(indexed(), expected);
    const auto error = last_error();
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->starts_with("1 transferência(s) falharam: rclone retornou erro: ")) << *error;
    const auto record = engine_->lock()->progress()->lock()->at(kAccount);
    EXPECT_EQ(record.phase, "done");
    // Progress counts the files dealt with, the failed one included: 51, against the 50 in the
    // event.
    EXPECT_EQ(record.files_done, static_cast<std::uint64_t>(kUploads + kDownloads + 1));
    // Nothing may be left behind in the staging folder after the batch, although one of its files
    // failed.
    EXPECT_TRUE(mirror_test::files_below(mirror() / ".kestrun-conflicts/.staging").empty());

    // The obstacle gone, the next cycle sends the file that failed and only that one.
    fs::remove(cloud() / blocked);
    const auto second = run_cycle();
    ASSERT_TRUE(second.has_value()) << second.error().render();
    EXPECT_TRUE(cycle_events().ends_with("up=1 down=0 del=0 conflicts=0")) << cycle_events();
    EXPECT_EQ(kestrun_test::read_file(cloud() / blocked), "local " + blocked);
    expected.push_back(blocked);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(indexed(), expected);
    EXPECT_FALSE(last_error().has_value()) << *last_error();
}

// An incomplete top-level listing must not be read as "the folder is gone from the cloud". The
// cycle still succeeds, but it leaves alone what the listing could not confirm.
TEST_F(CycleTest, ATopLevelListingCutShortUploadsAndForgetsNothing)
{
    write_file(cloud() / "root.txt", "root");
    write_file(cloud() / "Docs/old.txt", "old");
    // With "Docs" chosen, files at the top of the drive are mirrored as well: the first cycle
    // indexes root.txt too.
    open_engine(false, std::vector<std::string> { "Docs" });
    const auto first = run_cycle();
    ASSERT_TRUE(first.has_value()) << first.error().render();
    ASSERT_EQ(indexed(), (std::vector<std::string> { "Docs/old.txt", "root.txt" }));

    // The same new name on both sides, and a file deleted here: with "Docs" unlisted, an upload would
    // overwrite the cloud's file and forgetting the row would lose track of the one still in the cloud.
    write_file(cloud() / "Docs/new.txt", "written in the cloud");
    write_file(mirror() / "Docs/new.txt", "written here");
    fs::remove(mirror() / "Docs/old.txt");
    kestrun_test::RcloneWrapperBehaviour cut_short;
    // Matches the listing that is limited in depth. It prints a valid but empty list and then
    // exits 1, so the output alone would look like an empty drive.
    cut_short.when_arg = "--max-depth";
    cut_short.print_stdout = "[]";
    cut_short.print_stderr = "ERROR : listing cut short";
    cut_short.exit_code = 1;
    set_wrapper_behaviour(cut_short);

    const auto second = run_cycle();
    ASSERT_TRUE(second.has_value()) << second.error().render();
    EXPECT_TRUE(cycle_events().ends_with("up=0 down=0 del=0 conflicts=0")) << cycle_events();
    EXPECT_EQ(kestrun_test::read_file(cloud() / "Docs/new.txt"), "written in the cloud");
    EXPECT_EQ(kestrun_test::read_file(mirror() / "Docs/new.txt"), "written here");
    // Both rows survive: root.txt, which the empty listing did not show, and Docs/old.txt, which
    // was missing on the local side.
    EXPECT_EQ(indexed(), (std::vector<std::string> { "Docs/old.txt", "root.txt" }));
    EXPECT_EQ(log_->count("listagem incompleta"), 1U) << log_->text();
}

// A command-line cycle whose transfers did not all get across is no success: it names how many failed
// and the first, exits 1, and the event log says so beside the cycle's counts.
TEST_F(CycleTest, MirrorNowWhoseTransfersFailSaysHowManyAndExitsOne)
{
    // `arrange` makes the changes that the refused cycle will try to transfer, and `failures` is
    // how many transfers that gives.
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::size_t failures;
    };
    const std::vector<Row> rows {
        { "two uploads refused",
            [&] {
                write_file(mirror() / "a.txt", "one");
                write_file(mirror() / "b/c.txt", "two");
            },
            2 },
        { "a download refused", [&] { write_file(cloud() / "only-in-cloud.txt", "cloud"); }, 1 },
    };
    write_config(true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one account and one database, so folders and index are cleared before
        // each. In the first row the database does not exist yet and there is no table to clear.
        fs::remove_all(mirror());
        fs::remove_all(cloud());
        if (fs::exists(state_file()))
            static_cast<void>(sql("DELETE FROM mirror_index"));
        // A file on both sides, so that each cycle is an ordinary one; it and a cycle with nothing to
        // move succeed.
        write_file(cloud() / "keep.txt", "kept");
        write_file(mirror() / "keep.txt", "kept");
        set_wrapper_behaviour({});
        // Settles the starting point: keep.txt is equal on both sides, so what `arrange` adds is
        // all that the refused cycle has to move.
        const auto settled = run({ "mirror-now", "--account", kAccount });
        ASSERT_EQ(settled.exit_status, 0) << settled.err;
        row.arrange();
        kestrun_test::RcloneWrapperBehaviour refusing;
        // Uploads and downloads of this size both go through `copyto`, so one refusal serves both
        // rows.
        refusing.when_arg = "copyto";
        refusing.print_stderr = "ERROR : quota exceeded";
        refusing.exit_code = 7;
        set_wrapper_behaviour(refusing);

        const auto result = run({ "mirror-now", "--account", kAccount });
        EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
        EXPECT_EQ(result.out.find("concluído"), std::string::npos) << result.out;
        // For the first row standard error must begin with "Error: 2 transferência(s) falharam: ".
        // The event checked below has the same text without "Error: ".
        EXPECT_TRUE(
            result.err.starts_with(fmt::format("Error: {} transferência(s) falharam: ", row.failures)))
            << result.err;
        EXPECT_NE(result.err.find("quota exceeded"), std::string::npos) << result.err;
        const std::string failed = sql("SELECT message FROM sync_events WHERE kind = 'mirror_failed' "
                                       "ORDER BY id DESC LIMIT 1");
        EXPECT_TRUE(failed.starts_with(fmt::format("{} transferência(s) falharam: ", row.failures)))
            << failed;

        // Once the cloud takes them again, the same command succeeds.
        set_wrapper_behaviour({});
        // Nothing is reset in between: the files that failed are still waiting, and the same
        // command carries them over.
        const auto again = run({ "mirror-now", "--account", kAccount });
        EXPECT_EQ(again.exit_status, 0) << again.err;
        EXPECT_EQ(last_line(again.out), "Ciclo de espelho concluído.\n");
    }
}

// The first download takes as long as the cloud is large; what was saved meanwhile stays, and only
// the download's own mark is added to the file.
TEST_F(CycleTest, StartMirrorKeepsWhatWasSavedDuringItsFirstDownload)
{
    write_file(cloud() / "hello.txt", "hi");
    write_config(false);
    kestrun_test::RcloneWrapperBehaviour slow;
    // Holds the first download for 3 s, the time in which the test edits the config file.
    slow.when_arg = "copy";
    slow.sleep_secs = 3;
    set_wrapper_behaviour(slow);
    const std::size_t calls = recorded_calls().size();
    // Run in the background, because the file has to change while the command is still at work.
    kestrun_test::BackgroundProcess command({ KESTRUN_DAEMON_BIN, "start-mirror", "--account", kAccount },
        root() / "start.out", root() / "start.err");
    ASSERT_TRUE(command.started());
    const auto copying = [&] {
        const auto now = recorded_calls();
        // Looks at calls recorded since the command started; the minimum keeps the starting point
        // inside the list if it is shorter than before.
        return std::any_of(now.begin() + static_cast<std::ptrdiff_t>(std::min(calls, now.size())), now.end(),
            [](const std::vector<std::string>& call) { return !call.empty() && call.front() == "copy"; });
    };
    // Bounded, and no longer than the command runs: one that ended first shows why.
    static_cast<void>(kestrun_test::wait_for(
        [&] {
            if (copying())
                return true;
            // A wait of 0 ms just updates the state, so that `ended()` notices a command that
            // stopped before it ever copied.
            static_cast<void>(command.wait(std::chrono::milliseconds(0)));
            return command.ended();
        },
        120s));
    // The wait above ends on either outcome, so this decides between them and prints the command's
    // output if no copy was seen.
    ASSERT_TRUE(copying()) << command.out() << command.err();
    // Meanwhile the desktop program (through the service) changed the interval.
    const fs::path file = config_home() / "kestrun-cloud-sync/config.toml";
    std::string text = kestrun_test::read_file(file);
    // `write_config` wrote no such key, so finding it means that the command saved the config
    // before it began to download.
    const auto at = text.find("mirror_interval_secs = 120\n");
    ASSERT_NE(at, std::string::npos) << text;
    // The length replaced leaves out the newline that the search included, so the line keeps its
    // end.
    text.replace(at, std::string_view("mirror_interval_secs = 120").size(), "mirror_interval_secs = 900");
    write_file(file, text);

    ASSERT_EQ(command.wait(120s), 0) << command.out() << command.err();
    const auto saved = kestrun_core::AppConfig::load(*kestrun_core::AppPaths::resolve());
    ASSERT_TRUE(saved.has_value());
    // If the command wrote back the config it had loaded at its start, this would be 120 again.
    EXPECT_EQ(saved->mirror_interval_secs, 900U);
    ASSERT_EQ(saved->accounts.size(), 1U);
    // The mark is the one thing the command had to add after the download.
    EXPECT_TRUE(saved->accounts[0].initial_mirror_done);
    EXPECT_EQ(kestrun_test::read_file(mirror() / "hello.txt"), "hi");
}

// The user's stop cuts the cloud's listing: the caller learns that the stop ended the cycle, not an
// empty error of the rclone that was ended.
TEST_F(CycleTest, ACycleCutByTheUsersStopSaysSo)
{
    write_file(mirror() / "a.txt", "local only");
    open_engine(true);
    kestrun_test::RcloneWrapperBehaviour slow;
    slow.when_arg = "lsjson";
    // Longer than the 20 s allowed below, so the cycle can end in time only if the stop cuts the
    // listing short.
    slow.sleep_secs = 30;
    set_wrapper_behaviour(slow);
    const std::size_t calls = recorded_calls().size();

    kestrun_core::Result<void> cycle;
    std::jthread running([&] { cycle = run_cycle(CycleRequest::Bus); });
    // Stopping waits until the listing has been called; an earlier stop might meet the cycle
    // before it has started rclone.
    ASSERT_TRUE(kestrun_test::wait_for([&] { return recorded_calls().size() > calls; }, 20s));
    const auto started = std::chrono::steady_clock::now();
    // Called from the test's thread while the cycle runs on the other, as a user's request would
    // arrive.
    ASSERT_TRUE(kestrun_cloud_syncd::mirror::stop_mirror(*mirror_test::lend(engine_), kAccount).has_value());
    running.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_FALSE(cycle.has_value());
    EXPECT_EQ(cycle.error().message(),
        "ciclo interrompido: o espelho desta conta foi parado (ou a conta removida) durante o ciclo");
    EXPECT_EQ(cycle.error().render().find("rclone retornou erro"), std::string::npos)
        << cycle.error().render();
    // The listing was cut, so the cycle must not go on to upload the file that exists only
    // locally.
    EXPECT_FALSE(fs::exists(cloud() / "a.txt"));
}

// The rows run in order on one config and build on each other: `start-mirror` turns an online-only
// account into a mirror, `mirror-now` works on it, `stop-mirror` ends it, and the last
// `mirror-now` is refused for that reason.
TEST_F(CycleTest, MirrorSubcommandsPrintTheirTextsAndFailClearly)
{
    write_file(cloud() / "hello.txt", "hi");
    write_config(false, "online_only");

    struct Row {
        const char* name;
        std::vector<std::string> words;
        int status;
        std::string out;
        std::string err_part;
    };
    const std::vector<Row> rows {
        { "start-mirror", { "start-mirror", "--account", kAccount }, 0,
            fmt::format("Espelho ativo. Pasta: \"{}\"\nCiclo inicial concluído.\n", mirror().string()), "" },
        { "mirror-now", { "mirror-now", "--account", kAccount }, 0, "Ciclo de espelho concluído.\n", "" },
        { "mirror-now of an unknown account", { "mirror-now", "--account", "nobody" }, 1, "",
            "conta não encontrada" },
        { "start-mirror of an unknown account", { "start-mirror", "--account", "nobody" }, 1, "", "" },
        { "stop-mirror", { "stop-mirror", "--account", kAccount }, 0, "Espelho desativado.\n", "" },
        { "stop-mirror of an unknown account", { "stop-mirror", "--account", "nobody" }, 1, "",
            "Error: conta não encontrada\n" },
        { "mirror-now of a stopped account", { "mirror-now", "--account", kAccount }, 1, "",
            "Error: espelho desativado para esta conta — ative-o antes de sincronizar\n" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = run(row.words);
        EXPECT_EQ(result.exit_status, row.status) << result.out << result.err;
        // Standard output is compared whole, so a stray log line there would fail the row.
        EXPECT_EQ(result.out, row.out);
        EXPECT_NE(result.err.find(row.err_part), std::string::npos) << result.err;
    }
    EXPECT_EQ(kestrun_test::read_file(mirror() / "hello.txt"), "hi");
    // A one-shot command shows rclone's version nowhere and never starts rclone to ask it.
    for (const auto& call : recorded_calls())
        EXPECT_NE(call.front(), "version");
    // `write_config` had set `enabled = true`, so the false found here was written by
    // `stop-mirror`, which is the last command to change the account.
    const std::string config = kestrun_test::read_file(config_home() / "kestrun-cloud-sync/config.toml");
    EXPECT_NE(config.find("sync_mode = \"online_only\""), std::string::npos) << config;
    EXPECT_NE(config.find("enabled = false"), std::string::npos) << config;
}

// A cycle in a folder that is rclone's own mount would compare the cloud with itself, so the
// command has to refuse before it writes anything.
TEST_F(CycleTest, MirrorNowOnAMountedAccountFailsWithoutTouchingTheCloud)
{
    if (!fs::exists("/dev/fuse"))
        GTEST_SKIP() << "no FUSE here";
    write_file(cloud() / "hello.txt", "hi");
    write_config(true);
    fs::create_directories(mirror());
    mounted_ = true;
    // The mount uses the real rclone directly, not the wrapper that records calls.
    mount_ = std::make_unique<kestrun_test::BackgroundProcess>(
        std::vector<std::string> { real_rclone().string(), "--config", rclone_config().string(), "mount",
            std::string(kRemote) + ":", mirror().string() },
        root() / "mount.out", root() / "mount.err");
    // The command must not start before the folder is a mount point, or it would find an ordinary
    // empty folder and run a cycle.
    ASSERT_TRUE(kestrun_test::wait_for([&] { return kestrun_rclone::is_mountpoint(mirror()); }, 20s))
        << kestrun_test::read_file(root() / "mount.err");

    const auto result = run({ "mirror-now", "--account", kAccount });
    EXPECT_NE(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("a conta está montada"), std::string::npos) << result.err;
    // Through the mount, a file written to the local folder would end up in the cloud. A conflicts
    // folder there would show that the cycle had begun its work.
    EXPECT_FALSE(fs::exists(cloud() / ".kestrun-conflicts"));
    EXPECT_EQ(user_files(cloud()), (std::vector<std::string> { "hello.txt" }));
    EXPECT_EQ(cycle_events(), "");
}

// Another file system mounted on the folder is the user's: it is named as such, stays mounted and is
// left untouched.
TEST_F(CycleTest, MirrorNowOnAFolderWithAnotherFileSystemSaysSoAndLeavesItMounted)
{
    write_file(cloud() / "hello.txt", "hi");
    write_config(true);
    // Mounted before own.txt is written, so that the file lies on the tmpfs and not in the folder
    // beneath it.
    mirror_test::TmpfsMount mounted(mirror());
    if (!mounted.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    write_file(mirror() / "own.txt", "the volume's own file");

    const auto result = run({ "mirror-now", "--account", kAccount });
    EXPECT_NE(result.exit_status, 0);
    EXPECT_NE(result.err.find("é ponto de montagem de outro sistema de arquivos (tmpfs)"), std::string::npos)
        << result.err;
    // The message for an account mounted by rclone would be misleading here, so it must not
    // appear.
    EXPECT_EQ(result.err.find("a conta está montada"), std::string::npos) << result.err;
    EXPECT_TRUE(kestrun_rclone::is_mountpoint(mirror()));
    EXPECT_EQ(user_files(mirror()), (std::vector<std::string> { "own.txt" }));
    EXPECT_EQ(user_files(cloud()), (std::vector<std::string> { "hello.txt" }));
}

} // namespace

// A download that finds the local file edited meanwhile keeps both versions: the cycle's event, its
// final record and its log count a conflict, not a download.
TEST_F(CycleTest, AConflictFoundByADownloadIsCountedAsAConflict)
{
    write_file(cloud() / "a.txt", "first");
    open_engine(false);
    const auto first = run_cycle();
    ASSERT_TRUE(first.has_value()) << first.error().render();
    ASSERT_EQ(kestrun_test::read_file(mirror() / "a.txt"), "first");

    write_file(cloud() / "a.txt", "edited in the cloud, longer");
    // For `copyto` the script lets the real rclone finish, then overwrites the local file, so the
    // edit falls between the download and the moment it is put in place. `rc` keeps the copy's
    // exit code, which `printf` would otherwise replace; other commands pass straight through. The
    // doubled braces come out of `fmt` as `{real}`, left for `write_rclone_stand_in`.
    write_rclone_stand_in(fmt::format("#!/bin/sh\nif [ \"$1\" = copyto ]; then \"{{real}}\" \"$@\"; rc=$?; "
                                      "printf 'edited here' > '{}'; exit $rc; fi\nexec \"{{real}}\" \"$@\"\n",
        (mirror() / "a.txt").string()));
    const auto second = run_cycle();
    ASSERT_TRUE(second.has_value()) << second.error().render();
    // The local edit keeps the file's name; the cloud's version does not overwrite it.
    EXPECT_EQ(kestrun_test::read_file(mirror() / "a.txt"), "edited here");
    // The transfer itself succeeded, yet it counts once, as a conflict, and `down` stays 0.
    EXPECT_TRUE(cycle_events().ends_with("up=0 down=0 del=0 conflicts=1")) << cycle_events();
    const auto record = engine_->lock()->progress()->lock()->at(kAccount);
    EXPECT_EQ(record.phase, "done");
    EXPECT_EQ(record.message, "Conflitos: 1 — as duas versões foram mantidas");
    EXPECT_EQ(log_->count("uploads=0 downloads=0 deletes=0 conflicts=1"), 1U) << log_->text();
}
