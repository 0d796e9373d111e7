// Content decides whether the two sides hold one file: real rclone, a local folder standing in for the
// cloud, whole cycles run in process.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "kestrun/core/raii.hpp"

#include "engine_fixture.hpp"
#include "mirror/compare.hpp"
#include "mirror/conflict_service.hpp"
#include "mirror/cycle.hpp"
#include "mirror_support.hpp"
#include "support/process.hpp"
#include "support/rclone_remote.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun_core::ResolveChoice;

// The config, the cycles and the index queries all use this one id. An id that differed in one
// place would make row_of() look up rows for an account no cycle had touched.
constexpr const char* kAccount = "0b7f4c2e-91d3-4a5e-8c6f-3e2a1d9b7c40";
// Base modification time in whole seconds since 1970, fixed so that the gap between the two sides
// comes from the table and not from when the test ran.
constexpr std::int64_t kT = 1'700'000'000;

// One pair written on both sides.
struct PairRow {
    const char* name;
    const char* local;
    const char* remote;
    // Added to kT for the cloud file, while the local file gets kT itself. 86400 therefore gives
    // 1,700,086,400 against 1,700,000,000.
    std::int64_t remote_offset; // seconds between the remote's time and the local's
    // Must agree with the two strings above it by hand. The expected rows and conflicts are worked
    // out from this flag, not from comparing the texts.
    bool same; // identical bytes
};

// Times and sizes are set to mislead. Identical bytes come with times up to a day apart, and
// differing bytes come with equal sizes: "local edit 1" and "cloud edit 1" are both 12 bytes and
// share one second. Four rows are identical and four differ, so a settled run reports conflicts=4.
// A new row needs no other change, as the paths and totals follow from the table.
constexpr std::array kPairs = {
    PairRow { "identical, same time", "same bytes A", "same bytes A", 0, true },
    PairRow { "identical, 1 s apart", "same bytes B", "same bytes B", 1, true },
    PairRow { "identical, 3 s apart", "same bytes C", "same bytes C", 3, true },
    PairRow { "identical, a day apart", "same bytes D", "same bytes D", 86400, true },
    PairRow { "same size, same second", "local edit 1", "cloud edit 1", 0, false },
    PairRow { "same size, 1 s apart", "local edit 2", "cloud edit 2", 1, false },
    PairRow { "same size, 2 s apart", "local edit 3", "cloud edit 3", 2, false },
    PairRow { "different sizes", "local edit, longer", "cloud edit", 0, false },
};

// The path comes from the position in kPairs, so writing and checking agree without storing it:
// row 2 is pairs/p2.txt on both sides.
std::string pair_path(std::size_t at)
{
    return fmt::format("pairs/p{}.txt", at);
}

// Fixture shared by all the tests here. Some drive whole cycles through open_engine() and cycle(),
// then read the outcome back from the index rows, the open conflicts and the last event. The
// others call compare_contents() or file_digest() directly and never open an engine, so engine_
// stays empty for them.
class ContentTest : public kestrun_test::RcloneRemoteTest {
protected:
    void SetUp() override
    {
        // The base goes first because the log's path is built from root().
        RcloneRemoteTest::SetUp();
        log_ = std::make_unique<mirror_test::LogCapture>(root() / "mirror.log");
    }
    void TearDown() override
    {
        // Taken down in the reverse of the order of creation: the engine goes while the log
        // capture still exists, and the base's own tear-down comes last.
        engine_.reset();
        log_.reset();
        RcloneRemoteTest::TearDown();
    }

    [[nodiscard]] fs::path mirror() const { return home() / "GoogleDrive"; }

    // One mirrored Google Drive account of the test remote, held in memory for the engine alone.
    void open_engine(bool initial_done)
    {
        // The engine is handed over through engine_ and not returned, because ASSERT macros work
        // only in functions that return void.
        auto account
            = mirror_test::mirror_account(kAccount, kestrun_core::Provider::GoogleDrive, kRemote, mirror());
        // False makes the next cycle the initial download. The tests that need an ordinary cycle
        // run one cycle first to get past it.
        account.initial_mirror_done = initial_done;
        auto opened = mirror_test::open_engine(mirror_test::config_of({ account }));
        ASSERT_TRUE(opened.has_value()) << opened.error().render();
        engine_ = std::move(*opened);
    }

    void cycle()
    {
        // The call returns the cycle's result, so a test can check files and rows on the next line
        // without waiting. A failed cycle fails the test with the captured log beside the error.
        const auto done = kestrun_cloud_syncd::mirror::run_mirror_cycle_shared(
            engine_, kAccount, kestrun_cloud_syncd::mirror::CycleRequest::Background);
        ASSERT_TRUE(done.has_value()) << done.error().render() << log_->text();
    }

