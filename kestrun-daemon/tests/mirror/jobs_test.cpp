/*
 * Runs the jobs that copy files between a local mirror folder and a cloud folder, then checks the
 * files, index rows, conflicts, counters, queue states and log lines they leave. The fixture
 * supplies the folders, the rclone binary and a log capture; context_for builds the shared state
 * for a run, which goes through run_mirror_job for a single job or run_transfers for several
 * workers. Failures, delays and edits in mid-transfer come from replacing the rclone command with
 * a shell script, which has to be in place before the job starts. Results are read back through a
 * separately opened database. The later tests turn to the sync that must fall between placing a
 * file and recording it, and to the byte count while a file arrives.
 */
#include "mirror/jobs.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrun/core/state.hpp"
#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/run.hpp"
#include "mirror_support.hpp"
#include "support/process.hpp"
#include "support/rclone_remote.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun_cloud_syncd::mirror::LiveQueue;
using kestrun_cloud_syncd::mirror::LocalFile;
using kestrun_cloud_syncd::mirror::MirrorJob;
using kestrun_cloud_syncd::mirror::TransferContext;

// Index rows, conflicts, progress records and cancellations are looked up by this id, so the
// context and the helpers below have to use the same one.
constexpr const char* kAccount = "acc-1";

// Fixture for the tests that run rclone. Tests write into cloud() and local() directly and compare
// the two sides as ordinary folders.
class TransferTest : public kestrun_test::RcloneRemoteTest {
protected:
    void SetUp() override
    {
        // The base goes first because the lines below use root() and wrapper() from it.
        RcloneRemoteTest::SetUp();
        log_ = std::make_unique<mirror_test::LogCapture>(root() / "mirror.log");
        auto found = kestrun_rclone::find_rclone(std::optional<fs::path>());
        ASSERT_TRUE(found.has_value());
        rclone_ = *found;
        // The lookup has to land on the test's own wrapper. With another rclone on the machine,
        // the scripts that tests install would not run and the recorded calls would stay empty.
        ASSERT_EQ(rclone_.path, wrapper());
    }
    void TearDown() override
    {
        // The capture works on a file under root(), so it is released before the base tears down.
        log_.reset();
        RcloneRemoteTest::TearDown();
    }

    // One path shared by the context and the helpers, which lets a test seed rows before a job and
    // read them afterwards through its own handle.
    [[nodiscard]] fs::path state_file() const { return root() / "state.db"; }

    // A context for these jobs, with a fresh queue and counters.
    [[nodiscard]] TransferContext context_for(const std::vector<MirrorJob>& jobs)
    {
        // Counters, queue and progress start new with each call, so a test that runs a second
        // batch calls this again to count from zero. The index writer, the copy server and the
        // bandwidth limit are not set here; tests that need them add them to the result.
        TransferContext context;
        context.account_id = kAccount;
        context.account_label = "Drive";
        context.mirror_root = local();
        context.remote = kRemote;
        context.rclone = rclone_;
        context.state_file = state_file();
        context.progress = std::make_shared<kestrun_core::Guarded<kestrun_cloud_syncd::mirror::ProgressMap>>(
            kestrun_cloud_syncd::mirror::ProgressMap {});
        context.queue = LiveQueue::from_jobs(jobs);
        context.counters = std::make_shared<kestrun_cloud_syncd::mirror::TransferCounters>();
        context.files_total = jobs.size();
        // The byte total is the sum of the planned sizes: downloads of 1, 2 and 3 bytes give 6.
        for (const auto& job : jobs)
            context.bytes_total += job.size;
        context.cancels = std::make_shared<kestrun_cloud_syncd::mirror::CycleCancels>();
        return context;
    }

    // Replaces the recording wrapper: `copyto` runs the given shell lines instead ({real} is the real
    // rclone); every other call goes to the real rclone.
    void wrap_copyto(const std::string& lines)
    {
        // The ":" is a shell no-op that keeps the "then" branch valid when no lines are given,
        // since an empty branch is a syntax error. Lines that neither exit nor exec fall through
        // to the real rclone, so an empty argument makes copyto behave normally again.
        write_rclone_stand_in(
            "#!/bin/sh\nif [ \"$1\" = copyto ]; then\n:\n" + lines + "\nfi\nexec \"{real}\" \"$@\"\n");
    }

    // Opens the database anew, so it shows what was committed and not what a job holds in memory.
    // When opening or listing fails, the test is marked failed and an empty map comes back, which
    // lets the caller go on.
    [[nodiscard]] std::map<std::string, kestrun_core::MirrorIndexEntry> index_rows() const
    {
        auto state = kestrun_core::AppState::open_path(state_file());
        EXPECT_TRUE(state.has_value());
        std::map<std::string, kestrun_core::MirrorIndexEntry> rows;
        if (!state)
            return rows;
        const auto listed = state->list_mirror_index(kAccount);
        EXPECT_TRUE(listed.has_value());
        if (listed)
            for (const auto& row : *listed)
                rows.emplace(row.relative_path, row);
        return rows;
    }

    // Seeds a row as an earlier cycle would have left it. A failed assertion leaves just this
    // helper, not the test that called it.
    void put_row(const std::string& relative, std::uint64_t size, std::int64_t mtime)
    {
        auto state = kestrun_core::AppState::open_path(state_file());
        ASSERT_TRUE(state.has_value());
        ASSERT_TRUE(state->upsert_mirror_index({ kAccount, relative, size, mtime }).has_value());
    }

    // Looks at the waiting items first and then at the recent ones, and returns the first match.
    // An empty string means that the path is in neither list.
    [[nodiscard]] std::string item_state(const TransferContext& context, const std::string& path) const
    {
        const auto snapshot = context.queue->snapshot();
        for (const auto& list : { snapshot.queue, snapshot.recent })
            for (const auto& item : list)
                if (item.path == path)
                    return item.state;
        return "";
    }

    // Downloads are staged under the mirror root before they get their final name, so an empty
    // result shows that a job cleaned up after itself.
    [[nodiscard]] std::vector<std::string> staging_leftovers() const
    {
        return mirror_test::files_below(local() / ".kestrun-conflicts/.staging");
    }

    // context_for puts this into the context, so a test that changes its limits has to do so
    // before building the context.
    kestrun_rclone::RcloneBinary rclone_;
    // Tests count log messages over their whole run, so the counts add up across the rows of a
    // table.
    std::unique_ptr<mirror_test::LogCapture> log_;
};

