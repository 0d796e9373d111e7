/*
 * Adjusts a finished plan with the marks the database keeps for uploads that were started. Each
 * marked path is either ready to be cleared, left for a later cycle, or turned from a warning into
 * an upload job. The marks to clear are gathered in the loop and removed in one call at the end.
 */
#include "mirror/cut_uploads.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "kestrun/core/log.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace {

    namespace log = kestrun_core::log;
    using kestrun_core::Error;
    using kestrun_core::Result;

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::mirror";

    // Takes the path out of the plan's "kept, absent in the cloud" warnings; whether it was there.
    bool take_kept_absent(Plan& plan, const std::string& path)
    {
        const auto found = std::ranges::find_if(plan.warnings, [&](const PlanWarning& warning) {
            return warning.kind == PlanWarning::Kind::KeptAbsentRemotely && warning.paths.size() == 1
                && warning.paths.front() == path;
        });
        if (found == plan.warnings.end())
            return false;
        plan.warnings.erase(found);
        return true;
    }

} // namespace

Result<void> resume_cut_uploads(kestrun_core::AppState& state, std::string_view account_id, Plan& plan,
    const RemoteMap& remote, const ListingCoverage& coverage)
{
    auto marked = state.list_uploads_started(account_id);
    if (!marked)
        return std::unexpected(Error(marked.error()));
    if (marked->empty())
        return {};
    // Only a listing without gaps proves that an unlisted path is absent from the cloud.
    const bool listing_whole = coverage.complete && coverage.skipped.empty();
    std::vector<std::string> done;
    for (const std::string& path : *marked) {
        if (remote.contains(path)) {
            // Being listed is proof enough even when the listing is partial.
            done.push_back(path);
            continue;
        }
        if (!listing_whole)
            continue;
        if (!take_kept_absent(plan, path)) {
            // Nothing kept here: the local file is gone too, or the plan already carries the path.
            done.push_back(path);
            continue;
        }
        log::warn(kTarget, "envio interrompido deixou a nuvem sem o arquivo — enviando de novo",
            { { "account_id", account_id }, { "rel", path } });
        // The mark is not added to `done`: it stays until a later cycle lists the file, so an
        // upload cut again is planned again.
        plan.jobs.push_back(MirrorJob::upload(path));
    }
    // The new jobs were appended at the end; sorting puts them back in path order among the
    // others.
    std::ranges::sort(plan.jobs, {}, &MirrorJob::relative_path);
    if (done.empty())
        return {};
    if (auto cleared = state.clear_uploads_started(account_id, done); !cleared)
        return std::unexpected(Error(cleared.error()));
    return {};
}

} // namespace kestrun_cloud_syncd::mirror
