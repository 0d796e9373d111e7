#include "mirror/plan.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <fmt/format.h>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "kestrun/core/log.hpp"
#include "kestrun/core/onedrive.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/core/thread.hpp"
#include "mirror/agreement.hpp"
#include "mirror/conflicts.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace log = kestrun_core::log;
using kestrun_core::ascii_equal_ignoring_case;
using kestrun_core::ascii_lower_case;
using kestrun_core::MirrorIndexEntry;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::mirror";
    // How far apart the two times of a pair taken for one file could be in rows of earlier versions.
    constexpr std::uint64_t kLegacySameFileSeconds = 2;

    bool is_ascii(std::string_view text)
    {
        return std::all_of(
            text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    }

    struct FoldedHash {
        using is_transparent = void;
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

    // The metadata names are 9 to 11 bytes long: a segment of another length that the name test would
    // not trim or split cannot be one. Saves a copy per segment.
    bool could_be_noise(std::string_view segment)
    {
        if (segment.size() >= 9 && segment.size() <= 11)
            return true;
        const auto visible = [](char c) { return c > ' ' && c < 0x7f; };
        return !segment.empty()
            && (!visible(segment.front()) || !visible(segment.back())
                || segment.find('\\') != std::string_view::npos);
    }

    // is_vault_dir_name, without folding case for ASCII names.
    bool is_vault_name(std::string_view segment)
    {
        if (!kestrun_core::may_hold_vault_name(segment))
            return false;
        if (!is_ascii(segment))
            return kestrun_core::is_vault_dir_name(segment);
        // The Unicode white space within ASCII: tab to carriage return, and the space.
        const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        while (!segment.empty() && blank(segment.front()))
            segment.remove_prefix(1);
        while (!segment.empty() && blank(segment.back()))
            segment.remove_suffix(1);
        return std::any_of(kestrun_core::kVaultNames.begin(), kestrun_core::kVaultNames.end(),
            [&](std::string_view name) { return ascii_equal_ignoring_case(segment, name); });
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
            if (segment == kConflictFolderName
                || (could_be_noise(segment) && kestrun_core::is_mirror_noise_path(segment))
                || is_vault_name(segment))
                return true;
            if (slash == std::string_view::npos)
                return false;
            start = slash + 1;
        }
    }

    enum class Verdict : std::uint8_t { Plan, Skip, Unsafe };

    Verdict classify(std::string_view relative, ScopeTest& in_scope)
    {
        if (hidden_from_scan(relative))
            return Verdict::Skip;
        // The scope test also refuses every vault path.
        if (!in_scope(relative))
            return Verdict::Skip;
        if (!kestrun_core::is_exact_relative_path(relative))
            return Verdict::Unsafe;
        return Verdict::Plan;
    }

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

    // Below this many files a pass over them runs on the calling thread alone.
    constexpr std::size_t kParallelFrom = 20000;
    constexpr std::size_t kPassThreads = 4;

    // Runs work(first, end, part) over [0, count) cut into slices, one thread each, for a large count;
    // each slice fills its own part. The plan sorts what it makes, so how the work was cut never shows.
    template <class Part, class Work>
    std::vector<Part> in_slices(std::size_t count, std::size_t items, Work work)
    {
        const std::size_t slices = items < kParallelFrom ? 1 : kPassThreads;
        std::vector<Part> parts(slices);
        std::vector<std::jthread> threads;
        for (std::size_t slice = 1; slice < slices; ++slice) {
            const auto run
                = [&, slice] { work(count * slice / slices, count * (slice + 1) / slices, parts[slice]); };
            // A slice that gets no thread of its own runs here: slower, the same plan.
            if (auto started = kestrun_core::start_thread("quillmere-plan", run))
                threads.push_back(std::move(*started));
            else
                run();
        }
        work(0, count / slices, parts[0]);
        threads.clear(); // joins
        return parts;
    }

    // Each local file checked against the remote map: the pass that must wait for the listing.
    struct RemotePass {
        std::vector<Candidate> candidates;
        std::size_t remote_met = 0;
    };

    // The candidates at or below a path that is a file on one side and a folder on the other, with a
    // warning for each such path. Only a path on one side alone can be one: a file on both sides is a
    // file on both, so a cycle where nothing changed looks nothing up.
    std::vector<bool> find_type_clashes(const std::vector<Candidate>& candidates, const LocalMap& local,
        const RemoteMap& remote, const LocalFolders* local_folders, std::vector<PlanWarning>& warnings)
    {
        std::optional<LocalFolders> derived;
        const auto local_folder = [&](const std::string& path) {
            if (local_folders)
                return local_folders->contains(path);
            if (!derived) {
                derived.emplace();
                for (const auto& [file, meta] : local) {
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
                const bool file_there
                    = candidate.local ? remote.contains(ancestor) : local.contains(ancestor);
                if (file_there) {
                    points.emplace(std::move(ancestor),
                        candidate.local ? PlanWarning::Kind::FolderOnThePc
                                        : PlanWarning::Kind::FolderInTheCloud);
                    break;
                }
            }
        }
        if (points.empty())
            return {};
        std::vector<bool> held(candidates.size(), false);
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
    CaseClashes find_case_clashes(
        const std::vector<Candidate>& candidates, std::vector<PlanWarning>& warnings)
    {
        // ASCII paths are their own keys, compared without case; others are keyed by their lower case.
        std::deque<std::string> lowered;
        std::vector<std::string_view> folded;
        folded.reserve(candidates.size());
        for (const Candidate& candidate : candidates) {
            const std::string& path = *candidate.path;
            folded.emplace_back(is_ascii(path) ? std::string_view(path)
                                               : lowered.emplace_back(kestrun_core::lower_case(path)));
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
                std::erase_if(run, [&](std::size_t i) {
                    if (!FoldedEqual {}(folded[i], key))
                        return false;
                    group.push_back(i);
                    return true;
                });
                const auto names = std::count_if(group.begin(), group.end(),
                    [&](std::size_t i) { return candidates[i].local || candidates[i].remote; });
                if (names < 2)
                    continue;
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
                PlanWarning& warning
                    = warnings.emplace_back(PlanWarning { PlanWarning::Kind::CaseClash, {} });
                for (const std::size_t i : group) {
                    clashes[i] = true;
                    warning.paths.push_back(*candidates[i].path);
                }
                std::sort(warning.paths.begin(), warning.paths.end());
            }
        }
        return found;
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
            return complete_ && !skipped_folder(relative);
        }

        // The first skipped folder that holds the path, if any.
        [[nodiscard]] const std::string* skipped_folder(std::string_view relative) const
        {
            const auto found = std::find_if(skipped_.begin(), skipped_.end(), [&](const std::string& folder) {
                return folder.empty()
                    || (relative.size() >= folder.size()
                        && ascii_equal_ignoring_case(relative.substr(0, folder.size()), folder)
                        && (relative.size() == folder.size() || relative[folder.size()] == '/'));
            });
            return found == skipped_.end() ? nullptr : &*found;
        }

        [[nodiscard]] bool complete() const { return complete_; }

    private:
        bool complete_;
        std::vector<std::string> skipped_;
    };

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

    std::string quoted(const std::string& path)
    {
        return "'" + kestrun_core::escape_controls(path) + "'";
    }

} // namespace