    [[nodiscard]] std::string last_event() const
    {
        // Reads the state database from outside with the sqlite3 tool, so what is checked is what
        // the engine has really stored. The highest id is the newest cycle; with no such event the
        // result is an empty string.
        const auto result
            = kestrun_test::run_process({ "sqlite3", (data_home() / "kestrun-cloud-sync/state.db").string(),
                                            "SELECT message FROM sync_events WHERE kind = "
                                            "'mirror_cycle' ORDER BY id DESC LIMIT 1" },
                {}, 30s);
        std::string out = result.out;
        // The tool ends its output with a newline, which would spoil the exact comparisons with
        // "up=0 down=0 ...".
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    [[nodiscard]] std::vector<kestrun_core::ConflictRecord> open_conflicts() const
    {
        // Returns the records by value, so a caller can go on looping over them while it resolves
        // conflicts and changes the stored list.
        return *engine_->lock()->state().list_conflicts(true);
    }

    [[nodiscard]] std::optional<kestrun_core::MirrorIndexEntry> row_of(const std::string& path) const
    {
        // The temporary from lock() ends with this statement, and the rows are searched afterwards
        // from the local copy.
        const auto rows = engine_->lock()->state().list_mirror_index(kAccount);
        EXPECT_TRUE(rows.has_value());
        // A failed listing has already been recorded as a test failure and is then searched as an
        // empty list, so it gives nullopt just as a missing row does. The vector that value_or()
        // returns lives as long as the loop.
        for (const auto& row : rows.value_or(std::vector<kestrun_core::MirrorIndexEntry> {}))
            if (row.relative_path == path)
                return row;
        return std::nullopt;
    }

    void write_pairs()
    {
        for (std::size_t at = 0; at < kPairs.size(); ++at) {
            const PairRow& row = kPairs[at];
            write_file(mirror() / pair_path(at), row.local);
            write_file(cloud() / pair_path(at), row.remote);
            // Times are set after the contents, since writing a file moves its modification time
            // to now.
            mirror_test::set_mtime(mirror() / pair_path(at), kT);
            mirror_test::set_mtime(cloud() / pair_path(at), kT + row.remote_offset);
        }
    }

    // Identical pairs get their row and nothing else; different ones one conflict each, both sides kept.
    // The cycle after that does nothing at all.
    void expect_pairs_settled()
    {
        // Counted from the table during the loop, then used for both the event text and the number
        // of open conflicts.
        std::size_t different = 0;
        for (std::size_t at = 0; at < kPairs.size(); ++at) {
            const PairRow& row = kPairs[at];
            SCOPED_TRACE(row.name);
            // Both sides are checked for every row, differing ones included: a conflict must be
            // recorded without either version overwriting the other.
            EXPECT_EQ(kestrun_test::read_file(mirror() / pair_path(at)), row.local);
            EXPECT_EQ(kestrun_test::read_file(cloud() / pair_path(at)), row.remote);
            // A row means the two sides are known to agree, so a pair in conflict must have none.
            EXPECT_EQ(row_of(pair_path(at)).has_value(), row.same);
            const auto conflicts = open_conflicts();
            // Counting, and not just finding, also catches a pair recorded twice, which would give
            // 2 here.
            const auto recorded = std::count_if(conflicts.begin(), conflicts.end(),
                [&](const auto& conflict) { return conflict.relative_path == pair_path(at); });
            EXPECT_EQ(recorded, row.same ? 0 : 1);
            different += row.same ? 0 : 1;
        }
        // Speaks of the last cycle run, so the caller must have run the comparing cycle just
        // before. With the present table the text ends in conflicts=4.
        EXPECT_EQ(last_event(), fmt::format("up=0 down=0 del=0 conflicts={}", different));

        // The event counts conflicts newly found by that cycle, not those still open: it must say
        // 0 while the four from before remain in the list.
        cycle();
        EXPECT_EQ(last_event(), "up=0 down=0 del=0 conflicts=0");
        EXPECT_EQ(open_conflicts().size(), different);
        for (std::size_t at = 0; at < kPairs.size(); ++at) {
            SCOPED_TRACE(kPairs[at].name);
            EXPECT_EQ(kestrun_test::read_file(mirror() / pair_path(at)), kPairs[at].local);
        }
    }

    // Empty until open_engine() succeeds; cycle(), row_of() and open_conflicts() all need it set.
    mirror_test::SharedEngine engine_;
    std::unique_ptr<mirror_test::LogCapture> log_;
};

TEST_F(ContentTest, PairsPresentBeforeTheFirstSyncAreComparedByContent)
{
    // The pairs are on disk before the engine opens, so the initial download meets files it has no
    // rows for.
    write_pairs();
    write_file(cloud() / ".DS_Store", "noise at the top");
    write_file(cloud() / "Docs/.DS_Store", "noise below");
    write_file(cloud() / "cloud-only.txt", "from the cloud");
    open_engine(false);

    cycle(); // the initial download: it leaves every file already there alone
    // The .DS_Store files are left out at the top and in subfolders alike.
    EXPECT_FALSE(fs::exists(mirror() / ".DS_Store"));
    EXPECT_FALSE(fs::exists(mirror() / "Docs/.DS_Store"));
    EXPECT_EQ(kestrun_test::read_file(mirror() / "cloud-only.txt"), "from the cloud");
    // A file the download placed itself gets its row at once. The pairs found in place get none
    // yet, not even the identical ones, as their contents have not been compared.
    EXPECT_TRUE(row_of("cloud-only.txt").has_value());
    for (std::size_t at = 0; at < kPairs.size(); ++at)
        EXPECT_FALSE(row_of(pair_path(at)).has_value()) << kPairs[at].name;

    // The first ordinary cycle is the one that compares the pairs and settles them.
    cycle();
    expect_pairs_settled();
}

TEST_F(ContentTest, PairsAppearingBetweenCyclesAreComparedByContent)
{
    write_file(cloud() / "seed.txt", "already mirrored");
    open_engine(false);
    // Gets the initial download out of the way with one harmless file, so that the pairs written
    // next are met by an ordinary cycle with an index already in use.
    cycle();
    ASSERT_TRUE(row_of("seed.txt").has_value());

    write_pairs();
    cycle();
    expect_pairs_settled();
}

// The same edit made on both sides, and files placed by a cycle whose index rows never got written: the
// contents agree, so each gets its row and no conflict.
TEST_F(ContentTest, AgreeingEditsAndLostRowsNeedNoConflict)
{
    write_file(cloud() / "edited.txt", "first version");
    write_file(cloud() / "placed.txt", "placed by a cycle");
    open_engine(false);
    cycle();

    write_file(mirror() / "edited.txt", "second version, typed twice");
    write_file(cloud() / "edited.txt", "second version, typed twice");
    // Forty seconds apart, so the times cannot show that the two edits are the same; the contents
    // have to.
    mirror_test::set_mtime(mirror() / "edited.txt", kT);
    mirror_test::set_mtime(cloud() / "edited.txt", kT + 40);
    // Drops the row and leaves both files, which is the state after a cycle that placed a file and
    // stopped before recording it. The cloud time is then moved as well, so the times give no
    // hint.
    ASSERT_TRUE(engine_->lock()->state().remove_mirror_index_entry(kAccount, "placed.txt").has_value());
    mirror_test::set_mtime(cloud() / "placed.txt", kT + 7);

    cycle();
    EXPECT_EQ(last_event(), "up=0 down=0 del=0 conflicts=0");
    EXPECT_TRUE(open_conflicts().empty());
    const auto edited = row_of("edited.txt");
    ASSERT_TRUE(edited.has_value());
    // The row keeps each side's own time and not one for both. The next cycle then finds both
    // sides as recorded, although they are 40 seconds apart, and has nothing to do.
    EXPECT_EQ(edited->mtime_secs, kT);
    EXPECT_EQ(edited->remote_mtime_secs, kT + 40);
    EXPECT_TRUE(row_of("placed.txt").has_value());

    cycle();
    EXPECT_EQ(last_event(), "up=0 down=0 del=0 conflicts=0");
}

TEST_F(ContentTest, ResolvedConflictsStaySettled)
{
    write_file(cloud() / "seed.txt", "seed");
    open_engine(false);
    cycle();
    // Neither name has an index row and the contents differ, so the next cycle can only record a
    // conflict for each.
    for (const char* name : { "both.txt", "remote.txt" }) {
        write_file(mirror() / name, fmt::format("local {}", name));
        write_file(cloud() / name, fmt::format("cloud version of {}", name));
    }
    cycle();
    ASSERT_EQ(open_conflicts().size(), 2U);
    for (const auto& conflict : open_conflicts()) {
        const auto choice
            = conflict.relative_path == "both.txt" ? ResolveChoice::KeepBoth : ResolveChoice::KeepRemote;
        const auto resolved = kestrun_cloud_syncd::mirror::resolve_conflict_id(
            *mirror_test::lend(engine_), conflict.id, choice);
        ASSERT_TRUE(resolved.has_value()) << resolved.error().render();
    }
    // Keeping the remote version replaces the local file as part of resolving; no cycle has run in
    // between.
    EXPECT_EQ(kestrun_test::read_file(mirror() / "remote.txt"), "cloud version of remote.txt");

    // Resolving must leave files and index in agreement by itself. If it did not, one of these
    // rounds would show a transfer or the same conflict again.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        cycle();
        EXPECT_EQ(last_event(), "up=0 down=0 del=0 conflicts=0");
        EXPECT_TRUE(open_conflicts().empty());
    }
    // Keeping both leaves three names from one file: the original and a copy of each version. All
    // of them must exist on both sides, with equal contents and a row.
    for (const char* name : { "both.txt", "both.local.txt", "both.remote.txt", "remote.txt" }) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(cloud() / name));
        EXPECT_EQ(kestrun_test::read_file(mirror() / name), kestrun_test::read_file(cloud() / name));
        EXPECT_TRUE(row_of(name).has_value());
    }
    EXPECT_EQ(kestrun_test::read_file(mirror() / "both.remote.txt"), "cloud version of both.txt");
    EXPECT_EQ(kestrun_test::read_file(mirror() / "both.local.txt"), "local both.txt");
    // A numbered copy would mean the same conflict had been split a second time.
    EXPECT_FALSE(fs::exists(mirror() / "both.local-2.txt"));
}

