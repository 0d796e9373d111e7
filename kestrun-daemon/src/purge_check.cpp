/*
 * Works out which indexed files the cloud still holds in the version found on disk. The cloud is
 * listed once, then each index row is checked against that listing and the local file by size and
 * whole-second time, and the pairs that pass go together into one content comparison. The result
 * maps each confirmed path to a stamp of the local file, which FileStamp::matches can later hold
 * against the disk. A row that fails a check is left out, while a failed listing fails the whole
 * call.
 */
#include "purge_check.hpp"

#include <fmt/format.h>
#include <utility>

#include "kestrun/core/log.hpp"
#include "kestrun/core/pin.hpp"
#include "mirror/compare.hpp"
#include "mirror/plan.hpp"

namespace kestrun_cloud_syncd {

namespace fs = std::filesystem;
namespace log = kestrun_core::log;
using kestrun_core::Error;
using kestrun_core::Result;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::service";

    // Both fields count: two saves within one second differ only in tv_nsec.
    [[nodiscard]] bool same_time(const timespec& a, const timespec& b)
    {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }

    [[nodiscard]] Result<mirror::RemoteMap> list_cloud(
        const kestrun_rclone::RcloneBinary& rclone, const kestrun_core::AccountConfig& account)
    {
        mirror::RemoteSideBuilder side(mirror::SyncScope::of(account));
        const auto add = [&](kestrun_rclone::RemoteEntry&& entry) { side.add(std::move(entry)); };
        const mirror::ListingChoice choice = mirror::choose_listing(account);
        const auto listing = choice.method == mirror::ListingChoice::Method::Recursive
            ? rclone.lsjson_each(account.rclone_remote, "", add)
            : rclone.lsjson_walk_each(account.rclone_remote, choice.folders, add);
        if (!listing)
            return std::unexpected(Error(listing.error()));
        // A folder the walk skipped lists none of its files: they all stay.
        if (!listing->skipped.empty())
            log::warn(kTarget, "pastas sem listagem completa — seus arquivos ficam no PC",
                { { "account_id", account.id }, { "skipped", listing->skipped.size() } });
        return std::move(side.take().files);
    }

    // The pair of one row whose two sides still show what the row agreed on, with the local file's stamp.
    struct Candidate {
        mirror::ContentCheck check;
        FileStamp stamp;
    };

    [[nodiscard]] std::optional<Candidate> unchanged_pair(
        const fs::path& root, const kestrun_core::MirrorIndexEntry& row, const mirror::RemoteMap& cloud)
    {
        const auto listed = cloud.find(row.relative_path);
        if (listed == cloud.end())
            return std::nullopt;
        const mirror::RemoteFile& remote = listed->second;
        // A remote size that is not known cannot be held against the row, so that file is left
        // out.
        if (!remote.size_known || remote.size != row.remote_size_or_local()
            || remote.mtime_secs != row.remote_mtime_or_local())
            return std::nullopt;
        const auto path = kestrun_core::confined_join_exact(root, row.relative_path);
        struct stat info { };
        // lstat sees a symbolic link as a link, which S_ISREG then refuses. Times are compared in
        // whole seconds, so a save at 100.9 s passes for one at 100.2 s here; the content
        // comparison has to settle that.
        if (!path || ::lstat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)
            || static_cast<std::uint64_t>(info.st_size) != row.size || info.st_mtim.tv_sec != row.mtime_secs)
            return std::nullopt;
        const mirror::LocalFile local { static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec };
        return Candidate { { row.relative_path, local, remote }, FileStamp::of(info) };
    }

} // namespace

FileStamp FileStamp::of(const struct stat& info)
{
    return { static_cast<std::uint64_t>(info.st_size), info.st_mtim, info.st_ctim, info.st_ino };
}

// The stamp records no file type, hence the S_ISREG test. ctime also moves on a change of mode,
// and it shows a write whose mtime was set back afterwards.
bool FileStamp::matches(const struct stat& info) const
{
    return S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == size
        && same_time(info.st_mtim, mtime) && same_time(info.st_ctim, ctime) && info.st_ino == inode;
}

Result<CloudHeldFiles> files_the_cloud_holds(const kestrun_rclone::RcloneBinary& rclone,
    const kestrun_core::AccountConfig& account, const fs::path& root,
    const std::vector<kestrun_core::MirrorIndexEntry>& rows,
    const std::optional<std::string>& bandwidth_limit)
{
    const mirror::RemoteMap cloud = KR_TRY(list_cloud(rclone, account));
    std::vector<mirror::ContentCheck> checks;
    std::unordered_map<std::string, FileStamp> stamps;
    for (const auto& row : rows) {
        auto candidate = unchanged_pair(root, row, cloud);
        if (!candidate)
            continue;
        // The stamp was taken before any content is read, so a write during the comparison leaves
        // a stamp the file no longer matches.
        stamps.insert_or_assign(row.relative_path, candidate->stamp);
        checks.push_back(std::move(candidate->check));
    }
    CloudHeldFiles held;
    if (checks.empty())
        return held;
    const auto compared = mirror::compare_contents(rclone, root, account.rclone_remote, checks,
        bandwidth_limit, mirror::CompareMethod::HashThenBytes, mirror::native_hash_kind(account.provider));
    for (const auto& [path, verdict] : compared.verdicts) {
        // The verdict must be about the very file the stamp describes: one reached on 12 bytes
        // says nothing for a stamp of 10, and that path is left out.
        const auto stamp = stamps.find(path);
        if (verdict.same && stamp != stamps.end() && verdict.local_size == stamp->second.size
            && verdict.local_mtime == stamp->second.mtime.tv_sec)
            held.insert_or_assign(path, stamp->second);
    }
    return held;
}

} // namespace kestrun_cloud_syncd