// The upload's guard looks at size and time only: a lookup that listed no size for the file the plan
// saw with one (or the reverse) is still that file.
TEST(UploadCheckTest, OnlySizeAndTimeTellTheCloudFileChanged)
{
    using kestrun_cloud_syncd::mirror::RemoteFile;
    using kestrun_cloud_syncd::mirror::UploadCheck;
    // The values are size, time and whether the size was listed; the rows below change them one at
    // a time.
    constexpr RemoteFile kSeen { 10, 1000, true };
    struct Row {
        const char* name;
        std::optional<RemoteFile> planned;
        std::optional<RemoteFile> now;
        UploadCheck expected;
    };
    // A file that exists on one side only is left for the next cycle, whichever side it is. Two
    // present files conflict as soon as size or time differs by one, as with 10 against 11 bytes
    // or 1000 against 1001.
    const std::array<Row, 7> rows { {
        { "none then none", std::nullopt, std::nullopt, UploadCheck::AsPlanned },
        { "the same file", kSeen, kSeen, UploadCheck::AsPlanned },
        { "size no longer listed", kSeen, RemoteFile { 10, 1000, false }, UploadCheck::AsPlanned },
        { "appeared", std::nullopt, kSeen, UploadCheck::LeaveForNextCycle },
        { "gone", kSeen, std::nullopt, UploadCheck::LeaveForNextCycle },
        { "other size", kSeen, RemoteFile { 11, 1000, true }, UploadCheck::Conflict },
        { "other time", kSeen, RemoteFile { 10, 1001, true }, UploadCheck::Conflict },
    } };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrun_cloud_syncd::mirror::check_upload(row.planned, row.now), row.expected);
    }
}

TEST_F(TransferTest, TransfersRunAtMostTheProvidersParallelismAtOnce)
{
    // The file counts lie well above the expected limits, 10 against 3 and 20 against 8, so the
    // workers have enough jobs to exceed the limit if nothing held them back.
    struct Row {
        const char* name;
        kestrun_core::Provider provider;
        int files;
        std::size_t expected_parallel;
    };
    static constexpr std::array kRows {
        Row { "OneDrive", kestrun_core::Provider::OneDrive, 10, 3 },
        Row { "Google Drive", kestrun_core::Provider::GoogleDrive, 20, 8 },
    };
    const fs::path times = root() / "copyto-times.log";
    wrap_copyto(fmt::format("echo \"+ $(date +%s%N)\" >> '{0}'; sleep 0.5; \"{{real}}\" \"$@\"; rc=$?; echo "
                            "\"- $(date +%s%N)\" >> '{0}'; exit $rc",
        times.string()));
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        // Without this the second provider would also read the first one's events: 20 + 40 = 60
        // lines instead of 40.
        fs::remove(times);
        std::vector<MirrorJob> jobs;
        for (int i = 0; i < row.files; ++i) {
            // The provider's name is the folder, so the second pass downloads to new paths and its
            // rows add to the first pass's rows instead of replacing them.
            const std::string relative = fmt::format("{}/f{:02}.txt", row.name, i);
            // File i holds i + 1 bytes, so the ten files of the first row come to 1 + 2 + ... + 10
            // = 55 bytes in total.
            write_file(cloud() / relative, std::string(static_cast<std::size_t>(i + 1), 'x'));
            jobs.push_back(MirrorJob::download(relative, static_cast<std::uint64_t>(i) + 1));
        }
        const auto context = context_for(jobs);
        const auto parallel = kestrun_cloud_syncd::mirror::mirror_parallelism(row.provider);
        EXPECT_EQ(parallel, row.expected_parallel);
        EXPECT_EQ(kestrun_cloud_syncd::mirror::run_transfers(context, jobs, parallel).unstarted, 0U);

        std::vector<std::pair<long long, int>> events;
        std::istringstream lines(kestrun_test::read_file(times));
        std::string sign;
        long long at = 0;
        while (lines >> sign >> at)
            events.emplace_back(at, sign == "+" ? 1 : -1);
        // For equal times the pair order puts -1 before +1, so a transfer that ends at the instant
        // another starts does not count as overlapping it.
        std::sort(events.begin(), events.end());
        int running = 0;
        int most = 0;
        // The running count is updated inside the comparison. Events +, +, -, + give 1, 2, 1, 2
        // and so a peak of 2.
        for (const auto& [when, change] : events)
            most = std::max(most, running += change);
        // Two lines per file: fewer would mean that a copy never started or never came back, more
        // that one was repeated.
        EXPECT_EQ(events.size(), static_cast<std::size_t>(2 * row.files));
        // The provider's limit must not be exceeded, but reaching it is not demanded, since a slow
        // machine may overlap less. A peak of at least 2 is enough to show that transfers do run
        // side by side.
        EXPECT_LE(most, static_cast<int>(row.expected_parallel));
        EXPECT_GE(most, 2);
        EXPECT_EQ(context.counters->downloads.load(), static_cast<std::uint32_t>(row.files));
        EXPECT_EQ(context.counters->files_done.load(), static_cast<std::uint64_t>(row.files));
        EXPECT_EQ(context.counters->bytes_done.load(), context.bytes_total);
        EXPECT_EQ(mirror_test::files_below(local() / row.name), mirror_test::files_below(cloud() / row.name));
    }
    // Both passes use the same database: 10 + 20 rows.
    EXPECT_EQ(index_rows().size(), 30U);
    EXPECT_TRUE(staging_leftovers().empty());
}