SyncScope SyncScope::of(const kestrun_core::AccountConfig& account)
{
    return { account.sync_all, account.sync_folders, account.provider == kestrun_core::Provider::OneDrive,
        mirror::cloud_time_step_ns(account.provider) };
}

ListingChoice choose_listing(const kestrun_core::AccountConfig& account)
{
    if (!account.sync_all)
        return { ListingChoice::Method::FolderByFolder, account.sync_folders };
    if (account.provider == kestrun_core::Provider::GoogleDrive)
        return { ListingChoice::Method::Recursive, std::nullopt };
    return { ListingChoice::Method::FolderByFolder, std::nullopt };
}

struct RemoteSideBuilder::State {
    explicit State(SyncScope of)
        : scope(std::move(of))
        , in_scope(scope)
    {
    }

    SyncScope scope;
    ScopeTest in_scope;
    RemoteSide side;
    std::atomic<std::size_t> expected { 0 };
};

RemoteSideBuilder::RemoteSideBuilder(const SyncScope& scope)
    : state_(std::make_unique<State>(scope))
{
}

RemoteSideBuilder::RemoteSideBuilder(RemoteSideBuilder&&) noexcept = default;
RemoteSideBuilder& RemoteSideBuilder::operator=(RemoteSideBuilder&&) noexcept = default;
RemoteSideBuilder::~RemoteSideBuilder() = default;

void RemoteSideBuilder::add(kestrun_rclone::RemoteEntry&& entry)
{
    if (entry.is_dir || !state_->in_scope(entry.path))
        return;
    RemoteSide& side = state_->side;
    if (state_->expected.load(std::memory_order_relaxed) != 0) [[unlikely]]
        side.files.reserve(std::max(side.files.size(), state_->expected.exchange(0)));
    const RemoteFile file = remote_file_of(entry);
    side.total_bytes = kestrun_core::saturating_add(side.total_bytes, file.size);
    side.files.insert_or_assign(std::move(entry.path), file);
}

