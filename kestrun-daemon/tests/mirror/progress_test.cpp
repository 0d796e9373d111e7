/*
 * Checks how sync progress is shown and stored: the live list of queue items, and the percentage
 * kept with each account's record. The LiveQueue tests build a list, move items by path with
 * set_state, and compare the two parts of a snapshot: queue, with what is queued or active, and
 * recent, with what ended in done or error. The percentage tests start at the bare
 * progress_percent and go on to the two writers, set_progress and update_progress_arc. Both
 * writers store into the one map that an EngineState holds behind a lock, keyed by account id.
 */
#include "mirror/progress.hpp"

#include <array>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "mirror/engine.hpp"
#include "mirror/jobs.hpp"

namespace {

using kestrun_cloud_syncd::mirror::LiveQueue;
using kestrun_cloud_syncd::mirror::MirrorJob;
using kestrun_core::QueueAction;
using kestrun_core::QueueState;
using kestrun_core::SyncQueueItem;

// queued_items(100) gives f000 to f099, all queued downloads. The three-digit padding has to match
// the one in names(), or the path comparisons fail.
std::vector<SyncQueueItem> queued_items(int count)
{
    std::vector<SyncQueueItem> items;
    for (int i = 0; i < count; ++i)
        items.push_back({ fmt::format("f{:03}", i), "download", "queued" });
    return items;
}

std::vector<std::string> paths_of(const std::vector<SyncQueueItem>& items)
{
    std::vector<std::string> paths;
    for (const auto& item : items)
        paths.push_back(item.path);
    return paths;
}

// Both ends are included and a negative step counts down: names(49, 10, -1) gives the 40 names
// f049 to f010. The sign of step picks the loop's end test, so step must not be zero.
std::vector<std::string> names(int from, int to_inclusive, int step)
{
    std::vector<std::string> out;
    for (int i = from; step > 0 ? i <= to_inclusive : i >= to_inclusive; i += step)
        out.push_back(fmt::format("f{:03}", i));
    return out;
}

TEST(LiveQueueTest, QueuePartIsTheFirstEightyPendingItems)
{
    LiveQueue queue(queued_items(100));
    auto snapshot = queue.snapshot();
    // With 100 items pending the snapshot stops at 80, so f080 to f099 are left out.
    EXPECT_EQ(paths_of(snapshot.queue), names(0, 79, 1));
    EXPECT_TRUE(snapshot.recent.empty());

    // An active item keeps its place in the queue part, while a done one leaves it and lets the
    // next pending item in. The 80 entries are now f000 and f002 to f080.
    queue.set_state("f000", QueueState::Active);
    queue.set_state("f001", QueueState::Done);
    snapshot = queue.snapshot();
    // Fatal on purpose: front(), back() and [1] below need a filled vector.
    ASSERT_EQ(snapshot.queue.size(), 80U);
    EXPECT_EQ(snapshot.queue.front().path, "f000");
    EXPECT_EQ(snapshot.queue.front().state, "active");
    EXPECT_EQ(snapshot.queue[1].path, "f002");
    EXPECT_EQ(snapshot.queue.back().path, "f080");
    EXPECT_EQ(paths_of(snapshot.recent), std::vector<std::string> { "f001" });
}

TEST(LiveQueueTest, RecentPartFollowsListOrderNotFinishingOrder)
{
    LiveQueue queue(queued_items(100));
    // Finished from the middle towards the start: the latest finished are f000..f039.
    for (int i = 49; i >= 0; --i)
        queue.set_state(fmt::format("f{:03}", i), i % 7 == 0 ? QueueState::Error : QueueState::Done);
    const auto snapshot = queue.snapshot();
    // The recent part holds 40 entries, read from the end of the list backwards: f049 down to
    // f010. Ordering by finishing time would have put f000 first, as it was set last.
    EXPECT_EQ(paths_of(snapshot.recent), names(49, 10, -1));
    EXPECT_EQ(snapshot.recent.front().state, "error"); // f049 = 7 * 7
    // 10 % 7 is 3, so f010, the last entry shown, was set to Done.
    EXPECT_EQ(snapshot.recent.back().state, "done");
    // The 50 items left are below the limit of 80, so all of them show.
    EXPECT_EQ(paths_of(snapshot.queue), names(50, 99, 1));
}

TEST(LiveQueueTest, SetStateChangesTheFirstItemOfAPathOnly)
{
    // Two items share the path a.txt and differ in action, which tells below which of them was
    // changed.
    LiveQueue queue({ { "a.txt", "upload", "queued" }, { "b.txt", "download", "queued" },
        { "a.txt", "download", "queued" } });
    queue.set_state("a.txt", QueueState::Done);
    // Neither this path nor B.TXT names an item: an unknown path is ignored, and paths are matched
    // with their case. The sizes checked below would differ if either call had changed something.
    queue.set_state("missing.txt", QueueState::Done);
    queue.set_state("B.TXT", QueueState::Done);
    auto snapshot = queue.snapshot();
    ASSERT_EQ(snapshot.recent.size(), 1U);
    EXPECT_EQ(snapshot.recent[0].action, "upload");
    ASSERT_EQ(snapshot.queue.size(), 2U);
    EXPECT_EQ(snapshot.queue[0].path, "b.txt");
    EXPECT_EQ(snapshot.queue[1].path, "a.txt");
    EXPECT_EQ(snapshot.queue[1].action, "download");

    // A state outside the four (only a list given whole can hold one now) shows in neither part; a
    // later state brings the item back.
    LiveQueue odd({ { "a.txt", "upload", "done" }, { "b.txt", "download", "Done" },
        { "a.txt", "download", "queued" } });
    // States are compared exactly, so "Done" is not "done" and b.txt is in neither part. Only the
    // upload of a.txt counts as recent.
    snapshot = odd.snapshot();
    EXPECT_EQ(paths_of(snapshot.queue), std::vector<std::string> { "a.txt" });
    EXPECT_EQ(snapshot.recent.size(), 1U);
    // set_state looks the item up by path whatever state it holds, and the item returns at its old
    // place, ahead of the second a.txt.
    odd.set_state("b.txt", QueueState::Active);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(paths_of(odd.snapshot().queue), (std::vector<std::string> { "b.txt", "a.txt" }));
}

TEST(LiveQueueTest, FromJobsQueuesOnlyTransfers)
{
    const std::vector<MirrorJob> jobs {
        MirrorJob::record_index("r.txt", 1, 2),
        MirrorJob::upload("up/u.txt"),
        MirrorJob::conflict("c.txt", "/x/c.txt"),
        MirrorJob::download("down/d.txt", 10),
        MirrorJob::forget_index("gone.txt"),
    };
    const auto queue = LiveQueue::from_jobs(jobs);
    const auto snapshot = queue->snapshot();
    // Of the five jobs only the upload and the download become items, in the order of the job
    // list. The index and conflict jobs leave no entry.
    ASSERT_EQ(snapshot.queue.size(), 2U);
    EXPECT_EQ(snapshot.queue[0].path, "up/u.txt");
    EXPECT_EQ(snapshot.queue[0].action, "upload");
    EXPECT_EQ(snapshot.queue[0].state, "queued");
    EXPECT_EQ(snapshot.queue[1].path, "down/d.txt");
    EXPECT_EQ(snapshot.queue[1].action, "download");

    // The text takes the place of a path here, and an active item belongs to the queue part, so it
    // is found there.
    const auto single = LiveQueue::single("Listando…", QueueAction::Scan, QueueState::Active)->snapshot();
    ASSERT_EQ(single.queue.size(), 1U);
    EXPECT_EQ(single.queue[0].action, "scan");
}

TEST(ProgressPercentTest, BytesDecideThenFilesThenTheGivenValue)
{
    // given is the fallback, which counts only when both totals are zero. The name is a plain
    // pointer so that the rows can be constexpr.
    struct Row {
        const char* name;
        std::uint64_t files_done, files_total, bytes_done, bytes_total;
        double given, expected;
    };
    // A byte total wins even at 0 of 1000 with 10 of 10 files done, which gives 0. Ratios past the
    // total stop at 100, as with 5000 of 1000 bytes.
    static constexpr std::array kRows {
        Row { "a quarter of the bytes", 9, 10, 250, 1000, 100.0, 25.0 },
        Row { "more bytes than the total", 0, 10, 5000, 1000, 0.0, 100.0 },
        Row { "bytes decide over files", 10, 10, 0, 1000, 100.0, 0.0 },
        Row { "files when no byte total", 3, 4, 0, 0, 100.0, 75.0 },
        Row { "more files than the total", 10, 4, 0, 0, 0.0, 100.0 },
        Row { "both totals zero keep the given value", 0, 0, 0, 0, 100.0, 100.0 },
        Row { "both totals zero keep zero", 5, 0, 7, 0, 0.0, 0.0 },
    };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        EXPECT_DOUBLE_EQ(kestrun_cloud_syncd::mirror::progress_percent(
                             row.files_done, row.files_total, row.bytes_done, row.bytes_total, row.given),
            row.expected);
    }
}

