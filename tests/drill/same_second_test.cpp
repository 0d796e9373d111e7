// Drills of a save made in the same second as the version the index recorded: right after an upload, a
// download or a conflict's resolution, a same-size save on either side. Sizes and whole-second times
// cannot tell such a save from the recorded version; the cycle after it must still carry it, and the
// next edit from the other side must never replace it unseen.
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/drill.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun_test::read_file;

// What put the version on both sides and recorded it.
enum class Before {
    Upload,
    Download,
    KeepLocal, // "Manter local"
    KeepRemote, // "Manter remoto"
    KeepBoth, // "Manter ambos": the save is on the cloud's side file it placed here
};

enum class SavedOn { Here, InTheCloud };

// The saved file's time against the recorded one's: the same second with another fraction (any save
// within that second), or the very same time (a program that puts the time back after writing).
enum class SavedTime { SameSecond, SameTime };

// How the cycle after the save ends: the save carried to the other side, or, where the row could vouch
// for neither side, a conflict that keeps both versions where they are.
enum class Ends { Carried, BothKept };

struct Row {
    const char* name;
    Before before;
    SavedOn on;
    SavedTime time;
    Ends ends = Ends::Carried;
};

constexpr std::array kRows {
    Row { "an upload, then a save here", Before::Upload, SavedOn::Here, SavedTime::SameSecond },
    Row { "an upload, then a save here that puts the time back", Before::Upload, SavedOn::Here,
        SavedTime::SameTime },
    Row {
        "an upload, then an edit in the cloud", Before::Upload, SavedOn::InTheCloud, SavedTime::SameSecond },
    Row { "a download, then a save here", Before::Download, SavedOn::Here, SavedTime::SameSecond },
    Row { "a download, then an edit in the cloud", Before::Download, SavedOn::InTheCloud,
        SavedTime::SameSecond },
    Row { "keeping the local version, then a save here", Before::KeepLocal, SavedOn::Here,
        SavedTime::SameSecond },
    // The file went up moments ago and may have been saved again since: only the content could tell,
    // and both sides differ from it.
    Row { "keeping the local version, then an edit in the cloud", Before::KeepLocal, SavedOn::InTheCloud,
        SavedTime::SameSecond, Ends::BothKept },
    Row { "keeping the cloud's version, then a save here", Before::KeepRemote, SavedOn::Here,
        SavedTime::SameSecond },
    Row { "keeping the cloud's version, then an edit in the cloud", Before::KeepRemote, SavedOn::InTheCloud,
        SavedTime::SameSecond, Ends::BothKept },
    Row { "keeping both, then a save of the cloud's side file here", Before::KeepBoth, SavedOn::Here,
        SavedTime::SameSecond },
};

// Every content below has this many bytes: a save changes no size.
std::string version(std::string_view tag, std::size_t row)
{
    return fmt::format("{:<6} {:02}", tag, row);
}

std::string file_of(std::size_t row)
{
    return fmt::format("same-second/{:02}.txt", row);
}

// The file that the row's step placed and recorded, which the save then changes.
std::string saved_file_of(const Row& row, std::size_t at)
{
    return row.before == Before::KeepBoth ? fmt::format("same-second/{:02}.remote.txt", at) : file_of(at);
}

// What the saved file holds once the row's step is done.
std::string recorded_version(const Row& row, std::size_t at)
{
    switch (row.before) {
    case Before::Upload:
    case Before::Download:
        return version("edit-1", at);
    case Before::KeepLocal:
        return version("local", at);
    case Before::KeepRemote:
    case Before::KeepBoth:
        return version("cloud", at);
    }
    return {};
}

// Writes the content over the file in place and gives it the time the row asks, taken from the file
// as it was recorded: the same second, and another fraction of it unless the time is put back.
void save_in_the_same_second(const fs::path& file, const std::string& content, SavedTime time)
{
    struct stat recorded { };
    ASSERT_EQ(::stat(file.c_str(), &recorded), 0) << file << ": " << std::strerror(errno);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    std::array<struct timespec, 2> times { recorded.st_atim, recorded.st_mtim };
    if (time == SavedTime::SameSecond) {
        constexpr long kQuarter = 250'000'000;
        times[1].tv_nsec += times[1].tv_nsec >= 2 * kQuarter ? -kQuarter : kQuarter;
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times.data(), 0), 0) << std::strerror(errno);
    struct stat saved { };
    ASSERT_EQ(::stat(file.c_str(), &saved), 0);
    ASSERT_EQ(saved.st_size, recorded.st_size);
    ASSERT_EQ(saved.st_mtim.tv_sec, recorded.st_mtim.tv_sec);
}

class SameSecondDrill : public kestrun_test::DrillTest {
protected:
    void SetUp() override
    {
        DrillTest::SetUp();
        if (HasFatalFailure())
            return;
        place_bystanders();
    }