TEST_F(TransferTest, ADownloadWritesTheRowOfThePlacedFileAndCreatesMissingFolders)
{
    write_file(cloud() / "new/deeper/report.txt", "remote version");
    // A fixed time in the past, so the placed file's time is not just the moment of the test.
    mirror_test::set_mtime(cloud() / "new/deeper/report.txt", 1'600'000'000);
    // 14 is the length of "remote version"; the byte counter below has to arrive at the same
    // figure.
    const std::vector jobs { MirrorJob::download("new/deeper/report.txt", 14) };
    const auto context = context_for(jobs);
    ASSERT_TRUE(kestrun_cloud_syncd::mirror::run_mirror_job(context, jobs[0]).has_value());
    EXPECT_EQ(kestrun_test::read_file(local() / "new/deeper/report.txt"), "remote version");
    const auto rows = index_rows();
    ASSERT_EQ(rows.count("new/deeper/report.txt"), 1U);
    // The row is compared with the file as it now lies on disk. If the two differed, a later
    // comparison of file and row would see a change that nobody made.
    const auto placed = kestrun_cloud_syncd::mirror::file_meta(local() / "new/deeper/report.txt");
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(rows.at("new/deeper/report.txt").size, placed->size);
    EXPECT_EQ(rows.at("new/deeper/report.txt").mtime_secs, placed->mtime);
    EXPECT_EQ(item_state(context, "new/deeper/report.txt"), "done");
    EXPECT_EQ(context.counters->downloads.load(), 1U);
    EXPECT_EQ(context.counters->bytes_done.load(), 14U);
    // The record is copied out while the temporary lock lives, which ends with this statement, so
    // the checks below read a stable copy without holding the lock.
    const auto record = context.progress->lock()->at(kAccount);
    EXPECT_EQ(record.message, "Transferindo new/deeper/report.txt");
    EXPECT_EQ(record.phase, "syncing");
    // The one planned file is complete, 14 of 14 bytes.
    EXPECT_DOUBLE_EQ(record.percent, 100.0);
    EXPECT_TRUE(staging_leftovers().empty());
}

TEST_F(TransferTest, ADownloadedReplacementKeepsTheLocalFilesMode)
{
    // Modes 0600 and 0744. Two different modes are needed, because a fixed default for new files
    // could match one of them by chance but not both.
    static constexpr std::array<std::pair<const char*, fs::perms>, 2> kModes { {
        { "private", fs::perms::owner_read | fs::perms::owner_write },
        { "shared, executable", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read },
    } };
    for (const auto& [name, mode] : kModes) {
        SCOPED_TRACE(name);
        write_file(local() / "keys.txt", "old local");
        fs::permissions(local() / "keys.txt", mode);
        write_file(cloud() / "keys.txt", "new version from the cloud");
        // The third argument is the local file as the plan saw it. Without it the existing file
        // would look like one created during the download, and the job would end as a conflict
        // instead of a replacement.
        const std::vector jobs { MirrorJob::download(
            "keys.txt", 26, kestrun_cloud_syncd::mirror::file_meta(local() / "keys.txt")) };
        const auto context = context_for(jobs);
        ASSERT_TRUE(kestrun_cloud_syncd::mirror::run_mirror_job(context, jobs[0]).has_value());
        EXPECT_EQ(kestrun_test::read_file(local() / "keys.txt"), "new version from the cloud");
        EXPECT_EQ(fs::status(local() / "keys.txt").permissions(), mode);
    }
}

TEST_F(TransferTest, AKilledDownloadNeverLeavesATruncatedFile)
{
    std::string content;
    // The lines come to 70 + 720 + 8,100 + 30,000 = 38,890 bytes, so the killed copy stops after
    // 19,445, a clearly partial file and not an empty one.
    for (int i = 0; i < 4000; ++i)
        content += fmt::format("line {}\n", i);
    write_file(cloud() / "docs/changed.txt", content);
    write_file(cloud() / "docs/new.txt", content);
    write_file(local() / "docs/changed.txt", "the local copy before the remote change");
    const auto old_local = kestrun_cloud_syncd::mirror::file_meta(local() / "docs/changed.txt");
    ASSERT_TRUE(old_local.has_value());
    // The row matches the local file, which is the state after a finished earlier sync. It has to
    // survive the failed attempt unchanged.
    put_row("docs/changed.txt", old_local->size, old_local->mtime);

    // Writes half of the remote file where rclone was told to, then dies as a killed transfer would.
    wrap_copyto(fmt::format("rel=\"${{2#*:}}\"; size=$(stat -c %s \"{0}/$rel\"); "
                            "head -c $((size / 2)) \"{0}/$rel\" > \"$3\"; kill -9 $$",
        cloud().string()));
    // One job replaces a local file and the other creates a new one. In the script above,
    // "${2#*:}" cuts the remote's name off the source argument, "$3" is the destination, and kill
    // -9 ends the script without an exit status of its own.
    const std::vector jobs { MirrorJob::download("docs/changed.txt", content.size(), old_local),
        MirrorJob::download("docs/new.txt", content.size()) };
    auto context = context_for(jobs);
    // A job that began and then failed still counts as started, so nothing is left over here.
    EXPECT_EQ(kestrun_cloud_syncd::mirror::run_transfers(context, jobs, 3).unstarted, 0U);
    EXPECT_EQ(
        kestrun_test::read_file(local() / "docs/changed.txt"), "the local copy before the remote change");
    EXPECT_FALSE(fs::exists(local() / "docs/new.txt"));
    EXPECT_EQ(item_state(context, "docs/changed.txt"), "error");
    // files_done counts finished attempts, failed ones included, while the download and byte
    // counters move for successful transfers alone.
    EXPECT_EQ(context.counters->files_done.load(), 2U);
    EXPECT_EQ(context.counters->downloads.load(), 0U);
    EXPECT_EQ(context.counters->bytes_done.load(), 0U);
    ASSERT_EQ(index_rows().size(), 1U);
    EXPECT_EQ(index_rows().at("docs/changed.txt").size, old_local->size);
    EXPECT_EQ(log_->count("job de espelho falhou"), 2U);

    // The next run, with a transfer that finishes, completes both.
    kestrun_cloud_syncd::mirror::clear_staging(local());
    // The retry has to begin with an empty staging folder, whatever the killed copies had written
    // there.
    EXPECT_TRUE(staging_leftovers().empty());
    wrap_copyto("");
    // New counters and a new queue for the second run. The jobs can be reused because the failed
    // run left the local file as it was, so old_local still describes it.
    context = context_for(jobs);
    EXPECT_EQ(kestrun_cloud_syncd::mirror::run_transfers(context, jobs, 3).unstarted, 0U);
    // Comparing inside EXPECT_TRUE keeps almost 39 KB of text out of the failure message.
    EXPECT_TRUE(kestrun_test::read_file(local() / "docs/changed.txt") == content);
    EXPECT_TRUE(kestrun_test::read_file(local() / "docs/new.txt") == content);
    EXPECT_EQ(index_rows().at("docs/changed.txt").size, content.size());
}

TEST_F(TransferTest, ALocalEditDuringTheDownloadKeepsBothVersions)
{
    // Each row pairs what the plan saw locally with what happens to that path before rclone
    // returns. The outcome is the same in the three cases: the local side stays as the user left
    // it and the download becomes a conflict.
    struct Row {
        const char* name;
        bool local_before;
        // What the user does to the local file while the download runs ({} is its path).
        const char* meanwhile;
        // What the local file then holds; null: nothing.
        const char* local_after;
    };
    static constexpr std::array kRows {
        Row { "edited", true, "printf 'edited during download' > '{}'", "edited during download" },
        Row {
            "created meanwhile", false, "printf 'edited during download' > '{}'", "edited during download" },
        Row { "deleted meanwhile", true, "rm '{}'", nullptr },
    };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        const std::string relative = fmt::format("docs/{}.txt", row.name);
        write_file(cloud() / relative, "remote version");
        // Stays empty when the plan saw no local file, which is how the job can tell that a file
        // found later was created in the meantime.
        std::optional<LocalFile> planned;
        if (row.local_before) {
            write_file(local() / relative, "local version");
            planned = kestrun_cloud_syncd::mirror::file_meta(local() / relative);
            // The old row is there to show that the job leaves it alone: it must still hold the 13
            // bytes of "local version" afterwards.
            put_row(relative, planned->size, planned->mtime);
        }
        // The user changes the file while rclone is still writing the download.
        wrap_copyto(fmt::format("\"{{real}}\" \"$@\"; rc=$?; {}; exit $rc",
            fmt::format(fmt::runtime(row.meanwhile), (local() / relative).string())));
        const std::vector jobs { MirrorJob::download(relative, 14, planned) };
        const auto context = context_for(jobs);
        // Setting a download aside is a success for the caller; the conflict shows up in the
        // database and in the log, not as an error.
        ASSERT_TRUE(kestrun_cloud_syncd::mirror::run_mirror_job(context, jobs[0]).has_value());
        if (row.local_after)
            EXPECT_EQ(kestrun_test::read_file(local() / relative), row.local_after);
        else
            EXPECT_FALSE(fs::exists(local() / relative));

        auto state = kestrun_core::AppState::open_path(state_file());
        ASSERT_TRUE(state.has_value());
        const auto listed = state->list_conflicts(true);
        ASSERT_TRUE(listed.has_value());
        const auto& conflicts = *listed;
        ASSERT_FALSE(conflicts.empty());
        // Conflicts from the earlier rows are still in the database, so taking the first entry
        // relies on the newest one being listed first.
        const auto& conflict = conflicts.front();
        EXPECT_EQ(conflict.relative_path, relative);
        EXPECT_EQ(kestrun_test::read_file(conflict.remote_copy), "remote version");
        // After a deletion there is nothing local to keep: the conflict still names a path for the
        // local copy, but no file exists there.
        if (row.local_after)
            EXPECT_EQ(kestrun_test::read_file(conflict.local_copy), row.local_after);
        else
            EXPECT_FALSE(fs::exists(conflict.local_copy));
        // The copy lies directly in a folder named "remote", under its own file name and without
        // the "docs" part of its path.
        EXPECT_EQ(conflict.remote_copy.parent_path().filename(), "remote");
        EXPECT_TRUE(conflict.remote_copy.string().starts_with((local() / ".kestrun-conflicts").string()));
        EXPECT_EQ(conflict.remote_copy.filename(), fmt::format("{}.txt", row.name));
        // No row from the download: the next cycle looks at the path again.
        const auto rows = index_rows();
        if (row.local_before)
            EXPECT_EQ(rows.at(relative).size, planned->size);
        else
            EXPECT_EQ(rows.count(relative), 0U);
        // The queue shows the job as finished although nothing was placed under the planned name.
        EXPECT_EQ(item_state(context, relative), "done");
    }
    EXPECT_TRUE(staging_leftovers().empty());
    EXPECT_EQ(log_->count("conflito detectado"), 3U);
    // The deleted file must not be reported as a failed copy: having no local version is an
    // expected case.
    EXPECT_EQ(log_->count("não foi possível preservar a cópia local do conflito"), 0U);
}

