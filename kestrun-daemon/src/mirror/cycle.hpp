#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kestrun/core/result.hpp"
#include "mirror/engine.hpp"

// One mirror cycle of one account: checks, listing and plan, index and conflict passes, transfers and the
// final record; and the per-account guard around it (guard.cpp), the entry point every caller uses.
namespace kestrun_cloud_syncd::mirror {

// Who asks for a cycle: that decides how one that cannot run now is answered.
enum class CycleRequest {
    // The tick, the restore and the background tasks: a cycle already running (in this process, or in
    // another one after a short wait) or a stopped account skips it with an information line.
    Background,
    // `mirror-now` and `start-mirror`: waits for another process's cycle; a stopped account fails.
    CommandLine,
    // `RunMirrorNow`: a cycle already running (here, or elsewhere after a short wait) and a stopped
    // account fail, so the caller learns that nothing ran.
    Bus,
};

// What a cycle that ran to its end leaves beside its success: the transfers that did not get across.
struct CycleOutcome {
    std::size_t failed = 0;
    // The error of the first transfer that failed, in plan order.
    std::string first_failure;
};

// One mirror cycle of the account, at most one per account at a time across every process of the user
// (the in-process set of running cycles and the account's lock file); it takes the service mutex itself
// whenever it needs it, so the caller must not hold it. Every cycle that ran leaves a final progress
// record: "done", "error" with the failure, or none at all once the account was stopped or removed.
// `outcome`, when given, receives what the transfers of a cycle that succeeded left undone.
[[nodiscard]] kestrun_core::Result<void> run_mirror_cycle_shared(const ServiceAccess& service,
    const std::string& account_id, CycleRequest request, CycleOutcome* outcome = nullptr);

// One cycle without the per-account guard. Takes the service mutex for short steps only: to begin, to
// settle the plan (again after the content comparisons it needs), to record each conflict set aside and
// to record the outcome; never while rclone lists or compares, the initial download runs or transfers run.
[[nodiscard]] kestrun_core::Result<void> run_mirror_engine_shared(const ServiceAccess& service,
    const std::string& account_id, CycleRequest request, CycleOutcome* outcome = nullptr);

// Gives the memory freed since the last time back to the system, on a thread of its own, once the
// cycles' frees running aside are done (the last of them does it then).
void give_memory_back();

// The last error a cycle leaves when some of its transfers failed.
[[nodiscard]] std::string failed_transfers_text(std::size_t failed, std::string_view first_error);

} // namespace kestrun_cloud_syncd::mirror