    void resolve(const std::string& relative, const char* choice)
    {
        const std::string id = sql(
            fmt::format("SELECT id FROM conflicts WHERE resolved = 0 AND relative_path = '{}'", relative));
        ASSERT_FALSE(id.empty()) << "no open conflict for " << relative;
        const auto resolved = kestrun_test::run_process(
            { KESTRUN_DAEMON_BIN, "resolve-conflict", "--id", id, "--choice", choice }, {},
            std::chrono::seconds(120));
        ASSERT_EQ(resolved.exit_status, 0) << relative << ": " << resolved.out << resolved.err;
    }
};

// Every row's step runs in the same cycles (each on a file of its own), then every save, then the one
// cycle that must carry each save; then a cycle that settles and an idle one.
TEST_F(SameSecondDrill, ASaveInTheRecordedSecondIsCarriedNeverReplaced)
{
    std::map<std::string, std::string> agreed;
    for (std::size_t at = 0; at < kRows.size(); ++at)
        agreed.emplace(file_of(at), version("agreed", at));
    start_in_sync(agreed);
    ASSERT_FALSE(HasFatalFailure());
    // The first download records its rows within moments of the files' times, so they cannot vouch for
    // either side yet; one more cycle a little later settles them by content, and every row below starts
    // from an agreed version that its times vouch for.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto settled = run_cycle();
    ASSERT_EQ(settled.exit_status, 0) << settled.out << settled.err;

    // The transfers, and the conflicts the resolutions settle.
    for (std::size_t at = 0; at < kRows.size(); ++at) {
        const Row& row = kRows[at];
        const std::string relative = file_of(at);
        if (row.before == Before::Upload) {
            write_file(mirror() / relative, version("edit-1", at));
        } else if (row.before == Before::Download) {
            write_file(cloud() / relative, version("edit-1", at));
        } else {
            write_file(mirror() / relative, version("local", at));
            write_file(cloud() / relative, version("cloud", at));
        }
    }
    const auto carried = run_cycle();
    ASSERT_EQ(carried.exit_status, 0) << carried.out << carried.err;
    ASSERT_EQ(cycle_events().back(), "up=3 down=2 del=0 conflicts=5");
    for (std::size_t at = 0; at < kRows.size(); ++at) {
        const Row& row = kRows[at];
        SCOPED_TRACE(row.name);
        if (row.before == Before::KeepLocal)
            resolve(file_of(at), "local");
        if (row.before == Before::KeepRemote)
            resolve(file_of(at), "remote");
        if (row.before == Before::KeepBoth)
            resolve(file_of(at), "both");
        ASSERT_FALSE(HasFatalFailure());
        const std::string saved = saved_file_of(row, at);
        ASSERT_EQ(read_file(mirror() / saved), recorded_version(row, at));
        ASSERT_EQ(read_file(cloud() / saved), recorded_version(row, at));
    }

    // At once, the same-size saves in the recorded second.
    const auto before = snapshot();
    std::map<std::string, std::vector<std::string>> written;
    for (std::size_t at = 0; at < kRows.size(); ++at) {
        const Row& row = kRows[at];
        SCOPED_TRACE(row.name);
        const std::string saved = saved_file_of(row, at);
        const bool here = row.on == SavedOn::Here;
        const std::string content = version(here ? "edit-2" : "cloud2", at);
        save_in_the_same_second((here ? mirror() : cloud()) / saved, content, row.time);
        ASSERT_FALSE(HasFatalFailure());
        written.emplace(saved, std::vector<std::string> { content });
    }
    const auto next = run_cycle();
    ASSERT_EQ(next.exit_status, 0) << next.out << next.err;
    std::size_t kept_both = 0;
    for (std::size_t at = 0; at < kRows.size(); ++at) {
        const Row& row = kRows[at];
        SCOPED_TRACE(row.name);
        const std::string saved = saved_file_of(row, at);
        const std::string& newest = written.at(saved).front();
        const std::string open_conflicts = sql(
            fmt::format("SELECT count(*) FROM conflicts WHERE resolved = 0 AND relative_path = '{}'", saved));
        // Where the row's own values were still "now" when seen, a carried row may end with both kept
        // too: that depends on the moment, and loses nothing.
        if (row.ends == Ends::Carried && open_conflicts == "0") {
            EXPECT_EQ(read_file(mirror() / saved), newest);
            EXPECT_EQ(read_file(cloud() / saved), newest);
            EXPECT_EQ(open_conflicts, "0");
        } else {
            // Nothing replaced: each side keeps its own version, and the conflict holds both.
            ++kept_both;
            SCOPED_TRACE("both kept");
            EXPECT_EQ(open_conflicts, "1");
            EXPECT_EQ(
                read_file(mirror() / saved), row.on == SavedOn::Here ? newest : recorded_version(row, at));
            EXPECT_EQ(
                read_file(cloud() / saved), row.on == SavedOn::Here ? recorded_version(row, at) : newest);
        }
    }
    EXPECT_EQ(conflicts_recorded(), 5U + kept_both) << "a conflict was set aside where none was due";
    expect_safe(before, written);
    expect_recovers_then_idle();
    expect_safe(before, written);
}

} // namespace
