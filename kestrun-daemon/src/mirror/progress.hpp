#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrun/core/guarded.hpp"
#include "kestrun/core/status.hpp"
#include "mirror/cancel.hpp"

// The live transfer list of one cycle, the progress records built from it and the map that holds each
// account's record. Lock order: the service mutex may be held while a queue or the progress map is
// locked, never the reverse; the queue lock and the progress lock are never held together.
namespace kestrun_cloud_syncd::mirror {

// Live progress per account id, reachable without the service mutex through a copy of the handle.
using ProgressMap = std::unordered_map<std::string, kestrun_core::SyncProgress>;
using SharedProgress = std::shared_ptr<kestrun_core::Guarded<ProgressMap>>;

struct MirrorJob;

// The items of one cycle in their order of creation; nothing is ever removed. Shared between the cycle
// and its transfer workers.
class LiveQueue {
public:
    static constexpr std::size_t kQueueLimit = 80;
    static constexpr std::size_t kRecentLimit = 40;

    // What a progress record shows of the list.
    struct Snapshot {
        // "queued" and "active" items in list order, the first kQueueLimit of them.
        std::vector<kestrun_core::SyncQueueItem> queue;
        // "done" and "error" items from the end of the list backwards, at most kRecentLimit.
        std::vector<kestrun_core::SyncQueueItem> recent;
    };

    explicit LiveQueue(std::vector<kestrun_core::SyncQueueItem> items);
    LiveQueue(const LiveQueue&) = delete;
    LiveQueue& operator=(const LiveQueue&) = delete;

    [[nodiscard]] static std::shared_ptr<LiveQueue> single(
        std::string path, kestrun_core::QueueAction action, kestrun_core::QueueState state);
    // One "queued" item per transfer job, in the jobs' order; other kinds give none.
    [[nodiscard]] static std::shared_ptr<LiveQueue> from_jobs(const std::vector<MirrorJob>& jobs);

    // Changes the first item with exactly this path; an unknown path changes nothing.
    void set_state(std::string_view path, kestrun_core::QueueState state);
    // Copies only the items it returns, so a record costs the same however long the cycle is.
    [[nodiscard]] Snapshot snapshot() const;

private:
    void file(std::size_t index);
    void unfile(std::size_t index);

    mutable std::mutex mutex_;
    std::vector<kestrun_core::SyncQueueItem> items_;
    // The first item of each path.
    std::unordered_map<std::string, std::size_t> first_by_path_;
    // Positions of the items whose state puts them in the queue part or the recent part.
    std::set<std::size_t> pending_;
    std::set<std::size_t> finished_;
};

using SharedLiveQueue = std::shared_ptr<LiveQueue>;

// The queue item of a transfer job: "upload" or "download", "queued". None for other kinds.
[[nodiscard]] std::optional<kestrun_core::SyncQueueItem> job_to_queue_item(const MirrorJob& job);

// The percentage of a record: the bytes ratio when a byte total is known, else the files ratio, else
// `fallback`; at most 100.
[[nodiscard]] double progress_percent(std::uint64_t files_done, std::uint64_t files_total,
    std::uint64_t bytes_done, std::uint64_t bytes_total, double fallback);

// What a transfer worker reports of itself: the record but for its message and percent, which the
// update writes.
struct TransferProgress {
    kestrun_core::SyncProgress record;
    // The cycle's cancel generation: once the account's moves on (stopped, removed), the record is
    // dropped, so a stopped account never shows "syncing" again. No handle: always stored.
    SharedCycleCancels cancels {};
    std::uint64_t generation = 0;
};

// Stores a worker's record ("Transferindo {file}", percent by the rule with 0 as fallback) without the
// service object: workers never take the service mutex.
// "arc": the shared, reference-counted progress map (SharedProgress) it writes into, under that map's lock.
void update_progress_arc(const SharedProgress& progress, TransferProgress update);

// Stores an account's progress record whole, its percentage worked out from its counts first (the
// record's own percent when it has no totals).
void set_progress(
    const SharedProgress& progress, const std::string& account_id, kestrun_core::SyncProgress record);

// Stores a record whole under the account, replacing any earlier one.
void store_progress(
    const SharedProgress& progress, const std::string& account_id, kestrun_core::SyncProgress record);

} // namespace kestrun_cloud_syncd::mirror
