// Drills of transfers going wrong: the service killed (-9, with every rclone, as when the machine
// stops) before a transfer, or after it but before it was recorded; the user editing a file while its
// newer version downloads; the disk filling up under a download.
#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

#include "support/drill.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun_test::DrillFault;
using kestrun_test::read_file;

class TransferDrill : public kestrun_test::DrillTest {
protected:
    void SetUp() override
    {
        DrillTest::SetUp();
        if (HasFatalFailure())
            return;
        place_bystanders();
    }

    void start_with_documents()
    {
        start_in_sync(
            { { "Docs/a.txt", "a, first" }, { "Docs/b.txt", "b, first" }, { "c.txt", "c, first" } });
    }

    // A fault that holds a transfer, and the stand-in's event at which the cycle is killed.
    struct KillRow {
        const char* name;
        DrillFault fault;
        const char* event;
    };

    // Runs a cycle, kills it and every rclone once the event has come, and checks nothing was lost.
    void kill_after(const DrillFault& fault, const std::string& event,
        const std::map<std::string, std::vector<std::string>>& also_allowed = {})
    {
        const auto before = snapshot();
        set_faults({ fault });
        const std::size_t seen = event_count(event);
        const pid_t cycle = start_cycle();
        ASSERT_GT(cycle, 0);
        EXPECT_TRUE(kill_group_after_event(cycle, event, seen + 1)) << events() << cycle_log(cycle);
        EXPECT_TRUE(end_rclones());
        expect_safe(before, also_allowed);
        expect_recovers_then_idle();
        expect_safe(before, also_allowed);
    }
};

TEST_F(TransferDrill, AServiceKilledAroundADownloadLosesNothing)
{
    start_with_documents();
    ASSERT_FALSE(HasFatalFailure());
    const std::array<KillRow, 2> rows { {
        { "before the download starts", DrillFault::hang({ "copyto" }).on_arg_containing("/.staging/"),
            "hanging " },
        { "after the download, before it was placed and recorded",
            DrillFault::hang_after_run({ "copyto" }).on_arg_containing("/.staging/"), "ran " },
    } };
    for (std::size_t round = 0; round < rows.size(); ++round) {
        const KillRow& row = rows[round];
        SCOPED_TRACE(row.name);
        // A size of each round's own: a round may begin within the second the last one's edit was
        // made, when the time alone would not show the change.
        const std::string edited = fmt::format("b, edited in the cloud ({})", std::string(round + 1, '+'));
        write_file(cloud() / "Docs/b.txt", edited);
        kill_after(row.fault, row.event);
        EXPECT_EQ(read_file(mirror() / "Docs/b.txt"), edited);
    }
}

TEST_F(TransferDrill, AServiceKilledAroundAnUploadLosesNothing)
{
    start_with_documents();
    ASSERT_FALSE(HasFatalFailure());
    const std::array<KillRow, 2> rows { {
        { "before the upload starts", DrillFault::hang({ "copyto" }).on_arg_containing("new-here"),
            "hanging " },
        { "after the upload, before it was recorded",
            DrillFault::hang_after_run({ "copyto" }).on_arg_containing("new-here"), "ran " },
    } };
    for (std::size_t round = 0; round < rows.size(); ++round) {
        const KillRow& row = rows[round];
        SCOPED_TRACE(row.name);
        const std::string name = fmt::format("Docs/new-here-{}.txt", round);
        write_file(mirror() / name, "written here");
        kill_after(row.fault, row.event);
        EXPECT_EQ(read_file(cloud() / name), "written here");
    }
}

// The newer cloud version arrives while the user saves the file here: both versions are kept.
TEST_F(TransferDrill, AFileEditedHereWhileItsCloudVersionDownloadsKeepsBoth)
{
    start_with_documents();
    ASSERT_FALSE(HasFatalFailure());
    write_file(cloud() / "Docs/b.txt", "b, edited in the cloud");
    const auto before = snapshot();
    set_faults({ DrillFault::sleep_before({ "copyto" }, 3).on_arg_containing("/.staging/") });
    const pid_t cycle = start_cycle();
    ASSERT_GT(cycle, 0);
    ASSERT_TRUE(kestrun_test::wait_for([&] { return event_count("fault ") >= 1; }, std::chrono::seconds(60)))
        << events() << cycle_log(cycle);
    write_file(mirror() / "Docs/b.txt", "b, edited here meanwhile");
    EXPECT_EQ(wait_cycle(cycle), std::optional<int>(0)) << cycle_log(cycle);
    const std::map<std::string, std::vector<std::string>> written { { "Docs/b.txt",
        { "b, edited here meanwhile" } } };
    expect_safe(before, written);
    // Neither version is lost: the one written here, and the cloud's, on this side too.
    const auto local = snapshot().local.files;
    for (const char* content : { "b, edited here meanwhile", "b, edited in the cloud" }) {
        SCOPED_TRACE(content);
        const std::string digest = kestrun_test::content_digest(content);
        EXPECT_TRUE(
            std::any_of(local.begin(), local.end(), [&](const auto& file) { return file.second == digest; }));
    }
    expect_recovers_then_idle();
    expect_safe(before, written);
}

// The cloud version no longer fits on the disk: the download fails, the file keeps its old content,
// nothing half-written is left, and once there is room the next cycle brings it.
TEST_F(TransferDrill, ADiskTooFullForADownloadKeepsTheOldFile)
{
    // On a disk of its own, below the folder: the service takes a mount point for the cloud's own mount.
    kestrun_test::SmallFileSystem disk(home() / "Disk", 512);
    if (!disk.mounted())
        GTEST_SKIP() << disk.why_not();
    move_mirror(home() / "Disk/GoogleDrive");
    start_with_documents();
    ASSERT_FALSE(HasFatalFailure());
    const std::string large(std::size_t { 1024 } * 1024, 'x');
    write_file(cloud() / "Docs/b.txt", large);
    const auto before = snapshot();
    (void)run_cycle();
    expect_safe(before);
    EXPECT_EQ(read_file(mirror() / "Docs/b.txt"), "b, first");
    std::error_code error;
    EXPECT_TRUE(fs::is_empty(mirror() / ".kestrun-conflicts/.staging", error) || error)
        << "a partial download was left";

    ASSERT_TRUE(disk.grow(std::size_t { 8 } * 1024));
    expect_recovers_then_idle();
    expect_safe(before);
    EXPECT_EQ(read_file(mirror() / "Docs/b.txt"), large);
}

} // namespace