void RemoteSideBuilder::expect(std::size_t files)
{
    state_->expected.store(files);
}

RemoteSide RemoteSideBuilder::take()
{
    return std::exchange(state_->side, RemoteSide {});
}

RemoteSide build_remote_map(const kestrun_rclone::RemoteListing& listing, const SyncScope& scope)
{
    RemoteSideBuilder builder(scope);
    for (const kestrun_rclone::RemoteEntry& entry : listing.entries)
        builder.add(kestrun_rclone::RemoteEntry(entry));
    return builder.take();
}

namespace {

    // Whether an index row's path is no longer covered by the mirror.
    bool stale_path(const std::string& path, const SyncScope& scope, ScopeTest& in_scope)
    {
        // A plain path is its own normal form, so the scope test, which refuses the vault, decides alone.
        if (kestrun_core::is_plain_remote_path(path))
            return !in_scope(path);
        return kestrun_core::is_vault_path(path)
            || !kestrun_core::path_in_sync_scope(path, scope.sync_all, scope.sync_folders);
    }

} // namespace

std::vector<std::string> stale_index_paths(const std::vector<MirrorIndexEntry>& rows, const SyncScope& scope)
{
    ScopeTest in_scope(scope);
    std::vector<std::string> stale;
    for (const MirrorIndexEntry& row : rows) {
        if (stale_path(row.relative_path, scope, in_scope))
            stale.push_back(row.relative_path);
    }
    return stale;
}

std::vector<std::string> stale_index_paths(const IndexMap& index, const SyncScope& scope)
{
    ScopeTest in_scope(scope);
    std::vector<std::string> stale;
    for (const auto& [path, row] : index) {
        if (stale_path(path, scope, in_scope))
            stale.push_back(path);
    }
    return stale;
}

void add_index_row(IndexMap& index, MirrorIndexEntry&& row)
{
    index.insert_or_assign(std::move(row.relative_path), static_cast<const IndexedFile&>(row));
}

IndexMap build_index_map(std::vector<MirrorIndexEntry> rows)
{
    IndexMap map;
    map.reserve(rows.size());
    for (MirrorIndexEntry& row : rows)
        add_index_row(map, std::move(row));
    return map;
}

ListingCoverage ListingCoverage::of(const kestrun_rclone::RemoteListing& listing)
{
    return { listing.skipped, listing.complete };
}

