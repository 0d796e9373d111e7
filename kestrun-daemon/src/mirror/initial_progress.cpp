/*
 * Turns the running figures of a copy into progress records on a background thread. The copy side
 * writes the step text and the figures, and each tick takes its own copy of them, of the queue and
 * of the request's labels to build one record and store it. Each shared object has its own mutex,
 * held only for a short read or write, so one record may mix values from slightly different
 * moments.
 */
#include "mirror/initial_progress.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <limits>
#include <stop_token>
#include <utility>

#include "kestrun/core/log.hpp"
#include "kestrun/core/thread.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace log = kestrun_core::log;
using kestrun_core::SyncPhase;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::mirror";
    // Placing and indexing follow the copy: only the final record says 100.
    constexpr double kLastCopyPercent = 99.0;

} // namespace

void StepText::set(std::string text)
{
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

std::string StepText::get() const
{
    std::lock_guard lock(mutex_);
    return text_;
}

kestrun_rclone::StatsSink CopyFigures::reader()
{
    return [this](const kestrun_rclone::TransferStats& stats) {
        std::lock_guard lock(mutex_);
        // The first report, even one of zero files, switches records from the clock alone to real
        // figures.
        seen_.copied = true;
        // A figure never goes back: the copies' sum only grows.
        seen_.files_done += stats.files - std::min(stats.files, current_.files);
        // Only the rise above this copy's highest report is added: 3 files, then 5, add 3 and 2,
        // and a late 4 adds 0 instead of wrapping the unsigned subtraction.
        seen_.bytes_done += stats.bytes - std::min(stats.bytes, current_.bytes);
        current_.files = std::max(current_.files, stats.files);
        current_.bytes = std::max(current_.bytes, stats.bytes);
    };
}

void CopyFigures::copy_ended()
{
    std::lock_guard lock(mutex_);
    // The next copy counts from 0 again; with the old maximum of 5 left here, its first 5 files
    // would add nothing to the sum.
    current_ = {};
}

void CopyFigures::set_totals(std::uint64_t files, std::uint64_t bytes)
{
    std::lock_guard lock(mutex_);
    seen_.totals = true;
    seen_.files_total = files;
    seen_.bytes_total = bytes;
}

CopyFigures::Seen CopyFigures::seen() const
{
    std::lock_guard lock(mutex_);
    return seen_;
}

kestrun_core::SyncProgress ticker_record(const InitialCopyRequest& request, const LiveQueue::Snapshot& lists,
    const std::string& step, std::uint32_t ticks, const CopyFigures::Seen& seen)
{
    kestrun_core::SyncProgress record;
    record.account_id = request.account_id;
    record.account_label = request.account_label;
    record.phase = to_text(SyncPhase::Syncing);
    record.message = fmt::format("{} ({})", step, request.account_label);
    // Tick 1 gives 6.5 and tick 58 reaches the cap of 92.
    const double clock = std::min(5.0 + 1.5 * ticks, 92.0);
    if (seen.copied) {
        record.files_done = seen.files_done;
        record.bytes_done = seen.bytes_done;
    }
    // Until the totals arrive the record shows the amounts done, but its percentage still comes
    // from the clock.
    if (seen.copied && seen.totals) {
        record.files_total = seen.files_total;
        record.bytes_total = seen.bytes_total;
        // The listing may hold files the copy leaves out (metadata noise): the share stops short of 100.
        record.percent = std::min(progress_percent(record.files_done, record.files_total, record.bytes_done,
                                      record.bytes_total, clock),
            kLastCopyPercent);
    } else {
        record.percent = clock;
    }
    record.queue = lists.queue;
    record.recent = lists.recent;
    return record;
}

Ticker::Ticker(const InitialCopyRequest& request, SharedLiveQueue queue, const StepText& step,
    const CopyFigures& figures)
{
    // The thread keeps references to the request, step and figures, so they must outlive the
    // ticker; the queue handle is moved into it.
    auto started = kestrun_core::start_stoppable_thread("quillmere-tick",
        [&request, queue = std::move(queue), &step, &figures, this](
            const std::stop_token& stop) { run(stop, request, queue, step, figures); });
    if (started)
        thread_ = std::move(*started);
    else
        log::debug(kTarget, "progresso do download inicial sem thread", { { "error", started.error() } });
}

void Ticker::stop()
{
    // Covers a thread that never started and a second call, such as the destructor's after an
    // explicit stop.
    if (!thread_.joinable())
        return;
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
}

void Ticker::run(const std::stop_token& stop, const InitialCopyRequest& request, const SharedLiveQueue& queue,
    const StepText& step, const CopyFigures& figures)
{
    std::uint32_t ticks = 0;
    std::mutex pause;
    while (true) {
        {
            std::unique_lock lock(pause);
            // The predicate is always false, so the wait ends only after two seconds or on a stop
            // request, which the second test detects.
            if (wake_.wait_for(lock, stop, std::chrono::seconds(2), [] { return false; })
                || stop.stop_requested())
                return;
        }
        // Saturates instead of wrapping, which would throw the clock back to its start.
        if (ticks < std::numeric_limits<std::uint32_t>::max())
            ++ticks;
        store_progress(request.progress, request.account_id,
            ticker_record(request, queue->snapshot(), step.get(), ticks, figures.seen()));
    }
}

} // namespace kestrun_cloud_syncd::mirror
