#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The error output of a transfer run with rclone's statistics on it (`--use-json-log`): the statistics
// lines go to a reader as figures, every other line is kept as rclone would have written it as text, so
// the errors read and are checked as before.
namespace kestrun_rclone {

// What one statistics line says of the whole run so far.
struct TransferStats {
    std::uint64_t bytes = 0; // bytes copied, those of files still in flight included
    std::uint64_t files = 0; // files copied whole
    std::uint64_t total_bytes = 0; // what rclone has found to copy so far
    std::uint64_t total_files = 0;
};

using StatsSink = std::function<void(const TransferStats&)>;

// The options that make rclone write its statistics every second as such lines.
[[nodiscard]] std::vector<std::string> transfer_stats_args();

class TransferLog {
public:
    explicit TransferLog(StatsSink on_stats);

    // A piece of standard error as it arrives.
    void feed(std::string_view piece);
    // The text of every line that was not a statistics line (the last 1 MiB of it), ill-formed UTF-8
    // replaced; a last line without its end is counted in.
    [[nodiscard]] std::string text();

private:
    void line(std::string_view whole);
    void keep(std::string_view text);

    StatsSink on_stats_;
    std::string partial_;
    bool overlong_ = false;
    std::string kept_;
};

} // namespace kestrun_rclone