LocalSide prepare_local_side(const LocalMap& local, const IndexMap& index, const SyncScope& scope)
{
    auto parts = in_slices<LocalSide>(
        local.size(), local.size(), [&](std::size_t first, std::size_t end, LocalSide& into) {
            ScopeTest in_scope(scope);
            into.files.reserve(end - first);
            for (std::size_t at = first; at < end; ++at) {
                const LocalMap::value_type& entry = local.entry_at(at);
                const IndexedFile* row = find_in(index, entry.first);
                into.index_met += row ? 1 : 0;
                const Verdict verdict = classify(entry.first, in_scope);
                if (verdict == Verdict::Unsafe)
                    into.warnings.push_back({ PlanWarning::Kind::UnsafePath, { entry.first } });
                into.files.push_back({ &entry, row, verdict == Verdict::Plan });
            }
        });
    LocalSide joined = std::move(parts.front());
    joined.files.reserve(local.size());
    for (std::size_t slice = 1; slice < parts.size(); ++slice) {
        LocalSide& part = parts[slice];
        joined.files.insert(joined.files.end(), part.files.begin(), part.files.end());
        std::move(part.warnings.begin(), part.warnings.end(), std::back_inserter(joined.warnings));
        joined.index_met += part.index_met;
    }
    return joined;
}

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
    const std::vector<LocalSide::File>& files = local_side.files;
    auto parts = in_slices<RemotePass>(
        files.size(), files.size(), [&](std::size_t first, std::size_t end, RemotePass& into) {
            into.candidates.reserve(end - first);
            for (std::size_t i = first; i < end; ++i) {
                const LocalSide::File& file = files[i];
                const RemoteFile* found = find_in(remote, file.entry->first);
                into.remote_met += found ? 1 : 0;
                if (file.planned)
                    into.candidates.push_back({ &file.entry->first, &file.entry->second, file.index, found });
            }
        });
    std::vector<Candidate> candidates;
    candidates.reserve(std::max({ local.size(), index.size(), remote.size() }));
    std::size_t remote_met = 0;
    for (const RemotePass& part : parts) {
        candidates.insert(candidates.end(), part.candidates.begin(), part.candidates.end());
        remote_met += part.remote_met;
    }
    out.warnings = local_side.warnings;
    std::size_t index_met = local_side.index_met;
    ScopeTest in_scope(scope);
    const auto consider = [&](const Candidate& candidate) {
        switch (classify(*candidate.path, in_scope)) {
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

    const std::vector<bool> held = find_type_clashes(candidates, local, remote, local_folders, out.warnings);
    CaseClashes clashes;
    if (scope.names_ignore_case)
        clashes = find_case_clashes(candidates, out.warnings);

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

void log_plan_warnings(const Plan& plan)
{
    log_plan_warnings(plan, ListingCoverage {});
}

void log_plan_warnings(const Plan& plan, const ListingCoverage& listing)
{
    const Coverage coverage(listing);
    // Files kept unseen, per skipped folder ("" for an incomplete listing), with the first of them.
    std::map<std::string, std::pair<std::size_t, std::string>> unseen;
    for (const PlanWarning& warning : plan.warnings) {
        switch (warning.kind) {
        case PlanWarning::Kind::KeptAbsentRemotely:
            for (const std::string& path : warning.paths) {
                if (!coverage.complete() || coverage.skipped_folder(path)) {
                    const std::string* folder = coverage.skipped_folder(path);
                    auto& [count, first] = unseen[coverage.complete() && folder ? *folder : std::string()];
                    if (count++ == 0)
                        first = path;
                    continue;
                }
                log::warn(
                    kTarget, "ausente na nuvem — mantendo cópia local (não apaga o PC)", { { "rel", path } });
            }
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
            log::warn(kTarget,
                "nomes que só diferem em maiúsculas e minúsculas — ignorados (o OneDrive os trata como um "
                "só)",
                { { "paths", joined } });
            break;
        }
        case PlanWarning::Kind::FolderOnThePc:
        case PlanWarning::Kind::FolderInTheCloud:
            log::warn(kTarget, "arquivo e pasta com o mesmo caminho — nada copiado nesse caminho",
                { { "rel", warning.paths.front() },
                    { "folder", warning.kind == PlanWarning::Kind::FolderOnThePc ? "local" : "remote" } });
            break;
        }
    }
    for (const auto& [folder, kept] : unseen)
        log::warn(kTarget, "pasta sem listagem completa — cópias locais mantidas sem conferir a nuvem",
            { { "folder", folder }, { "files", kept.first }, { "first", kept.second } });
}

std::vector<std::string> plan_problems(const Plan& plan)
{
    std::vector<std::string> problems;
    for (const PlanWarning& warning : plan.warnings) {
        switch (warning.kind) {
        case PlanWarning::Kind::KeptAbsentRemotely:
        case PlanWarning::Kind::UnsafePath:
            break;
        case PlanWarning::Kind::CaseClash: {
            std::string names;
            for (std::size_t i = 0; i < warning.paths.size(); ++i) {
                if (i > 0)
                    names += i + 1 == warning.paths.size() ? " e " : ", ";
                names += quoted(warning.paths[i]);
            }
            problems.push_back(fmt::format("{} só diferem em maiúsculas e minúsculas e o OneDrive os trata "
                                           "como um só arquivo — nenhum deles foi copiado; renomeie um deles",
                names));
            break;
        }
        case PlanWarning::Kind::FolderOnThePc:
            problems.push_back(fmt::format("{} é um arquivo na nuvem e uma pasta no PC — nada foi copiado "
                                           "nesse caminho; renomeie um dos dois",
                quoted(warning.paths.front())));
            break;
        case PlanWarning::Kind::FolderInTheCloud:
            problems.push_back(fmt::format("{} é uma pasta na nuvem e um arquivo no PC — nada foi copiado "
                                           "nesse caminho; renomeie um dos dois",
                quoted(warning.paths.front())));
            break;
        }
    }
    return problems;
}

std::string problems_text(const std::vector<std::string>& problems)
{
    if (problems.empty())
        return {};
    if (problems.size() == 1)
        return "1 caminho não sincronizado: " + problems.front();
    return fmt::format("{} caminhos não sincronizados: {} (e mais {})", problems.size(), problems.front(),
        problems.size() - 1);
}

} // namespace kestrun_cloud_syncd::mirror
