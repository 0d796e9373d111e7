#pragma once

#include <string_view>

#include "kestrun/core/result.hpp"
#include "kestrun/core/state.hpp"
#include "mirror/plan.hpp"

namespace kestrun_cloud_syncd::mirror {

// Uploads of ours over a cloud file that were started and not seen through (AppState's uploads
// started). A copy that fails or is cut can take the cloud's file away; the plan would then keep the
// local file as one deleted in the cloud, every cycle, and the newest version would never go up. Such
// a path is planned as an upload instead (one that never replaces a cloud file that appeared since).
// A mark whose cloud file is listed again, or whose local file is gone, has done its work and goes.
// With a listing that did not cover everything, marks of unlisted paths wait for a complete one.
[[nodiscard]] kestrun_core::Result<void> resume_cut_uploads(kestrun_core::AppState& state,
    std::string_view account_id, Plan& plan, const RemoteMap& remote, const ListingCoverage& coverage);

} // namespace kestrun_cloud_syncd::mirror
