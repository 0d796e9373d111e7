#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// rclone's transfer statistics as its remote-control interface reports them.
namespace kestrun_rclone {

// One transfer in progress.
struct Transferring {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t bytes = 0;
    double percentage = 0.0;
    double speed = 0.0;
};

// The answer of "/core/stats". Missing keys take the defaults below; unknown keys are ignored.
struct CoreStats {
    std::uint64_t bytes = 0;
    std::uint64_t errors = 0;
    std::uint64_t transfers = 0;
    std::uint64_t checks = 0;
    std::uint64_t deleted_dirs = 0;
    std::uint64_t deletes = 0;
    std::uint64_t renames = 0;
    double transfer_time = 0.0;
    double speed = 0.0;
    std::optional<double> bytes_per_sec;
    std::optional<std::vector<Transferring>> transferring;
    double elapsed_time = 0.0;
};

// Reads a "/core/stats" answer. Counters accept only non-negative integers, rates any number; a value
// of another type is an error naming the key. JSON null reads as absent for the two optional keys.
[[nodiscard]] std::expected<CoreStats, std::string> read_core_stats(const nlohmann::json& value);
[[nodiscard]] std::expected<Transferring, std::string> read_transferring(const nlohmann::json& value);

// How many files a mount still has to upload, from its "/vfs/stats" answer: "uploadsInProgress" plus
// "uploadsQueued" of its "diskCache". None when the answer has no such counts (no disk cache, another
// shape, a value that is not a non-negative integer).
[[nodiscard]] std::optional<std::uint64_t> pending_uploads(const nlohmann::json& vfs_stats);

// The transfer statistics together with the VFS statistics (null when those could not be read).
struct StatsSnapshot {
    CoreStats core;
    nlohmann::json vfs;
};

} // namespace kestrun_rclone
