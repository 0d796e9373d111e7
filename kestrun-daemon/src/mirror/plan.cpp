#include "mirror/plan.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

#include "kestrun/core/log.hpp"
#include "kestrun/core/onedrive.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace log = kestrun_core::log;
using kestrun_core::MirrorIndexEntry;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::mirror";
    constexpr std::string_view kConflictFolder = ".kestrun-conflicts";
    // Both sides hold the same file when their sizes agree and their times are this close: clouds
    // keep times to the second or coarser.
    constexpr std::uint64_t kSameFileSeconds = 2;

    bool has_blank(std::string_view text) { return text.find(' ') != std::string_view::npos; }

    char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

    bool ascii_iequal(std::string_view a, std::string_view b)
    {
        return a.size() == b.size()
            && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
    }

    // path_in_sync_scope, without its vault test on the many paths that cannot be in the vault (every
    // vault name holds a blank, and the test folds case).
    bool in_scope(std::string_view relative, const SyncScope& scope)
    {
        if (scope.sync_all && !has_blank(relative))
            return true;
        return kestrun_core::path_in_sync_scope(relative, scope.sync_all, scope.sync_folders);
    }

    // Whether some segment names what the local scan never enters or lists at any depth: the conflict
    // folder, desktop metadata, the vault. A remote file there would be fetched again every cycle,
    // since its local copy is never seen.
    bool hidden_from_scan(std::string_view relative)
    {
        std::size_t start = 0;
        while (true) {
            const std::size_t slash = relative.find('/', start);
            const std::string_view segment = relative.substr(start, slash - start);
            if (segment == kConflictFolder || kestrun_core::is_mirror_noise_path(segment)
                || (has_blank(segment) && kestrun_core::is_vault_dir_name(segment)))
                return true;
            if (slash == std::string_view::npos)
                return false;
            start = slash + 1;
        }
    }

    enum class Verdict : std::uint8_t { Plan, Skip, Unsafe };

    Verdict classify(std::string_view relative, const SyncScope& scope)
    {
        if (hidden_from_scan(relative))
            return Verdict::Skip;
        if (has_blank(relative) && kestrun_core::is_vault_path(relative))
            return Verdict::Skip;
        if (!in_scope(relative, scope))
            return Verdict::Skip;
        if (!kestrun_core::is_safe_relative_path(relative))
            return Verdict::Unsafe;
        return Verdict::Plan;
    }

    // The form in which OneDrive compares names.
    std::string fold_case(std::string_view name)
    {
        if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            std::string folded(name);
            std::transform(folded.begin(), folded.end(), folded.begin(), ascii_lower);
            return folded;
        }
        return kestrun_core::lower_case(name);
    }

    // One path of the union of the three maps, with what each map holds for it.
    struct Candidate {
        const std::string* path;
        const LocalFile* local;
        const MirrorIndexEntry* index;
        const RemoteFile* remote;
    };

    template <class Map> const typename Map::mapped_type* find_in(const Map& map, const std::string& key)
    {
        const auto it = map.find(key);
        return it == map.end() ? nullptr : &it->second;
    }

    // Paths whose names the cloud takes for another path's: two local names, or a local and a remote
    // name, that differ only in letter case. Planning either would overwrite the other.
    std::vector<bool> find_case_clashes(const std::vector<Candidate>& candidates, std::vector<PlanWarning>& warnings)
    {
        struct Group {
            std::size_t names = 0; // local or remote names in the group
            bool has_local = false;
            std::size_t warning = std::numeric_limits<std::size_t>::max();
        };
        std::vector<std::string> folded;
        folded.reserve(candidates.size());
        std::unordered_map<std::string_view, Group> groups;
        groups.reserve(candidates.size());
        for (const Candidate& candidate : candidates)
            folded.push_back(fold_case(*candidate.path));
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            Group& group = groups[folded[i]];
            if (candidates[i].local || candidates[i].remote)
                ++group.names;
            group.has_local = group.has_local || candidates[i].local;
        }

        std::vector<bool> clashes(candidates.size(), false);
        const std::size_t first_warning = warnings.size();
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            Group& group = groups.at(folded[i]);
            if (group.names < 2 || !group.has_local)
                continue;
            clashes[i] = true;
            if (group.warning == std::numeric_limits<std::size_t>::max()) {
                group.warning = warnings.size();
                warnings.push_back({ PlanWarning::Kind::CaseClash, {} });
            }
            warnings[group.warning].paths.push_back(*candidates[i].path);
        }
        for (std::size_t w = first_warning; w < warnings.size(); ++w)
            std::sort(warnings[w].paths.begin(), warnings[w].paths.end());
        return clashes;
    }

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
            if (!complete_)
                return false;
            return std::none_of(skipped_.begin(), skipped_.end(), [&](const std::string& folder) {
                return folder.empty()
                    || (relative.size() >= folder.size()
                        && ascii_iequal(relative.substr(0, folder.size()), folder)
                        && (relative.size() == folder.size() || relative[folder.size()] == '/'));
            });
        }

    private:
        bool complete_;
        std::vector<std::string> skipped_;
    };

    bool times_close(std::int64_t a, std::int64_t b)
    {
        // In unsigned arithmetic the difference cannot overflow.
        const auto ua = static_cast<std::uint64_t>(a);
        const auto ub = static_cast<std::uint64_t>(b);
        return (a >= b ? ua - ub : ub - ua) <= kSameFileSeconds;
    }

    void plan_one(const Candidate& candidate, const Coverage& coverage, Plan& out)
    {
        const std::string& path = *candidate.path;
        const LocalFile* local = candidate.local;
        const MirrorIndexEntry* index = candidate.index;
        const RemoteFile* remote = candidate.remote;

        if (local && index && remote) {
            const bool local_changed = local->size != index->size || local->mtime != index->mtime_secs;
            const bool remote_changed = remote->size != index->size || remote->mtime_secs != index->mtime_secs;
            if (local_changed && remote_changed)
                out.jobs.push_back(MirrorJob::conflict(path, local->path));
            else if (local_changed)
                out.jobs.push_back(MirrorJob::upload(path));
            else if (remote_changed)
                out.jobs.push_back(MirrorJob::download(path, remote->size, *local));
            return;
        }
        if (local && index) {
            out.warnings.push_back({ PlanWarning::Kind::KeptAbsentRemotely, { path } });
            return;
        }
        if (local && remote) {
            if (local->size == remote->size && times_close(local->mtime, remote->mtime_secs))
                out.jobs.push_back(MirrorJob::record_index(path, local->size, local->mtime));
            else
                out.jobs.push_back(MirrorJob::conflict(path, local->path));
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
            out.jobs.push_back(MirrorJob::download(path, remote->size));
            return;
        }
        if (coverage.covers(path))
            out.jobs.push_back(MirrorJob::forget_index(path));
        else
            ++out.held_back;
    }

} // namespace

