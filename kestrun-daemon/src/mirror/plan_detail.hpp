#pragma once

// What the plan's files share: the candidates, the scope test, the listing's coverage and the clash finders.

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrun/core/onedrive.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/text.hpp"
#include "mirror/plan.hpp"

namespace kestrun_cloud_syncd::mirror::detail {

inline bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// path_in_sync_scope, answered once per top-level folder: for a plain path the answer depends on
// its first segment only, and the core's test copies and folds the whole path.
class ScopeTest {
public:
    explicit ScopeTest(const SyncScope& scope)
        : scope_(scope)
    {
    }

    bool operator()(std::string_view relative)
    {
        const std::size_t slash = relative.find('/');
        if (!kestrun_core::is_plain_remote_path(relative) || slash == std::string_view::npos)
            return (scope_.sync_all && kestrun_core::is_plain_remote_path(relative)
                       && !kestrun_core::may_hold_vault_name(relative))
                || in_core_scope(relative);
        const std::string_view first = relative.substr(0, slash);
        if (scope_.sync_all && !kestrun_core::may_hold_vault_name(first))
            return true;
        const auto known = first_segments_.find(first);
        if (known != first_segments_.end())
            return known->second;
        const bool selected = in_core_scope(std::string(first) + "/x");
        first_segments_.emplace(std::string(first), selected);
        return selected;
    }

private:
    [[nodiscard]] bool in_core_scope(std::string_view relative) const
    {
        return kestrun_core::path_in_sync_scope(relative, scope_.sync_all, scope_.sync_folders);
    }

    const SyncScope& scope_;
    // Compared exactly: the core's test decides about case.
    std::unordered_map<std::string, bool, kestrun_core::TextHash, std::equal_to<>> first_segments_;
};

enum class Verdict : std::uint8_t { Plan, Skip, Unsafe };

Verdict classify(std::string_view relative, ScopeTest& in_scope);

// One path of the union of the three maps, with what each map holds for it.
struct Candidate {
    const std::string* path;
    const LocalFile* local;
    const IndexedFile* index;
    const RemoteFile* remote;
};

template <class Map> const typename Map::mapped_type* find_in(const Map& map, const std::string& key)
{
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// Each local file checked against the remote map: the pass that must wait for the listing.
struct RemotePass {
    std::vector<Candidate> candidates;
    std::size_t remote_met = 0;
};

// Pairs each planned local file with its remote entry, in slices for a large map; the candidates have
// room for capacity, so the plan adds the other maps' paths without moving them again.
RemotePass pair_with_remote(const LocalSide& local_side, const RemoteMap& remote, std::size_t capacity);

// The candidates at or below a path that is a file on one side and a folder on the other, with a
// warning for each such path. Only a path on one side alone can be one: a file on both sides is a
// file on both, so a cycle where nothing changed looks nothing up.
std::vector<bool> find_type_clashes(const std::vector<Candidate>& candidates, const LocalMap& local,
    const RemoteMap& remote, const LocalFolders* local_folders, std::vector<PlanWarning>& warnings);

// A local name alone and a cloud name alone that differ only in case, one of them in the index: the
// file renamed on the PC (the row under the cloud's name) or in the cloud (the row under the PC's).
// The other name has no row, so it was never a file of its own.
struct Renamed {
    std::size_t local;
    std::size_t remote;
};

struct CaseClashes {
    // Clashing, or part of a renamed pair: the plan of single paths leaves them alone.
    std::vector<bool> set_apart;
    std::vector<Renamed> renamed;
};

// Paths whose names the cloud takes for another path's: local or remote names that differ only in
// letter case. Planning either would overwrite the other, unless they are one file renamed.
CaseClashes find_case_clashes(const std::vector<Candidate>& candidates, std::vector<PlanWarning>& warnings);

class Coverage {
public:
    explicit Coverage(const ListingCoverage& listing)
        : complete_(listing.complete)
    {
        for (const std::string& folder : listing.skipped)
            skipped_.push_back(kestrun_core::normalize_remote_path(folder));
    }

    // Whether the listing would have named a remote file at this path. Skipped folders match in
    // any ASCII case, as the listing selected them; erring here only delays a transfer.
    [[nodiscard]] bool covers(std::string_view relative) const
    {
        return complete_ && !skipped_folder(relative);
    }

    // The first skipped folder that holds the path, if any.
    [[nodiscard]] const std::string* skipped_folder(std::string_view relative) const
    {
        const auto found = std::find_if(skipped_.begin(), skipped_.end(), [&](const std::string& folder) {
            return folder.empty()
                || (relative.size() >= folder.size()
                    && kestrun_core::ascii_equal_ignoring_case(relative.substr(0, folder.size()), folder)
                    && (relative.size() == folder.size() || relative[folder.size()] == '/'));
        });
        return found == skipped_.end() ? nullptr : &*found;
    }

    [[nodiscard]] bool complete() const { return complete_; }

private:
    bool complete_;
    std::vector<std::string> skipped_;
};

} // namespace kestrun_cloud_syncd::mirror::detail