TEST_F(TransferTest, ALocalEditDuringTheDownloadOfAPathInOpenConflictRecordsNothingNew)
{
    const std::string relative = "docs/open.txt";
    write_file(cloud() / relative, "remote version");
    {
        // The inner block closes this handle before the job opens the same database.
        auto state = kestrun_core::AppState::open_path(state_file());
        ASSERT_TRUE(state.has_value());
        // The two copies need not exist on disk; the open record for the path is what the job has
        // to notice.
        ASSERT_TRUE(state->add_conflict(kAccount, relative, root() / "l", root() / "r").has_value());
    }
    wrap_copyto(fmt::format("\"{{real}}\" \"$@\"; rc=$?; printf 'edited during download' > '{}'; exit $rc",
        (local() / relative).string()));
    // The plan saw no local file, so without the open conflict this would be the "created
    // meanwhile" case and would add a record.
    const std::vector jobs { MirrorJob::download(relative, 14, std::nullopt) };
    const auto context = context_for(jobs);
    ASSERT_TRUE(kestrun_cloud_syncd::mirror::run_mirror_job(context, jobs[0]).has_value());
    EXPECT_EQ(kestrun_test::read_file(local() / relative), "edited during download");
    auto state = kestrun_core::AppState::open_path(state_file());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->list_conflicts(false)->size(), 1U);
    // The downloaded bytes are dropped as well: neither a conflict copy nor a staged file remains.
    EXPECT_TRUE(mirror_test::files_below(local() / ".kestrun-conflicts").empty());
    EXPECT_EQ(log_->count("conflito detectado"), 0U);
    EXPECT_EQ(context.counters->downloads.load(), 0U);
}

TEST_F(TransferTest, SoftAndHardFailuresWriteNoRow)
{
    write_file(cloud() / "a.txt", "remote");
    write_file(local() / "a.txt", "local!");
    // Size 99 and time 99 fit neither version of the file, so a row written by mistake would show
    // at once.
    put_row("a.txt", 99, 99);
    write_file(local() / "up.txt", "to upload");
    struct Row {
        const char* name;
        const char* stderr_text;
        int exit_code;
        bool ok;
        const char* item;
    };
    // Both copies fail in both rows. The first error is tolerated, so the job reports success and
    // its item reads "done"; the second is passed on as an error. Apart from that the two must
    // look alike: no transfer counted, no file changed, no row written.
    static constexpr std::array kRows {
        Row { "tolerated OneDrive failure", "accessDenied: nope", 1, true, "done" },
        Row { "failure", "boom", 3, false, "error" },
    };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        set_wrapper_behaviour(
            { .when_arg = "copyto", .print_stderr = row.stderr_text, .exit_code = row.exit_code });
        const std::vector jobs { MirrorJob::download("a.txt", 6), MirrorJob::upload("up.txt") };
        const auto context = context_for(jobs);
        for (const auto& job : jobs)
            EXPECT_EQ(kestrun_cloud_syncd::mirror::run_mirror_job(context, job).has_value(), row.ok);
        EXPECT_EQ(item_state(context, "a.txt"), row.item);
        EXPECT_EQ(context.counters->files_done.load(), 2U);
        EXPECT_EQ(context.counters->downloads.load(), 0U);
        EXPECT_EQ(context.counters->uploads.load(), 0U);
        EXPECT_EQ(context.counters->bytes_done.load(), 0U);
        // "local!" and "remote" are both 6 bytes long, so a size check could not tell whether the
        // file had been replaced; the content can.
        EXPECT_EQ(kestrun_test::read_file(local() / "a.txt"), "local!");
        const auto rows = index_rows();
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_EQ(rows.at("a.txt").size, 99U);
        EXPECT_FALSE(fs::exists(cloud() / "up.txt"));
        EXPECT_TRUE(staging_leftovers().empty());
    }
}