// Listings without a size (as exported documents come) and times before 1970 settle once.
TEST_F(ContentTest, EntriesWithoutASizeAndOldTimesSettleOnce)
{
    // A stand-in rclone that lists every file named *.gdoc without a size, as Google Drive does.
    write_file(wrapper(),
        fmt::format(
            "#!/bin/bash\nset -o pipefail\nif [ \"$1\" = lsjson ]; then\n  \"{}\" \"$@\" | sed -E "
            "'s/(\"Name\":\"[^\"]*\\.gdoc\",\"Size\":)[0-9]+/\\1-1/g'\n  exit $?\nfi\nexec \"{}\" \"$@\"\n",
            real_rclone().string(), real_rclone().string()));
    // The script is run as a program, so it needs the execute bit. Its sed turns "Size":17 after a
    // .gdoc name into "Size":-1, and pipefail keeps a failure of the real rclone from being hidden
    // by sed's success.
    fs::permissions(wrapper(), fs::perms::owner_all);
    write_file(cloud() / "seed.txt", "seed");
    open_engine(false);
    cycle();

    // Each file takes its own route: down.gdoc must be downloaded, old-local.txt uploaded, and the
    // two present on both sides compared and given rows without a transfer.
    write_file(cloud() / "down.gdoc", "exported document");
    write_file(cloud() / "both.gdoc", "document on both sides");
    write_file(mirror() / "both.gdoc", "document on both sides");
    write_file(cloud() / "old-both.txt", "from 1965");
    write_file(mirror() / "old-both.txt", "from 1965");
    write_file(mirror() / "old-local.txt", "local from 1965");
    // Midnight UTC on 1 January 1965: 1826 days before 1970 (five years, one of them a leap year)
    // times 86,400 seconds is 157,766,400.
    constexpr std::int64_t k1965 = -157'766'400;
    mirror_test::set_mtime(cloud() / "old-both.txt", k1965);
    mirror_test::set_mtime(mirror() / "old-both.txt", k1965 + 30);
    mirror_test::set_mtime(mirror() / "old-local.txt", k1965);

    cycle();
    EXPECT_EQ(last_event(), "up=1 down=1 del=0 conflicts=0");
    EXPECT_EQ(kestrun_test::read_file(mirror() / "down.gdoc"), "exported document");
    EXPECT_EQ(kestrun_test::read_file(cloud() / "old-local.txt"), "local from 1965");
    for (const char* name : { "down.gdoc", "both.gdoc", "old-both.txt", "old-local.txt" })
        EXPECT_TRUE(row_of(name).has_value()) << name;

    // A size of -1 never equals the size of the file on disk, so a plain comparison of the two
    // would see a change in every cycle. Repeated idle cycles show that the rows settle the
    // matter.
    for (int round = 0; round < 2; ++round) {
        cycle();
        EXPECT_EQ(last_event(), "up=0 down=0 del=0 conflicts=0");
    }
    EXPECT_TRUE(open_conflicts().empty());
}

