// Drills of what a real cloud lists and what a cycle then reports: files listed without a size (Google
// Drive lists its own documents with the size -1) through both ways of the first download, and
// conflicts found by the transfers themselves, which must be counted as conflicts and not as transfers.
#include <array>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

#include "support/drill.hpp"
#include "support/process.hpp"
#include "support/spawn.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun_test::DrillFault;
using kestrun_test::read_file;

class ListingAndCountsDrill : public kestrun_test::DrillTest {
protected:
    void SetUp() override
    {
        DrillTest::SetUp();
        if (HasFatalFailure())
            return;
        place_bystanders();
    }

    // Everything the started cycle wrote: its log lines go to its standard output.
    [[nodiscard]] std::string cycle_output(pid_t pid) const
    {
        for (int number = 1; fs::exists(root() / fmt::format("cycle-{}.pid", number)); ++number) {
            pid_t noted = 0;
            std::ifstream(root() / fmt::format("cycle-{}.pid", number)) >> noted;
            if (noted == pid)
                return read_file(root() / fmt::format("cycle-{}.out", number)) + cycle_log(pid);
        }
        return {};
    }

    // Both sides hold the same files, the service's own aside.
    void expect_sides_agree() const
    {
        EXPECT_EQ(kestrun_test::snapshot_tree(mirror(), { ".kestrun-conflicts", ".directory" }).files,
            kestrun_test::snapshot_tree(cloud()).files);
    }

    // One more cycle with the faults still in place: it transfers nothing, sets nothing aside and
    // changes neither side.
    void expect_idle_cycle()
    {
        const auto before = snapshot();
        const std::size_t recorded = cycle_events().size();
        const std::size_t conflicts = conflicts_recorded();
        const auto idle = run_cycle();
        ASSERT_EQ(idle.exit_status, 0) << idle.out << idle.err;
        const auto messages = cycle_events();
        ASSERT_EQ(messages.size(), recorded + 1);
        EXPECT_EQ(messages.back(), "up=0 down=0 del=0 conflicts=0");
        EXPECT_EQ(conflicts_recorded(), conflicts);
        const auto after = snapshot();
        EXPECT_EQ(after.local.files, before.local.files);
        EXPECT_EQ(after.cloud.files, before.cloud.files);
    }
};

// Documents listed without a size are placed with the size they arrive with, indexed, and the first
// download completes and is marked done; the next cycle is idle. Both ways of the first download.
TEST_F(ListingAndCountsDrill, FilesListedWithoutASizeCompleteTheFirstDownload)
{
    const std::map<std::string, std::string> files {
        { "Docs/Plan.gdoc", "an exported document" },
        { "Docs/Notes.gdoc", "another one, longer than the first" },
        { "Docs/sized.txt", "an ordinary file" },
        { "Only docs/Sheet.gdoc", "a folder of documents only" },
    };
    struct Row {
        const char* name;
        std::optional<std::string> selection;
    };
    const std::array kRows {
        Row { "the whole account at once", std::nullopt },
        Row { "root files, then folder by folder", R"(["Docs", "Only docs"])" },
    };
    std::size_t bytes = 0;
    for (const auto& [path, content] : files) {
        write_file(cloud() / path, content);
        bytes += content.size();
    }
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        std::error_code ignored;
        fs::remove_all(mirror(), ignored);
        if (fs::exists(state_file()))
            static_cast<void>(sql("DELETE FROM mirror_index"));
        write_account(false, row.selection);
        set_faults({ DrillFault::list_unsized({ "lsjson" }, ".gdoc") });

        const auto first = run_cycle();
        ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
        for (const auto& [path, content] : files)
            EXPECT_EQ(read_file(mirror() / path), content) << path;
        EXPECT_EQ(cycle_events().back(), fmt::format("initial_copy files=4 bytes={}", bytes));
        EXPECT_EQ(sql("SELECT COUNT(*) FROM mirror_index"), "4");
        EXPECT_NE(
            read_file(config_home() / "kestrun-cloud-sync/config.toml").find("initial_mirror_done = true"),
            std::string::npos);
        EXPECT_GE(event_count("fault "), 1U) << "no listing went through the stand-in";
        expect_sides_agree();
        expect_idle_cycle();
    }
}