TEST_F(TransferTest, AnUploadIndexesWhatWasSentOnly)
{
    write_file(local() / "docs/steady.txt", "steady");
    // A fixed time lets the row be checked against a known number. It also shows that the row
    // takes the local file's time and not the time of sending.
    mirror_test::set_mtime(local() / "docs/steady.txt", 1'500'000'000);
    write_file(local() / "docs/busy.txt", "busy");
    const std::vector steady { MirrorJob::upload("docs/steady.txt") };
    auto context = context_for(steady);
    ASSERT_TRUE(kestrun_cloud_syncd::mirror::run_mirror_job(context, steady[0]).has_value());
    EXPECT_EQ(kestrun_test::read_file(cloud() / "docs/steady.txt"), "steady");
    auto rows = index_rows();
    ASSERT_EQ(rows.count("docs/steady.txt"), 1U);
    EXPECT_EQ(rows.at("docs/steady.txt").size, 6U);
    EXPECT_EQ(rows.at("docs/steady.txt").mtime_secs, 1'500'000'000);
    EXPECT_EQ(context.counters->uploads.load(), 1U);

    // Edited while rclone sends it: sent and counted, but no row.
    // The local file itself: rclone is given a copy of it.
    wrap_copyto(fmt::format("\"{{real}}\" \"$@\"; rc=$?; printf ' and more' >> '{}'; exit $rc",
        (local() / "docs/busy.txt").string()));
    // The script above adds to the file after the real copy has ended but before rclone appears to
    // return, so the job meets the change when it checks the file again.
    const std::vector busy { MirrorJob::upload("docs/busy.txt") };
    context = context_for(busy);
    ASSERT_TRUE(kestrun_cloud_syncd::mirror::run_mirror_job(context, busy[0]).has_value());
    // The cloud holds the 4 bytes from before the edit. A row with the new size would make the
    // longer local file look already sent.
    EXPECT_EQ(kestrun_test::read_file(cloud() / "docs/busy.txt"), "busy");
    EXPECT_EQ(index_rows().count("docs/busy.txt"), 0U);
    EXPECT_EQ(context.counters->uploads.load(), 1U);
    EXPECT_EQ(log_->count("arquivo mudou durante o envio"), 1U);

    // A Personal Vault path is never sent.
    write_file(local() / "Personal Vault/secret.txt", "secret");
    // Skipping is reported as success, so a vault path does not make the run fail; the log line
    // and the zero upload count show that nothing was sent.
    const std::vector vault { MirrorJob::upload("Personal Vault/secret.txt") };
    context = context_for(vault);
    ASSERT_TRUE(kestrun_cloud_syncd::mirror::run_mirror_job(context, vault[0]).has_value());
    EXPECT_FALSE(fs::exists(cloud() / "Personal Vault"));
    EXPECT_EQ(context.counters->uploads.load(), 0U);
    EXPECT_EQ(log_->count("upload no Cofre Pessoal ignorado"), 1U);
}

TEST_F(TransferTest, LinksInTheRootSendNothingOutOfIt)
{
    // The content serves as a marker: if a job wrote through a link this text would change, and if
    // one read through a link it would turn up in the cloud folder.
    write_file(root() / "outside/secret.txt", "secret");
    write_file(cloud() / "Docs/secret.txt", "remote");
    write_file(cloud() / "Real/link.txt", "remote");
    // Two kinds of link are set up: here a folder on the way to the file is a link, and below the
    // file itself is one inside a real folder. The job refuses them with different messages.
    fs::create_directory_symlink(root() / "outside", local() / "Docs");
    fs::create_directories(local() / "Real");
    fs::create_symlink(root() / "outside/secret.txt", local() / "Real/link.txt");
    struct Row {
        const char* name;
        MirrorJob job;
        const char* message;
    };
    // The message tells which check refused the job, so a row cannot pass because some other check
    // happened to stop it first.
    const std::array rows {
        Row { "download under a linked folder", MirrorJob::download("Docs/secret.txt", 6),
            "recusando seguir symlink no caminho: " },
        Row { "download over a link", MirrorJob::download("Real/link.txt", 6),
            "recusando gravar sobre symlink: " },
        Row { "upload through a linked folder", MirrorJob::upload("Docs/secret.txt"),
            "recusando seguir symlink no caminho: " },
        Row { "upload of a link", MirrorJob::upload("Real/link.txt"), "recusando gravar sobre symlink: " },
        Row { "download of an unsafe path", MirrorJob::download("../outside/secret.txt", 6),
            "caminho remoto recusado (travessia): " },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector jobs { row.job };
        const auto context = context_for(jobs);
        const auto result = kestrun_cloud_syncd::mirror::run_mirror_job(context, row.job);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().message().starts_with(row.message)) << result.error().message();
    }
    // A download that followed the folder link would have added or replaced a file here.
    EXPECT_EQ(mirror_test::files_below(root() / "outside"), std::vector<std::string> { "secret.txt" });
    EXPECT_EQ(kestrun_test::read_file(root() / "outside/secret.txt"), "secret");
    EXPECT_EQ(kestrun_test::read_file(cloud() / "Docs/secret.txt"), "remote");
    // The link must still be a link: a rename into place would have put an ordinary file over it.
    EXPECT_TRUE(fs::is_symlink(local() / "Real/link.txt"));
    EXPECT_TRUE(index_rows().empty());
    // Nothing was run: every refusal came before rclone.
    for (const auto& call : recorded_calls())
        EXPECT_NE(call.front(), "copyto");
}

TEST_F(TransferTest, TheTimeLimitGrowsWithTheFileSize)
{
    // The limit is 600 s plus one second for each full 256 KiB. One byte short of 256 KiB adds
    // nothing, exactly 256 KiB adds 1 s, and 1 GiB adds 4096 s.
    EXPECT_EQ(kestrun_rclone::copyto_time_limit(0), 600s);
    EXPECT_EQ(kestrun_rclone::copyto_time_limit(256 * 1024 - 1), 600s);
    EXPECT_EQ(kestrun_rclone::copyto_time_limit(std::uint64_t { 256 } * 1024), 601s);
    EXPECT_EQ(kestrun_rclone::copyto_time_limit(1ULL << 30), 600s + 4096s);

    // With a 1 s limit, a 4 MiB file gets 17 s: a transfer taking 2 s passes, with room for rclone's own
    // start on a busy machine; a small one does not.
    rclone_.limits.copyto = 1s;
    // 4 MiB is 16 times 256 KiB, so the limit is 1 + 16 = 17 s, while the one-byte file keeps the
    // bare 1 s.
    constexpr std::size_t kBig = std::size_t { 4 } * 1024 * 1024;
    write_file(cloud() / "big.bin", std::string(kBig, 'b'));
    write_file(cloud() / "small.txt", "s");
    // The two seconds lie between the two limits, so the same delay lets one job pass and stops
    // the other.
    set_wrapper_behaviour({ .when_arg = "copyto", .sleep_secs = 2 });
    const std::vector jobs { MirrorJob::download("big.bin", kBig), MirrorJob::download("small.txt", 1) };
    const auto context = context_for(jobs);
    EXPECT_TRUE(kestrun_cloud_syncd::mirror::run_mirror_job(context, jobs[0]).has_value());
    // Asserted first because fs::file_size throws when the file is missing.
    ASSERT_TRUE(fs::exists(local() / "big.bin"));
    EXPECT_EQ(fs::file_size(local() / "big.bin"), kBig);
    const auto small = kestrun_cloud_syncd::mirror::run_mirror_job(context, jobs[1]);
    ASSERT_FALSE(small.has_value());
    EXPECT_FALSE(fs::exists(local() / "small.txt"));
}

TEST_F(TransferTest, ACancelledCycleStartsNoFurtherTransfer)
{
    const fs::path started = root() / "started.log";
    // The line is written before the sleep, so counting lines tells how many copies have begun.
    // The two seconds leave time for the cancel to arrive while these copies are still running.
    wrap_copyto(fmt::format("echo x >> '{}'; sleep 2; exec \"{{real}}\" \"$@\"", started.string()));
    std::vector<MirrorJob> jobs;
    for (int i = 0; i < 9; ++i) {
        write_file(cloud() / fmt::format("f{}.txt", i), "x");
        jobs.push_back(MirrorJob::download(fmt::format("f{}.txt", i), 1));
    }
    auto context = context_for(jobs);
    // Taken before the workers start, so the cancel that follows counts against this cycle.
    context.generation = context.cancels->generation(kAccount);
    // Runs beside run_transfers, which blocks the test's own thread. If the wait fails, the
    // assertion leaves just this lambda: no cancel is sent and the count below fails.
    std::jthread stopper([&] {
        // All three workers must have begun before the cancel, or a slow machine starts fewer.
        const auto begun = [&] {
            // The log does not exist until the first copy starts, and counting line ends leaves
            // out a line that is still being written.
            const std::string text = fs::exists(started) ? kestrun_test::read_file(started) : std::string();
            return std::count(text.begin(), text.end(), '\n') >= 3;
        };
        ASSERT_TRUE(kestrun_test::wait_for(begun, 10s));
        context.cancels->cancel(kAccount);
    });
    // Nine jobs on three workers: three were running at the cancel, and 9 - 3 = 6 were not begun.
    EXPECT_EQ(kestrun_cloud_syncd::mirror::run_transfers(context, jobs, 3).unstarted, 6U);
    stopper.join();
    // The three running transfers finish; the rest never start and stay queued.
    EXPECT_EQ(mirror_test::files_below(local()).size(), 3U);
    EXPECT_EQ(context.counters->files_done.load(), 3U);
    EXPECT_EQ(context.queue->snapshot().queue.size(), 6U);
}

} // namespace