// Where the remote keeps no hash we compute, the bytes decide, fetched into staging and gone afterwards.
TEST_F(ContentTest, BytesDecideWithoutACommonHash)
{
    const fs::path folder = root() / "tree";
    write_file(folder / "same.txt", "identical");
    write_file(cloud() / "same.txt", "identical");
    write_file(folder / "differs.txt", "local one");
    write_file(cloud() / "differs.txt", "cloud one");
    auto rclone = kestrun_rclone::find_rclone(std::nullopt);
    ASSERT_TRUE(rclone.has_value());
    // The comparison is called directly with a hand-made list, with no engine or index involved.
    std::vector<kestrun_cloud_syncd::mirror::ContentCheck> checks;
    for (const char* name : { "same.txt", "differs.txt" }) {
        const auto local = kestrun_cloud_syncd::mirror::file_meta(folder / name);
        ASSERT_TRUE(local.has_value());
        // The remote side is given the local file's size, which is true here: "local one" and
        // "cloud one" are both 9 bytes. Size therefore cannot decide the pair.
        checks.push_back({ name, *local, { local->size, 0, true } });
    }
    // Both methods must reach the same verdicts by different means. The folder standing in for the
    // cloud does offer a hash, so HashThenBytes settles both pairs by hash and BytesOnly settles
    // both by bytes.
    for (const auto method : { kestrun_cloud_syncd::mirror::CompareMethod::BytesOnly,
             kestrun_cloud_syncd::mirror::CompareMethod::HashThenBytes }) {
        const auto compared = kestrun_cloud_syncd::mirror::compare_contents(
            *rclone, folder, kRemote, checks, std::nullopt, method);
        EXPECT_EQ(compared.verdicts.size(), 2U);
        EXPECT_TRUE(compared.verdicts.at("same.txt").same);
        EXPECT_FALSE(compared.verdicts.at("differs.txt").same);
        EXPECT_EQ(method == kestrun_cloud_syncd::mirror::CompareMethod::BytesOnly ? compared.by_bytes
                                                                                  : compared.by_hash,
            2U);
    }
    EXPECT_EQ(mirror_test::files_below(folder), (std::vector<std::string> { "differs.txt", "same.txt" }));
}

