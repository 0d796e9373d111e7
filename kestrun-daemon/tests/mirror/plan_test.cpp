/*
 * Checks the planner, which compares the local files, the index rows and the remote listing by
 * path and decides on jobs, warnings, pairs to compare and a count of held-back paths. The tests
 * fill the three maps by hand through Maps, so the planning itself touches no disk or cloud. The
 * table tests cover one path at a time; later ones cover large plans, content verdicts, path
 * filters, names differing only in case, and files against folders. The last ones cover the steps
 * around the plan: building the remote map, choosing how to list, and turning warnings into
 * messages and log lines.
 */
#include "mirror/plan.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrun/core/onedrive.hpp"
#include "kestrun/core/pin.hpp"
#include "mirror_support.hpp"
#include "support/sandbox.hpp"

namespace {

using kestrun_cloud_syncd::mirror::IndexMap;
using kestrun_cloud_syncd::mirror::ListingChoice;
using kestrun_cloud_syncd::mirror::ListingCoverage;
using kestrun_cloud_syncd::mirror::LocalFile;
using kestrun_cloud_syncd::mirror::LocalMap;
using kestrun_cloud_syncd::mirror::MirrorJob;
using kestrun_cloud_syncd::mirror::Plan;
using kestrun_cloud_syncd::mirror::PlanWarning;
using kestrun_cloud_syncd::mirror::RemoteFile;
using kestrun_cloud_syncd::mirror::RemoteMap;
using kestrun_cloud_syncd::mirror::SyncScope;
using Kind = MirrorJob::Kind;

// Size and modification time of one side of a path.
struct Meta {
    std::uint64_t size;
    // Seconds since 1970, negative before it. On the remote side 0 stands for a time the listing
    // did not give, which is also what build_remote_map stores for a missing or unreadable one.
    std::int64_t mtime;
};

// The three inputs of the planner, keyed by relative path. A path missing from a map means that
// side does not have it, so tests describe a state simply by what they leave out. Adding the same
// path again replaces the earlier entry.
struct Maps {
    LocalMap local;
    IndexMap index;
    RemoteMap remote;

    void add_local(const std::string& path, Meta meta) { local[path] = LocalFile { meta.size, meta.mtime }; }
    // A row of this version keeps both sides; a legacy row (written before) only the local one.
    void add_index(const std::string& path, Meta meta, bool legacy = false)
    {
        // Assigning the whole row first puts its remote half back to the defaults, so a legacy row
        // carries no remote values even if the path was added before. The same numbers go to both
        // halves below, as for a file that was equal on both sides when recorded.
        index[path] = { meta.size, meta.mtime };
        if (!legacy) {
            index[path].remote_size = meta.size;
            index[path].remote_mtime_secs = meta.mtime;
        }
    }
    void add_remote(const std::string& path, Meta meta)
    {
        remote[path] = RemoteFile { meta.size, meta.mtime };
    }