// A placed download must be on the disk before any row records it: after a power cut a file that came
// back empty with its time set would read as a local edit and be uploaded over the cloud's copy. The
// watch sees every placement and every sync; it fails when the sync is removed (a placed name is never
// synced), when it comes after the row (the row is already there at the sync), or when a file is
// renamed into place some other way (its name is never seen placed).
TEST_F(TransferTest, APlacedDownloadReachesTheDiskBeforeItsRow)
{
    // A download can end under its own name or as a conflict copy. The order of sync and record
    // has to hold for both, so both go through the same checks.
    struct Row {
        const char* name;
        const char* relative;
        // A local edit made while the download runs: the download is set aside as a conflict instead.
        bool edited_meanwhile;
    };
    static constexpr std::array kRows {
        Row { "placed under its name", "docs/fresh.txt", false },
        Row { "set aside as a conflict", "docs/edited.txt", true },
    };
    // Collects the file names that the database knows, as index rows or as conflicts. The watch
    // uses it to see whether a file was recorded before its sync. Names are compared without
    // folders, so the files of a test need different names.
    const auto recorded = [this] {
        std::set<std::string> names;
        for (const auto& [relative, row] : index_rows())
            names.insert(mirror_test::file_name_of(relative));
        auto state = kestrun_core::AppState::open_path(state_file());
        if (state)
            for (const auto& conflict :
                state->list_conflicts(false).value_or(std::vector<kestrun_core::ConflictRecord> {}))
                names.insert(mirror_test::file_name_of(conflict.relative_path));
        return names;
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        write_file(cloud() / row.relative, "remote version");
        std::optional<LocalFile> planned;
        if (row.edited_meanwhile) {
            write_file(local() / row.relative, "local version");
            planned = kestrun_cloud_syncd::mirror::file_meta(local() / row.relative);
            wrap_copyto(fmt::format("\"{{real}}\" \"$@\"; rc=$?; printf 'edited' > '{}'; exit $rc",
                (local() / row.relative).string()));
        } else {
            // Replaces the script of the fixture, so copyto and the other calls go straight to the
            // real rclone.
            write_rclone_stand_in("#!/bin/sh\nexec \"{real}\" \"$@\"\n");
        }
        // Created before the job so that it sees the placement, and anew for each row so that
        // syncs() counts that job alone.
        const mirror_test::PlacementWatch watch(recorded);
        const std::vector jobs { MirrorJob::download(row.relative, 14, planned) };
        const auto context = context_for(jobs);
        ASSERT_TRUE(kestrun_cloud_syncd::mirror::run_mirror_job(context, jobs[0]).has_value());
        // This holds for the conflict too, because the copy that is set aside keeps the file's
        // name.
        EXPECT_TRUE(watch.placed().contains(mirror_test::file_name_of(row.relative)));
        EXPECT_TRUE(watch.unsynced().empty());
        EXPECT_TRUE(watch.recorded_before_sync().empty());
        EXPECT_TRUE(recorded().contains(mirror_test::file_name_of(row.relative)));
        // One placed file, one sync: a second one would be wasted time on every download.
        EXPECT_EQ(watch.syncs(), 1);
        // A download set aside is a conflict, not a download.
        EXPECT_EQ(context.counters->downloads.load(), row.edited_meanwhile ? 0U : 1U);
        EXPECT_EQ(context.counters->conflicts.load(), row.edited_meanwhile ? 1U : 0U);
        EXPECT_EQ(context.counters->bytes_done.load(), row.edited_meanwhile ? 0U : 14U);
    }
}

