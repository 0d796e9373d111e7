#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kestrun/core/result.hpp"
#include "service.hpp"

// One mirror cycle of one account: checks, listing and plan, index and conflict passes, transfers and the
// final record. run_mirror_cycle_shared (service.hpp) is the guarded entry point every caller uses.
namespace kestrun_cloud_syncd::mirror {

// One cycle without the per-account guard. Takes the service mutex for its three short phases only,
// never while rclone lists, the initial download runs or transfers run.
[[nodiscard]] kestrun_core::Result<void> run_mirror_engine_shared(
    const SharedService& service, const std::string& account_id);

// The last error a cycle leaves when some of its transfers failed.
[[nodiscard]] std::string failed_transfers_text(std::size_t failed, std::string_view first_error);

} // namespace kestrun_cloud_syncd::mirror