// A folder that already holds the cloud's files, adopted with no index: a few hundred pairs (enough
// for the local side to be read on several threads) cost one hash listing asking for the one kind, or,
// where no hash is used, one copy of all the remote files into staging; never a run per file.
TEST_F(ContentTest, ManyPairsCostOneListingOrOneCopy)
{
    using kestrun_cloud_syncd::mirror::CompareMethod;
    const fs::path folder = root() / "tree";
    constexpr std::size_t kMany = 600;
    std::vector<kestrun_cloud_syncd::mirror::ContentCheck> checks;
    for (std::size_t i = 0; i < kMany; ++i) {
        // Spreads the files over seven folders, f00 to f06: number 9 becomes f02/file-0009.txt.
        // The zero padding keeps every content at 12 bytes.
        const std::string name = fmt::format("f{:02}/file-{:04}.txt", i % 7, i);
        const std::string content = fmt::format("content {:04}", i);
        write_file(folder / name, content);
        // Every third pair differs in one byte, same size.
        write_file(cloud() / name, i % 3 == 0 ? fmt::format("contenT {:04}", i) : content);
        const auto local = kestrun_cloud_syncd::mirror::file_meta(folder / name);
        ASSERT_TRUE(local.has_value());
        checks.push_back({ name, *local, { local->size, 0, true } });
    }
    auto rclone = kestrun_rclone::find_rclone(std::nullopt);
    ASSERT_TRUE(rclone.has_value());
    struct Row {
        CompareMethod method;
        const char* kind;
    };
    // The last row names a hash kind as well, but BytesOnly must make no use of it: no listing is
    // expected there.
    for (const Row row : { Row { CompareMethod::HashThenBytes, "md5" },
             Row { CompareMethod::HashThenBytes, "quickxor" }, Row { CompareMethod::BytesOnly, "md5" } }) {
        SCOPED_TRACE(row.kind);
        // The record of calls keeps growing from row to row, so each row looks only at those added
        // after this point.
        const std::size_t calls_before = recorded_calls().size();
        const auto compared = kestrun_cloud_syncd::mirror::compare_contents(
            *rclone, folder, kRemote, checks, std::nullopt, row.method, row.kind);
        ASSERT_EQ(compared.verdicts.size(), kMany);
        // Of the 600 pairs, the 200 whose number divides by 3 differ and the other 400 are the
        // same.
        for (std::size_t i = 0; i < kMany; ++i)
            EXPECT_EQ(compared.verdicts.at(checks[i].relative_path).same, i % 3 != 0) << i;
        const bool hashed = row.method == CompareMethod::HashThenBytes;
        EXPECT_EQ(compared.by_hash, hashed ? kMany : 0U);
        EXPECT_EQ(compared.by_bytes, hashed ? 0U : kMany);
        const auto calls = recorded_calls();
        std::size_t listings = 0;
        std::size_t copies = 0;
        for (std::size_t at = calls_before; at < calls.size(); ++at) {
            const auto& args = calls[at];
            ASSERT_FALSE(args.empty());
            // A copyto fetches a single file; on this path it would mean one run per pair.
            EXPECT_NE(args[0], "copyto");
            if (args[0] == "copy")
                ++copies;
            if (args[0] == "lsjson") {
                ++listings;
                // Asking for one kind spares the remote from working out every hash it knows for
                // each file.
                EXPECT_EQ(std::count(args.begin(), args.end(), "--hash-type"), 1);
                EXPECT_NE(std::find(args.begin(), args.end(), row.kind), args.end());
            }
        }
        EXPECT_EQ(listings, hashed ? 1U : 0U);
        EXPECT_EQ(copies, hashed ? 0U : 1U);
    }
    // Nothing is left in staging, and neither side was touched.
    const auto below = mirror_test::files_below(folder);
    EXPECT_EQ(below.size(), kMany);
    // Samples seven files, 0 to 582. Numbers 0, 291 and 582 are among the differing pairs, so a
    // local file overwritten from the cloud would show up as "contenT".
    for (std::size_t i = 0; i < kMany; i += 97)
        EXPECT_EQ(kestrun_test::read_file(folder / checks[i].relative_path), fmt::format("content {:04}", i));
}

