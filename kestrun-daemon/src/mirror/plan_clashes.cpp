/*
 * Finds the candidates that the plan of single paths must leave alone: a path that is a file on
 * one side and a folder on the other, and names that differ only in letter case. Both functions
 * read the same candidate list and answer with flags in its order, adding to the caller's
 * warnings. The first collects the points of conflict, then marks what lies at or below them. The
 * second sorts hashes of case-folded keys and compares only keys whose hashes match.
 */
#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrun/core/text.hpp"
#include "mirror/plan.hpp"
#include "mirror/plan_detail.hpp"

namespace kestrun_cloud_syncd::mirror::detail {

using kestrun_core::ascii_equal_ignoring_case;
using kestrun_core::ascii_lower_case;

namespace {

    struct FoldedHash {
        using is_transparent = void;
        // Has to fold the same way as FoldedEqual: keys that compare equal but hash apart would
        // land in different runs and never be compared.
        std::size_t operator()(std::string_view text) const
        {
            std::size_t hash = 14695981039346656037ULL;
            for (const char c : text)
                hash = (hash ^ static_cast<unsigned char>(ascii_lower_case(c))) * 1099511628211ULL;
            return hash;
        }
    };
    struct FoldedEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const
        {
            return ascii_equal_ignoring_case(a, b);
        }
    };

} // namespace

std::vector<bool> find_type_clashes(const std::vector<Candidate>& candidates, const LocalMap& local,
    const RemoteMap& remote, const LocalFolders* local_folders, std::vector<PlanWarning>& warnings)
{
    // Built at the first lookup that needs it, and only when the caller passed no folder set.
    std::optional<LocalFolders> derived;
    const auto local_folder = [&](const std::string& path) {
        if (local_folders)
            return local_folders->contains(path);
        if (!derived) {
            derived.emplace();
            for (const auto& [file, meta] : local) {
                // For a/b/c.txt this adds a/b, then a. A folder already present had its parents
                // added with it, so the climb stops there. Without slash > 0, slash - 1 could wrap
                // to npos and restart the search from the end.
                for (auto slash = file.rfind('/'); slash != std::string::npos && slash > 0;
                     slash = file.rfind('/', slash - 1)) {
                    if (!derived->insert(file.substr(0, slash)).second)
                        break;
                }
            }
        }
        return derived->contains(path);
    };
    std::unordered_map<std::string, PlanWarning::Kind, kestrun_core::TextHash, std::equal_to<>> points;
    for (const Candidate& candidate : candidates) {
        // Skips paths that both sides hold and paths that only the index knows.
        if ((candidate.local == nullptr) == (candidate.remote == nullptr))
            continue;
        const std::string& path = *candidate.path;
        if (candidate.remote && local_folder(path)) {
            points.emplace(path, PlanWarning::Kind::FolderOnThePc);
            continue;
        }
        // A folder on this side whose path the other side holds as a file.
        for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            std::string ancestor = path.substr(0, slash);
            // A local docs/a.txt against a remote file docs makes docs the point, with the folder
            // on the PC; the reverse gives the folder in the cloud.
            const bool file_there = candidate.local ? remote.contains(ancestor) : local.contains(ancestor);
            if (file_there) {
                points.emplace(std::move(ancestor),
                    candidate.local ? PlanWarning::Kind::FolderOnThePc : PlanWarning::Kind::FolderInTheCloud);
                break;
            }
        }
    }
    // An empty result means no clash at all, so callers must check for it before indexing by
    // candidate.
    if (points.empty())
        return {};
    std::vector<bool> held(candidates.size(), false);
    // Tests all candidates, two-sided and index-only ones too. The point docs holds docs and
    // docs/a.txt but not docs2/a.txt, since prefixes are cut only at slashes.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string_view path = *candidates[i].path;
        bool under = points.contains(path);
        for (auto slash = path.rfind('/'); !under && slash != std::string_view::npos && slash > 0;
             slash = path.rfind('/', slash - 1))
            under = points.contains(path.substr(0, slash));
        held[i] = under;
    }
    for (auto& [path, kind] : points)
        warnings.push_back({ kind, { path } });
    return held;
}