    // With the defaults everything is in scope and the listing counts as complete, so a path
    // missing from the remote map is really absent from the cloud. There is no parameter for the
    // scanned folders; a test that needs them calls the planner directly.
    [[nodiscard]] Plan plan(const SyncScope& scope = {}, const ListingCoverage& listing = {},
        const kestrun_cloud_syncd::mirror::ContentVerdicts& verdicts = {}) const
    {
        return kestrun_cloud_syncd::mirror::plan(local, index, remote, scope, listing, verdicts);
    }
};

// Keeps the order of the plan, so comparing the result with a literal list checks the order of the
// jobs too.
std::vector<std::string> paths_of(const std::vector<MirrorJob>& jobs)
{
    std::vector<std::string> paths;
    for (const auto& job : jobs)
        paths.push_back(job.relative_path);
    return paths;
}

kestrun_rclone::RemoteEntry entry(
    std::string path, std::int64_t size, std::optional<std::string> mod_time, bool is_dir = false)
{
    kestrun_rclone::RemoteEntry listed;
    listed.path = std::move(path);
    // Reads listed.path because path has been moved from by now. Without a separator find_last_of
    // gives npos, and npos + 1 wraps to 0, so "top.txt" stays whole; "Docs/a.txt" gives "a.txt".
    listed.name = listed.path.substr(listed.path.find_last_of("/\\") + 1);
    listed.size = size;
    listed.mod_time = std::move(mod_time);
    listed.is_dir = is_dir;
    return listed;
}

// One path on up to three sides, and the one job (or none) that must come of it.
struct PlanRow {
    const char* name;
    std::optional<Meta> local;
    std::optional<Meta> index;
    std::optional<Meta> remote;
    // Empty means that the plan must hold no job at all, not that the job goes unchecked.
    std::optional<Kind> job;
    // Left at 0 for uploads, conflicts and removals, whose size the test does not look at.
    std::uint64_t job_size = 0; // RecordIndex and Download
    std::int64_t job_mtime = 0; // RecordIndex
    // The file is on the PC and in the index but not in the listing: it is neither deleted nor
    // uploaded again, only reported.
    bool kept_warning = false;
    // The path would have been uploaded or forgotten, but the listing did not cover its place, so
    // its absence there proves nothing.
    bool held_back = false;
    const char* path = "Docs/f.txt";
    const char* skipped = nullptr; // a folder the listing skipped
    // False stands for a listing that broke off at an unknown point. Unlike a skipped folder it
    // puts the absence of any path in doubt, while entries that were listed still count.
    bool complete = true;
    // No job until the two contents are compared.
    bool compare = false;
    // Has an effect only in rows that also give an index side.
    bool legacy_index = false;
};

// The common state from which the rows depart, mostly by one value, so that the difference alone
// explains the expected job. A remote of { 10, kT - 1 } against a full row of kBase is a change
// and is downloaded, because such a row keeps the exact remote time.
constexpr Meta kBase { 10, 1'700'000'000 };
// Rows write times as offsets from this. Against a legacy row, which has no remote time of its
// own, kT + 1 is close enough to need a content comparison, while kT + 3 counts as a change in the
// cloud and becomes a download.
constexpr std::int64_t kT = kBase.mtime;

// Every row of the planning table, the 2-second rule, missing remote times, and what a skipped folder
// or an incomplete listing may and may not lead to.
constexpr std::array kPlanRows = {
    PlanRow { "both changed", Meta { 11, kT }, kBase, Meta { 12, kT }, Kind::Conflict },
    PlanRow { "both changed to the same size and time", Meta { 11, kT + 5 }, kBase, Meta { 11, kT + 5 },
        std::nullopt, 0, 0, false, false, "Docs/f.txt", nullptr, true, true },
    PlanRow { "both changed, times only", Meta { 10, kT + 1 }, kBase, Meta { 10, kT - 1 }, std::nullopt, 0, 0,
        false, false, "Docs/f.txt", nullptr, true, true },
    PlanRow { "only local size changed", Meta { 11, kT }, kBase, kBase, Kind::Upload },
    PlanRow { "only local time changed", Meta { 10, kT + 1 }, kBase, kBase, Kind::Upload },
    PlanRow { "only remote size changed", kBase, kBase, Meta { 20, kT }, Kind::Download, 20 },
    PlanRow { "only remote time changed", kBase, kBase, Meta { 10, kT - 1 }, Kind::Download, 10 },
    PlanRow { "remote time lost on an indexed file", kBase, kBase, Meta { 10, 0 }, Kind::Download, 10 },
    PlanRow { "neither changed", kBase, kBase, kBase, std::nullopt },
    PlanRow { "indexed, absent remotely", kBase, kBase, std::nullopt, std::nullopt, 0, 0, true },
    PlanRow {
        "indexed, absent remotely, changed", Meta { 11, kT }, kBase, std::nullopt, std::nullopt, 0, 0, true },
    PlanRow { "unindexed, same time", kBase, std::nullopt, kBase, std::nullopt, 0, 0, false, false,
        "Docs/f.txt", nullptr, true, true },
    PlanRow { "unindexed, remote 1 s later", kBase, std::nullopt, Meta { 10, kT + 1 }, std::nullopt, 0, 0,
        false, false, "Docs/f.txt", nullptr, true, true },
    PlanRow { "unindexed, remote 3 s earlier", kBase, std::nullopt, Meta { 10, kT - 3 }, std::nullopt, 0, 0,
        false, false, "Docs/f.txt", nullptr, true, true },
    PlanRow { "unindexed, a day apart", kBase, std::nullopt, Meta { 10, kT + 86400 }, std::nullopt, 0, 0,
        false, false, "Docs/f.txt", nullptr, true, true },
    PlanRow { "unindexed, sizes differ", kBase, std::nullopt, Meta { 11, kT }, Kind::Conflict },
    PlanRow { "unindexed, remote without time", kBase, std::nullopt, Meta { 10, 0 }, std::nullopt, 0, 0,
        false, false, "Docs/f.txt", nullptr, true, true },
    PlanRow { "unindexed, both before 1970", Meta { 10, -157'766'400 }, std::nullopt,
        Meta { 10, -157'766'399 }, std::nullopt, 0, 0, false, false, "Docs/f.txt", nullptr, true, true },
    PlanRow { "unindexed, times at the far ends", Meta { 10, std::numeric_limits<std::int64_t>::max() },
        std::nullopt, Meta { 10, std::numeric_limits<std::int64_t>::min() }, std::nullopt, 0, 0, false, false,
        "Docs/f.txt", nullptr, true, true },

    PlanRow { "legacy row, remote time 1 s off", kBase, kBase, Meta { 10, kT + 1 }, std::nullopt, 0, 0, false,
        false, "Docs/f.txt", nullptr, true, true, true },
    PlanRow { "legacy row, remote time 3 s off", kBase, kBase, Meta { 10, kT + 3 }, Kind::Download, 10, 0,
        false, false, "Docs/f.txt", nullptr, true, false, true },
    PlanRow { "legacy row, remote size changed", kBase, kBase, Meta { 12, kT + 1 }, Kind::Download, 12, 0,
        false, false, "Docs/f.txt", nullptr, true, false, true },
    PlanRow { "legacy row, nothing changed", kBase, kBase, kBase, std::nullopt, 0, 0, false, false,
        "Docs/f.txt", nullptr, true, false, true },
    PlanRow { "local only", kBase, std::nullopt, std::nullopt, Kind::Upload },
    PlanRow { "remote only", std::nullopt, std::nullopt, Meta { 30, kT }, Kind::Download, 30 },
    PlanRow { "deleted locally, remote unchanged", std::nullopt, kBase, kBase, Kind::Download, 10 },
    PlanRow {
        "deleted locally, remote changed", std::nullopt, kBase, Meta { 20, kT + 9 }, Kind::Download, 20 },
    PlanRow { "gone from both sides", std::nullopt, kBase, std::nullopt, Kind::ForgetIndex },

    PlanRow { "skipped folder: local only", kBase, std::nullopt, std::nullopt, std::nullopt, 0, 0, false,
        true, "Docs/f.txt", "Docs" },
    PlanRow { "skipped folder: gone locally", std::nullopt, kBase, std::nullopt, std::nullopt, 0, 0, false,
        true, "Docs/f.txt", "Docs" },
    PlanRow { "skipped folder: indexed local", kBase, kBase, std::nullopt, std::nullopt, 0, 0, true, false,
        "Docs/f.txt", "Docs" },
    PlanRow { "skipped folder named in another case", kBase, std::nullopt, std::nullopt, std::nullopt, 0, 0,
        false, true, "docs/f.txt", "Docs" },
    PlanRow { "skipped folder deeper up the path", kBase, std::nullopt, std::nullopt, std::nullopt, 0, 0,
        false, true, "Docs/a/b/f.txt", "/Docs/" },
    PlanRow { "skipped folder: a sibling with a longer name is listed", kBase, std::nullopt, std::nullopt,
        Kind::Upload, 0, 0, false, false, "Docs2/f.txt", "Docs" },
    PlanRow { "skipped folder: another folder is listed", std::nullopt, kBase, std::nullopt,
        Kind::ForgetIndex, 0, 0, false, false, "Fotos/f.jpg", "Docs" },

    PlanRow { "incomplete: local only", kBase, std::nullopt, std::nullopt, std::nullopt, 0, 0, false, true,
        "f.txt", nullptr, false },
    PlanRow { "incomplete: gone locally", std::nullopt, kBase, std::nullopt, std::nullopt, 0, 0, false, true,
        "Docs/f.txt", nullptr, false },
    PlanRow { "incomplete: indexed local", kBase, kBase, std::nullopt, std::nullopt, 0, 0, true, false,
        "Docs/f.txt", nullptr, false },
    PlanRow { "incomplete: listed remote only", std::nullopt, std::nullopt, kBase, Kind::Download, 10, 0,
        false, false, "Docs/f.txt", nullptr, false },
    PlanRow { "incomplete: listed and changed locally", Meta { 11, kT }, kBase, kBase, Kind::Upload, 0, 0,
        false, false, "Docs/f.txt", nullptr, false },
    PlanRow { "incomplete: listed on both sides", kBase, std::nullopt, kBase, std::nullopt, 0, 0, false,
        false, "Docs/f.txt", nullptr, false, true },
};

// Builds the maps for one path from each row and checks every part of the plan, including the
// parts that must stay empty. Take "both changed": the row holds size 10, the PC 11 and the cloud
// 12, so both sides differ from the row and from each other, which is a conflict. Had both become
// 11, sizes could not tell the contents apart, and the pair would go to to_compare without a job.
TEST(PlanTest, EveryRowOfThePlanningTable)
{
    for (const PlanRow& row : kPlanRows) {
        SCOPED_TRACE(row.name);
        const std::string path = row.path;
        Maps maps;
        // A side the row leaves out is not entered at all. An entry of zeros would mean an empty
        // file, which is something else to the planner.
        if (row.local)
            maps.add_local(path, *row.local);
        if (row.index)
            maps.add_index(path, *row.index, row.legacy_index);
        if (row.remote)
            maps.add_remote(path, *row.remote);
        // The two ways of being incomplete are set independently: a row can name a skipped folder
        // while the rest of the listing is complete.
        ListingCoverage listing;
        if (row.skipped)
            listing.skipped.emplace_back(row.skipped);
        listing.complete = row.complete;

        const Plan plan = maps.plan({}, listing);

        // Has to stop the test on a mismatch, since front() below would be undefined on an empty
        // list.
        ASSERT_EQ(plan.jobs.size(), row.job ? 1U : 0U);
        if (row.job) {
            const MirrorJob& job = plan.jobs.front();
            EXPECT_EQ(job.kind, *row.job);
            EXPECT_EQ(job.relative_path, path);
            switch (job.kind) {
            case Kind::RecordIndex:
                EXPECT_EQ(job.size, row.job_size);
                EXPECT_EQ(job.mtime_secs, row.job_mtime);
                break;
            case Kind::Download:
                // The size is that of the remote side, which is what will be transferred: in "only
                // remote size changed" the row has 10 and the job 20.
                EXPECT_EQ(job.size, row.job_size);
                // The transfer places the download only over the local file the plan saw.
                if (row.local)
                    EXPECT_EQ(job.planned_local, maps.local.at(path));
                else
                    EXPECT_FALSE(job.planned_local.has_value());
                break;
            case Kind::Conflict:
                // The local file under the same path.
                EXPECT_EQ(job.local_relative_path, "");
                break;
            case Kind::Upload:
            case Kind::ForgetIndex:
                break;
            }
        }
        // The warning does not depend on how well the folder was listed: an indexed local file
        // gets it under a skipped folder as well as in a complete listing. Rows without the flag
        // must give no warning of another kind either.
        if (row.kept_warning)
            EXPECT_EQ(plan.warnings,
                (std::vector<PlanWarning> { { PlanWarning::Kind::KeptAbsentRemotely, { path } } }));
        else
            EXPECT_TRUE(plan.warnings.empty());
        // Counts withheld uploads and removals. An indexed file that is kept on the PC is not
        // among them, so a row has either this or the warning, not both.
        EXPECT_EQ(plan.held_back, row.held_back ? 1U : 0U);
        // The pair carries both sides as the plan saw them. A verdict is later matched against
        // these values, so that it cannot be applied to a file changed in the meantime.
        if (row.compare) {
            ASSERT_EQ(plan.to_compare.size(), 1U);
            EXPECT_EQ(plan.to_compare.front().relative_path, path);
            EXPECT_EQ(plan.to_compare.front().local, maps.local.at(path));
            EXPECT_EQ(plan.to_compare.front().remote, maps.remote.at(path));
        } else {
            EXPECT_TRUE(plan.to_compare.empty());
        }
    }
}

// A plan of tens of thousands of files is cut into slices worked on side by side: it must be the plans
// of its files taken one at a time, nothing lost, doubled or moved to another path.
TEST(PlanTest, ALargePlanIsThePlansOfItsFilesTakenAlone)
{
    // Takes the rows that need nothing but the default listing. Rows with a skipped folder or a
    // broken-off listing depend on an argument that covers a whole plan, so they could not be
    // mixed with the others in one call.
    std::vector<const PlanRow*> rows;
    for (const PlanRow& row : kPlanRows) {
        if (std::string_view(row.path) == "Docs/f.txt" && row.skipped == nullptr && row.complete)
            rows.push_back(&row);
    }
    // Also guards the remainder below, which would divide by zero if the filter ever let no row
    // through.
    ASSERT_GT(rows.size(), 10U);
    constexpr int kFiles = 30000;
    Maps whole;
    std::vector<MirrorJob> jobs;
    std::vector<PlanWarning> warnings;
    std::vector<kestrun_cloud_syncd::mirror::ContentCheck> to_compare;
    std::size_t held_back = 0;
    for (int i = 0; i < kFiles; ++i) {
        // Walks through the rows in turn, so neighbouring files need different outcomes and a
        // slice border can fall on any of them.
        const PlanRow& row = *rows[static_cast<std::size_t>(i) % rows.size()];
        // The number in front makes the paths distinct, as in "n0/Docs/f.txt" and "n1/Docs/f.txt",
        // so no file can influence the plan of another.
        const std::string path = "n" + std::to_string(i) + "/" + row.path;
        Maps alone;
        // Both maps get the same entries, so a difference in the results can only come from
        // planning the files together.
        for (Maps* maps : { &whole, &alone }) {
            if (row.local)
                maps->add_local(path, *row.local);
            if (row.index)
                maps->add_index(path, *row.index, row.legacy_index);
            if (row.remote)
                maps->add_remote(path, *row.remote);
            // Now and then a local name the plan must refuse.
            if (i % 997 == 0)
                maps->add_local("n" + std::to_string(i) + "//empty-segment.txt", kBase);
        }
        // One small plan per file is the reference. Its parts are appended in the order of i, not
        // of the paths, which is why the lists are sorted before they are compared.
        Plan one = alone.plan();
        std::move(one.jobs.begin(), one.jobs.end(), std::back_inserter(jobs));
        std::move(one.warnings.begin(), one.warnings.end(), std::back_inserter(warnings));
        std::move(one.to_compare.begin(), one.to_compare.end(), std::back_inserter(to_compare));
        held_back += one.held_back;
    }
    const Plan plan = whole.plan();

    // The whole plan is not sorted here, so it must come out in path order by itself. Byte order
    // differs from the order of collection: "n10/" comes before "n2/". A path has at most one job,
    // so the path alone settles the order.
    std::sort(jobs.begin(), jobs.end(),
        [](const MirrorJob& a, const MirrorJob& b) { return a.relative_path < b.relative_path; });
    ASSERT_EQ(plan.jobs.size(), jobs.size());
    // The lengths were checked first with an ASSERT, so indexing both lists with i stays in range.
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(jobs[i].relative_path);
        EXPECT_EQ(plan.jobs[i].relative_path, jobs[i].relative_path);
        EXPECT_EQ(plan.jobs[i].kind, jobs[i].kind);
        EXPECT_EQ(plan.jobs[i].size, jobs[i].size);
        EXPECT_EQ(plan.jobs[i].mtime_secs, jobs[i].mtime_secs);
        EXPECT_EQ(plan.jobs[i].planned_local, jobs[i].planned_local);
    }
    // Same order as the plan must give: by paths, then by kind. "n0//empty-segment.txt" comes
    // before "n0/Docs/f.txt", since a slash sorts before a letter.
    std::sort(warnings.begin(), warnings.end(), [](const PlanWarning& a, const PlanWarning& b) {
        return std::tie(a.paths, a.kind) < std::tie(b.paths, b.kind);
    });
    EXPECT_EQ(plan.warnings, warnings);
    // The bad name is added for i = 0, 997, 1994 and so on up to 29910, which is 30 * 997. Whole
    // division gives 30000 / 997 = 30, and the one at 0 makes 31.
    EXPECT_EQ(std::count_if(plan.warnings.begin(), plan.warnings.end(),
                  [](const PlanWarning& w) { return w.kind == PlanWarning::Kind::UnsafePath; }),
        kFiles / 997 + 1);
    std::sort(to_compare.begin(), to_compare.end(),
        [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
    EXPECT_EQ(plan.to_compare, to_compare);
    // The counts from the small plans add up to the total of the large one, so the slices must sum
    // theirs and not keep that of one slice.
    EXPECT_EQ(plan.held_back, held_back);
}

// A pair sizes and times cannot decide gets its job from the verdict on exactly those two sides.
TEST(PlanTest, ContentVerdictsDecideWhatSizesAndTimesCannot)
{
    using kestrun_cloud_syncd::mirror::ContentVerdict;
    struct Row {
        const char* name;
        bool indexed;
        bool same;
        // Set to kT where the verdict fits the current file. At kT - 1 the file has changed since
        // it was compared, so the verdict must not be used.
        std::int64_t verdict_local_mtime; // the local time the comparison saw
        std::optional<Kind> job;
    };
    // The same size on both sides and times a day apart: without a verdict the pair could only be
    // put up for comparison.
    constexpr Meta kLocal { 10, kT };
    constexpr Meta kRemote { 10, kT + 86400 };
    static constexpr std::array kRows = {
        Row { "unindexed, same content", false, true, kT, Kind::RecordIndex },
        Row { "unindexed, different content", false, false, kT, Kind::Conflict },
        Row { "both changed, same content", true, true, kT, Kind::RecordIndex },
        Row { "both changed, different content", true, false, kT, Kind::Conflict },
        Row { "verdict on an older local file", false, true, kT - 1, std::nullopt },
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        Maps maps;
        maps.add_local("a.txt", kLocal);
        maps.add_remote("a.txt", kRemote);
        // A row from 500 seconds before the local time differs from both sides, so each counts as
        // changed. Without a row the two files have simply never been matched; both cases must be
        // settled by the same verdict.
        if (row.indexed)
            maps.add_index("a.txt", { 10, kT - 500 });
        kestrun_cloud_syncd::mirror::ContentVerdicts verdicts;
        // The verdict names the two sides it was made for, size and time each, along with the
        // answer. The planner checks them against the maps before it uses the answer.
        verdicts["a.txt"] = ContentVerdict { kLocal.size, row.verdict_local_mtime,
            RemoteFile { 10, kRemote.mtime }, row.same };
        const Plan plan = maps.plan({}, {}, verdicts);
        ASSERT_EQ(plan.jobs.size(), row.job ? 1U : 0U);
        // The pair is either settled or still open. A verdict that does not fit sends it back for
        // comparison, so it gets no job and stays in to_compare.
        EXPECT_EQ(plan.to_compare.size(), row.job ? 0U : 1U);
        if (!row.job)
            continue;
        const MirrorJob& job = plan.jobs.front();
        EXPECT_EQ(job.kind, *row.job);
        if (job.kind == Kind::RecordIndex) {
            // Each side's own time goes into the row, so the next cycle sees neither as changed.
            EXPECT_EQ(job.size, kLocal.size);
            EXPECT_EQ(job.mtime_secs, kLocal.mtime);
            ASSERT_TRUE(job.remote.has_value());
            EXPECT_EQ(job.remote->mtime_secs, kRemote.mtime);
        }
    }
}

// A remote entry listed without a size is compared when unindexed, and then stays quiet: its row keeps
// the listed values.
TEST(PlanTest, EntriesWithoutASizeAreComparedOnceThenIdle)
{
    Maps maps;
    maps.add_local("doc.gdoc", { 4096, kT });
    // The last value says that the size is unknown, so the 0 is only a filler. Taken as a real
    // size it would differ from 4096 and make an unindexed pair a conflict.
    maps.remote["doc.gdoc"] = RemoteFile { 0, kT, false };
    Plan plan = maps.plan();
    EXPECT_TRUE(plan.jobs.empty());
    ASSERT_EQ(plan.to_compare.size(), 1U);

    // The row as it stands once the comparison is done: 4096 and kT for the PC, 0 and kT for the
    // cloud. Each side is then checked against its own half, so the differing sizes no longer look
    // like a change.
    maps.index["doc.gdoc"] = { 4096, kT, 0, kT };
    plan = maps.plan();
    EXPECT_TRUE(plan.jobs.empty());
    EXPECT_TRUE(plan.to_compare.empty());

    // Changed in the cloud only: downloaded, whatever size it shows.
    maps.remote["doc.gdoc"] = RemoteFile { 0, kT + 60, false };
    // The remote time is now 60 seconds past the one in the row, while the local side still
    // matches its half. Only the cloud has changed, and the time alone is enough to show it.
    plan = maps.plan();
    ASSERT_EQ(plan.jobs.size(), 1U);
    EXPECT_EQ(plan.jobs.front().kind, Kind::Download);
}

// Paths the mirror leaves alone, planned as a remote-only file (a download), a local-only file (an
// upload) and an index-only row (a removal).
struct FilterRow {
    const char* name;
    const char* path;
    // Skipped paths are passed over silently, while Unsafe ones leave a warning naming the path.
    // Neither kind gets a job.
    enum Outcome { Planned, Skipped, Unsafe } outcome;
};

constexpr std::array kFilterRows = {
    FilterRow { "selected folder", "Docs/a.txt", FilterRow::Planned },
    FilterRow { "selected folder in another case", "DOCS/a.txt", FilterRow::Planned },
    FilterRow { "file directly at the top", "top.txt", FilterRow::Planned },
    FilterRow { "a name that only resembles the vault", "Docs/Personal Vaults/a.txt", FilterRow::Planned },
    FilterRow {
        "a name that only resembles the conflict folder", "Docs/.kestrun-conflicts2/a", FilterRow::Planned },
    FilterRow { "folder not selected", "Fotos/a.jpg", FilterRow::Skipped },
    FilterRow { "conflict folder", ".kestrun-conflicts/1-a.txt/remote/a.txt", FilterRow::Skipped },
    FilterRow { "conflict folder deeper down", "Docs/x/.kestrun-conflicts/1-b/local/b", FilterRow::Skipped },
    FilterRow { "metadata file", "Docs/.DS_Store", FilterRow::Skipped },
    FilterRow { "metadata file in another case", "Docs/sub/THUMBS.DB", FilterRow::Skipped },
    FilterRow { "metadata file with blanks around its name", "Docs/ desktop.ini\t", FilterRow::Skipped },
    FilterRow { "inside a metadata folder", "Docs/.Trash-1000/files/t.txt", FilterRow::Skipped },
    FilterRow { "vault", "Personal Vault/a.txt", FilterRow::Skipped },
    FilterRow { "vault in another case and language", "cofre pessoal/a.txt", FilterRow::Skipped },
    // The local scan never enters such a folder, so a download there would repeat every cycle.
    FilterRow { "vault name deeper down", "Docs/Cofre Pessoal/a.txt", FilterRow::Skipped },
    FilterRow { "parent segment", "Docs/../a.txt", FilterRow::Unsafe },
    FilterRow { "empty segment", "Docs//a.txt", FilterRow::Unsafe },
    FilterRow { "colon is part of a name", "Docs/a:b.txt", FilterRow::Planned },
    FilterRow { "dot segment", "Docs/./a.txt", FilterRow::Unsafe },
};

TEST(PlanTest, LeavesPathsOutsideTheMirrorAlone)
{
    // Only Docs is selected and names are told apart by case. The folder selection ignores case
    // all the same, so "DOCS/a.txt" is still planned, and files directly at the top belong to the
    // scope without being selected.
    const SyncScope scope { false, { "Docs" }, false };
    for (const FilterRow& row : kFilterRows) {
        SCOPED_TRACE(row.name);
        const std::string path = row.path;
        // The three sides go through the filter separately, so each is tried alone. With one side
        // filled, the expected job is the one named by the loop. The removal matters too: a row
        // for a filtered path must stay, not be forgotten because both sides seem to lack the
        // file.
        for (const Kind side : { Kind::Download, Kind::Upload, Kind::ForgetIndex }) {
            Maps maps;
            if (side == Kind::Download)
                maps.add_remote(path, kBase);
            else if (side == Kind::Upload)
                maps.add_local(path, kBase);
            else
                maps.add_index(path, kBase);
            const Plan plan = maps.plan(scope);
            if (row.outcome == FilterRow::Planned) {
                ASSERT_EQ(plan.jobs.size(), 1U);
                EXPECT_EQ(plan.jobs.front().kind, side);
            } else {
                EXPECT_TRUE(plan.jobs.empty());
            }
            if (row.outcome == FilterRow::Unsafe)
                EXPECT_EQ(plan.warnings,
                    (std::vector<PlanWarning> { { PlanWarning::Kind::UnsafePath, { path } } }));
            else
                EXPECT_TRUE(plan.warnings.empty());
        }
    }
}

// The plan's shortcuts around the core's path rules (cached scope, no case folding for ASCII names,
// per-segment tests) must give the core's answers; random paths built from the pieces those rules
// care about: blanks, slashes, case, vault names in several forms, metadata names, non-ASCII letters.
TEST(PlanTest, PathFiltersAgreeWithTheCoreRules)
{
    // Pieces are joined without separators, which yields both real paths and near misses: "Docs",
    // "/" and "a" make "Docs/a", while "Docs" twice makes "DocsDocs", a name that must not pass
    // for the selected folder.
    static constexpr std::array<std::string_view, 28> kPieces { "Docs", "docs", "DOCS", " ", "/", "a",
        "A.txt", "Personal Vault", "cofre pessoal", "Cofre Pessoal ", " Personal Vault", "\t", "\xC3\x84",
        "\xEF\xBB\xBF", "Pers\xC3\xB6nlicher Tresor", "PERS\xC3\x96NLICHER TRESOR", ".DS_Store", "thumbs.db",
        " desktop.ini", "..", ".", ":", "x", "Fotos", ".kestrun-conflicts", "\xC2\xA0", "\xE2\x84\xAA",
        "\\" };
    // Everything, one folder, a selection written with blanks and a trailing slash that also names
    // the vault, and an empty selection. Selecting the vault must not bring it into the mirror.
    const std::array<SyncScope, 4> scopes { SyncScope { true, {}, false },
        SyncScope { false, { "Docs" }, false },
        SyncScope { false, { " docs/ ", "Personal Vault", "a" }, false }, SyncScope { false, {}, false } };
    // The plain form of the per-segment rules: a single matching segment anywhere hides the path.
    // "a/.DS_Store" passes on "a" and is caught on the second segment.
    const auto hidden = [](std::string_view path) {
        std::size_t start = 0;
        while (true) {
            const std::size_t slash = path.find('/', start);
            // On the last segment slash is npos, and the resulting huge length is cut by substr to
            // what is left.
            const std::string_view segment = path.substr(start, slash - start);
            if (segment == ".kestrun-conflicts" || kestrun_core::is_mirror_noise_path(segment)
                || kestrun_core::is_vault_dir_name(segment))
                return true;
            if (slash == std::string_view::npos)
                return false;
            start = slash + 1;
        }
    };
    // Phase A's stale-row test sees every row of one scope in one call, as a cycle does.
    std::array<std::vector<kestrun_core::MirrorIndexEntry>, std::tuple_size_v<decltype(scopes)>> rows;
    // The expected answer, in the order the rows were added. Short random paths repeat within
    // 20000 rounds, and such repeats must be returned as often as they occur.
    std::array<std::vector<std::string>, std::tuple_size_v<decltype(scopes)>> stale;
    // A fixed seed makes every run try the same paths, so a failure can be reproduced.
    std::mt19937 random(19);
    for (int round = 0; round < 20000; ++round) {
        std::string listed;
        // The count is drawn once, in the loop's initialiser, and gives one to six pieces.
        for (std::uint32_t piece = 0, count = 1 + random() % 6; piece < count; ++piece)
            listed += kPieces[random() % kPieces.size()];
        // A backslash is part of a name, never a separator.
        const std::string& path = listed;
        for (std::size_t at = 0; at < scopes.size(); ++at) {
            const SyncScope& scope = scopes[at];
            SCOPED_TRACE(::testing::Message() << "path [" << listed << "] sync_all " << scope.sync_all);
            rows[at].push_back({ "acc", listed, 1, 1 });
            // A row is stale when it belongs to the vault or lies outside the selection. Metadata
            // names and malformed paths do not make it stale here, although the plan would leave
            // them alone.
            if (kestrun_core::is_vault_path(listed)
                || !kestrun_core::path_in_sync_scope(listed, scope.sync_all, scope.sync_folders))
                stale[at].push_back(listed);
            const bool in_scope = kestrun_core::path_in_sync_scope(path, scope.sync_all, scope.sync_folders);
            kestrun_rclone::RemoteListing listing;
            listing.entries.push_back(entry(listed, 1, std::nullopt));
            // The remote map must hold the path exactly when the core's scope rule accepts it.
            // Malformed paths inside the scope therefore still reach the plan, which is where they
            // get their warning.
            ASSERT_EQ(
                kestrun_cloud_syncd::mirror::build_remote_map(listing, scope).files.contains(path), in_scope);

            // Index rows may hold any text, backslashes included.
            Maps maps;
            maps.add_remote(listed, kBase);
            const Plan plan = maps.plan(scope);
            const bool skipped = hidden(listed) || kestrun_core::is_vault_path(listed)
                || !kestrun_core::path_in_sync_scope(listed, scope.sync_all, scope.sync_folders);
            // Skipping comes first: a malformed path that is filtered out anyway gives no warning,
            // so users are not told about names the mirror would never touch.
            const bool unsafe = !skipped && !kestrun_core::is_exact_relative_path(listed);
            // The path exists only in the cloud, so one that is neither skipped nor unsafe gives
            // exactly one job.
            ASSERT_EQ(plan.jobs.size(), skipped || unsafe ? 0U : 1U);
            ASSERT_EQ(plan.warnings.size(), unsafe ? 1U : 0U);
        }
    }
    for (std::size_t at = 0; at < scopes.size(); ++at) {
        SCOPED_TRACE(::testing::Message() << "scope " << at);
        // Runs once per scope over all rows collected above, and so also checks that one answer
        // does not depend on the rows before it.
        EXPECT_EQ(kestrun_cloud_syncd::mirror::stale_index_paths(rows[at], scopes[at]), stale[at]);
    }
}

// One tree holding every kind of name clash, beside names that merely look alike.
Maps clash_tree()
{
    Maps maps;
    maps.add_local("Docs/a.txt", kBase); // two local names
    maps.add_local("Docs/A.txt", kBase);
    maps.add_local("Docs/b.txt", kBase); // a local and a remote name, both indexed
    maps.add_index("Docs/b.txt", kBase);
    maps.add_remote("Docs/B.txt", kBase);
    // The second row is what makes this a clash. With a row under only one of the two names, the
    // pair would be a file renamed in case, which a OneDrive plan carries through.
    maps.add_index("Docs/B.txt", kBase);
    maps.add_local("docs/c.txt", kBase); // the folder's case differs
    maps.add_remote("Docs/c.txt", Meta { 11, kT });
    maps.add_local("Docs/\xC3\x84rger.txt", kBase); // "Ärger" against "ärger"
    maps.add_remote("Docs/\xC3\xA4rger.txt", kBase);
    maps.add_local("Docs/d.txt", kBase); // the same name on both sides: no clash
    maps.add_remote("Docs/d.txt", kBase);
    maps.add_index("Docs/D.txt", kBase); // a row left from an earlier name, gone from both sides
    maps.add_remote("Docs/f.txt", kBase); // two remote names
    maps.add_remote("Docs/F.txt", kBase);
    maps.add_local("Docs/e.txt", kBase); // distinct names
    maps.add_remote("Docs/e2.txt", kBase);
    return maps;
}

// Names are compared without regard to case here, for folders as well as files and beyond ASCII
// letters. Both members of a clashing pair lose their jobs, because acting on either could
// overwrite the other in the cloud. The other files in the same folder are planned as usual.
TEST(PlanTest, OneDriveNamesDifferingOnlyInCaseAreLeftAloneWithAWarning)
{
    const Plan plan = clash_tree().plan({ true, {}, true });

    // Docs/d.txt, on both sides without a row, waits for its content to be compared.
    EXPECT_EQ(paths_of(plan.jobs), (std::vector<std::string> { "Docs/D.txt", "Docs/e.txt", "Docs/e2.txt" }));
    for (const auto& job : plan.jobs)
        EXPECT_EQ(job.kind,
            job.relative_path == "Docs/D.txt"       ? Kind::ForgetIndex
                : job.relative_path == "Docs/e.txt" ? Kind::Upload
                                                    : Kind::Download)
            << job.relative_path;
    ASSERT_EQ(plan.to_compare.size(), 1U);
    EXPECT_EQ(plan.to_compare.front().relative_path, "Docs/d.txt");
    // One warning per pair, with its paths sorted and the warnings sorted by path in byte order:
    // capitals come before small letters, and the non-ASCII names come last. "Docs/b.txt" is not
    // also reported as absent from the cloud, since the clash already covers it.
    EXPECT_EQ(plan.warnings,
        (std::vector<PlanWarning> {
            { PlanWarning::Kind::CaseClash, { "Docs/A.txt", "Docs/a.txt" } },
            { PlanWarning::Kind::CaseClash, { "Docs/B.txt", "Docs/b.txt" } },
            { PlanWarning::Kind::CaseClash, { "Docs/F.txt", "Docs/f.txt" } },
            { PlanWarning::Kind::CaseClash, { "Docs/c.txt", "docs/c.txt" } },
            { PlanWarning::Kind::CaseClash, { "Docs/\xC3\x84rger.txt", "Docs/\xC3\xA4rger.txt" } },
        }));
}

TEST(PlanTest, GoogleDriveKeepsNamesThatDifferOnlyInCaseApart)
{
    // The same tree with only the last flag changed. Names that clashed before are now separate
    // files with jobs of their own, and "Docs/d.txt" is missing from the list because it still
    // waits for its comparison.
    const Plan plan = clash_tree().plan({ true, {}, false });

    // Docs/b.txt is indexed and not listed: kept with a warning, as on any account.
    EXPECT_EQ(paths_of(plan.jobs),
        (std::vector<std::string> { "Docs/A.txt", "Docs/B.txt", "Docs/D.txt", "Docs/F.txt", "Docs/a.txt",
            "Docs/c.txt", "Docs/e.txt", "Docs/e2.txt", "Docs/f.txt", "Docs/\xC3\x84rger.txt",
            "Docs/\xC3\xA4rger.txt", "docs/c.txt" }));
    EXPECT_EQ(plan.warnings,
        (std::vector<PlanWarning> { { PlanWarning::Kind::KeptAbsentRemotely, { "Docs/b.txt" } } }));
}

// A path that is a file on one side and a folder on the other, beside a file each side may carry.
struct TypeClashRow {
    const char* name;
    std::vector<std::string> local;
    // Paths with a row equal to kBase, the same values the other two sides get, so no side counts
    // as changed and only the kind of the path matters.
    std::vector<std::string> index;
    std::vector<std::string> remote;
    // Folders the scan entered, when the row gives them.
    std::optional<std::vector<std::string>> local_folders;
    // The complete list for the row; an empty one means that the tree must be planned without
    // complaint.
    std::vector<PlanWarning> warnings;
    // The jobs left, by path and kind.
    std::vector<std::pair<std::string, Kind>> jobs;
};

// The clash is held at the shared path and everything below it: no child is transferred either,
// since it would need a folder where the other side has a file. Neighbours such as "T/new.txt" go
// on as usual. The result must not depend on whether names ignore case.
TEST(PlanTest, AFileAgainstAFolderOfTheSamePathIsLeftAloneAndNamed)
{
    using W = PlanWarning::Kind;
    // A folder is mostly known through the files in it: "T/f1/child.txt" makes "T/f1" a folder.
    // The match has to end at a slash, so "T/f1x/child.txt" says nothing about "T/f1". A row alone
    // is no clash: when the cloud no longer has "T/f1", the row is forgotten and the child
    // uploaded.
    const std::vector<TypeClashRow> rows = {
        { "the PC replaced an indexed file by a folder", { "T/f1/child.txt", "T/new.txt" }, { "T/f1" },
            { "T/f1" }, std::nullopt, { { W::FolderOnThePc, { "T/f1" } } },
            { { "T/new.txt", Kind::Upload } } },
        { "the cloud replaced an indexed file by a folder", { "T/f1" }, { "T/f1" },
            { "T/f1/child.txt", "T/new.txt" }, std::nullopt, { { W::FolderInTheCloud, { "T/f1" } } },
            { { "T/new.txt", Kind::Download } } },
        { "a folder on the PC, a file in the cloud, never synced", { "T/f1/a.txt", "T/f1/b/c.txt" }, {},
            { "T/f1", "T/x.txt" }, std::nullopt, { { W::FolderOnThePc, { "T/f1" } } },
            { { "T/x.txt", Kind::Download } } },
        { "a file on the PC, a folder in the cloud, never synced", { "T/f1" }, {}, { "T/f1/a/b.txt" },
            std::nullopt, { { W::FolderInTheCloud, { "T/f1" } } }, {} },
        { "an empty folder on the PC where the cloud has a file", {}, { "T/f1" }, { "T/f1", "T/y.txt" },
            std::vector<std::string> { "T", "T/f1" }, { { W::FolderOnThePc, { "T/f1" } } },
            { { "T/y.txt", Kind::Download } } },
        { "the clash at the top of the tree", { "f1/deep/er.txt" }, {}, { "f1" }, std::nullopt,
            { { W::FolderOnThePc, { "f1" } } }, {} },
        { "a file gone from the cloud left room for the folder", { "T/f1/child.txt" }, { "T/f1" }, {},
            std::nullopt, {}, { { "T/f1", Kind::ForgetIndex }, { "T/f1/child.txt", Kind::Upload } } },
        { "names that only share a beginning", { "T/f1x/child.txt" }, {}, { "T/f1" }, std::nullopt, {},
            { { "T/f1", Kind::Download }, { "T/f1x/child.txt", Kind::Upload } } },
    };
    for (const TypeClashRow& row : rows) {
        for (const bool ignore_case : { false, true }) {
            SCOPED_TRACE(::testing::Message() << row.name << (ignore_case ? ", OneDrive" : ", Google Drive"));
            Maps maps;
            for (const std::string& path : row.local)
                maps.add_local(path, kBase);
            for (const std::string& path : row.index)
                maps.add_index(path, kBase);
            for (const std::string& path : row.remote)
                maps.add_remote(path, kBase);
            kestrun_cloud_syncd::mirror::LocalFolders folders;
            // An empty folder leaves no path in the local map, so only this set can show that the
            // PC has one.
            if (row.local_folders)
                folders.insert(row.local_folders->begin(), row.local_folders->end());
            // Called directly because Maps::plan does not pass folders on. A null pointer means
            // that the scan's folders are not given, which is different from an empty set.
            const Plan plan = kestrun_cloud_syncd::mirror::plan(maps.local, maps.index, maps.remote,
                { true, {}, ignore_case }, {}, {}, row.local_folders ? &folders : nullptr);

            std::vector<std::pair<std::string, Kind>> jobs;
            for (const MirrorJob& job : plan.jobs)
                jobs.emplace_back(job.relative_path, job.kind);
            // Compared in the order of the plan, so the removal of the row for "T/f1" has to stand
            // before the upload of "T/f1/child.txt".
            EXPECT_EQ(jobs, row.jobs);
            EXPECT_EQ(plan.warnings, row.warnings);
            EXPECT_TRUE(plan.to_compare.empty());
        }
    }
}

TEST(PlanTest, ProblemsNameThePathAndWhichSideHoldsTheFolder)
{
    Maps maps;
    maps.add_local("T/f1/child.txt", kBase);
    maps.add_remote("T/f1", kBase);
    maps.add_local("U/g", kBase);
    maps.add_remote("U/g/x.txt", kBase);
    maps.add_local("Docs/a.txt", kBase);
    maps.add_local("Docs/A.txt", kBase);
    // The flag for names that ignore case is needed for the pair in Docs; the other two problems
    // would be found without it. The messages follow the order of the warnings, by path: Docs, T,
    // U.
    const auto problems = kestrun_cloud_syncd::mirror::plan_problems(maps.plan({ true, {}, true }));
    EXPECT_EQ(problems,
        (std::vector<std::string> {
            "'Docs/A.txt' e 'Docs/a.txt' só diferem em maiúsculas e minúsculas e o OneDrive os trata como um "
            "só arquivo — nenhum deles foi copiado; renomeie um deles",
            "'T/f1' é um arquivo na nuvem e uma pasta no PC — nada foi copiado nesse caminho; renomeie um "
            "dos "
            "dois",
            "'U/g' é uma pasta na nuvem e um arquivo no PC — nada foi copiado nesse caminho; renomeie um dos "
            "dois",
        }));
    // The summary gives the total, the first message in full and the number of the rest: 3
    // problems, of which 3 - 1 = 2 are not shown. A single problem takes the singular form and has
    // no such ending.
    EXPECT_EQ(kestrun_cloud_syncd::mirror::problems_text(problems),
        "3 caminhos não sincronizados: " + problems.front() + " (e mais 2)");
    EXPECT_EQ(kestrun_cloud_syncd::mirror::problems_text({ problems[1] }),
        "1 caminho não sincronizado: " + problems[1]);
    // Kept files and unsafe names are the log's, not problems to settle.
    Maps kept;
    kept.add_local("K/k.txt", kBase);
    kept.add_index("K/k.txt", kBase);
    EXPECT_TRUE(kestrun_cloud_syncd::mirror::plan_problems(kept.plan()).empty());
}

// A OneDrive file renamed in case only: on the PC (its new name only locally, its old one only in the
// cloud and in the row) or in the cloud (the row under the PC's name).
struct RenameRow {
    const char* name;
    Meta local;
    Meta remote;
    // Empty when the contents match the row, since a change of case alone needs no transfer.
    std::optional<Kind> job;
    bool ignore_case = true;
};

// The two names are taken as one file because only one of them has a row and each side holds just
// one of them. Jobs go by the cloud's name in relative_path and carry the PC's name in
// local_relative_path, so a transfer reads or writes the right local file without creating a
// second one.
TEST(PlanTest, ACaseOnlyRenameOnOneDriveIsCarriedUnderTheCloudsName)
{
    // Edits are measured against the row, size 10 at kT: 11 at kT + 60 is a change on the PC and
    // 12 at kT + 90 one in the cloud. With both present, the sizes differ and the result is a
    // conflict, as for a file that kept its name.
    const std::array rows = {
        RenameRow { "renamed only", kBase, kBase, std::nullopt },
        RenameRow { "renamed and edited", Meta { 11, kT + 60 }, kBase, Kind::Upload },
        RenameRow { "renamed, edited in the cloud", kBase, Meta { 12, kT + 90 }, Kind::Download },
        RenameRow {
            "renamed and edited on both sides", Meta { 11, kT + 60 }, Meta { 12, kT + 90 }, Kind::Conflict },
    };
    for (const RenameRow& row : rows) {
        for (const bool in_cloud : { false, true }) {
            SCOPED_TRACE(::testing::Message() << row.name << (in_cloud ? ", renamed in the cloud" : ""));
            // The cloud's name is "A/report.txt" in both; the row stays under the name the file had.
            Maps maps;
            maps.add_local("A/Report.txt", row.local);
            // Which name the row has tells who renamed the file: the side that no longer uses the
            // row's name is the one that changed it.
            maps.add_index(in_cloud ? "A/Report.txt" : "A/report.txt", kBase);
            maps.add_remote("A/report.txt", row.remote);
            const Plan plan = maps.plan({ true, {}, true });
            EXPECT_TRUE(plan.warnings.empty());
            EXPECT_TRUE(plan.to_compare.empty());
            std::vector<MirrorJob> jobs = plan.jobs;
            // A rename in the cloud adds two jobs for the row, one to write it under the new name
            // and one to drop the old one. They are checked and taken out here, so that what
            // remains can be tested like a rename on the PC.
            if (in_cloud) {
                // The row moves to the cloud's name, as it was, before anything else.
                ASSERT_GE(jobs.size(), 2U);
                const auto moved = std::find_if(jobs.begin(), jobs.end(),
                    [](const MirrorJob& job) { return job.kind == Kind::RecordIndex; });
                ASSERT_NE(moved, jobs.end());
                EXPECT_EQ(moved->relative_path, "A/report.txt");
                // The old values move along unchanged. Writing the current ones would mark a
                // pending edit as already synced, and the next plan would no longer see it.
                EXPECT_EQ(moved->size, kBase.size);
                EXPECT_EQ(moved->mtime_secs, kBase.mtime);
                EXPECT_EQ(moved->remote, (RemoteFile { kBase.size, kBase.mtime }));
                jobs.erase(moved);
                // Searched only after the erase above, which may invalidate iterators into the
                // vector.
                const auto forgotten = std::find_if(jobs.begin(), jobs.end(),
                    [](const MirrorJob& job) { return job.kind == Kind::ForgetIndex; });
                ASSERT_NE(forgotten, jobs.end());
                EXPECT_EQ(forgotten->relative_path, "A/Report.txt");
                jobs.erase(forgotten);
            }
            // What is left is the transfer itself, or nothing for a file that was only renamed.
            ASSERT_EQ(jobs.size(), row.job ? 1U : 0U);
            if (!row.job)
                continue;
            const MirrorJob& job = jobs.front();
            EXPECT_EQ(job.kind, *row.job);
            EXPECT_EQ(job.relative_path, "A/report.txt");
            switch (job.kind) {
            case Kind::Upload:
                EXPECT_EQ(job.local_relative_path, "A/Report.txt");
                // Replaces the cloud file only while it is still the one listed.
                EXPECT_EQ(job.planned_remote, maps.remote.at("A/report.txt"));
                break;
            case Kind::Download:
                EXPECT_EQ(job.local_relative_path, "A/Report.txt");
                // The state to be replaced is looked up under the PC's name, because that is the
                // file the download will overwrite.
                EXPECT_EQ(job.planned_local, maps.local.at("A/Report.txt"));
                break;
            default:
                EXPECT_EQ(job.local_relative_path, "A/Report.txt");
            }
        }
    }

    // True twins stay refused: both names are local, or each has its own row, or neither has one.
    for (const int variant : { 0, 1, 2 }) {
        SCOPED_TRACE(::testing::Message() << "twins " << variant);
        Maps maps;
        maps.add_local("A/Report.txt", kBase);
        maps.add_remote("A/report.txt", kBase);
        // With both names on the PC, "A/Report.txt" cannot be a new name for "A/report.txt": they
        // are two files there.
        if (variant == 0)
            maps.add_local("A/report.txt", kBase);
        if (variant == 1) {
            maps.add_index("A/report.txt", kBase);
            maps.add_index("A/Report.txt", kBase);
        }
        const Plan plan = maps.plan({ true, {}, true });
        EXPECT_EQ(plan.warnings,
            (std::vector<PlanWarning> {
                { PlanWarning::Kind::CaseClash, { "A/Report.txt", "A/report.txt" } } }));
        EXPECT_TRUE(plan.jobs.empty());
    }

    // Google Drive tells the two names apart: two files.
    Maps drive;
    // The new name has no row and is uploaded. The old one is indexed and still in the cloud but
    // gone from the PC, so it is downloaded again. Each job works on its own name, so no separate
    // local name is set.
    drive.add_local("A/Report.txt", Meta { 11, kT + 60 });
    drive.add_index("A/report.txt", kBase);
    drive.add_remote("A/report.txt", kBase);
    const Plan plan = drive.plan({ true, {}, false });
    EXPECT_EQ(paths_of(plan.jobs), (std::vector<std::string> { "A/Report.txt", "A/report.txt" }));
    for (const MirrorJob& job : plan.jobs)
        EXPECT_TRUE(job.local_relative_path.empty());
}

TEST(PlanTest, RemoteMapTakesFilesInScopeWithTheirSizeAndWholeSeconds)
{
    constexpr std::int64_t kSecond = 1'704'164'645; // 2024-01-02T03:04:05Z
    kestrun_rclone::RemoteListing listing;
    listing.entries = {
        entry("Docs/a.txt", 5, "2024-01-02T03:04:05Z"),
        entry("Docs\\b.txt", 6, "2024-01-02T03:04:05.999999999Z"),
        entry("Docs/c.txt", 7, "2024-01-02T05:04:05+02:00"),
        entry("Docs/no-time.txt", 8, std::nullopt),
        entry("Docs/bad-time.txt", 9, "yesterday"),
        entry("Docs/old.txt", 1, "1969-12-31T23:59:59.5Z"),
        entry("Docs/negative.txt", -1, "2024-01-02T03:04:05Z"),
        entry("Docs/dup.txt", 100, "2024-01-02T03:04:05Z"),
        entry("Docs/dup.txt", 3, "2024-01-02T03:04:06Z"),
        entry("Docs/sub", -1, "2024-01-02T03:04:05Z", true),
        entry("Fotos/x.jpg", 1000, "2024-01-02T03:04:05Z"),
        entry("Personal Vault/s.txt", 1000, "2024-01-02T03:04:05Z"),
        entry("top.txt", 2, "2024-01-02T03:04:05Z"),
    };
    // The selection is written in small letters and still takes "Docs". "top.txt" comes in as a
    // file at the top, while Fotos, the vault and the folder entry stay out.
    const auto side = kestrun_cloud_syncd::mirror::build_remote_map(listing, { false, { "docs" }, false });

    // Fractions are rounded down, not towards zero: half a second before 1970 becomes -1, where 0
    // would read as no time at all. The entry at +02:00 is the same instant as the first. A
    // negative size is stored as 0 and marked unknown, and of two entries with the same path the
    // later one stays.
    EXPECT_EQ(side.files,
        (RemoteMap {
            { "Docs/a.txt", { 5, kSecond } },
            { "Docs\\b.txt", { 6, kSecond } },
            { "Docs/c.txt", { 7, kSecond } },
            { "Docs/no-time.txt", { 8, 0 } },
            { "Docs/bad-time.txt", { 9, 0 } },
            { "Docs/old.txt", { 1, -1 } },
            { "Docs/negative.txt", { 0, kSecond, false } },
            { "Docs/dup.txt", { 3, kSecond + 1 } },
            { "top.txt", { 2, kSecond } },
        }));
    // Adds up the entries taken, not the files in the map: both entries of "Docs/dup.txt" count,
    // 100 and 3, though only the second is kept. An unknown size adds 0, and the sum is 141.
    EXPECT_EQ(side.total_bytes, 5U + 6 + 7 + 8 + 9 + 1 + 0 + 100 + 3 + 2);

    // Told how many files to expect, before, amid or after the entries, more or fewer than come, the
    // builder makes the same map.
    for (const std::size_t told : { std::size_t { 1 }, std::size_t { 4 }, std::size_t { 100000 } }) {
        // Before the first entry, between two entries and after the last one.
        for (const std::size_t at : { std::size_t { 0 }, std::size_t { 6 }, listing.entries.size() }) {
            SCOPED_TRACE(fmt::format("{} told at entry {}", told, at));
            kestrun_cloud_syncd::mirror::RemoteSideBuilder builder({ false, { "docs" }, false });
            // Runs one step past the last entry so that the count can also be told at the very
            // end; the second condition keeps that step from reading beyond the list.
            for (std::size_t i = 0; i <= listing.entries.size(); ++i) {
                if (i == at)
                    builder.expect(told);
                if (i < listing.entries.size())
                    builder.add(kestrun_rclone::RemoteEntry(listing.entries[i]));
            }
            // The announced number is only a hint for the builder: neither the files nor the total
            // may depend on it.
            const auto built = builder.take();
            EXPECT_EQ(built.files, side.files);
            EXPECT_EQ(built.total_bytes, side.total_bytes);
        }
    }
}

TEST(PlanTest, RemoteTotalStopsAtTheLargestValue)
{
    constexpr auto kHuge = std::numeric_limits<std::int64_t>::max();
    kestrun_rclone::RemoteListing listing;
    listing.entries = { entry("a", kHuge, std::nullopt), entry("b", kHuge, std::nullopt),
        entry("c", kHuge, std::nullopt) };
    // Two of these sizes make 2^64 - 2, which still fits. The third would wrap around to a smaller
    // number, so the sum has to stay at the maximum.
    const auto side = kestrun_cloud_syncd::mirror::build_remote_map(listing, {});
    EXPECT_EQ(side.total_bytes, std::numeric_limits<std::uint64_t>::max());
}

TEST(PlanTest, ListingChoiceFollowsProviderAndSelection)
{
    struct Row {
        const char* name;
        kestrun_core::Provider provider;
        bool sync_all;
        std::vector<std::string> folders;
        ListingChoice expected;
    };
    // A missing folder list means the whole account, an empty one means no folder. When everything
    // is synced, the folders still stored in the account must be ignored. Only Google Drive with
    // everything selected is listed recursively; the other cases go folder by folder.
    const std::vector<Row> rows = {
        { "Google Drive, everything", kestrun_core::Provider::GoogleDrive, true, { "Docs" },
            { ListingChoice::Method::Recursive, std::nullopt } },
        { "OneDrive, everything", kestrun_core::Provider::OneDrive, true, { "Docs" },
            { ListingChoice::Method::FolderByFolder, std::nullopt } },
        { "Google Drive, selected folders", kestrun_core::Provider::GoogleDrive, false, { "Docs", "Fotos" },
            { ListingChoice::Method::FolderByFolder, std::vector<std::string> { "Docs", "Fotos" } } },
        { "OneDrive, selected folders", kestrun_core::Provider::OneDrive, false, { "Docs" },
            { ListingChoice::Method::FolderByFolder, std::vector<std::string> { "Docs" } } },
        { "no folder selected", kestrun_core::Provider::GoogleDrive, false, {},
            { ListingChoice::Method::FolderByFolder, std::vector<std::string> {} } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto account = kestrun_core::AccountConfig::create(row.provider, "/home/u/x");
        account.sync_all = row.sync_all;
        account.sync_folders = row.folders;
        EXPECT_EQ(kestrun_cloud_syncd::mirror::choose_listing(account), row.expected);
        const auto scope = SyncScope::of(account);
        // SyncScope::of is where the flag used by the clash tests comes from: it follows the
        // provider, not the selection.
        EXPECT_EQ(scope.names_ignore_case, row.provider == kestrun_core::Provider::OneDrive);
    }
}

class PlanLogTest : public kestrun_test::SandboxTest { };

TEST_F(PlanLogTest, WarningsAreLoggedWithTheirPaths)
{
    // Takes over the log for as long as it lives, so it must exist before the warnings are logged.
    // Its destructor sends the log elsewhere again.
    const mirror_test::LogCapture log(root() / "plan.log");
    Maps maps = clash_tree();
    maps.add_local("Kept/k.txt", kBase);
    maps.add_index("Kept/k.txt", kBase);
    maps.add_remote("Docs/../y.txt", kBase);
    // Uses the scope that ignores case, so the five pairs of the tree clash, beside one file kept
    // and one path refused.
    kestrun_cloud_syncd::mirror::log_plan_warnings(maps.plan({ true, {}, true }));

    const std::string text = log.text();
    EXPECT_EQ(log.count("ausente na nuvem — mantendo cópia local (não apaga o PC)"), 1U) << text;
    EXPECT_NE(text.find("rel=\"Kept/k.txt\""), std::string::npos) << text;
    EXPECT_EQ(log.count("ignorando caminho remoto inseguro"), 1U) << text;
    EXPECT_NE(text.find("rel=\"Docs/../y.txt\""), std::string::npos) << text;
    EXPECT_EQ(log.count("nomes que só diferem em maiúsculas e minúsculas"), 5U) << text;
    EXPECT_NE(text.find("paths=\"Docs/A.txt, Docs/a.txt\""), std::string::npos) << text;
    // One line for the kept file, one for the unsafe path and five for the clashes make 7, so
    // nothing else was logged under this name.
    EXPECT_EQ(log.count("kestrun_cloud_syncd::mirror"), 7U) << text;
}

// Files kept only because the listing did not reach their folder are one line per folder, however
// many they are; files the listing did cover keep a line each.
TEST_F(PlanLogTest, FilesUnderAFolderTheListingSkippedAreOneLine)
{
    struct Row {
        const char* name;
        std::vector<std::string> skipped;
        bool complete;
        // Expected lines naming one kept file each, for files in places the listing did cover.
        std::size_t per_file_lines;
        std::size_t folder_lines;
        std::vector<std::string> fields;
    };
    // Each row has 503 kept files: 500 in Big, 2 in Other and 1 in Listed. With Big skipped, 3 are
    // left to be named singly; with Other skipped too, 1 is. An incomplete listing puts all 503
    // into one line with an empty folder name. "/Other/" is logged without its slashes.
    const std::vector<Row> rows {
        { "one folder skipped", { "Big" }, true, 3, 1, { R"(folder="Big" files=500 first="Big/f000.txt")" } },
        { "two folders skipped", { "Big", "/Other/" }, true, 1, 2,
            { R"(folder="Big" files=500)", R"(folder="Other" files=2 first="Other/a.txt")" } },
        { "the whole listing incomplete", {}, false, 0, 1,
            { R"(folder="" files=503 first="Big/f000.txt")" } },
        { "nothing skipped", {}, true, 503, 0, {} },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A log file of its own for each row: LogCapture appends, so in a shared file the counts
        // would include the lines of earlier rows.
        const mirror_test::LogCapture log(root() / (std::string(row.name) + ".log"));
        Maps maps;
        for (int i = 0; i < 500; ++i) {
            // Padding to three digits makes the order of the names that of the numbers, so
            // "Big/f000.txt" is the first file a folder line can name.
            const std::string path = fmt::format("Big/f{:03}.txt", i);
            maps.add_local(path, kBase);
            maps.add_index(path, kBase);
        }
        for (const char* path : { "Other/a.txt", "Other/b.txt", "Listed/kept.txt" }) {
            maps.add_local(path, kBase);
            maps.add_index(path, kBase);
        }
        ListingCoverage listing;
        listing.skipped = row.skipped;
        listing.complete = row.complete;
        // The coverage goes in twice: the plan needs it to decide, and the logging to tell which
        // kept files lie under a skipped folder and can share a line.
        kestrun_cloud_syncd::mirror::log_plan_warnings(maps.plan({}, listing), listing);

        const std::string text = log.text();
        EXPECT_EQ(log.count("ausente na nuvem — mantendo cópia local (não apaga o PC)"), row.per_file_lines)
            << text;
        EXPECT_EQ(log.count("pasta sem listagem completa"), row.folder_lines) << text;
        for (const std::string& field : row.fields)
            EXPECT_NE(text.find(field), std::string::npos) << field << "\n" << text;
    }
}

} // namespace
