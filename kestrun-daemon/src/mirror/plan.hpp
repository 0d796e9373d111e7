#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/rclone/lsjson.hpp"
#include "mirror/jobs.hpp"
#include "mirror/path_map.hpp"
#include "mirror/scan.hpp"

// The decisions of a mirror cycle that need no disk, network or lock: which listing to run, the
// remote side as a map, and the three-way plan of the local files, the index and the remote files.
namespace kestrun_cloud_syncd::mirror {

// The part of an account that the mirror covers, and how its cloud compares names.
struct SyncScope {
    bool sync_all = true;
    std::vector<std::string> sync_folders;
    // OneDrive: names that differ only in letter case are one and the same file there.
    bool names_ignore_case = false;
    // How finely the cloud keeps file times (cloud_time_step_ns).
    std::int64_t cloud_time_step_ns = 1'000'000;

    [[nodiscard]] static SyncScope of(const kestrun_core::AccountConfig& account);
};

// How the remote side is listed.
struct ListingChoice {
    enum class Method : std::uint8_t {
        // RcloneBinary::lsjson of the whole remote, one recursive run.
        Recursive,
        // RcloneBinary::lsjson_walk_skip_hanging: one run per top-level folder, so that a folder
        // that hangs is skipped instead of failing the listing.
        FolderByFolder,
    };

    Method method = Method::Recursive;
    // FolderByFolder: the folders to list; none lists every top-level folder.
    std::optional<std::vector<std::string>> folders;

    bool operator==(const ListingChoice&) const = default;
};

// Only a Google Drive account that mirrors everything is listed in one run.
[[nodiscard]] ListingChoice choose_listing(const kestrun_core::AccountConfig& account);

// Relative path ("/"-separated) to the file.
using RemoteMap = PathMap<RemoteFile>;
// What an index row says of its file. Kept without the row's path and account, which the map's key and
// the account it was read for stand for: a large index holds one per file.
using IndexedFile = kestrun_core::IndexedSides;
using IndexMap = PathMap<IndexedFile>;

struct RemoteSide {
    RemoteMap files;
    // Sum of the listed sizes, stopping at the largest value instead of wrapping.
    std::uint64_t total_bytes = 0;
};

// The listed files in scope (folders left out), built one entry at a time as the listing is read.
// rclone separates with "/" only, so a backslash is part of a name; negative sizes read as 0; a later
// entry of the same path replaces an earlier one.
class RemoteSideBuilder {
public:
    explicit RemoteSideBuilder(const SyncScope& scope);
    RemoteSideBuilder(const RemoteSideBuilder&) = delete;
    RemoteSideBuilder& operator=(const RemoteSideBuilder&) = delete;
    RemoteSideBuilder(RemoteSideBuilder&&) noexcept;
    RemoteSideBuilder& operator=(RemoteSideBuilder&&) noexcept;
    ~RemoteSideBuilder();

    void add(kestrun_rclone::RemoteEntry&& entry);
    // About how many files the listing brings (the index's rows), told from any thread while entries
    // are added: the map is sized for them once, at the next entry, instead of growing step by step.
    void expect(std::size_t files);
    // What was added; the builder is empty afterwards.
    [[nodiscard]] RemoteSide take();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The same, of a listing held whole.
[[nodiscard]] RemoteSide build_remote_map(
    const kestrun_rclone::RemoteListing& listing, const SyncScope& scope);

// The rows' paths that the mirror no longer covers: in the Personal Vault or outside the scope (as
// is_vault_path and path_in_sync_scope decide), in the rows' order.
[[nodiscard]] std::vector<std::string> stale_index_paths(
    const std::vector<kestrun_core::MirrorIndexEntry>& rows, const SyncScope& scope);

// The same paths of the rows in an index map, in no particular order.
[[nodiscard]] std::vector<std::string> stale_index_paths(const IndexMap& index, const SyncScope& scope);

// The account's index rows by relative path; a later row of a path replaces an earlier one.
[[nodiscard]] IndexMap build_index_map(std::vector<kestrun_core::MirrorIndexEntry> rows);
// One row more, by the same rule.
void add_index_row(IndexMap& index, kestrun_core::MirrorIndexEntry&& row);

// What the listing could vouch for. A file missing from the remote map proves nothing about the
// remote under a skipped folder, nor anywhere when the listing is incomplete.
struct ListingCoverage {
    std::vector<std::string> skipped;
    bool complete = true;