// A hash listing that runs out of time leaves the pairs to the bytes, and the log says so in words
// that fit: no folder was unreachable.
TEST_F(ContentTest, AHashListingOutOfTimeLeavesThePairsToTheBytes)
{
    const fs::path folder = root() / "tree";
    write_file(folder / "same.txt", "identical");
    write_file(cloud() / "same.txt", "identical");
    write_file(folder / "differs.txt", "local one");
    write_file(cloud() / "differs.txt", "cloud one");
    std::vector<kestrun_cloud_syncd::mirror::ContentCheck> checks;
    for (const char* name : { "same.txt", "differs.txt" }) {
        const auto local = kestrun_cloud_syncd::mirror::file_meta(folder / name);
        ASSERT_TRUE(local.has_value());
        checks.push_back({ name, *local, { local->size, 0, true } });
    }
    // Only calls that ask for hashes are held up, so the copy that follows can still run.
    set_wrapper_behaviour({ .when_arg = "--hash", .sleep_secs = 60 });
    auto rclone = kestrun_rclone::find_rclone(std::nullopt);
    ASSERT_TRUE(rclone.has_value());
    // Cuts the listing's time limit to one second, far below the 60-second sleep, so the time-out
    // is certain and the test stays short.
    rclone->limits.folder_listing = 1s;
    const auto compared = kestrun_cloud_syncd::mirror::compare_contents(*rclone, folder, kRemote, checks,
        std::nullopt, kestrun_cloud_syncd::mirror::CompareMethod::HashThenBytes, "md5");
    // The fallback must be complete: no pair keeps a hash verdict, and both end up decided by
    // bytes.
    EXPECT_EQ(compared.by_hash, 0U);
    EXPECT_EQ(compared.by_bytes, 2U);
    EXPECT_TRUE(compared.verdicts.at("same.txt").same);
    EXPECT_FALSE(compared.verdicts.at("differs.txt").same);
    const std::string log = log_->text();
    // The log is in Portuguese; this says the listing did not finish in time. "Cofre Pessoal"
    // means Personal Vault, and a time-out must not be put down to that folder.
    EXPECT_NE(log.find("a listagem não terminou no prazo"), std::string::npos) << log;
    EXPECT_EQ(log.find("Cofre Pessoal"), std::string::npos) << log;
    EXPECT_EQ(mirror_test::files_below(folder), (std::vector<std::string> { "differs.txt", "same.txt" }));
}

