// Drills of what a real machine does to the shape of a mirror: a file replaced by a folder of the same
// name on either side, the mirror folder itself replaced by a link, and a OneDrive file renamed in case
// only. Each ends by checking both trees and an idle next cycle.
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "support/drill.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& needle)
{
    return text.find(needle) != std::string::npos;
}

class ClashDrill : public kestrun_test::DrillTest {
protected:
    // How many transfers the cycles so far logged as failed.
    [[nodiscard]] std::size_t failed_jobs(const kestrun_test::ProcessResult& cycle) const
    {
        std::size_t found = 0;
        const std::string text = cycle.out + cycle.err;
        for (auto at = text.find("job de espelho falhou"); at != std::string::npos;
             at = text.find("job de espelho falhou", at + 1))
            ++found;
        return found;
    }

    // Both sides, the state and the folders a row made, gone: the next row starts afresh.
    void reset()
    {
        for (const fs::path& gone : { cloud(), mirror(), home() / "old", home() / "elsewhere" })
            fs::remove_all(gone);
        for (const char* suffix : { "", "-wal", "-shm" })
            fs::remove(state_file().string() + suffix);
    }

    // A OneDrive account over the same stand-in cloud, its folder HOME/OneDrive.
    void write_onedrive_account(bool initial_done)
    {
        write_file(config_home() / "kestrun-cloud-sync/config.toml",
            fmt::format("[[accounts]]\nid = \"{}\"\nprovider = \"one_drive\"\nrclone_remote = \"{}\"\n"
                        "label = \"OneDrive\"\nmount_path = \"{}\"\nsync_mode = \"mirrored\"\n"
                        "enabled = true\nsync_all = true\nsync_folders = []\ninitial_mirror_done = {}\n",
                kAccount, kRemote, mirror().string(), initial_done ? "true" : "false"));
    }
};

// One way of giving a path a file on one side and a folder on the other, how the cycle must name it,
// and how the user settles it.
struct TypeClashRow {
    const char* name;
    std::function<void()> make;
    const char* problem;
    // Files each side must hold after the clashing cycle (what could be carried was).
    std::map<std::string, std::string> local_after;
    std::map<std::string, std::string> cloud_after;
    std::function<void()> settle;
};

TEST_F(ClashDrill, AFileAgainstAFolderIsNamedAndTheRestCarried)
{
    const std::vector<TypeClashRow> rows = {
        { "a file replaced by a folder on the PC",
            [this] {
                fs::remove(mirror() / "T/f1");
                write_file(mirror() / "T/f1/child.txt", "child on the PC");
                write_file(mirror() / "T/new.txt", "new on the PC");
            },
            "'T/f1' é um arquivo na nuvem e uma pasta no PC",
            { { "T/f1/child.txt", "child on the PC" }, { "T/new.txt", "new on the PC" } },
            { { "T/f1", "f1 as it was" }, { "T/new.txt", "new on the PC" } },
            [this] { fs::rename(mirror() / "T/f1", mirror() / "T/f1-pasta"); } },
        { "a file replaced by a folder in the cloud",
            [this] {
                fs::remove(cloud() / "T/f1");
                write_file(cloud() / "T/f1/child.txt", "child in the cloud");
                write_file(cloud() / "T/new.txt", "new in the cloud");
            },
            "'T/f1' é uma pasta na nuvem e um arquivo no PC",
            { { "T/f1", "f1 as it was" }, { "T/new.txt", "new in the cloud" } },
            { { "T/f1/child.txt", "child in the cloud" }, { "T/new.txt", "new in the cloud" } },
            [this] { fs::rename(mirror() / "T/f1", mirror() / "T/f1-arquivo"); } },
    };
    for (const TypeClashRow& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        start_in_sync({ { "T/f1", "f1 as it was" }, { "T/keep.txt", "kept" } });
        ASSERT_FALSE(HasFatalFailure());
        row.make();
        const auto before = snapshot();

        for (int cycle = 0; cycle < 2; ++cycle) {
            SCOPED_TRACE(::testing::Message() << "cycle " << cycle + 1);
            const auto clashed = run_cycle();
            EXPECT_EQ(clashed.exit_status, 1) << clashed.out << clashed.err;
            EXPECT_TRUE(contains(clashed.err, "1 caminho não sincronizado: ")) << clashed.err;
            EXPECT_TRUE(contains(clashed.err, row.problem)) << clashed.err;
            EXPECT_FALSE(contains(clashed.out, "Ciclo de espelho concluído.")) << clashed.out;
            // Planned around: no transfer was given a job that must fail.
            EXPECT_EQ(failed_jobs(clashed), 0U) << clashed.out << clashed.err;
        }
        std::map<std::string, std::vector<std::string>> written;
        for (const auto& [path, content] : row.local_after)
            written[path].push_back(content);
        for (const auto& [path, content] : row.cloud_after)
            written[path].push_back(content);
        expect_safe(before, written);
        for (const auto& [path, content] : row.local_after)
            EXPECT_EQ(kestrun_test::read_file(mirror() / path), content) << path;
        for (const auto& [path, content] : row.cloud_after)
            EXPECT_EQ(kestrun_test::read_file(cloud() / path), content) << path;
        EXPECT_EQ(conflicts_recorded(), 0U);

        // Once the user moves one of the two aside, both get across and the mirror is whole again.
        row.settle();
        expect_recovers_then_idle();
        EXPECT_EQ(kestrun_test::snapshot_tree(mirror(), { ".kestrun-conflicts", ".directory" }).files,
            kestrun_test::snapshot_tree(cloud()).files);
    }
}