// What each writer stores as the percentage: the service's own records keep their percent when they have
// no totals, a transfer worker's record shows 0 then.
TEST(ProgressStoreTest, StoredPercentComesFromTheCounts)
{
    // own is the percentage put in the record, stored is what set_progress leaves in the map, and
    // from_worker is what update_progress_arc leaves there.
    struct Row {
        const char* name;
        std::uint64_t files_done, files_total, bytes_done, bytes_total;
        double own, stored, from_worker;
    };
    static constexpr std::array kRows {
        Row { "the bytes ratio", 1, 2, 250, 1000, 80.0, 25.0, 25.0 },
        Row { "the files ratio without a byte total", 1, 4, 0, 0, 80.0, 25.0, 25.0 },
        Row { "no totals at all", 3, 0, 9, 0, 42.0, 42.0, 0.0 },
        Row { "past the total", 5, 4, 0, 0, 0.0, 100.0, 100.0 },
    };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        // A new engine for each row, so no record of an earlier row can satisfy a check.
        const kestrun_cloud_syncd::mirror::EngineState engine;
        kestrun_core::SyncProgress record;
        // update_progress_arc gets no separate key, so the record itself must name its account.
        record.account_id = "acc";
        record.files_done = row.files_done;
        record.files_total = row.files_total;
        record.bytes_done = row.bytes_done;
        record.bytes_total = row.bytes_total;
        record.percent = row.own;
        kestrun_cloud_syncd::mirror::set_progress(engine.progress, "acc", record);
        // The guard returned by lock() lives until the end of the statement, so the map is free
        // again for the next writer.
        EXPECT_DOUBLE_EQ(engine.progress->lock()->at("acc").percent, row.stored);

        kestrun_cloud_syncd::mirror::TransferProgress update;
        update.record = record;
        kestrun_cloud_syncd::mirror::update_progress_arc(engine.progress, update);
        EXPECT_DOUBLE_EQ(engine.progress->lock()->at("acc").percent, row.from_worker);
    }
}