// A fetch that rclone cut short (a stop, a time-out, an account switched off) leaves staged files half
// written, and a tolerated failure reads as success: such a copy decides nothing, and identical pairs
// never become conflicts.
TEST_F(ContentTest, AFetchCutShortDecidesNothing)
{
    const fs::path folder = root() / "tree";
    write_file(folder / "same.txt", "identical bytes");
    write_file(cloud() / "same.txt", "identical bytes");
    write_file(folder / "differs.txt", "local version");
    write_file(cloud() / "differs.txt", "cloud version");
    auto rclone = kestrun_rclone::find_rclone(std::nullopt);
    ASSERT_TRUE(rclone.has_value());
    // The real copy, then every file it fetched cut to its first bytes, then a failure.
    const fs::path cutting = root() / "cutting-rclone";
    write_file(cutting,
        fmt::format("#!/bin/sh\n\"{}\" \"$@\"\nif [ \"$1\" = copy ]; then\n"
                    "  find \"$3\" -type f -exec truncate -s 4 {{}} \\;\n  exit 1\nfi\n",
            rclone->path.string()));
    fs::permissions(cutting, fs::perms::owner_all);
    // Swapped in after the script was written, since the script holds the path found before; the
    // other way round it would call itself.
    rclone->path = cutting;
    std::vector<kestrun_cloud_syncd::mirror::ContentCheck> checks;
    for (const char* name : { "same.txt", "differs.txt" }) {
        const auto local = kestrun_cloud_syncd::mirror::file_meta(folder / name);
        ASSERT_TRUE(local.has_value());
        checks.push_back({ name, *local, { local->size, 0, true } });
    }
    const auto compared = kestrun_cloud_syncd::mirror::compare_contents(*rclone, folder, kRemote, checks,
        std::nullopt, kestrun_cloud_syncd::mirror::CompareMethod::BytesOnly);
    // Cut to "iden", the fetched same.txt no longer matches its 15 local bytes, so comparing it
    // would report a false difference. Neither pair may get a verdict, and the true difference in
    // differs.txt has to wait too.
    EXPECT_TRUE(compared.verdicts.empty());
    EXPECT_EQ(compared.undecided, 2U);
    EXPECT_EQ(mirror_test::files_below(folder), (std::vector<std::string> { "differs.txt", "same.txt" }));
}

// A name holding a line break cannot go into rclone's list of paths: that pair is fetched alone, and
// still decided, beside the others fetched together.
TEST_F(ContentTest, ANameWithALineBreakIsComparedAlone)
{
    const fs::path folder = root() / "tree";
    // Two names with a line break, one identical and one not, show that the lone fetch can give
    // either answer. The plain name goes through the shared fetch in the same call.
    const std::vector<std::pair<std::string, bool>> pairs { { "linha\nquebrada.txt", true },
        { "outra\nquebrada.txt", false }, { "comum.txt", true } };
    std::vector<kestrun_cloud_syncd::mirror::ContentCheck> checks;
    for (const auto& [name, same] : pairs) {
        write_file(folder / name, "local bytes");
        write_file(cloud() / name, same ? "local bytes" : "cloud bytes");
        const auto local = kestrun_cloud_syncd::mirror::file_meta(folder / name);
        ASSERT_TRUE(local.has_value());
        checks.push_back({ name, *local, { local->size, 0, true } });
    }
    auto rclone = kestrun_rclone::find_rclone(std::nullopt);
    ASSERT_TRUE(rclone.has_value());
    const auto compared = kestrun_cloud_syncd::mirror::compare_contents(*rclone, folder, kRemote, checks,
        std::nullopt, kestrun_cloud_syncd::mirror::CompareMethod::BytesOnly);
    ASSERT_EQ(compared.verdicts.size(), pairs.size());
    for (const auto& [name, same] : pairs)
        EXPECT_EQ(compared.verdicts.at(name).same, same) << name;
    EXPECT_EQ(mirror_test::files_below(folder).size(), pairs.size());
}