TEST_F(ClashDrill, AFolderAndAFileOfOnePathBeforeTheFirstCycle)
{
    // The very first download places what it can, over nothing, and the next cycle names the clash.
    write_file(cloud() / "T/f1", "the cloud's file");
    write_file(cloud() / "T/other.txt", "other");
    write_file(mirror() / "T/f1/mine.txt", "the PC's file");
    write_account(false);
    const auto very_first = run_cycle();
    EXPECT_EQ(very_first.exit_status, 0) << very_first.out << very_first.err;
    EXPECT_EQ(kestrun_test::read_file(mirror() / "T/other.txt"), "other");
    const auto next = run_cycle();
    EXPECT_EQ(next.exit_status, 1) << next.out << next.err;
    EXPECT_TRUE(contains(next.err, "'T/f1' é um arquivo na nuvem e uma pasta no PC")) << next.err;
    EXPECT_EQ(failed_jobs(next), 0U) << next.out;
    EXPECT_EQ(kestrun_test::read_file(mirror() / "T/f1/mine.txt"), "the PC's file");
    EXPECT_EQ(kestrun_test::read_file(cloud() / "T/f1"), "the cloud's file");
    reset();

    // The index knows neither: the PC has a folder and the cloud a file of the same path.
    start_in_sync({ { "Z/z.txt", "z" } });
    ASSERT_FALSE(HasFatalFailure());
    write_file(cloud() / "T/f1", "the cloud's file");
    write_file(cloud() / "T/other.txt", "other");
    write_file(mirror() / "T/f1/mine.txt", "the PC's file");
    const auto before = snapshot();
    const auto first = run_cycle();
    EXPECT_EQ(first.exit_status, 1) << first.out << first.err;
    EXPECT_TRUE(contains(first.err, "'T/f1' é um arquivo na nuvem e uma pasta no PC")) << first.err;
    EXPECT_EQ(failed_jobs(first), 0U) << first.err;
    expect_safe(before, { { "T/other.txt", { "other" } } });
    EXPECT_EQ(kestrun_test::read_file(mirror() / "T/other.txt"), "other");
    EXPECT_EQ(kestrun_test::read_file(cloud() / "T/f1"), "the cloud's file");

    fs::rename(mirror() / "T/f1", mirror() / "T/f1-pc");
    expect_recovers_then_idle();
    EXPECT_EQ(kestrun_test::read_file(cloud() / "T/f1-pc/mine.txt"), "the PC's file");
    EXPECT_EQ(kestrun_test::read_file(mirror() / "T/f1"), "the cloud's file");
}

