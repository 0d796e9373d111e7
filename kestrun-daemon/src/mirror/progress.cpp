/*
 * Keeps a cycle's transfer items sorted by state and turns counts into the progress records stored
 * per account. Jobs become queue items, each item's position is filed under pending or finished
 * according to its state, and a state change moves the position from one to the other. A snapshot
 * then reads the two sets without scanning the whole list. Records reach the shared map either
 * directly or through the worker path, which first compares cancel generations.
 */
#include "mirror/progress.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

#include "mirror/job.hpp"

namespace kestrun_cloud_syncd::mirror {

using kestrun_core::QueueAction;
using kestrun_core::QueueState;
using kestrun_core::SyncQueueItem;

namespace {

    // An empty optional equals neither state, so an item whose state text does not parse is
    // neither pending nor finished and appears in no snapshot.
    [[nodiscard]] bool is_pending(std::optional<QueueState> state)
    {
        return state == QueueState::Queued || state == QueueState::Active;
    }
    [[nodiscard]] bool is_finished(std::optional<QueueState> state)
    {
        return state == QueueState::Done || state == QueueState::Error;
    }

} // namespace

LiveQueue::LiveQueue(std::vector<SyncQueueItem> items)
    : items_(std::move(items))
{
    first_by_path_.reserve(items_.size());
    for (std::size_t index = 0; index < items_.size(); ++index) {
        // try_emplace keeps the earlier entry on a duplicate: for paths a, b, a the map holds a at
        // 0 and b at 1, while position 2 is still filed by its own state.
        first_by_path_.try_emplace(items_[index].path, index);
        file(index);
    }
}

std::shared_ptr<LiveQueue> LiveQueue::single(std::string path, QueueAction action, QueueState state)
{
    return std::make_shared<LiveQueue>(
        std::vector<SyncQueueItem> { kestrun_core::queue_item(std::move(path), action, state) });
}

std::shared_ptr<LiveQueue> LiveQueue::from_jobs(const std::vector<MirrorJob>& jobs)
{
    std::vector<SyncQueueItem> items;
    items.reserve(jobs.size());
    for (const auto& job : jobs)
        if (auto item = job_to_queue_item(job))
            items.push_back(std::move(*item));
    return std::make_shared<LiveQueue>(std::move(items));
}

// Takes no lock itself: the constructor calls it before the object can be shared, set_state calls
// it with mutex_ held.
void LiveQueue::file(std::size_t index)
{
    const auto state = kestrun_core::parse_queue_state(items_[index].state);
    if (is_pending(state))
        pending_.insert(index);
    else if (is_finished(state))
        finished_.insert(index);
}

void LiveQueue::unfile(std::size_t index)
{
    pending_.erase(index);
    finished_.erase(index);
}

void LiveQueue::set_state(std::string_view path, QueueState state)
{
    std::lock_guard lock(mutex_);
    const auto found = first_by_path_.find(std::string(path));
    if (found == first_by_path_.end())
        return;
    // Unfile before filing again, or the position would stay in its old set too: an item going
    // from active to done would show in both parts of a snapshot.
    unfile(found->second);
    items_[found->second].state = kestrun_core::to_text(state);
    file(found->second);
}

LiveQueue::Snapshot LiveQueue::snapshot() const
{
    Snapshot copy;
    std::lock_guard lock(mutex_);
    copy.queue.reserve(std::min(pending_.size(), kQueueLimit));
    for (auto it = pending_.begin(); it != pending_.end() && copy.queue.size() < kQueueLimit; ++it)
        copy.queue.push_back(items_[*it]);
    copy.recent.reserve(std::min(finished_.size(), kRecentLimit));
    // Sets iterate in ascending position, so finished positions 2, 5, 9 come out as 9, 5, 2. This
    // is list order reversed, not the order in which transfers ended.
    for (auto it = finished_.rbegin(); it != finished_.rend() && copy.recent.size() < kRecentLimit; ++it)
        copy.recent.push_back(items_[*it]);
    return copy;
}

std::optional<SyncQueueItem> job_to_queue_item(const MirrorJob& job)
{
    switch (job.kind) {
    case MirrorJob::Kind::Upload:
        return kestrun_core::queue_item(job.relative_path, QueueAction::Upload, QueueState::Queued);
    case MirrorJob::Kind::Download:
        return kestrun_core::queue_item(job.relative_path, QueueAction::Download, QueueState::Queued);
    case MirrorJob::Kind::RecordIndex:
    case MirrorJob::Kind::Conflict:
    case MirrorJob::Kind::ForgetIndex:
        break;
    }
    return std::nullopt;
}

double progress_percent(std::uint64_t files_done, std::uint64_t files_total, std::uint64_t bytes_done,
    std::uint64_t bytes_total, double fallback)
{
    // The casts come before the division, as integers would truncate: 50 of 200 bytes gives 25,
    // not 0. A count that overshoots its total is capped, so 3 of 2 files gives 100.
    if (bytes_total > 0)
        return std::min(100.0, static_cast<double>(bytes_done) / static_cast<double>(bytes_total) * 100.0);
    if (files_total > 0)
        return std::min(100.0, static_cast<double>(files_done) / static_cast<double>(files_total) * 100.0);
    return fallback;
}

void set_progress(
    const SharedProgress& progress, const std::string& account_id, kestrun_core::SyncProgress record)
{
    record.percent = progress_percent(
        record.files_done, record.files_total, record.bytes_done, record.bytes_total, record.percent);
    store_progress(progress, account_id, std::move(record));
}

void store_progress(
    const SharedProgress& progress, const std::string& account_id, kestrun_core::SyncProgress record)
{
    auto map = progress->lock();
    map->insert_or_assign(account_id, std::move(record));
}

void update_progress_arc(const SharedProgress& progress, TransferProgress update)
{
    kestrun_core::SyncProgress record = std::move(update.record);
    record.message = fmt::format("Transferindo {}", record.current_file);
    record.percent
        = progress_percent(record.files_done, record.files_total, record.bytes_done, record.bytes_total, 0.0);
    auto map = progress->lock();
    // Checked under the progress lock, which a stop takes after moving the generation on: either the
    // stop removes this record or this write sees the stop.
    if (update.cancels && update.cancels->generation(record.account_id) != update.generation)
        return;
    // Copied out before the record is moved in the next call, so the key does not refer into an
    // object being emptied.
    const std::string account_id = record.account_id;
    map->insert_or_assign(account_id, std::move(record));
}

} // namespace kestrun_cloud_syncd::mirror