// The engine's progress map alone: neither the service nor a sandbox is needed to store records.
TEST(ProgressStoreTest, ServiceAndWorkerRecordsReplaceTheAccountsRecord)
{
    const kestrun_cloud_syncd::mirror::EngineState engine;
    const auto& progress = engine.progress;

    kestrun_core::SyncProgress record;
    record.account_id = "acc";
    record.phase = "done";
    record.percent = 100.0;
    record.message = "Nada a atualizar — arquivos em dia";
    kestrun_cloud_syncd::mirror::set_progress(progress, "acc", record);
    {
        // The braces end this guard before the next set_progress needs the same map.
        auto map = progress->lock();
        ASSERT_EQ(map->count("acc"), 1U);
        EXPECT_DOUBLE_EQ(map->at("acc").percent, 100.0);
    }
    // With a byte total present the 100 still in the record no longer counts: 250 of 1000 is
    // stored as 25.
    record.bytes_total = 1000;
    record.bytes_done = 250;
    kestrun_cloud_syncd::mirror::set_progress(progress, "acc", record);
    EXPECT_DOUBLE_EQ(progress->lock()->at("acc").percent, 25.0);

    LiveQueue queue({ { "docs/sub/a.txt", "download", "active" } });
    kestrun_cloud_syncd::mirror::TransferProgress update;
    update.record.account_id = "acc";
    update.record.account_label = "Meu Drive";
    update.record.phase = "syncing";
    update.record.current_file = "docs/sub/a.txt";
    update.record.files_done = 1;
    // One file of two and no byte total: the stored percentage is 50.
    update.record.files_total = 2;
    update.record.queue = queue.snapshot().queue;
    kestrun_cloud_syncd::mirror::update_progress_arc(progress, update);
    // Copies the record out, so the checks below run without holding the lock.
    const auto stored = progress->lock()->at("acc");
    // The update set no message; the writer made this text from current_file.
    EXPECT_EQ(stored.message, "Transferindo docs/sub/a.txt");
    EXPECT_EQ(stored.current_file, "docs/sub/a.txt");
    EXPECT_EQ(stored.account_label, "Meu Drive");
    EXPECT_DOUBLE_EQ(stored.percent, 50.0);
    EXPECT_TRUE(stored.last_sync_at.empty());
    ASSERT_EQ(stored.queue.size(), 1U);

    update.record.current_file = "x";
    update.record.files_done = 0;
    update.record.files_total = 0;
    update.record.queue.clear();
    kestrun_cloud_syncd::mirror::update_progress_arc(progress, update);
    // Without totals the worker's record goes to 0 and does not keep the 50 stored before.
    EXPECT_DOUBLE_EQ(progress->lock()->at("acc").percent, 0.0);
    EXPECT_EQ(progress->lock()->size(), 1U);
}

} // namespace
