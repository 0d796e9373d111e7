#include "mirror/plan.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "mirror/agreement.hpp"
#include "mirror/conflicts.hpp"
#include "mirror/plan_detail.hpp"

namespace kestrun_cloud_syncd::mirror {

using detail::Candidate;
using detail::CaseClashes;
using detail::Coverage;
using detail::find_in;
using detail::Renamed;
using detail::ScopeTest;
using detail::Verdict;

namespace {

    // How far apart the two times of a pair taken for one file could be in rows of earlier versions.
    constexpr std::uint64_t kLegacySameFileSeconds = 2;

    // Old rows were written when a pair of equal sizes with times this close was taken for one file, so
    // such a row may stand for two different contents.
    bool times_close(std::int64_t a, std::int64_t b)
    {
        // In unsigned arithmetic the difference cannot overflow.
        const auto ua = static_cast<std::uint64_t>(a);
        const auto ub = static_cast<std::uint64_t>(b);
        return (a >= b ? ua - ub : ub - ua) <= kLegacySameFileSeconds;
    }

    // Sizes that prove the contents differ: both known and not equal.
    bool sizes_differ(const LocalFile& local, const RemoteFile& remote)
    {
        return remote.size_known && local.size != remote.size;
    }

    // The pair's content decides: by a verdict on exactly these two sides, else the pair waits for one.
    void by_content(const std::string& path, const LocalFile& local, const RemoteFile& remote,
        const ContentVerdicts& verdicts, Plan& out)
    {
        const auto found = verdicts.find(path);
        if (found == verdicts.end() || found->second.local_size != local.size
            || found->second.local_mtime != local.mtime || !(found->second.remote == remote)
            || !same_listed_time(found->second.remote, remote)) {
            out.to_compare.push_back({ path, local, remote });
            return;
        }
        if (found->second.same)
            out.jobs.push_back(MirrorJob::record_agreed(path, local, remote));
        else
            out.jobs.push_back(MirrorJob::conflict(path));
    }

    // An indexed pair that its row cannot vouch for on some side: the content decides. The same bytes
    // on both sides is agreement, recorded again as seen now; different bytes are carried from the side
    // that differs when the other is known unchanged, and are otherwise a conflict (both kept).
    void by_content_agreed(const std::string& path, const LocalFile& local, const RemoteFile& remote,
        SideState here, SideState there, const ContentVerdicts& verdicts, Plan& out)
    {
        bool same = false;
        if (!sizes_differ(local, remote)) {
            const auto found = verdicts.find(path);
            if (found == verdicts.end() || found->second.local_size != local.size
                || found->second.local_mtime != local.mtime || !(found->second.remote == remote)
                || !same_listed_time(found->second.remote, remote)) {
                out.to_compare.push_back({ path, local, remote });
                return;
            }
            same = found->second.same;
        }
        if (same)
            out.jobs.push_back(MirrorJob::record_agreed(path, local, remote));
        else if (there == SideState::Unchanged)
            out.jobs.push_back(MirrorJob::upload(path, remote));
        else if (here == SideState::Unchanged)
            out.jobs.push_back(MirrorJob::download(path, remote, local));
        else
            out.jobs.push_back(MirrorJob::conflict(path));
    }

    void plan_one(const Candidate& candidate, const Coverage& coverage, const ContentVerdicts& verdicts,
        std::int64_t cloud_step_ns, Plan& out)
    {
        const std::string& path = *candidate.path;
        const LocalFile* local = candidate.local;
        const IndexedFile* index = candidate.index;
        const RemoteFile* remote = candidate.remote;

        if (local && index && remote) {
            SideState here = local_state(*local, *index);
            SideState there = remote_state(*remote, *index, cloud_step_ns);
            // Beside a change on the other side, a mere doubt is no unseen edit; a cloud time moved by more
            // than the provider's rounding is one, and only the content can say which side to keep.
            if (here == SideState::Changed && there == SideState::Unsure
                && !cloud_time_moved(*remote, *index, cloud_step_ns))
                there = SideState::Unchanged;
            if (there == SideState::Changed && here == SideState::Unsure)
                here = SideState::Unchanged;
            if (here != SideState::Unchanged && here != SideState::Changed) {
                by_content_agreed(path, *local, *remote, here, there, verdicts, out);
                return;
            }
            if (there != SideState::Unchanged && there != SideState::Changed) {
                by_content_agreed(path, *local, *remote, here, there, verdicts, out);
                return;
            }
            const bool local_changed = here == SideState::Changed;
            const bool remote_changed = there == SideState::Changed;
            if (local_changed && remote_changed) {
                // The same edit made on both sides is no conflict.
                if (sizes_differ(*local, *remote))
                    out.jobs.push_back(MirrorJob::conflict(path));
                else
                    by_content(path, *local, *remote, verdicts, out);
            } else if (local_changed) {
                out.jobs.push_back(MirrorJob::upload(path, *remote));
            } else if (remote_changed) {
                const bool legacy_guess = !index->remote_mtime_secs && !sizes_differ(*local, *remote)
                    && times_close(remote->mtime_secs, index->mtime_secs);
                if (legacy_guess)
                    by_content(path, *local, *remote, verdicts, out);
                else
                    out.jobs.push_back(MirrorJob::download(path, *remote, *local));
            }
            return;
        }
        if (local && index) {
            out.warnings.push_back({ PlanWarning::Kind::KeptAbsentRemotely, { path } });
            return;
        }
        if (local && remote) {
            if (sizes_differ(*local, *remote))
                out.jobs.push_back(MirrorJob::conflict(path));
            else
                by_content(path, *local, *remote, verdicts, out);
            return;
        }
        if (local) {
            // Not listed is not proof of absence: an upload could replace a remote file nobody saw.
            if (coverage.covers(path))
                out.jobs.push_back(MirrorJob::upload(path));
            else
                ++out.held_back;
            return;
        }
        if (remote) {
            out.jobs.push_back(MirrorJob::download(path, *remote));
            return;
        }
        if (coverage.covers(path))
            out.jobs.push_back(MirrorJob::forget_index(path));
        else
            ++out.held_back;
    }