// Many transfers through the cycle's copy server and one writer: the files whose transfer failed, or
// whose row the database refused, get no row and count as failed; every other file gets its row, and
// no placed file is recorded before the sync that covers it.
TEST_F(TransferTest, RowsWrittenTogetherStillLeaveOutTheFilesThatFailed)
{
    {
        // Opening creates the database with its tables, which the trigger below needs, and the
        // block closes the handle before the sqlite3 program opens the file.
        auto state = kestrun_core::AppState::open_path(state_file());
        ASSERT_TRUE(state.has_value());
    }
    // The database itself refuses one row: the batch holding it fails as a whole.
    const auto trigger = kestrun_test::run_process({ "sqlite3", state_file().string(),
        "CREATE TRIGGER refuse BEFORE INSERT ON mirror_index WHEN NEW.relative_path = 'd/refused.txt' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;" });
    // Without the trigger the refused row would be written, and the run would report one failure
    // instead of two.
    ASSERT_EQ(trigger.exit_status, 0) << trigger.err;

    constexpr int kDownloads = 40;
    constexpr int kUploads = 4;
    std::vector<MirrorJob> jobs;
    for (int i = 0; i < kDownloads; ++i) {
        const std::string relative = fmt::format("d/f{:02}.txt", i);
        // Sizes differ from file to file, so a row that was given another file's data would be
        // noticed.
        write_file(cloud() / relative, std::string(static_cast<std::size_t>(i + 1), 'd'));
        jobs.push_back(MirrorJob::download(relative, static_cast<std::uint64_t>(i) + 1));
    }
    for (int i = 0; i < kUploads; ++i) {
        const std::string relative = fmt::format("u/f{:02}.txt", i);
        write_file(local() / relative, std::string(static_cast<std::size_t>(i + 1), 'u'));
        jobs.push_back(MirrorJob::upload(relative));
    }
    // This transfer succeeds and the file is placed; what fails is the row afterwards. That
    // separates it from the missing file, whose copy fails.
    write_file(cloud() / "d/refused.txt", "refused row");
    jobs.push_back(MirrorJob::download("d/refused.txt", 11));
    // Not in the cloud: its copy fails.
    jobs.push_back(MirrorJob::download("d/missing.txt", 7));
    // 40 + 4 + 2 = 46 jobs. The check keeps the test honest: if the threshold for 8 workers rose
    // above that, the run would no longer take the batched path that the test is about.
    ASSERT_GE(jobs.size(), kestrun_cloud_syncd::mirror::batch_threshold(8));

    const auto recorded = [this] {
        std::set<std::string> names;
        for (const auto& [relative, row] : index_rows())
            names.insert(mirror_test::file_name_of(relative));
        return names;
    };
    const mirror_test::PlacementWatch watch(recorded);
    auto context = context_for(jobs);
    // The one writer that the eight workers share; their rows meet here and are committed in
    // batches.
    context.index_writer = std::make_shared<kestrun_cloud_syncd::mirror::IndexWriter>(state_file(), local());
    const auto report = kestrun_cloud_syncd::mirror::run_transfers(context, jobs, 8);

    EXPECT_EQ(report.failed, 2U) << report.first_error;
    const auto rows = index_rows();
    // 44 rows, so the files that shared a batch with the refused one must still get theirs after
    // that batch has failed.
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kDownloads + kUploads));
    EXPECT_FALSE(rows.contains("d/refused.txt"));
    EXPECT_FALSE(rows.contains("d/missing.txt"));
    for (int i = 0; i < kDownloads; ++i) {
        const std::string relative = fmt::format("d/f{:02}.txt", i);
        ASSERT_TRUE(rows.contains(relative)) << relative;
        EXPECT_EQ(rows.at(relative).size, static_cast<std::uint64_t>(i) + 1);
        EXPECT_EQ(
            kestrun_test::read_file(local() / relative), std::string(static_cast<std::size_t>(i + 1), 'd'));
    }
    for (int i = 0; i < kUploads; ++i)
        EXPECT_TRUE(rows.contains(fmt::format("u/f{:02}.txt", i)));
    EXPECT_EQ(item_state(context, "d/refused.txt"), "error");
    EXPECT_EQ(item_state(context, "d/missing.txt"), "error");
    // The refused download is not counted although its bytes arrived: a file without a row does
    // not count as transferred.
    EXPECT_EQ(context.counters->downloads.load(), static_cast<std::uint32_t>(kDownloads));
    EXPECT_EQ(context.counters->uploads.load(), static_cast<std::uint32_t>(kUploads));
    EXPECT_TRUE(watch.recorded_before_sync().empty());
    EXPECT_TRUE(watch.unsynced().empty());
    // The syncs seen from outside are exactly the writer's own, so no worker made an extra one for
    // its own file.
    EXPECT_EQ(static_cast<std::size_t>(watch.syncs()), context.index_writer->syncs());
    EXPECT_TRUE(staging_leftovers().empty());
}