SyncScope SyncScope::of(const kestrun_core::AccountConfig& account)
{
    return { account.sync_all, account.sync_folders, account.provider == kestrun_core::Provider::OneDrive };
}

ListingChoice choose_listing(const kestrun_core::AccountConfig& account)
{
    if (!account.sync_all)
        return { ListingChoice::Method::FolderByFolder, account.sync_folders };
    if (account.provider == kestrun_core::Provider::GoogleDrive)
        return { ListingChoice::Method::Recursive, std::nullopt };
    return { ListingChoice::Method::FolderByFolder, std::nullopt };
}

RemoteSide build_remote_map(const kestrun_rclone::RemoteListing& listing, const SyncScope& scope)
{
    RemoteSide side;
    side.files.reserve(listing.entries.size());
    for (const kestrun_rclone::RemoteEntry& entry : listing.entries) {
        if (entry.is_dir)
            continue;
        std::string relative = entry.path;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        if (!in_scope(relative, scope))
            continue;
        const std::uint64_t size = entry.size < 0 ? 0 : static_cast<std::uint64_t>(entry.size);
        std::int64_t mtime_secs = 0;
        if (entry.mod_time) {
            if (const auto time = kestrun_core::parse_time(std::string_view(*entry.mod_time)))
                mtime_secs = std::chrono::floor<std::chrono::seconds>(*time).time_since_epoch().count();
        }
        side.total_bytes = size > std::numeric_limits<std::uint64_t>::max() - side.total_bytes
            ? std::numeric_limits<std::uint64_t>::max()
            : side.total_bytes + size;
        side.files.insert_or_assign(std::move(relative), RemoteFile { size, mtime_secs });
    }
    return side;
}