// A conflict found by a transfer is a conflict in the cycle's event and log, not a download or upload.
TEST_F(ListingAndCountsDrill, AConflictFoundByATransferIsCountedAsAConflict)
{
    struct Row {
        const char* name;
        // What changes while the transfer is on its way: the cloud before an upload, or the local file
        // during a download.
        bool upload;
    };
    static constexpr std::array kRows {
        Row { "the cloud changed before an upload", true },
        Row { "the local file changed during a download", false },
    };
    start_in_sync({ { "Docs/a.txt", "a, first" }, { "Docs/b.txt", "b, first" } });
    ASSERT_FALSE(HasFatalFailure());
    for (std::size_t round = 0; round < kRows.size(); ++round) {
        const Row& row = kRows[round];
        SCOPED_TRACE(row.name);
        const std::string relative = round == 0 ? "Docs/a.txt" : "Docs/b.txt";
        const std::string here = fmt::format("edited here ({})", round);
        const std::string there = fmt::format("edited in the cloud ({}), longer", round);
        std::map<std::string, std::vector<std::string>> written;
        pid_t cycle = 0;
        if (row.upload) {
            write_file(mirror() / relative, here);
            const auto before = snapshot();
            // The cloud file is edited right before the upload's last look at it.
            set_faults(
                { DrillFault::edit_cloud_before({ "lsjson", "--files-from-raw" }, cloud() / relative, there)
                        .only(1) });
            cycle = start_cycle();
            ASSERT_GT(cycle, 0);
            EXPECT_EQ(wait_cycle(cycle), std::optional<int>(0)) << cycle_log(cycle);
            written = { { relative, { there } } };
            expect_safe(before, written);
        } else {
            write_file(cloud() / relative, there);
            const auto before = snapshot();
            set_faults({ DrillFault::sleep_before({ "copyto" }, 3).on_arg_containing("/.staging/") });
            cycle = start_cycle();
            ASSERT_GT(cycle, 0);
            ASSERT_TRUE(
                kestrun_test::wait_for([&] { return event_count("fault ") >= 1; }, std::chrono::seconds(60)))
                << events() << cycle_log(cycle);
            write_file(mirror() / relative, here);
            EXPECT_EQ(wait_cycle(cycle), std::optional<int>(0)) << cycle_log(cycle);
            written = { { relative, { here } } };
            expect_safe(before, written);
        }
        EXPECT_EQ(cycle_events().back(), "up=0 down=0 del=0 conflicts=1");
        const std::string log = cycle_output(cycle);
        const auto done = log.find("ciclo concluído");
        ASSERT_NE(done, std::string::npos) << log;
        const std::string line = log.substr(done, log.find('\n', done) - done);
        EXPECT_NE(line.find("conflicts=1"), std::string::npos) << line;
        EXPECT_NE(line.find("uploads=0"), std::string::npos) << line;
        EXPECT_NE(line.find("downloads=0"), std::string::npos) << line;
        EXPECT_EQ(conflicts_recorded(), round + 1);
        // Both versions are kept, and the file itself keeps the local one.
        EXPECT_EQ(read_file(mirror() / relative), here);
        clear_faults();
        expect_recovers_then_idle();
    }
}

// "Keep both" killed half way (-9, with its rclone, as when the machine stops), then run again: the side
// files the first run placed are taken again, never copied a second time under "-2" names.
TEST_F(ListingAndCountsDrill, AKilledKeepBothRunAgainDuplicatesNoSideFile)
{
    start_in_sync({ { "k.bin", "agreed" } });
    ASSERT_FALSE(HasFatalFailure());
    write_file(mirror() / "k.bin", "local edit, longer");
    write_file(cloud() / "k.bin", "cloud edit");
    const auto conflicted = run_cycle();
    ASSERT_EQ(conflicted.exit_status, 0) << conflicted.out << conflicted.err;
    ASSERT_EQ(conflicts_recorded(), 1U);
    const std::string id = sql("SELECT id FROM conflicts");
    const auto before = snapshot();

    // The local side file has gone up; the remote side file's upload never ends.
    set_faults({ DrillFault::hang({ "copyto" }).on_arg_containing("k.remote.bin") });
    const std::size_t seen = event_count("hanging ");
    const pid_t first = kestrun_test::spawn_child(
        { { KESTRUN_DAEMON_BIN, "resolve-conflict", "--id", id, "--choice", "both" }, std::nullopt,
            kestrun_test::ChildOutput::append_to(root() / "resolve-1.out"),
            kestrun_test::ChildOutput::append_to(root() / "resolve-1.err"), true });
    ASSERT_GT(first, 0);
    EXPECT_TRUE(kill_group_after_event(first, "hanging ", seen + 1))
        << events() << read_file(root() / "resolve-1.err");
    EXPECT_TRUE(end_rclones());
    clear_faults();
    ASSERT_TRUE(fs::exists(mirror() / "k.local.bin"));
    ASSERT_TRUE(fs::exists(mirror() / "k.remote.bin"));

    const auto again = kestrun_test::run_process(
        { KESTRUN_DAEMON_BIN, "resolve-conflict", "--id", id, "--choice", "both" }, {},
        std::chrono::seconds(120));
    ASSERT_EQ(again.exit_status, 0) << again.out << again.err;
    const std::map<std::string, std::string> expected {
        { "k.bin", kestrun_test::content_digest("local edit, longer") },
        { "k.local.bin", kestrun_test::content_digest("local edit, longer") },
        { "k.remote.bin", kestrun_test::content_digest("cloud edit") },
    };
    EXPECT_EQ(kestrun_test::snapshot_tree(mirror(), { ".kestrun-conflicts", ".directory" }).files, expected);
    EXPECT_EQ(kestrun_test::snapshot_tree(cloud()).files, expected);
    EXPECT_EQ(sql("SELECT resolved FROM conflicts"), "1");
    const std::map<std::string, std::vector<std::string>> sides { { "k.local.bin", { "local edit, longer" } },
        { "k.remote.bin", { "cloud edit" } } };
    expect_safe(before, sides);
    expect_recovers_then_idle();
    expect_safe(before, sides);
}

} // namespace