// What can stand where the mirror folder belongs.
struct RootRow {
    const char* name;
    bool initial_done;
    bool link; // else a plain file
    const char* refusal;
};

TEST_F(ClashDrill, AMirrorFolderReplacedByALinkIsRefusedAndNothingGoesThroughIt)
{
    const std::vector<RootRow> rows = {
        { "a link, later cycle", true, true, "é um link simbólico" },
        { "a link, first download", false, true, "é um link simbólico" },
        { "a file, later cycle", true, false, "não é uma pasta" },
    };
    for (const RootRow& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        start_in_sync({ { "Docs/a.txt", "a" } });
        ASSERT_FALSE(HasFatalFailure());
        write_file(home() / "elsewhere/private.txt", "never the mirror's");
        write_file(cloud() / "Docs/new-in-cloud.txt", "new");
        fs::rename(mirror(), home() / "old");
        if (row.link)
            fs::create_directory_symlink(home() / "elsewhere", mirror());
        else
            write_file(mirror(), "a file where the folder was");
        write_account(row.initial_done);
        const auto elsewhere = kestrun_test::snapshot_tree(home() / "elsewhere");
        const auto cloud_before = kestrun_test::snapshot_tree(cloud());

        const auto refused = run_cycle();
        EXPECT_EQ(refused.exit_status, 1) << refused.out << refused.err;
        EXPECT_TRUE(contains(refused.err, row.refusal)) << refused.err;
        EXPECT_TRUE(contains(refused.err, "antes de sincronizar")) << refused.err;
        const auto elsewhere_after = kestrun_test::snapshot_tree(home() / "elsewhere");
        EXPECT_EQ(elsewhere_after.files, elsewhere.files) << "something was written through the link";
        EXPECT_EQ(kestrun_test::snapshot_tree(cloud()).files, cloud_before.files)
            << "something was read through the link";
        EXPECT_EQ(row.link, fs::is_symlink(mirror()));

        // The user puts the real folder back: the mirror goes on from where it was.
        fs::remove(mirror());
        fs::rename(home() / "old", mirror());
        write_account(true);
        expect_recovers_then_idle();
        EXPECT_EQ(kestrun_test::read_file(mirror() / "Docs/new-in-cloud.txt"), "new");
        EXPECT_FALSE(fs::exists(cloud() / "private.txt"));
    }
}

TEST_F(ClashDrill, AConflictIsNotResolvedThroughALinkedMirrorFolder)
{
    start_in_sync({ { "k.txt", "agreed" } });
    ASSERT_FALSE(HasFatalFailure());
    write_file(mirror() / "k.txt", "local edit, longer");
    write_file(cloud() / "k.txt", "cloud edit");
    const auto conflicted = run_cycle();
    ASSERT_EQ(conflicted.exit_status, 0) << conflicted.out << conflicted.err;
    ASSERT_EQ(conflicts_recorded(), 1U);
    const std::string id = sql("SELECT id FROM conflicts");

    fs::create_directories(home() / "elsewhere");
    write_file(home() / "elsewhere/k.txt", "someone else's k");
    fs::rename(mirror(), home() / "old");
    fs::create_directory_symlink(home() / "elsewhere", mirror());
    const auto cloud_before = kestrun_test::snapshot_tree(cloud());
    for (const char* choice : { "local", "remote", "both" }) {
        SCOPED_TRACE(choice);
        const auto resolved = kestrun_test::run_process(
            { KESTRUN_DAEMON_BIN, "resolve-conflict", "--id", id, "--choice", choice }, {}, 120s);
        EXPECT_EQ(resolved.exit_status, 1) << resolved.out << resolved.err;
        EXPECT_TRUE(contains(resolved.err, "é um link simbólico")) << resolved.err;
    }
    EXPECT_EQ(kestrun_test::read_file(home() / "elsewhere/k.txt"), "someone else's k");
    EXPECT_EQ(kestrun_test::snapshot_tree(home() / "elsewhere").files.size(), 1U);
    EXPECT_EQ(kestrun_test::snapshot_tree(cloud()).files, cloud_before.files);
    EXPECT_EQ(sql("SELECT resolved FROM conflicts"), "0");
}