IndexMap build_index_map(std::vector<MirrorIndexEntry> rows)
{
    IndexMap map;
    map.reserve(rows.size());
    for (MirrorIndexEntry& row : rows) {
        std::string key = row.relative_path;
        map.insert_or_assign(std::move(key), std::move(row));
    }
    return map;
}

ListingCoverage ListingCoverage::of(const kestrun_rclone::RemoteListing& listing)
{
    return { listing.skipped, listing.complete };
}

Plan plan(const LocalMap& local, const IndexMap& index, const RemoteMap& remote, const SyncScope& scope,
    const ListingCoverage& listing)
{
    Plan out;
    std::vector<Candidate> candidates;
    candidates.reserve(std::max({ local.size(), index.size(), remote.size() }));
    const auto consider = [&](const Candidate& candidate) {
        switch (classify(*candidate.path, scope)) {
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
    for (const auto& [path, file] : local)
        consider({ &path, &file, find_in(index, path), find_in(remote, path) });
    for (const auto& [path, file] : remote) {
        if (!local.contains(path))
            consider({ &path, nullptr, find_in(index, path), &file });
    }
    for (const auto& [path, row] : index) {
        if (!local.contains(path) && !remote.contains(path))
            consider({ &path, nullptr, &row, nullptr });
    }

    std::vector<bool> clashes;
    if (scope.names_ignore_case)
        clashes = find_case_clashes(candidates, out.warnings);

    const Coverage coverage(listing);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!clashes.empty() && clashes[i])
            continue;
        plan_one(candidates[i], coverage, out);
    }
    std::sort(out.jobs.begin(), out.jobs.end(),
        [](const MirrorJob& a, const MirrorJob& b) { return a.relative_path < b.relative_path; });
    std::sort(out.warnings.begin(), out.warnings.end(), [](const PlanWarning& a, const PlanWarning& b) {
        return std::tie(a.paths, a.kind) < std::tie(b.paths, b.kind);
    });
    return out;
}

void log_plan_warnings(const Plan& plan)
{
    for (const PlanWarning& warning : plan.warnings) {
        switch (warning.kind) {
        case PlanWarning::Kind::KeptAbsentRemotely:
            for (const std::string& path : warning.paths)
                log::warn(kTarget, "ausente na nuvem — mantendo cópia local (não apaga o PC)", { { "rel", path } });
            break;
        case PlanWarning::Kind::UnsafePath:
            for (const std::string& path : warning.paths)
                log::warn(kTarget, "ignorando caminho remoto inseguro", { { "rel", path } });
            break;
        case PlanWarning::Kind::CaseClash: {
            std::string joined;
            for (const std::string& path : warning.paths) {
                if (!joined.empty())
                    joined += ", ";
                joined += path;
            }
            log::warn(kTarget, "nomes que só diferem em maiúsculas e minúsculas — ignorados (o OneDrive os trata como um só)",
                { { "paths", joined } });
            break;
        }
        }
    }
}

} // namespace kestrun_cloud_syncd::mirror