    [[nodiscard]] static ListingCoverage of(const kestrun_rclone::RemoteListing& listing);
};

// Something the plan left alone that the user should hear about.
struct PlanWarning {
    enum class Kind : std::uint8_t {
        // Indexed and present locally, not listed remotely: kept, never deleted.
        KeptAbsentRemotely,
        // A path that cannot be placed under the mirror root.
        UnsafePath,
        // Names that the cloud would take for one file (`paths` holds all of them).
        CaseClash,
        // A file in the cloud where the PC has a folder of the same path: nothing at or below it is
        // carried either way.
        FolderOnThePc,
        // A file on the PC where the cloud has a folder of the same path: likewise.
        FolderInTheCloud,
    };

    Kind kind = Kind::KeptAbsentRemotely;
    std::vector<std::string> paths;

    bool operator==(const PlanWarning&) const = default;
};

// A pair on both sides whose sizes and times cannot tell whether it holds the same bytes: not indexed,
// changed on both sides, or listed without a size. Its content is compared before anything is planned.
struct ContentCheck {
    std::string relative_path;
    LocalFile local;
    RemoteFile remote;

    bool operator==(const ContentCheck&) const = default;
};

// What comparing one pair's content found, and the two sides it looked at: it holds only while the
// local file and the listing still show those.
struct ContentVerdict {
    std::uint64_t local_size = 0;
    std::int64_t local_mtime = 0;
    RemoteFile remote;
    bool same = false;
};
using ContentVerdicts = std::unordered_map<std::string, ContentVerdict>;

struct Plan {
    // Both ordered by relative path.
    std::vector<MirrorJob> jobs;
    std::vector<PlanWarning> warnings;
    // Uploads and index removals not planned because the listing did not cover their path.
    std::size_t held_back = 0;
    // Pairs that got no job because their content must be compared first, ordered by relative path.
    std::vector<ContentCheck> to_compare;
};

// The part of the plan that needs no listing: each local file with its index row, and whether the plan
// may touch its path. Made while rclone lists, so that once the listing is in, the plan only looks each
// file up in the remote map. It points into the two maps, which must outlive it unchanged.
struct LocalSide {
    // One per local file: the map's entry (its path and its file) in one pointer.
    struct File {
        const LocalMap::value_type* entry;
        const IndexedFile* index;
        bool planned; // false: hidden from the scan, out of scope or unsafe
    };
    std::vector<File> files;
    std::vector<PlanWarning> warnings;
    std::size_t index_met = 0; // files that have an index row
};

// The three-way plan: one job at most per path found in any of the three maps. Never deletes a file,
// and never replaces one unless its side is unchanged since the row and the other side changed. Where
// sizes and times cannot decide, `verdicts` does: the same content gets only its index row, different
// content is a conflict; a pair without a verdict is left in `to_compare`.
//
// A path that is a file on one side and a folder on the other gets no job, nor does anything below it:
// each would fail, and neither side may be deleted to make room. Where the cloud ignores case, a file
// renamed in case only on one side (one name only on the PC, the other only in the cloud, exactly one
// of them in the index) is one file: its changes are carried under the cloud's name, where its row then
// stays. `local_folders`, the folders the scan entered, finds an empty local folder too; without it the
// local files' folders are used.
[[nodiscard]] Plan plan(const LocalMap& local, const IndexMap& index, const RemoteMap& remote,
    const SyncScope& scope, const ListingCoverage& listing, const ContentVerdicts& verdicts = {},
    const LocalFolders* local_folders = nullptr);
[[nodiscard]] LocalSide prepare_local_side(
    const LocalMap& local, const IndexMap& index, const SyncScope& scope);
// The same plan, from the local side made of these maps.
[[nodiscard]] Plan plan(const LocalSide& local_side, const LocalMap& local, const IndexMap& index,
    const RemoteMap& remote, const SyncScope& scope, const ListingCoverage& listing,
    const ContentVerdicts& verdicts = {}, const LocalFolders* local_folders = nullptr);

// Writes the plan's warnings to the log.
void log_plan_warnings(const Plan& plan);
// The same, except that the files kept because the listing did not reach them are not one line each:
// one line per skipped folder (or one for the whole of an incomplete listing) says how many there are.
void log_plan_warnings(const Plan& plan, const ListingCoverage& coverage);

// What the plan could not carry and the user must settle, one text per problem ("'T/f1' é um arquivo na
// nuvem e uma pasta no PC — …"), in the warnings' order.
[[nodiscard]] std::vector<std::string> plan_problems(const Plan& plan);

// The cycle's result when it left problems: their number and the first of them.
[[nodiscard]] std::string problems_text(const std::vector<std::string>& problems);

} // namespace kestrun_cloud_syncd::mirror