// A OneDrive file renamed in case only, on the PC or in the cloud, and what else happened to it.
struct RenameRow {
    const char* name;
    const char* local_content; // written to the local file; none: left alone
    const char* cloud_content; // written to the cloud's file; none: left alone
    // What each side holds afterwards, under its own name.
    const char* local_after;
    const char* cloud_after;
    std::size_t conflicts;
};

TEST_F(ClashDrill, AOneDriveCaseOnlyRenameKeepsSyncing)
{
    move_mirror(home() / "OneDrive");
    const std::vector<RenameRow> rows = {
        { "edited on the PC", "edited on the PC, longer", nullptr, "edited on the PC, longer",
            "edited on the PC, longer", 0 },
        { "edited in the cloud", nullptr, "edited in the cloud", "edited in the cloud", "edited in the cloud",
            0 },
        { "edited on both sides", "edited on the PC, longer", "edited in the cloud",
            "edited on the PC, longer", "edited in the cloud", 1 },
        { "renamed only", nullptr, nullptr, "the report", "the report", 0 },
    };
    for (const bool in_cloud : { false, true }) {
        // The new name is "A/Report.txt", on the side that renamed; the other keeps "A/report.txt".
        const std::string local_name = in_cloud ? "A/report.txt" : "A/Report.txt";
        const std::string cloud_name = in_cloud ? "A/Report.txt" : "A/report.txt";
        for (const RenameRow& row : rows) {
            SCOPED_TRACE(::testing::Message() << row.name << (in_cloud ? ", renamed in the cloud" : ""));
            reset();
            write_file(cloud() / "A/report.txt", "the report");
            write_onedrive_account(false);
            const auto first = run_cycle();
            ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
            ASSERT_EQ(kestrun_test::read_file(mirror() / "A/report.txt"), "the report");

            if (in_cloud)
                fs::rename(cloud() / "A/report.txt", cloud() / "A/Report.txt");
            else
                fs::rename(mirror() / "A/report.txt", mirror() / "A/Report.txt");
            if (row.local_content)
                write_file(mirror() / local_name, row.local_content);
            if (row.cloud_content)
                write_file(cloud() / cloud_name, row.cloud_content);
            const auto before = snapshot();
            std::map<std::string, std::vector<std::string>> written;
            written[local_name].emplace_back(row.local_after);
            written[cloud_name].emplace_back(row.cloud_after);

            const auto carried = run_cycle();
            EXPECT_EQ(carried.exit_status, 0) << carried.out << carried.err;
            EXPECT_FALSE(contains(carried.out + carried.err, "maiúsculas")) << carried.out << carried.err;
            expect_safe(before, written);
            EXPECT_EQ(kestrun_test::read_file(mirror() / local_name), row.local_after);
            EXPECT_EQ(kestrun_test::read_file(cloud() / cloud_name), row.cloud_after);
            // One file on each side, under its own name: no twin was made.
            EXPECT_FALSE(fs::exists(mirror() / cloud_name));
            EXPECT_FALSE(fs::exists(cloud() / local_name));
            EXPECT_EQ(conflicts_recorded(), row.conflicts);
            expect_recovers_then_idle();
        }
    }
}

// How the user settles the conflict of a OneDrive file renamed in case only and edited on both sides,
// and what each side then holds under its own name.
struct CaseConflictRow {
    const char* choice;
    const char* kept; // the renamed file's content on both sides afterwards
    std::map<std::string, std::string> beside; // side files, the same on both sides
};

