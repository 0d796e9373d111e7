#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/result.hpp"
#include "kestrun/core/state.hpp"
#include "mirror/account_run.hpp"
#include "mirror/engine.hpp"

// Phase A of a cycle, with the service mutex held.
namespace kestrun_cloud_syncd::mirror {

// What phase A copies out of the service for the rest of the cycle.
struct CycleStart {
    kestrun_core::AccountConfig account;
    // What the first download or the transfers are handed.
    AccountRun run;
    bool initial = false;
    // Whether the account's cycle was stopped (mirror stopped, account removed) since it started.
    [[nodiscard]] std::function<bool()> stopped() const
    {
        return [cancels = run.cancels, id = account.id, generation = run.generation] {
            return cancels->generation(id) != generation;
        };
    }
    // The account's index rows as phase A read them, and the mark taken before that read: phase B
    // plans from them only while the mark shows that nothing was written since.
    std::vector<kestrun_core::MirrorIndexEntry> index_rows;
    std::optional<kestrun_core::AppState::WriteMark> index_mark;
    // Whether phase A read the rows; otherwise the cycle reads them beside the listing.
    bool index_read = false;
};

// Phase A, with the service mutex held: checks, the account copied, stale index rows dropped, the
// folders made and the decision for the initial download.
[[nodiscard]] kestrun_core::Result<CycleStart> begin_cycle(
    EngineContext& context, const std::string& account_id);

} // namespace kestrun_cloud_syncd::mirror
