#include "mirror/agreement.hpp"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string_view>

#include "kestrun/core/config.hpp"
#include "mirror/jobs.hpp"
#include "mirror/plan.hpp"

namespace {

using kestrun_cloud_syncd::mirror::ContentVerdict;
using kestrun_cloud_syncd::mirror::ContentVerdicts;
using kestrun_cloud_syncd::mirror::IndexMap;
using kestrun_cloud_syncd::mirror::LocalFile;
using kestrun_cloud_syncd::mirror::LocalMap;
using kestrun_cloud_syncd::mirror::MirrorJob;
using kestrun_cloud_syncd::mirror::RemoteFile;
using kestrun_cloud_syncd::mirror::RemoteMap;
using kestrun_cloud_syncd::mirror::SyncScope;
using Kind = MirrorJob::Kind;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kAgreedSecs = 1'700'000'000;
constexpr std::int32_t kAgreedNsec = 100'000'000;
constexpr std::int64_t kAgreedAt = kAgreedSecs * kSecond + kAgreedNsec;

enum class Verdict : std::uint8_t { None, Same, Different };
// What the plan does with the pair: a job of this kind, nothing, or a content comparison first.
enum class Outcome : std::uint8_t { Nothing, Compare, Upload, Download, Conflict, Record };

struct Case {
    std::string_view name;
    bool onedrive = false;
    // The local file: nanoseconds added to its time, whether it is another inode.
    std::int64_t local_shift_ns = 0;
    bool other_inode = false;
    // The listed cloud file: nanoseconds added to its time.
    std::int64_t remote_shift_ns = 0;
    // The row: how long after the local and the cloud time its values were seen.
    std::int64_t local_seen_after_ns = 60 * kSecond;
    std::int64_t remote_seen_after_ns = 60 * kSecond;
    // A row of an earlier version, without the finer values.
    bool legacy_row = false;
    Verdict verdict = Verdict::None;
    Outcome outcome = Outcome::Nothing;
};

constexpr std::int64_t kMs = 1'000'000;

constexpr std::array kCases {
    Case { .name = "nothing moved, row seen a minute later: nothing, nothing read" },
    Case { .name = "a save in the same second shows in the nanoseconds",
        .local_shift_ns = 400 * kMs,
        .outcome = Outcome::Upload },
    Case { .name = "a cloud edit in the same second shows in the milliseconds",
        .remote_shift_ns = 400 * kMs,
        .outcome = Outcome::Compare },
    Case { .name = "... and different bytes are downloaded",
        .remote_shift_ns = 400 * kMs,
        .verdict = Verdict::Different,
        .outcome = Outcome::Download },
    Case { .name = "... and the same bytes are recorded again",
        .remote_shift_ns = 400 * kMs,
        .verdict = Verdict::Same,
        .outcome = Outcome::Record },
    Case { .name = "a local time still now when the row was seen is compared",
        .local_seen_after_ns = 10 * kMs,
        .outcome = Outcome::Compare },
    Case { .name = "... and different bytes go up: the cloud side is vouched for",
        .local_seen_after_ns = 10 * kMs,
        .verdict = Verdict::Different,
        .outcome = Outcome::Upload },
    Case { .name = "a cloud time still now when the row was seen, different bytes come down",
        .remote_seen_after_ns = 10 * kMs,
        .verdict = Verdict::Different,
        .outcome = Outcome::Download },
    Case { .name = "both times still now and different bytes: both kept",
        .local_seen_after_ns = 10 * kMs,
        .remote_seen_after_ns = 10 * kMs,
        .verdict = Verdict::Different,
        .outcome = Outcome::Conflict },
    Case { .name = "both times still now and the same bytes: recorded again",
        .local_seen_after_ns = 10 * kMs,
        .remote_seen_after_ns = 10 * kMs,
        .verdict = Verdict::Same,
        .outcome = Outcome::Record },
    Case { .name = "a save beside a cloud time still now to the millisecond: the save goes up",
        .local_shift_ns = 400 * kMs,
        .remote_seen_after_ns = 10 * kMs,
        .outcome = Outcome::Upload },
    Case { .name = "a save beside a cloud time still now to the second: both kept when they differ",
        .onedrive = true,
        .local_shift_ns = 400 * kMs,
        .remote_seen_after_ns = 1500 * kMs,
        .verdict = Verdict::Different,
        .outcome = Outcome::Conflict },
    Case { .name = "... and recorded again when the cloud holds the saved bytes",
        .onedrive = true,
        .local_shift_ns = 400 * kMs,
        .remote_seen_after_ns = 1500 * kMs,
        .verdict = Verdict::Same,
        .outcome = Outcome::Record },
    Case { .name = "a file replaced keeping its times is compared, then sent",
        .other_inode = true,
        .verdict = Verdict::Different,
        .outcome = Outcome::Upload },
    Case { .name = "OneDrive keeps whole seconds: milliseconds say nothing",
        .onedrive = true,
        .remote_shift_ns = 400 * kMs },
    Case { .name = "OneDrive: a cloud time within two seconds of the row is compared",
        .onedrive = true,
        .remote_seen_after_ns = 1500 * kMs,
        .verdict = Verdict::Different,
        .outcome = Outcome::Download },
    Case { .name = "an earlier version's row compares whole seconds, as it always did",
        .local_shift_ns = 400 * kMs,
        .remote_shift_ns = 300 * kMs,
        .local_seen_after_ns = 0,
        .legacy_row = true },
};

LocalFile file_at(std::int64_t instant, std::uint64_t inode)
{
    LocalFile file { 3, instant / kSecond };
    file.mtime_nsec = static_cast<std::int32_t>(instant % kSecond);
    file.ctime_ns = kAgreedAt;
    file.inode = inode;
    return file;
}

RemoteFile remote_at(std::int64_t instant)
{
    RemoteFile file { 3, instant / kSecond, true };
    file.mtime_nsec = static_cast<std::int32_t>(instant % kSecond);
    return file;
}

// The plan of one indexed pair whose both sides were agreed at kAgreedAt, against a row seen as the case
// says, with the sides as they show now.
TEST(AgreementTest, AnIndexedPairIsDecidedByItsTimesOnlyWhereTheRowCanVouchForThem)
{
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const LocalFile agreed_local = file_at(kAgreedAt, 42);
        const RemoteFile agreed_remote = remote_at(kAgreedAt);
        kestrun_core::MirrorIndexEntry entry;
        if (row.legacy_row) {
            entry = { "acc", "f.txt", 3, kAgreedSecs, 3, kAgreedSecs };
        } else {
            // The row is seen at one moment: the earlier of the two sides' own.
            const std::int64_t seen
                = std::min(kAgreedAt + row.local_seen_after_ns, kAgreedAt + row.remote_seen_after_ns);
            entry
                = kestrun_cloud_syncd::mirror::agreed_row("acc", "f.txt", agreed_local, agreed_remote, seen);
            // A local time long before the moment of seeing, where the case wants only the cloud's
            // time still "now" (and the other way round).
            if (row.local_seen_after_ns > row.remote_seen_after_ns) {
                entry.mtime_secs -= 60;
            } else if (row.remote_seen_after_ns > row.local_seen_after_ns) {
                entry.remote_mtime_secs = *entry.remote_mtime_secs - 60;
            }
        }
        LocalFile local = file_at(
            entry.mtime_secs * kSecond + kAgreedNsec + row.local_shift_ns, row.other_inode ? 43 : 42);
        const RemoteFile remote
            = remote_at(*entry.remote_mtime_secs * kSecond + kAgreedNsec + row.remote_shift_ns);
        if (row.legacy_row) {
            local.mtime_nsec = -1;
            local.inode = 0;
        }
        LocalMap locals;
        locals["f.txt"] = local;
        IndexMap index;
        index["f.txt"] = entry;
        RemoteMap remotes;
        remotes["f.txt"] = remote;
        ContentVerdicts verdicts;
        if (row.verdict != Verdict::None)
            verdicts["f.txt"]
                = ContentVerdict { local.size, local.mtime, remote, row.verdict == Verdict::Same };
        kestrun_core::AccountConfig account;
        account.provider
            = row.onedrive ? kestrun_core::Provider::OneDrive : kestrun_core::Provider::GoogleDrive;
        const SyncScope scope = SyncScope::of(account);
        const auto planned = kestrun_cloud_syncd::mirror::plan(locals, index, remotes, scope, {}, verdicts);

        EXPECT_EQ(planned.to_compare.size(), row.outcome == Outcome::Compare ? 1U : 0U);
        const std::size_t jobs = row.outcome == Outcome::Nothing || row.outcome == Outcome::Compare ? 0 : 1;
        ASSERT_EQ(planned.jobs.size(), jobs);
        if (jobs == 0)
            continue;
        const MirrorJob& job = planned.jobs.front();
        switch (row.outcome) {
        case Outcome::Upload:
            EXPECT_EQ(job.kind, Kind::Upload);
            break;
        case Outcome::Download:
            EXPECT_EQ(job.kind, Kind::Download);
            // The local file is replaced only while it still shows what was compared.
            EXPECT_EQ(job.planned_local, local);
            break;
        case Outcome::Conflict:
            EXPECT_EQ(job.kind, Kind::Conflict);
            break;
        case Outcome::Record: {
            ASSERT_EQ(job.kind, Kind::RecordIndex);
            // Recorded again as seen now, the row vouches for both sides from then on.
            const auto again = kestrun_cloud_syncd::mirror::agreed_row(
                "acc", "f.txt", *job.planned_local, job.remote, entry.recorded_at_ns + 60 * kSecond);
            EXPECT_EQ(again.mtime_nsec, local.mtime_nsec);
            EXPECT_EQ(again.remote_mtime_nsec, remote.mtime_nsec);
            EXPECT_EQ(
                kestrun_cloud_syncd::mirror::pair_agreement(local, again, remote, scope.cloud_time_step_ns),
                kestrun_cloud_syncd::mirror::Agreement::Holds);
            break;
        }
        case Outcome::Nothing:
        case Outcome::Compare:
            break;
        }
    }
}

// A row written by the engine right after it placed the file itself never vouches for it: a save made
// in that moment must be looked for by content.
TEST(AgreementTest, ARowOfAFileJustPlacedIsComparedNextCycle)
{
    LocalFile placed = file_at(kAgreedAt, 7);
    const auto row = kestrun_cloud_syncd::mirror::agreed_row(
        "acc", "f.txt", placed, std::nullopt, kestrun_cloud_syncd::mirror::seen_no_later_than(placed));
    EXPECT_EQ(kestrun_cloud_syncd::mirror::local_state(placed, row),
        kestrun_cloud_syncd::mirror::SideState::Unsure);
    EXPECT_EQ(kestrun_cloud_syncd::mirror::pair_agreement(placed, row, remote_at(kAgreedAt), 1'000'000),
        kestrun_cloud_syncd::mirror::Agreement::CompareContent);
    placed.mtime_nsec += 1;
    EXPECT_EQ(kestrun_cloud_syncd::mirror::pair_agreement(placed, row, remote_at(kAgreedAt), 1'000'000),
        kestrun_cloud_syncd::mirror::Agreement::Differs);
}

} // namespace