TEST_F(ClashDrill, AOneDriveCaseOnlyRenameConflictIsSettledOnTheRenamedFile)
{
    move_mirror(home() / "OneDrive");
    const std::string pc_edit = "edited on the PC, longer";
    const std::string cloud_edit = "edited in the cloud";
    const std::vector<CaseConflictRow> rows = {
        { "local", "edited on the PC, longer", {} },
        { "remote", "edited in the cloud", {} },
        { "both", "edited on the PC, longer",
            { { "A/C4.local.txt", "edited on the PC, longer" },
                { "A/C4.remote.txt", "edited in the cloud" } } },
    };
    for (const CaseConflictRow& row : rows) {
        SCOPED_TRACE(row.choice);
        reset();
        write_file(cloud() / "A/c4.txt", "four");
        write_onedrive_account(false);
        ASSERT_EQ(run_cycle().exit_status, 0);
        fs::rename(mirror() / "A/c4.txt", mirror() / "A/C4.txt");
        write_file(mirror() / "A/C4.txt", pc_edit);
        write_file(cloud() / "A/c4.txt", cloud_edit);
        const auto conflicted = run_cycle();
        ASSERT_EQ(conflicted.exit_status, 0) << conflicted.out << conflicted.err;
        ASSERT_EQ(conflicts_recorded(), 1U);
        const auto before = snapshot();

        const auto resolved
            = kestrun_test::run_process({ KESTRUN_DAEMON_BIN, "resolve-conflict", "--id",
                                            sql("SELECT id FROM conflicts"), "--choice", row.choice },
                {}, 120s);
        ASSERT_EQ(resolved.exit_status, 0) << resolved.out << resolved.err;
        std::map<std::string, std::vector<std::string>> written { { "A/C4.txt", { row.kept } },
            { "A/c4.txt", { row.kept } } };
        for (const auto& [path, content] : row.beside)
            written[path].push_back(content);
        expect_safe(before, written);
        // The user's name on the PC, the cloud's own in the cloud: no twin on either side.
        EXPECT_EQ(kestrun_test::read_file(mirror() / "A/C4.txt"), row.kept);
        EXPECT_EQ(kestrun_test::read_file(cloud() / "A/c4.txt"), row.kept);
        EXPECT_FALSE(fs::exists(mirror() / "A/c4.txt"));
        EXPECT_FALSE(fs::exists(cloud() / "A/C4.txt"));
        for (const auto& [path, content] : row.beside) {
            EXPECT_EQ(kestrun_test::read_file(mirror() / path), content) << path;
            EXPECT_EQ(kestrun_test::read_file(cloud() / path), content) << path;
        }
        expect_recovers_then_idle();
        EXPECT_EQ(kestrun_test::snapshot_tree(mirror(), { ".kestrun-conflicts", ".directory" }).files.size(),
            kestrun_test::snapshot_tree(cloud()).files.size());
    }
}

// A OneDrive first download into a folder whose PC already spells a cloud name in another case.
struct FirstDownloadCaseRow {
    const char* name;
    std::map<std::string, std::string> on_pc;
    std::map<std::string, std::string> in_cloud;
    // What the PC holds afterwards (besides what it had): the cloud's files under the PC's spelling.
    std::map<std::string, std::string> placed;
    // A local file that differs from the cloud's under the same name to OneDrive: named by the next
    // cycle until the user moves it aside (here, to "{path}-pc").
    const char* clashing;
    // The cloud's spelling, which the PC must not get beside its own: after the first download, and
    // still at the end when set (a file moved aside frees its name).
    const char* twin;
    const char* twin_at_end;
};

