#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/result.hpp"
#include "kestrun/rclone/detect.hpp"
#include "mirror/account_run.hpp"
#include "mirror/cycle.hpp"
#include "mirror/engine.hpp"

// The first fill of an empty mirror: bulk `rclone copy` runs, then an index row for every file that is now
// the same on both sides.
namespace kestrun_cloud_syncd::mirror {

// What the cycle hands over, copied while it held the service mutex.
struct InitialCopyRequest : AccountRun {
    InitialCopyRequest() = default;
    InitialCopyRequest(AccountRun run, ServiceAccess access, CycleOutcome* filled)
        : AccountRun(std::move(run))
        , service(std::move(access))
        , outcome(filled)
    {
    }

    ServiceAccess service;
    // Filled, when given, with the paths the download refused by name, as a cycle counts failed transfers.
    CycleOutcome* outcome = nullptr;
};

// Copies the account's files into its mirror root without replacing a local file, indexes what both
// sides now hold alike, logs the event and marks the account's initial download done. Called with no
// lock held; takes the service mutex only for the indexing and the bookkeeping.
[[nodiscard]] kestrun_core::Result<void> initial_mirror_copy(const InitialCopyRequest& request);

// The arguments of every whole-tree copy of the initial download.
[[nodiscard]] std::vector<std::string> copy_extra_args(bool throttle);

// The arguments of the copy of the files lying directly in the remote's root.
[[nodiscard]] std::vector<std::string> root_files_args();

} // namespace kestrun_cloud_syncd::mirror
