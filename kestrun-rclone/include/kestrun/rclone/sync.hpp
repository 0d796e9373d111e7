#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/rclone/transfer_log.hpp"

namespace kestrun_rclone {

// How a single-file copy that did not fail ended: copied, or refused with a failure rclone tolerates.
enum class CopyOutcome { Copied, Tolerated };

// A caller's options for `copy` and `copyto`.
struct SyncOptions {
    bool dry_run = false;
    std::optional<std::string> bwlimit {}; // rclone's bandwidth syntax, passed unchanged
    std::optional<std::uint32_t> checkers {}; // `copy` only
    std::optional<std::uint32_t> transfers {}; // `copy` only
    std::vector<std::string> extra_args {}; // appended last, in order
    // `copy` only: given, rclone reports its figures every second, each to this reader.
    StatsSink on_stats {};
};

} // namespace kestrun_rclone