TEST_F(ClashDrill, AOneDriveFirstDownloadKeepsThePcsSpelling)
{
    move_mirror(home() / "OneDrive");
    const std::vector<FirstDownloadCaseRow> rows = {
        { "a file, the same content", { { "A/Report.txt", "the report" } },
            { { "A/report.txt", "the report" }, { "A/other.txt", "other" } }, { { "A/other.txt", "other" } },
            nullptr, "A/report.txt", "A/report.txt" },
        { "a file, another content", { { "A/Report.txt", "the PC's report" } },
            { { "A/report.txt", "the cloud's report" } }, {}, "A/Report.txt", "A/report.txt", nullptr },
        { "a folder", { { "Docs/a.txt", "a" } },
            { { "docs/a.txt", "a" }, { "docs/b.txt", "b" }, { "docs/sub/c.txt", "c" } },
            { { "Docs/b.txt", "b" }, { "Docs/sub/c.txt", "c" } }, nullptr, "docs", "docs" },
        { "a folder, another content", { { "Docs/a.txt", "the PC's a" } },
            { { "docs/a.txt", "the cloud's a" }, { "docs/b.txt", "b" } }, { { "Docs/b.txt", "b" } },
            "Docs/a.txt", "docs", "docs" },
    };
    for (const FirstDownloadCaseRow& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        for (const auto& [path, content] : row.on_pc)
            write_file(mirror() / path, content);
        for (const auto& [path, content] : row.in_cloud)
            write_file(cloud() / path, content);
        write_onedrive_account(false);
        const auto before = snapshot();

        const auto first = run_cycle();
        EXPECT_EQ(first.exit_status, 0) << first.out << first.err;
        // Only the PC's spelling on the PC, each file as it was or as the cloud has it, and the cloud as
        // it was.
        const auto local = kestrun_test::snapshot_tree(mirror(), { ".kestrun-conflicts", ".directory" });
        EXPECT_EQ(local.files.size(), row.on_pc.size() + row.placed.size());
        for (const auto& [path, content] : row.on_pc)
            EXPECT_EQ(kestrun_test::read_file(mirror() / path), content) << path;
        for (const auto& [path, content] : row.placed)
            EXPECT_EQ(kestrun_test::read_file(mirror() / path), content) << path;
        EXPECT_EQ(kestrun_test::snapshot_tree(cloud()).files, before.cloud.files);
        EXPECT_FALSE(fs::exists(mirror() / row.twin));

        if (row.clashing) {
            const auto named = run_cycle();
            EXPECT_EQ(named.exit_status, 1) << named.out << named.err;
            EXPECT_TRUE(contains(named.err, "só diferem em maiúsculas e minúsculas")) << named.err;
            EXPECT_EQ(kestrun_test::snapshot_tree(cloud()).files, before.cloud.files);
            fs::rename(mirror() / row.clashing, mirror() / (std::string(row.clashing) + "-pc"));
        }
        expect_recovers_then_idle();
        for (const auto& [path, content] : row.in_cloud)
            EXPECT_EQ(kestrun_test::read_file(cloud() / path), content) << path;
        if (row.twin_at_end) {
            EXPECT_FALSE(fs::exists(mirror() / row.twin_at_end));
        }
        EXPECT_EQ(kestrun_test::snapshot_tree(mirror(), { ".kestrun-conflicts", ".directory" }).files.size(),
            kestrun_test::snapshot_tree(cloud()).files.size());
    }
}

TEST_F(ClashDrill, OneDriveTwinsStayApartAndTheUserIsTold)
{
    move_mirror(home() / "OneDrive");
    write_file(cloud() / "A/report.txt", "the report");
    write_onedrive_account(false);
    ASSERT_EQ(run_cycle().exit_status, 0);
    write_file(mirror() / "A/REPORT.txt", "another file");
    const auto before = snapshot();
    for (int cycle = 0; cycle < 2; ++cycle) {
        const auto refused = run_cycle();
        EXPECT_EQ(refused.exit_status, 1) << refused.out << refused.err;
        EXPECT_TRUE(contains(refused.err,
            "'A/REPORT.txt' e 'A/report.txt' só diferem em maiúsculas e minúsculas e o OneDrive os trata "
            "como "
            "um só arquivo"))
            << refused.err;
    }
    expect_safe(before);
    EXPECT_FALSE(fs::exists(cloud() / "A/REPORT.txt"));

    fs::rename(mirror() / "A/REPORT.txt", mirror() / "A/report-2.txt");
    expect_recovers_then_idle();
    EXPECT_EQ(kestrun_test::read_file(cloud() / "A/report-2.txt"), "another file");
}

} // namespace