// Rows handed in while a batch is being committed wait for the next batch, which takes them all; a
// sync that fails costs the rows of placed files theirs, never the others.
TEST_F(TransferTest, TheIndexWriterCommitsWaitingRowsTogetherAfterTheirSync)
{
    struct Row {
        const char* name;
        // The value the hook returns in place of the real sync: 0 for success, otherwise an errno
        // code.
        int sync_error;
    };
    static constexpr std::array kRows { Row { "the sync succeeds", 0 }, Row { "the sync fails", EIO } };
    constexpr int kWriters = 8;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        // The second pass needs an empty database, or the rows kept by the first would pass for
        // its own. The writer is made after the removal so that it works on the new file.
        std::error_code error;
        fs::remove(state_file(), error);
        kestrun_cloud_syncd::mirror::IndexWriter writer(state_file(), local());
        // Raised by each thread just before it calls write(), so at 8 the threads have all reached
        // that point.
        std::atomic<int> calling { 0 };
        std::atomic<bool> holding { false };
        // exchange() hands out true once, so later syncs do not wait and the second batch goes
        // straight through.
        std::atomic<bool> first_sync { true };
        // The second hook stands in for the sync and decides its outcome. It captures locals of
        // this pass by reference, so it has to be removed before they go out of scope.
        kestrun_cloud_syncd::mirror::set_placement_hooks_for_tests(
            { nullptr, [&](int) {
                 // The first batch (the first writer's placed file alone) holds until every other writer
                 // has handed its row in.
                 if (first_sync.exchange(false)) {
                     holding = true;
                     // The deadline turns a writer that never arrives into a failed check instead
                     // of a test that hangs.
                     const auto deadline = std::chrono::steady_clock::now() + 10s;
                     while (calling.load() < kWriters && std::chrono::steady_clock::now() < deadline)
                         std::this_thread::sleep_for(1ms);
                     // The count goes up before write() is entered, so the last thread gets a
                     // moment more to hand its row in.
                     std::this_thread::sleep_for(100ms);
                 }
                 return row.sync_error;
             } });
        // An empty entry marks a thread that gave no result. The optional also makes each entry a
        // separate object: the packed bits of a vector<bool> could not be written from several
        // threads at once.
        std::vector<std::optional<bool>> written(kWriters);
        {
            // The threads join when this block ends, so the results are complete and the hook is
            // no longer in use afterwards.
            std::vector<std::jthread> threads;
            const auto start = [&](int i) {
                threads.emplace_back([&, i] {
                    const kestrun_core::MirrorIndexEntry entry { kAccount, fmt::format("f{}.txt", i),
                        static_cast<std::uint64_t>(i), 1000 };
                    calling.fetch_add(1);
                    // Even ones record placed files, odd ones uploads.
                    written[static_cast<std::size_t>(i)] = writer.write(entry, i % 2 == 0).has_value();
                });
            };
            // Writer 0 starts alone and records a placed file, so its batch needs a sync and stops
            // in the hook. The others start once it is held there; earlier, they could slip into
            // the first batch.
            start(0);
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!holding.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            for (int i = 1; i < kWriters; ++i)
                start(i);
        }
        kestrun_cloud_syncd::mirror::set_placement_hooks_for_tests({});
        const auto rows = index_rows();
        for (int i = 0; i < kWriters; ++i) {
            // With a failing sync, writers 1, 3, 5 and 7 keep their rows because uploads do not
            // depend on it, while 0, 2, 4 and 6 lose theirs.
            const bool kept = row.sync_error == 0 || i % 2 == 1;
            EXPECT_EQ(written[static_cast<std::size_t>(i)], std::optional<bool>(kept)) << i;
            EXPECT_EQ(rows.contains(fmt::format("f{}.txt", i)), kept) << i;
        }
        // One batch per row would be kWriters: the first writer's row alone, then all that waited.
        EXPECT_EQ(writer.syncs(), 2U);
        // When the sync fails, the first batch has no row left to commit, as it held just writer
        // 0's placed file. The second still commits its four uploads, which makes one commit
        // instead of two.
        EXPECT_EQ(writer.commits(), row.sync_error == 0 ? 2U : 1U);
    }
}

// A large file through the cycle's copy server under a bandwidth limit: the account's record counts the
// bytes that have arrived while the file comes, not 0 until it is whole, and the whole file once placed.
TEST_F(TransferTest, ALongDownloadCountsTheBytesThatHaveArrivedWhileItRuns)
{
    // 12 MiB, or 12,582,912 bytes.
    constexpr std::uint64_t kSize = std::uint64_t { 12 } << 20U;
    std::string content(kSize, '\0');
    // The bytes vary with their position, for example 0, 247, 238 for the first three, so a file
    // of the right length filled with zeros fails the comparison at the end.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7919U) >> 5U);
    write_file(cloud() / "video.bin", content);
    const std::vector jobs { MirrorJob::download("video.bin", kSize) };
    auto context = context_for(jobs);
    // About 4 s for the whole file: several readings fall inside it.
    context.bandwidth_limit = "3M";
    auto server = kestrun_rclone::CopyServer::start(rclone_, context.bandwidth_limit, 1, kRemote);
    ASSERT_TRUE(server.has_value()) << server.error().detail();
    // The context takes over the running server, and run_transfers finds it there.
    context.server = std::move(*server);

    std::atomic<bool> finished = false;
    // The transfer runs on its own thread so that this one can read the progress in the meantime.
    std::jthread transfers([&] {
        EXPECT_EQ(kestrun_cloud_syncd::mirror::run_transfers(context, jobs, 1).failed, 0U);
        finished = true;
    });
    std::vector<std::uint64_t> seen;
    // Far more than the few seconds the copy should take; it merely ends the polling if the run
    // gets stuck.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        {
            // The lock is released at the end of this block, before the sleep; otherwise the
            // transfer would have to wait to update its progress.
            auto progress = context.progress->lock();
            const auto record = progress->find(kAccount);
            // The record may not exist yet in the first rounds. Repeated values are skipped, but a
            // lower value is kept, so a count that falls is caught by the order check below.
            if (record != progress->end() && (seen.empty() || seen.back() != record->second.bytes_done))
                seen.push_back(record->second.bytes_done);
        }
        std::this_thread::sleep_for(50ms);
    }
    transfers.join();
    ASSERT_TRUE(finished.load());

    std::vector<std::uint64_t> partial;
    // 0 and the full size are left out: a count that jumps from nothing to 12,582,912 gives no
    // partial readings.
    std::ranges::copy_if(
        seen, std::back_inserter(partial), [&](std::uint64_t bytes) { return bytes > 0 && bytes < kSize; });
    EXPECT_GE(partial.size(), 2U) << testing::PrintToString(seen);
    // The count must not drop, not even when the file is placed and its bytes pass from arriving
    // to done.
    EXPECT_TRUE(std::ranges::is_sorted(seen)) << testing::PrintToString(seen);
    EXPECT_EQ(context.counters->bytes_done.load(), kSize);
    // Once the file is placed its bytes belong to bytes_done alone, so nothing may remain counted
    // as arriving.
    EXPECT_EQ(context.counters->bytes_arriving.load(), 0U);
    EXPECT_TRUE(kestrun_test::read_file(local() / "video.bin") == content);
}
