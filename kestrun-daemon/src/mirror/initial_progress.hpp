#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "kestrun/rclone/transfer_log.hpp"
#include "mirror/initial_copy.hpp"
#include "mirror/progress.hpp"

// What the account's record shows while the first download copies: rclone's own figures against the
// listing's totals once they come, a clock until then.
namespace kestrun_cloud_syncd::mirror {

// The text a ticker shows, shared between the run and its ticker.
class StepText {
public:
    void set(std::string text);
    [[nodiscard]] std::string get() const;

private:
    mutable std::mutex mutex_;
    std::string text_ { "Baixando espelho inicial…" };
};

// The figures of a first download: what rclone says it has copied, summed over its copies one after
// another (each counts from 0), and the totals of the remote listing once the listing is whole.
class CopyFigures {
public:
    struct Seen {
        bool copied = false; // rclone has said what it copied
        std::uint64_t files_done = 0;
        std::uint64_t bytes_done = 0;
        bool totals = false; // the listing is whole
        std::uint64_t files_total = 0;
        std::uint64_t bytes_total = 0;
    };

    // The reader of one copy's figures; the copies of a run follow one another.
    [[nodiscard]] kestrun_rclone::StatsSink reader();
    // Ends the copy being read: what it copied stays counted.
    void copy_ended();
    void set_totals(std::uint64_t files, std::uint64_t bytes);
    [[nodiscard]] Seen seen() const;

private:
    mutable std::mutex mutex_;
    Seen seen_;
    kestrun_rclone::TransferStats current_;
};

// Keeps the account's record moving while rclone copies, every 2 s: with rclone's figures, the files
// and bytes copied (and the share of the listing's totals once known); without them, a clock of 6.5 %
// and 1.5 % more per tick up to 92 %. Touches only the progress map, the queue, the step text and the
// figures; stops (and is joined) with the copy.
class Ticker {
public:
    // Without a thread of its own the record simply moves less often.
    Ticker(const InitialCopyRequest& request, SharedLiveQueue queue, const StepText& step,
        const CopyFigures& figures);
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;
    ~Ticker() { stop(); }

    void stop();

private:
    void run(const std::stop_token& stop, const InitialCopyRequest& request, const SharedLiveQueue& queue,
        const StepText& step, const CopyFigures& figures);

    std::condition_variable_any wake_;
    std::jthread thread_;
};

// A ticker's record after the given number of ticks.
[[nodiscard]] kestrun_core::SyncProgress ticker_record(const InitialCopyRequest& request,
    const LiveQueue::Snapshot& lists, const std::string& step, std::uint32_t ticks,
    const CopyFigures::Seen& seen);

} // namespace kestrun_cloud_syncd::mirror