// A cycle the user stops fetches no more: a stop before the comparison runs no rclone, one during the
// hash listing starts no copy after it, and one during the copy cuts it; what a cut copy fetched, whole
// or not, is not compared. Every pair is left undecided for a later cycle.
TEST_F(ContentTest, AStoppedComparisonFetchesNoMoreAndComparesNothingItFetched)
{
    struct Row {
        const char* name;
        kestrun_cloud_syncd::mirror::CompareMethod method;
        // The call that runs for real, then hangs; none: the stop comes before anything runs.
        const char* hangs_after;
    };
    static constexpr std::array kRows {
        Row {
            "stopped before it starts", kestrun_cloud_syncd::mirror::CompareMethod::HashThenBytes, nullptr },
        Row { "stopped during the hash listing", kestrun_cloud_syncd::mirror::CompareMethod::HashThenBytes,
            "lsjson" },
        Row { "stopped during the copy", kestrun_cloud_syncd::mirror::CompareMethod::BytesOnly, "copy" },
    };
    const fs::path folder = root() / "tree";
    std::vector<kestrun_cloud_syncd::mirror::ContentCheck> checks;
    for (const char* name : { "same.txt", "differs.txt" }) {
        write_file(folder / name, "local bytes");
        // Wrapped in a string_view because == on two plain char pointers compares addresses and
        // not text.
        write_file(cloud() / name, std::string_view(name) == "same.txt" ? "local bytes" : "cloud bytes");
        const auto local = kestrun_cloud_syncd::mirror::file_meta(folder / name);
        ASSERT_TRUE(local.has_value());
        checks.push_back({ name, *local, { local->size, 0, true } });
    }
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        // Each call is logged before it runs, so one that is cut short still leaves its line. The
        // exit status is saved before the sleep, which would replace it. The doubled braces leave
        // a literal {real} for write_rclone_stand_in, and "none" matches no command, so nothing
        // hangs in the first row.
        write_rclone_stand_in(fmt::format("#!/bin/sh\necho \"$@\" >> \"{}\"\n{{real}} \"$@\"\n"
                                          "status=$?\nif [ \"$1\" = \"{}\" ]; then sleep 60; fi\n"
                                          "exit $status\n",
            (root() / "calls.log").string(), row.hangs_after ? row.hangs_after : "none"));
        auto rclone = kestrun_rclone::find_rclone(std::nullopt);
        ASSERT_TRUE(rclone.has_value());
        // Clears the lines of the row before and whatever finding rclone may have logged, so the
        // file holds the comparison's calls alone. Removing a file that is not there is no error.
        fs::remove(root() / "calls.log");
        const auto started = std::chrono::steady_clock::now();
        // The user's stop: at once, or a second in, once the hanging run has done its work.
        const auto stop_after = row.hangs_after ? 1s : 0s;
        // Once true it stays true, as the steady clock never runs backwards. With a delay of zero
        // it is true from the first time it is asked.
        const auto stopped = [&] { return std::chrono::steady_clock::now() - started >= stop_after; };
        const auto compared = kestrun_cloud_syncd::mirror::compare_contents(
            *rclone, folder, kRemote, checks, std::nullopt, row.method, "md5", stopped);
        // Holds even for the hash listing, which had done its real work before it hung: its answer
        // is dropped and not used in part.
        EXPECT_TRUE(compared.verdicts.empty());
        EXPECT_EQ(compared.undecided, 2U);
        const std::string calls
            = fs::exists(root() / "calls.log") ? kestrun_test::read_file(root() / "calls.log") : "";
        // With no run at all the log does not exist and reads as empty. In the copy row the text
        // must begin with "copy", so nothing ran before it; in the listing row the word must not
        // appear at all.
        if (!row.hangs_after)
            EXPECT_EQ(calls, "");
        else
            EXPECT_EQ(
                calls.find("copy"), std::string_view(row.hangs_after) == "copy" ? 0U : std::string::npos)
                << calls;
        EXPECT_EQ(mirror_test::files_below(folder), (std::vector<std::string> { "differs.txt", "same.txt" }));
    }
}

// The QuickXorHash we compute is the one rclone lists for OneDrive, at every length around the
// 160-bit ring's edges.
TEST_F(ContentTest, QuickXorDigestIsRclones)
{
    // 160 bits are 20 bytes, hence 19, 20 and 21. Each byte moves the position in the ring by 11
    // bits, so it returns to its start after 160 bytes, hence 159, 160 and 161. Zero checks the
    // digest of an empty file, and 70000 an input longer than 64 KiB.
    for (const std::size_t size : { 0, 1, 6, 19, 20, 21, 159, 160, 161, 70000 }) {
        SCOPED_TRACE(size);
        std::string content;
        // The bytes run 7, 138, 18 and so on, and repeat only every 251. That does not line up
        // with the ring's 160, so a byte folded into the wrong place is not hidden by an equal
        // neighbour.
        for (std::size_t i = 0; i < size; ++i)
            content += static_cast<char>((i * 131 + 7) % 251);
        const fs::path file = write_file(root() / fmt::format("q-{}.bin", size), content);
        const auto listed = kestrun_test::run_process(
            { real_rclone().string(), "hashsum", "quickxor", file.string() }, {}, 60s);
        ASSERT_EQ(listed.exit_status, 0) << listed.err;
        const kestrun_core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        const auto digest = kestrun_cloud_syncd::mirror::file_digest(fd.get(), "quickxor");
        ASSERT_TRUE(digest.has_value());
        // hashsum prints the digest, then spaces and the file name, so the text up to the first
        // space is the digest. Comparing it as text checks the encoding too.
        EXPECT_EQ(*digest, listed.out.substr(0, listed.out.find(' ')));
    }
}

} // namespace
