#include <atomic>
#include <string_view>
#include <utility>

#include "kestrun/core/onedrive.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/text.hpp"
#include "mirror/agreement.hpp"
#include "mirror/conflicts.hpp"
#include "mirror/plan.hpp"
#include "mirror/plan_detail.hpp"

namespace kestrun_cloud_syncd::mirror {

using kestrun_core::ascii_equal_ignoring_case;
using kestrun_core::MirrorIndexEntry;

namespace detail {

    namespace {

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

    } // namespace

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

} // namespace detail

using detail::ScopeTest;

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

} // namespace kestrun_cloud_syncd::mirror