CaseClashes find_case_clashes(const std::vector<Candidate>& candidates, std::vector<PlanWarning>& warnings)
{
    // ASCII paths are their own keys, compared without case; others are keyed by their lower case.
    std::deque<std::string> lowered;
    // Views into the candidates' paths or into lowered, which is a deque because its strings stay
    // in place as it grows.
    std::vector<std::string_view> folded;
    folded.reserve(candidates.size());
    for (const Candidate& candidate : candidates) {
        const std::string& path = *candidate.path;
        folded.emplace_back(
            is_ascii(path) ? std::string_view(path) : lowered.emplace_back(kestrun_core::lower_case(path)));
    }
    // Sorting the keys' hashes finds the few paths that may share a key at the cost of one pass
    // over their bytes; only those are compared.
    std::vector<std::pair<std::size_t, std::size_t>> hashed; // (hash of the key, candidate)
    hashed.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i)
        hashed.emplace_back(FoldedHash {}(folded[i]), i);
    std::sort(hashed.begin(), hashed.end());

    CaseClashes found;
    std::vector<bool>& clashes = found.set_apart;
    clashes.assign(candidates.size(), false);
    std::vector<std::size_t> run;
    std::vector<std::size_t> group;
    for (std::size_t begin = 0; begin < hashed.size();) {
        std::size_t end = begin + 1;
        while (end < hashed.size() && hashed[end].first == hashed[begin].first)
            ++end;
        run.clear();
        for (std::size_t at = begin; at < end; ++at)
            run.push_back(hashed[at].second);
        begin = end;
        // Split the run into groups of equal keys; a group with two local or remote names clashes.
        while (run.size() > 1) {
            group.clear();
            const std::string_view key = folded[run.front()];
            // Moves the paths equal to the key from the run to the group. The front path equals
            // itself, so each pass shrinks the run and the loop ends, even when different keys
            // share a hash.
            std::erase_if(run, [&](std::size_t i) {
                if (!FoldedEqual {}(folded[i], key))
                    return false;
                group.push_back(i);
                return true;
            });
            // Index-only paths do not count: an old spelling left in the index beside one live
            // name is no clash.
            const auto names = std::count_if(group.begin(), group.end(),
                [&](std::size_t i) { return candidates[i].local || candidates[i].remote; });
            if (names < 2)
                continue;
            // Local-only Report.txt with a row and remote-only report.txt without one become a
            // Renamed pair and give no warning. Two rows, no row or a third spelling, even an
            // index-only one, lead to the warning below.
            if (group.size() == 2) {
                const auto local_only
                    = [&](std::size_t i) { return candidates[i].local && !candidates[i].remote; };
                const auto remote_only
                    = [&](std::size_t i) { return candidates[i].remote && !candidates[i].local; };
                // Exactly one of the two names has a row.
                const bool one_row
                    = (candidates[group[0]].index == nullptr) != (candidates[group[1]].index == nullptr);
                std::optional<Renamed> renamed;
                if (one_row && local_only(group[0]) && remote_only(group[1]))
                    renamed = Renamed { group[0], group[1] };
                else if (one_row && local_only(group[1]) && remote_only(group[0]))
                    renamed = Renamed { group[1], group[0] };
                if (renamed) {
                    clashes[group[0]] = true;
                    clashes[group[1]] = true;
                    found.renamed.push_back(*renamed);
                    continue;
                }
            }
            PlanWarning& warning = warnings.emplace_back(PlanWarning { PlanWarning::Kind::CaseClash, {} });
            for (const std::size_t i : group) {
                clashes[i] = true;
                warning.paths.push_back(*candidates[i].path);
            }
            std::sort(warning.paths.begin(), warning.paths.end());
        }
    }
    return found;
}

} // namespace kestrun_cloud_syncd::mirror::detail