    // A file renamed in case only on one side, on a cloud that ignores case: the cloud's item under its
    // own name, the local file under its own, and the row under the cloud's name.
    void plan_renamed(const Candidate& on_pc, const Candidate& in_cloud, Plan& out)
    {
        const LocalFile& local = *on_pc.local;
        const IndexedFile& index = in_cloud.index ? *in_cloud.index : *on_pc.index;
        const RemoteFile& remote = *in_cloud.remote;
        if (!in_cloud.index) {
            // Renamed in the cloud: the row moves to the cloud's name first, so that whatever the
            // transfer below does, the next cycle finds the pair as after a rename on the PC.
            out.jobs.push_back(MirrorJob::record_index(*in_cloud.path, index.size, index.mtime_secs,
                index.remote_size_or_local(), index.remote_mtime_or_local()));
            out.jobs.push_back(MirrorJob::forget_index(*on_pc.path));
        }
        const bool local_changed = local.size != index.size || local.mtime != index.mtime_secs;
        const bool remote_changed = remote.size != index.remote_size_or_local()
            || remote.mtime_secs != index.remote_mtime_or_local();
        if (local_changed && remote_changed) {
            out.jobs.push_back(MirrorJob::conflict(*in_cloud.path, *on_pc.path));
        } else if (local_changed) {
            MirrorJob job = MirrorJob::upload(*in_cloud.path, remote);
            job.local_relative_path = *on_pc.path;
            out.jobs.push_back(std::move(job));
        } else if (remote_changed) {
            MirrorJob job = MirrorJob::download(*in_cloud.path, remote, local);
            job.local_relative_path = *on_pc.path;
            out.jobs.push_back(std::move(job));
        }
    }

} // namespace

Plan plan(const LocalMap& local, const IndexMap& index, const RemoteMap& remote, const SyncScope& scope,
    const ListingCoverage& listing, const ContentVerdicts& verdicts, const LocalFolders* local_folders)
{
    return plan(prepare_local_side(local, index, scope), local, index, remote, scope, listing, verdicts,
        local_folders);
}

Plan plan(const LocalSide& local_side, const LocalMap& local, const IndexMap& index, const RemoteMap& remote,
    const SyncScope& scope, const ListingCoverage& listing, const ContentVerdicts& verdicts,
    const LocalFolders* local_folders)
{
    Plan out;
    // Each path once. The later passes are skipped when the earlier ones met every key of their map,
    // as in a cycle where nothing changed.
    detail::RemotePass paired = detail::pair_with_remote(
        local_side, remote, std::max({ local.size(), index.size(), remote.size() }));
    std::vector<Candidate> candidates = std::move(paired.candidates);
    const std::size_t remote_met = paired.remote_met;
    out.warnings = local_side.warnings;
    std::size_t index_met = local_side.index_met;
    ScopeTest in_scope(scope);
    const auto consider = [&](const Candidate& candidate) {
        switch (detail::classify(*candidate.path, in_scope)) {
        case Verdict::Plan:
            candidates.push_back(candidate);
            break;
        case Verdict::Unsafe:
            out.warnings.push_back({ PlanWarning::Kind::UnsafePath, { *candidate.path } });
            break;
        case Verdict::Skip:
            break;
        }
    };
    if (remote_met < remote.size()) {
        for (const auto& [path, file] : remote) {
            if (local.contains(path))
                continue;
            const Candidate candidate { &path, nullptr, find_in(index, path), &file };
            index_met += candidate.index ? 1 : 0;
            consider(candidate);
        }
    }
    if (index_met < index.size()) {
        for (const auto& [path, row] : index) {
            if (!local.contains(path) && !remote.contains(path))
                consider({ &path, nullptr, &row, nullptr });
        }
    }

    const std::vector<bool> held
        = detail::find_type_clashes(candidates, local, remote, local_folders, out.warnings);
    CaseClashes clashes;
    if (scope.names_ignore_case)
        clashes = detail::find_case_clashes(candidates, out.warnings);

    const Coverage coverage(listing);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if ((!held.empty() && held[i]) || (!clashes.set_apart.empty() && clashes.set_apart[i]))
            continue;
        plan_one(candidates[i], coverage, verdicts, scope.cloud_time_step_ns, out);
    }
    for (const Renamed& pair : clashes.renamed) {
        if (held.empty() || (!held[pair.local] && !held[pair.remote]))
            plan_renamed(candidates[pair.local], candidates[pair.remote], out);
    }
    std::sort(out.jobs.begin(), out.jobs.end(),
        [](const MirrorJob& a, const MirrorJob& b) { return a.relative_path < b.relative_path; });
    std::sort(out.to_compare.begin(), out.to_compare.end(),
        [](const ContentCheck& a, const ContentCheck& b) { return a.relative_path < b.relative_path; });
    std::sort(out.warnings.begin(), out.warnings.end(), [](const PlanWarning& a, const PlanWarning& b) {
        return std::tie(a.paths, a.kind) < std::tie(b.paths, b.kind);
    });
    return out;
}

} // namespace kestrun_cloud_syncd::mirror
