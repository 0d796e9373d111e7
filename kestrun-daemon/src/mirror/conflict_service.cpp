// Conflicts: setting both versions aside, settling them with the user's choice, and listing them.
#include "mirror/conflict_service.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/rclone/run.hpp"
#include "mirror/agreement.hpp"
#include "mirror/case_names.hpp"
#include "mirror/conflicts.hpp"
#include "mirror/entry.hpp"
#include "mirror/jobs.hpp"
#include "mirror/local_path.hpp"
#include "mirror/scan.hpp"
#include "text_util.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace fs = std::filesystem;
namespace log = kestrun_core::log;
using kestrun_core::Error;
using kestrun_core::ResolveChoice;
using kestrun_core::Result;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::mirror";
    constexpr const char* kConflictBeingSettled = "conflito já está sendo resolvido";

    // A failure under a message of its own, the cause kept beneath it.
    template <class T> [[nodiscard]] Result<T> or_fail(Result<T> result, std::string message)
    {
        if (result)
            return result;
        return std::unexpected(std::move(result).error().context(std::move(message)));
    }

    [[nodiscard]] std::int64_t now_secs()
    {
        return std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // A row's relative path becomes a local path only when it can be used byte for byte, so that what is
    // written is exactly the file the row names.
    [[nodiscard]] bool usable_relative_path(std::string_view relative_path)
    {
        return kestrun_core::is_exact_relative_path(relative_path);
    }

    // A saved copy's path from a conflict row, relative to the mirror root. It must lie inside the root's
    // conflict folder (not its staging folder); any other path is refused, never followed.
    [[nodiscard]] Result<std::string> saved_copy_relative(const fs::path& root, const fs::path& copy)
    {
        std::string base = root.native();
        while (base.size() > 1 && base.ends_with('/'))
            base.pop_back();
        const std::string& text = copy.native();
        const std::string inside = fmt::format("{}/{}/", base, mirror::kConflictFolderName);
        const std::string staging = fmt::format("{}/{}/", base, mirror::kStagingFolder);
        std::string relative = text.size() > base.size() ? text.substr(base.size() + 1) : std::string();
        if (!text.starts_with(inside) || text.starts_with(staging) || !usable_relative_path(relative))
            return fail(
                fmt::format("cópia do conflito fora da pasta de conflitos recusada: {}", path_text(copy)));
        return relative;
    }

    // The row's saved local version, which must still be there.
    [[nodiscard]] Result<SafeLocalPath> open_local_copy(const fs::path& root, const fs::path& copy)
    {
        const std::string relative = KR_TRY(saved_copy_relative(root, copy));
        const std::string missing = fmt::format("cópia local do conflito ausente: {}", path_text(copy));
        auto opened = or_fail(
            mirror::safe_local_path(root, relative, TargetKind::File, MissingFolders::Refuse), missing);
        if (opened && !opened->exists)
            return fail(missing);
        return opened;
    }

    // The row's saved remote version when it is there; nothing otherwise.
    [[nodiscard]] std::optional<SafeLocalPath> existing_remote_copy(
        const fs::path& root, const fs::path& copy)
    {
        const auto relative = saved_copy_relative(root, copy);
        if (!relative)
            return std::nullopt;
        auto opened = mirror::safe_local_path(root, *relative, TargetKind::File, MissingFolders::Refuse);
        if (!opened || !opened->exists)
            return std::nullopt;
        return std::move(*opened);
    }

    // Makes sure the saved version exists at the row's path, downloading the current remote file there
    // when it is missing (it failed to download when the conflict was recorded, or was deleted since).
    [[nodiscard]] Result<SafeLocalPath> ensure_side_file(const kestrun_rclone::RcloneBinary& rclone,
        const fs::path& root, const std::string& remote, const std::string& relative_path,
        const fs::path& copy, const std::optional<std::string>& bandwidth_limit, std::string_view label)
    {
        const std::string relative = KR_TRY(saved_copy_relative(root, copy));
        auto side = KR_TRY(mirror::safe_local_path(root, relative, TargetKind::File, MissingFolders::Create));
        if (side.exists)
            return side;
        // On the disk before the rows and copies that rely on it.
        DurablePlacement durable;
        const auto fetched = KR_TRY(or_fail(mirror::fetch_remote_file(rclone, root, remote, relative_path,
                                                bandwidth_limit, side.folder.get(), side.name, durable),
            fmt::format("não foi possível baixar a versão {} de '{}' da nuvem", label, relative_path)));
        KR_TRY(durable.make_durable(side.path));
        auto now = KR_TRY(mirror::safe_local_path(root, relative, TargetKind::File, MissingFolders::Refuse));
        if (fetched == mirror::Fetched::Missing || !now.exists)
            return fail(
                fmt::format("versão {} de '{}' não está disponível (arquivo ausente após download). Use "
                            "«Manter local» ou verifique se o arquivo ainda existe na nuvem.",
                    label, relative_path));
        return now;
    }

    // A whole copy of a saved version waiting in the staging folder to be renamed into the tree, so that
    // its name holds the whole copy or nothing; removed unless it was placed.
    class StagedCopy {
    public:
        // Its placement joins `durable`, which the caller makes durable before it records the file.
        [[nodiscard]] static Result<StagedCopy> make(
            const fs::path& root, const SafeLocalPath& source, DurablePlacement& durable)
        {
            auto staging = KR_TRY(mirror::safe_local_path(
                root, mirror::kStagingFolder, TargetKind::Folder, MissingFolders::Create));
            static std::atomic<std::uint64_t> next { 0 };
            std::string name = fmt::format("resolve-{}-{}.part", ::getpid(), next.fetch_add(1));
            ::unlinkat(staging.folder.get(), name.c_str(), 0);
            KR_TRY(mirror::copy_file_at(source.folder.get(), source.name, staging.folder.get(), name,
                mirror::KeepTimes::No, staging.path / name));
            return StagedCopy(std::move(staging), std::move(name), durable);
        }

        StagedCopy(StagedCopy&&) noexcept = default;
        StagedCopy& operator=(StagedCopy&&) = delete;
        StagedCopy(const StagedCopy&) = delete;
        StagedCopy& operator=(const StagedCopy&) = delete;
        ~StagedCopy()
        {
            if (!name_.empty() && staging_.folder.valid())
                ::unlinkat(staging_.folder.get(), name_.c_str(), 0);
        }

        // Whether the entry `name` of the open folder is a regular file holding the copy's bytes.
        [[nodiscard]] bool same_as(int folder, const std::string& name) const
        {
            return !name_.empty() && mirror::same_content(folder, name, staging_.folder.get(), name_);
        }

        // Renames the copy to `name` in the open folder; with `replace` false an existing entry stays and
        // EEXIST is given back.
        [[nodiscard]] int place(int folder, const std::string& name, bool replace)
        {
            const int error_number = durable_->place(staging_.folder.get(), name_, folder, name,
                replace ? 0U : static_cast<unsigned>(RENAME_NOREPLACE));
            if (error_number != 0)
                return error_number;
            name_.clear();
            return 0;
        }

    private:
        StagedCopy(SafeLocalPath staging, std::string name, DurablePlacement& durable)
            : staging_(std::move(staging))
            , name_(std::move(name))
            , durable_(&durable)
        {
        }

        SafeLocalPath staging_;
        std::string name_;
        DurablePlacement* durable_;
    };

    // Whether the target holds this saved version: the same size and time (saved copies keep their
    // times), or else the same bytes.
    [[nodiscard]] bool holds_version(
        const SafeLocalPath& target, const struct stat& seen, const SafeLocalPath& saved)
    {
        struct stat info { };
        if (::fstatat(saved.folder.get(), saved.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (info.st_size == seen.st_size && info.st_mtim.tv_sec == seen.st_mtim.tv_sec
            && info.st_mtim.tv_nsec == seen.st_mtim.tv_nsec)
            return true;
        return info.st_size == seen.st_size
            && mirror::same_content(target.folder.get(), target.name, saved.folder.get(), saved.name);
    }

    // The folder of the conflict a saved copy belongs to: ".kestrun-conflicts/{folder}/local/{file}" gives
    // ".kestrun-conflicts/{folder}"; a copy of any other shape gives the conflict folder itself.
    [[nodiscard]] Result<SafeLocalPath> conflict_own_folder(
        const fs::path& root, const SafeLocalPath& saved_copy)
    {
        const fs::path saved = fs::path(KR_TRY(saved_copy_relative(root, saved_copy.path)));
        const fs::path own = saved.parent_path().parent_path();
        const bool shaped
            = own.has_parent_path() && own.parent_path().native() == mirror::kConflictFolderName;
        return mirror::safe_local_path(root, shaped ? own.native() : std::string(mirror::kConflictFolderName),
            TargetKind::Folder, MissingFolders::Create);
    }

    // Before the target is overwritten: when it holds neither saved version (the user edited it after the
    // conflict was recorded), that newer version goes into the conflict's folder first, under
    // "local-edited" (then "local-edited-2"…), so no edit is ever lost to a resolution.
    [[nodiscard]] Result<void> keep_newer_edit(const fs::path& root, const std::string& relative_path,
        const SafeLocalPath& target, const SafeLocalPath& local_copy, const SafeLocalPath* remote_copy)
    {
        struct stat seen { };
        if (::fstatat(target.folder.get(), target.name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return {};
            return fail(fmt::format("{}: {}", kestrun_core::io_text(errno), path_text(target.path)));
        }
        if (holds_version(target, seen, local_copy)
            || (remote_copy && holds_version(target, seen, *remote_copy)))
            return {};
        const auto folder = KR_TRY(conflict_own_folder(root, local_copy));
        auto [edited, name]
            = KR_TRY(mirror::make_unique_folder(folder.folder.get(), "local-edited", folder.path));
        const fs::path kept = folder.path / name / target.name;
        KR_TRY(or_fail(mirror::copy_file_at(target.folder.get(), target.name, edited.get(), target.name,
                           mirror::KeepTimes::Yes, kept),
            fmt::format("não foi possível guardar a versão local editada de '{}'", relative_path)));
        log::warn(kTarget, "versão local mais nova que o conflito guardada antes de resolver",
            { { "rel", relative_path }, { "dest", kept } });
        return {};
    }

    // The remote folder's entries, one level; none when the folder does not exist.
    [[nodiscard]] Result<std::vector<kestrun_rclone::RemoteEntry>> remote_entries(
        const kestrun_rclone::RcloneBinary& rclone, const std::string& remote, const std::string& folder,
        const std::string& relative_path)
    {
        auto listed = rclone.lsjson_raw(remote, folder, false, 1, rclone.limits.top_level_listing);
        if (!listed) {
            if (listed.error().detail().find("directory not found") != std::string::npos)
                return std::vector<kestrun_rclone::RemoteEntry> {};
            return std::unexpected(
                Error(listed.error())
                    .context(fmt::format("não foi possível listar a pasta remota de '{}'", relative_path)));
        }
        return std::move(listed->entries);
    }

    // The relative path's folder ("" at the top) and its last component.
    [[nodiscard]] std::pair<std::string, std::string> split_parent(const std::string& relative_path)
    {
        const auto slash = relative_path.find_last_of('/');
        if (slash == std::string::npos)
            return { "", relative_path };
        return { relative_path.substr(0, slash), relative_path.substr(slash + 1) };
    }

    // Before the local version is uploaded over the remote file: when the remote file is no longer the
    // saved remote version (edited again in the cloud after the conflict was recorded, or never saved),
    // it is downloaded into the conflict's folder first, under "remote-edited" (then "-2"…).
    [[nodiscard]] Result<void> keep_newer_remote_edit(const kestrun_rclone::RcloneBinary& rclone,
        const fs::path& root, const std::string& remote, const std::string& relative_path,
        const SafeLocalPath& local_copy, const SafeLocalPath* remote_copy,
        const std::optional<std::string>& bandwidth_limit)
    {
        const auto [folder_path, name] = split_parent(relative_path);
        const auto entries = KR_TRY(remote_entries(rclone, remote, folder_path, relative_path));
        const auto now = std::find_if(entries.begin(), entries.end(),
            [&](const kestrun_rclone::RemoteEntry& entry) { return !entry.is_dir && entry.name == name; });
        if (now == entries.end())
            return {};
        struct stat saved { };
        const auto listed_time = kestrun_core::parse_time(now->mod_time);
        if (remote_copy != nullptr && listed_time
            && ::fstatat(remote_copy->folder.get(), remote_copy->name.c_str(), &saved, AT_SYMLINK_NOFOLLOW)
                == 0
            && saved.st_size == now->size
            && std::chrono::floor<std::chrono::seconds>(*listed_time).time_since_epoch().count()
                == saved.st_mtim.tv_sec)
            return {};
        const auto folder = KR_TRY(conflict_own_folder(root, local_copy));
        auto [edited, edited_name]
            = KR_TRY(mirror::make_unique_folder(folder.folder.get(), "remote-edited", folder.path));
        const fs::path kept = folder.path / edited_name / name;
        DurablePlacement durable;
        const auto fetched = KR_TRY(or_fail(mirror::fetch_remote_file(rclone, root, remote, relative_path,
                                                bandwidth_limit, edited.get(), name, durable),
            fmt::format("não foi possível guardar a versão remota editada de '{}'", relative_path)));
        KR_TRY(durable.make_durable(kept));
        if (fetched == mirror::Fetched::Missing)
            return fail(
                fmt::format("não foi possível guardar a versão remota editada de '{}'", relative_path));
        log::warn(kTarget, "versão remota mais nova que o conflito guardada antes de resolver",
            { { "rel", relative_path }, { "dest", kept } });
        return {};
    }

    // One name the remote folder holds: as listed, and the file (none for a folder).
    struct RemoteName {
        std::string name;
        std::optional<mirror::RemoteFile> file;
    };
    // What the remote folder holds, by lowered name; nothing when the folder does not exist.
    using RemoteNames = std::map<std::string, RemoteName>;

    [[nodiscard]] Result<RemoteNames> remote_names(const kestrun_rclone::RcloneBinary& rclone,
        const std::string& remote, const std::string& folder, const std::string& relative_path)
    {
        RemoteNames names;
        for (const auto& entry : KR_TRY(remote_entries(rclone, remote, folder, relative_path)))
            names.insert_or_assign(kestrun_core::lower_case(entry.name),
                RemoteName {
                    entry.name, entry.is_dir ? std::nullopt : std::optional(mirror::remote_file_of(entry)) });
        return names;
    }

    // Whether a side file this resolution placed and sent up before it was interrupted stands at
    // `name`: the local file holds the staged bytes, and the remote holds nothing there or the file
    // sent from it (its size, and its time within a second, as an upload leaves it).
    [[nodiscard]] bool placed_before(const StagedCopy& staged, const SafeLocalPath& target,
        const std::string& name, const RemoteNames& taken)
    {
        if (!staged.same_as(target.folder.get(), name))
            return false;
        const auto found = taken.find(kestrun_core::lower_case(name));
        if (found == taken.end())
            return true;
        const std::optional<mirror::RemoteFile>& cloud = found->second.file;
        struct stat local { };
        if (found->second.name != name || !cloud.has_value()
            || ::fstatat(target.folder.get(), name.c_str(), &local, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        const std::int64_t apart = cloud->mtime_secs - local.st_mtim.tv_sec;
        return cloud->size == static_cast<std::uint64_t>(local.st_size) && apart >= -1 && apart <= 1;
    }

    // Places the staged copy beside the target under the first free "{stem}.{marker}{ext}" name: free
    // on the remote (compared without case, as OneDrive does) and locally (also without case where the
    // cloud ignores it, so that no twin is made), never replacing anything. A
    // name that already holds this very version, placed by a run of the same resolution that was
    // interrupted, is taken again rather than a second copy made.
    [[nodiscard]] Result<std::string> place_beside(StagedCopy& staged, const SafeLocalPath& target,
        std::string_view marker, const RemoteNames& remote_taken, bool names_ignore_case)
    {
        const mirror::NameParts parts = mirror::split_extension(target.name);
        constexpr unsigned kAttempts = 10000;
        for (unsigned attempt = 1; attempt <= kAttempts; ++attempt) {
            std::string name = mirror::side_name(parts, marker, attempt);
            if (placed_before(staged, target, name, remote_taken)) {
                log::info(kTarget, "versão já colocada por uma resolução interrompida — reaproveitada",
                    { { "path", target.path.parent_path() / name } });
                return name;
            }
            if (remote_taken.contains(kestrun_core::lower_case(name))
                || (names_ignore_case && !mirror::case_variants(target.folder.get(), name).empty()))
                continue;
            const int error_number = staged.place(target.folder.get(), name, false);
            if (error_number == 0)
                return name;
            if (error_number != EEXIST)
                return fail(fmt::format("{}: {}", kestrun_core::io_text(error_number),
                    path_text(target.path.parent_path() / name)));
        }
        return fail(fmt::format("{}: {}", kestrun_core::io_text(EEXIST), path_text(target.path)));
    }

    // The remote file as the saved copy of it shows: the download kept the cloud's size and time.
    [[nodiscard]] std::optional<mirror::RemoteFile> saved_remote_side(const SafeLocalPath& saved)
    {
        struct stat info { };
        if (::fstatat(saved.folder.get(), saved.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return std::nullopt;
        // The copy carries the cloud file's time as rclone set it, to the fraction the cloud keeps: a row
        // without it could not tell a cloud edit in the same second from this version.
        return mirror::RemoteFile { static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, true,
            static_cast<std::int32_t>(info.st_mtim.tv_nsec) };
    }

    // The names the two versions got beside the conflict's path.
    struct SideNames {
        std::string local;
        std::string remote;
    };

    // The conflict's path in the cloud and that of its local file (the same but where the cloud ignores
    // case and the PC spells it otherwise), and the paths of a name beside it on each side.
    struct SidePaths {
        std::string cloud;
        std::string local;

        [[nodiscard]] std::string cloud_beside(const std::string& name) const { return beside(cloud, name); }
        [[nodiscard]] std::string local_beside(const std::string& name) const { return beside(local, name); }

    private:
        [[nodiscard]] static std::string beside(const std::string& path, const std::string& name)
        {
            const std::string folder = split_parent(path).first;
            return kestrun_core::to_valid_utf8(folder.empty() ? name : folder + "/" + name);
        }
    };

    // Keep both, once both versions stand beside the path: each side file goes up to the cloud, and the
    // path itself takes the local file on both sides (the saved local version when the local file is
    // gone), so that nothing is left differing. A cloud edit newer than the saved remote version is kept
    // in the conflict's folder before it is replaced.
    [[nodiscard]] Result<void> settle_both(const kestrun_rclone::RcloneBinary& rclone, const fs::path& root,
        const std::string& remote, const SidePaths& paths, const SafeLocalPath& target,
        const SafeLocalPath& local_copy, const SafeLocalPath& remote_copy, const SideNames& names,
        const std::optional<std::string>& bandwidth_limit, DurablePlacement& durable)
    {
        const std::string& relative_path = paths.cloud;
        for (const std::string* name : { &names.local, &names.remote }) {
            // A side name that appeared on the remote meanwhile is left alone there.
            KR_TRY(mirror::upload_file(rclone, root, remote, paths.cloud_beside(*name), bandwidth_limit,
                mirror::RemoteExisting::Keep, nullptr, paths.local_beside(*name)));
        }
        if (::faccessat(target.folder.get(), target.name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
            auto staged = KR_TRY(StagedCopy::make(root, local_copy, durable));
            if (const int error_number = staged.place(target.folder.get(), target.name, false);
                error_number != 0 && error_number != EEXIST)
                return fail(
                    fmt::format("{}: {}", kestrun_core::io_text(error_number), path_text(target.path)));
        }
        KR_TRY(keep_newer_remote_edit(
            rclone, root, remote, relative_path, local_copy, &remote_copy, bandwidth_limit));
        KR_TRY(mirror::upload_file(rclone, root, remote, relative_path, bandwidth_limit,
            mirror::RemoteExisting::Replace, nullptr, paths.local));
        return {};
    }

} // namespace

Result<std::optional<fs::path>> conflict_root(
    const EngineContext& context, const std::string& account_id, const std::string& relative_path)
{
    if (kestrun_core::is_mirror_noise_path(relative_path))
        return std::nullopt;
    const kestrun_core::AccountConfig* account = context.config.account_by_id(account_id);
    if (!account)
        return fail("conta não encontrada");
    if (KR_TRY(mirror::has_open_conflict(context.state, account_id, relative_path))) {
        log::debug(kTarget, "conflito já registrado e aberto — nada novo", { { "rel", relative_path } });
        return std::nullopt;
    }
    return account->mount_path;
}

Result<void> record_conflict_copies(EngineContext& context, const mirror::ConflictCopies& copies)
{
    // The copies were made without the service mutex: the account may have gone, or another writer
    // recorded the same path, meanwhile. The copies stay in the conflict folder either way.
    if (!context.config.account_by_id(copies.account_id))
        return fail("conta não encontrada");
    if (KR_TRY(mirror::has_open_conflict(context.state, copies.account_id, copies.relative_path))) {
        log::debug(
            kTarget, "conflito já registrado e aberto — nada novo", { { "rel", copies.relative_path } });
        return {};
    }
    KR_TRY(mirror::write_conflict_record(
        context.state, copies.account_id, copies.relative_path, copies.local_copy, copies.remote_copy));
    return {};
}

Result<void> record_conflict(EngineContext& context, const std::string& account_id, const std::string& remote,
    const std::string& relative_path, const fs::path& local_file,
    const std::optional<std::string>& bandwidth_limit)
{
    const auto root = KR_TRY(conflict_root(context, account_id, relative_path));
    if (!root)
        return {};
    const auto rclone = KR_TRY(context.rclone);
    const auto copies = KR_TRY(mirror::set_conflict_copies_aside(
        rclone, *root, account_id, remote, relative_path, local_file, bandwidth_limit));
    return record_conflict_copies(context, copies);
}

Result<ConflictCopies> set_conflict_copies_aside(const kestrun_rclone::RcloneBinary& rclone,
    const fs::path& root, const std::string& account_id, const std::string& remote,
    const std::string& relative_path, const fs::path& local_file,
    const std::optional<std::string>& bandwidth_limit)
{
    // The local file is read through the same checks as a write: a link on the way could otherwise
    // make its copy a file from outside the root.
    const std::string not_kept
        = fmt::format("não foi possível preservar a cópia local do conflito: {}", path_text(local_file));
    // The local file may have a name of its own (renamed in case only, on a cloud that ignores case).
    std::string local_relative = relative_path;
    if (local_file != root / relative_path)
        if (const fs::path rest = local_file.lexically_relative(root); !rest.empty() && *rest.begin() != "..")
            local_relative = rest.generic_string();
    const auto source = KR_TRY(
        or_fail(safe_local_path(root, local_relative, TargetKind::File, MissingFolders::Refuse), not_kept));
    if (!source.exists)
        return fail(not_kept);
    const auto folder = KR_TRY(create_conflict_folder(root, relative_path, now_secs()));
    KR_TRY(or_fail(copy_file_at(source.folder.get(), source.name, folder.local.get(), folder.file,
                       KeepTimes::Yes, folder.local_copy),
        not_kept));

    DurablePlacement durable;
    durable.add(folder.local.get());
    const auto fetched = fetch_remote_file(
        rclone, root, remote, relative_path, bandwidth_limit, folder.remote.get(), folder.file, durable);
    if (!fetched)
        log::warn(kTarget,
            "falha ao baixar versão remota do conflito — resolução 'remoto/ambos' tentará de novo",
            { { "account_id", account_id }, { "rel", relative_path }, { "error", fetched.error() } });
    else if (*fetched == Fetched::Missing)
        log::warn(kTarget, "download da versão remota do conflito não gerou arquivo",
            { { "account_id", account_id }, { "rel", relative_path }, { "dest", folder.remote_copy } });
    // Both copies on the disk before the row that points at them.
    KR_TRY(durable.make_durable(folder.path));
    return ConflictCopies { account_id, relative_path, folder.local_copy, folder.remote_copy };
}

namespace {

    // What a resolution checked and copied out of the service with the mutex held, for the work on the
    // files and the cloud that runs without it.
    struct Settlement {
        kestrun_core::ConflictRecord row;
        ResolveChoice choice;
        fs::path root;
        // The local file the conflict is for, relative to the root, and that file.
        std::string local_relative;
        SafeLocalPath target;
        bool names_ignore_case = false;
        kestrun_rclone::RcloneBinary rclone;
        std::optional<std::string> bandwidth_limit;
        std::string remote;
    };

    // The conflicts this process is settling: while one is, a second resolution of it fails at once
    // rather than work on the same files.
    class SettlingClaim {
    public:
        explicit SettlingClaim(std::int64_t conflict_id)
            : conflict_id_(conflict_id)
        {
            const std::lock_guard guard(mutex());
            claimed_ = settling().insert(conflict_id).second;
        }
        SettlingClaim(const SettlingClaim&) = delete;
        SettlingClaim& operator=(const SettlingClaim&) = delete;
        ~SettlingClaim()
        {
            if (!claimed_)
                return;
            const std::lock_guard guard(mutex());
            settling().erase(conflict_id_);
        }
        [[nodiscard]] bool claimed() const { return claimed_; }

    private:
        static std::mutex& mutex()
        {
            static std::mutex value;
            return value;
        }
        static std::set<std::int64_t>& settling()
        {
            static std::set<std::int64_t> value;
            return value;
        }

        std::int64_t conflict_id_;
        bool claimed_ = false;
    };

    // With the service mutex held: the row's checks and copies of what the rest needs. None when the row
    // was settled at once (a metadata file).
    [[nodiscard]] Result<std::optional<Settlement>> begin_settlement(
        EngineContext& context, std::int64_t conflict_id, ResolveChoice choice)
    {
        const auto found = KR_TRY(context.state.get_conflict(conflict_id));
        if (!found)
            return fail("conflito não encontrado");
        const kestrun_core::ConflictRecord& row = *found;
        if (row.resolved)
            return fail("conflito já resolvido");
        if (kestrun_core::is_mirror_noise_path(row.relative_path)) {
            KR_TRY(context.state.resolve_conflict(conflict_id, kestrun_core::kResolutionIgnoredMetadata));
            return std::nullopt;
        }

        const fs::path root = KR_TRY(mirror_root_for(context.config, row.account_id));
        KR_TRY(check_mirror_root(root));
        const std::string& relative_path = row.relative_path;
        if (!usable_relative_path(relative_path))
            return fail(
                fmt::format("caminho do conflito recusado: {}", kestrun_core::quote_text(relative_path)));
        const kestrun_core::AccountConfig* account = context.config.account_by_id(row.account_id);
        if (!account)
            return fail("conta não encontrada");
        // Where the cloud ignores case, the PC may spell the path otherwise (renamed in case only): the
        // resolution works on that file, and writing the row's spelling beside it would make a twin.
        const bool names_ignore_case = account->provider == kestrun_core::Provider::OneDrive;
        std::string local_relative
            = names_ignore_case ? KR_TRY(mirror::local_spelling(root, relative_path)) : relative_path;
        // Creates the target's folder; the target itself must be absent or a regular file.
        auto target
            = KR_TRY(mirror::safe_local_path(root, local_relative, TargetKind::File, MissingFolders::Create));
        auto rclone = KR_TRY(context.rclone);
        return Settlement { row, choice, root, std::move(local_relative), std::move(target),
            names_ignore_case, std::move(rclone), context.config.bandwidth_limit, account->rclone_remote };
    }

} // namespace

namespace {

    // What the files' work leaves for the index, written once the service mutex is held again.
    struct SettledFiles {
        // KeepRemote: the cloud file as its saved copy shows it, which the row records for the remote side.
        std::optional<mirror::RemoteFile> applied_remote;
        // KeepBoth: the paths that now hold the same file on both sides (the conflict's path and the two
        // side files), in the cloud and on the PC.
        std::vector<std::pair<std::string, std::string>> agreed_paths;
    };

} // namespace

// Without the service mutex: the copies, downloads and uploads of the choice.
[[nodiscard]] static Result<SettledFiles> settle_files(const Settlement& settlement)
{
    const kestrun_core::ConflictRecord& row = settlement.row;
    const ResolveChoice choice = settlement.choice;
    const fs::path& root = settlement.root;
    const std::string& relative_path = row.relative_path;
    const SafeLocalPath& target = settlement.target;
    const kestrun_rclone::RcloneBinary& rclone = settlement.rclone;
    const std::optional<std::string>& bandwidth_limit = settlement.bandwidth_limit;
    const std::string& remote = settlement.remote;
    const std::string local_missing
        = fmt::format("cópia local do conflito ausente: {}", path_text(row.local_copy));

    SettledFiles settled;
    // What this resolution places reaches the disk before the index rows that record it.
    DurablePlacement durable;
    switch (static_cast<ResolveChoice::Value>(choice)) {
    case ResolveChoice::KeepLocal: {
        const auto local = KR_TRY(open_local_copy(root, row.local_copy));
        auto staged = KR_TRY(or_fail(StagedCopy::make(root, local, durable), local_missing));
        const auto remote_copy = existing_remote_copy(root, row.remote_copy);
        KR_TRY(keep_newer_edit(root, relative_path, target, local, remote_copy ? &*remote_copy : nullptr));
        if (const int error_number = staged.place(target.folder.get(), target.name, true); error_number != 0)
            return std::unexpected(Error(local_missing,
                { fmt::format("{}: {}", kestrun_core::io_text(error_number), path_text(target.path)) }));
        KR_TRY(keep_newer_remote_edit(rclone, root, remote, relative_path, local,
            remote_copy ? &*remote_copy : nullptr, bandwidth_limit));
        KR_TRY(mirror::upload_file(rclone, root, remote, relative_path, bandwidth_limit,
            mirror::RemoteExisting::Replace, nullptr, settlement.local_relative));
        break;
    }
    case ResolveChoice::KeepRemote: {
        const auto saved = KR_TRY(ensure_side_file(
            rclone, root, remote, relative_path, row.remote_copy, bandwidth_limit, "remota"));
        const std::string not_applied
            = fmt::format("falha ao aplicar versão remota em {}", path_text(target.path));
        auto staged = KR_TRY(or_fail(StagedCopy::make(root, saved, durable), not_applied));
        // The local copy may be gone; the remote one is then the only saved version to compare with.
        std::optional<SafeLocalPath> local;
        if (auto opened = open_local_copy(root, row.local_copy))
            local = std::move(*opened);
        if (local)
            KR_TRY(keep_newer_edit(root, relative_path, target, *local, &saved));
        else
            KR_TRY(keep_newer_edit(root, relative_path, target, saved, nullptr));
        if (const int error_number = staged.place(target.folder.get(), target.name, true); error_number != 0)
            return std::unexpected(Error(not_applied,
                { fmt::format("{}: {}", kestrun_core::io_text(error_number), path_text(target.path)) }));
        settled.applied_remote = saved_remote_side(saved);
        break;
    }
    case ResolveChoice::KeepBoth: {
        const auto local = KR_TRY(open_local_copy(root, row.local_copy));
        const std::string folder = split_parent(relative_path).first;
        const auto remote_taken = KR_TRY(remote_names(rclone, remote, folder, relative_path));

        auto staged_local = KR_TRY(or_fail(StagedCopy::make(root, local, durable), local_missing));
        const std::string local_name = KR_TRY(
            or_fail(place_beside(staged_local, target, "local", remote_taken, settlement.names_ignore_case),
                local_missing));

        const auto saved = KR_TRY(ensure_side_file(
            rclone, root, remote, relative_path, row.remote_copy, bandwidth_limit, "remota"));
        const fs::path remote_shown = target.path.parent_path()
            / mirror::side_name(mirror::split_extension(target.name), "remote", 1);
        const std::string not_written
            = fmt::format("falha ao gravar versão remota em {}", path_text(remote_shown));
        auto staged_remote = KR_TRY(or_fail(StagedCopy::make(root, saved, durable), not_written));

        const std::string remote_name = KR_TRY(
            or_fail(place_beside(staged_remote, target, "remote", remote_taken, settlement.names_ignore_case),
                not_written));
        const SidePaths paths { relative_path, settlement.local_relative };
        KR_TRY(settle_both(rclone, root, remote, paths, target, local, saved, { local_name, remote_name },
            bandwidth_limit, durable));
        settled.agreed_paths = { { relative_path, settlement.local_relative },
            { paths.cloud_beside(local_name), paths.local_beside(local_name) },
            { paths.cloud_beside(remote_name), paths.local_beside(remote_name) } };
        break;
    }
    }
    KR_TRY(durable.make_durable(root));
    return settled;
}

// With the service mutex held again: the row, the account and the index, checked again first since
// anything may have changed while the files were worked on.
[[nodiscard]] static Result<void> finish_settlement(
    EngineContext& context, const Settlement& settlement, const SettledFiles& settled)
{
    const kestrun_core::ConflictRecord& row = settlement.row;
    const std::int64_t conflict_id = row.id;
    const ResolveChoice choice = settlement.choice;
    const SafeLocalPath& target = settlement.target;
    const std::string& relative_path = row.relative_path;
    const auto now = KR_TRY(context.state.get_conflict(conflict_id));
    if (!now)
        return fail("conflito não encontrado");
    if (now->resolved)
        return fail("conflito já resolvido");
    if (!context.config.account_by_id(row.account_id))
        return fail("conta não encontrada");
    if (choice == ResolveChoice::KeepLocal) {
        if (const auto placed = mirror::file_meta(target.path))
            KR_TRY(index_from_local(context.state, row.account_id, relative_path, *placed));
    } else if (choice == ResolveChoice::KeepRemote) {
        if (const auto placed = mirror::file_meta(target.path))
            KR_TRY(context.state.upsert_mirror_index(mirror::agreed_row(row.account_id, relative_path,
                *placed, settled.applied_remote, mirror::seen_no_later_than(*placed))));
    } else {
        for (const auto& [cloud_path, local_path] : settled.agreed_paths) {
            if (const auto placed = mirror::file_meta(settlement.root / local_path))
                KR_TRY(index_from_local(context.state, row.account_id, cloud_path, *placed));
        }
    }
    const std::string_view resolution = choice.resolution();
    KR_TRY(context.state.resolve_conflict(conflict_id, resolution));
    KR_TRY(context.state.log_event(
        row.account_id, "conflict_resolved", fmt::format("#{} {}", conflict_id, resolution)));
    return {};
}

Result<void> resolve_conflict_id(EngineContext& context, std::int64_t conflict_id, ResolveChoice choice)
{
    const SettlingClaim claim(conflict_id);
    if (!claim.claimed())
        return fail(kConflictBeingSettled);
    const auto settlement = KR_TRY(begin_settlement(context, conflict_id, choice));
    if (!settlement)
        return {};
    const SettledFiles settled = KR_TRY(settle_files(*settlement));
    return finish_settlement(context, *settlement, settled);
}

Result<void> resolve_conflict_shared(
    const ServiceAccess& service, std::int64_t conflict_id, ResolveChoice choice)
{
    const SettlingClaim claim(conflict_id);
    if (!claim.claimed())
        return fail(kConflictBeingSettled);
    const auto settlement = KR_TRY(begin_settlement(*service.lock(), conflict_id, choice));
    if (!settlement)
        return {};
    const SettledFiles settled = KR_TRY(settle_files(*settlement));
    return finish_settlement(*service.lock(), *settlement, settled);
}

Result<void> index_from_local(kestrun_core::AppState& state, const std::string& account_id,
    const std::string& relative_path, const mirror::LocalFile& file)
{
    // Only written right after the file went up (or was found on both sides): the cloud shows the same.
    // The file was placed moments ago and may have been saved again since it went up: the next cycle
    // compares its content before the row vouches for it.
    KR_TRY(state.upsert_mirror_index(
        mirror::agreed_row(account_id, relative_path, file, std::nullopt, mirror::seen_no_later_than(file))));
    return {};
}

Result<std::vector<kestrun_core::ConflictDto>> conflict_dtos(
    const kestrun_core::AppConfig& config, const kestrun_core::AppState& state, bool only_open)
{
    const auto rows = KR_TRY(state.list_conflicts(only_open));
    std::vector<kestrun_core::ConflictDto> dtos;
    dtos.reserve(rows.size());
    for (const auto& row : rows) {
        kestrun_core::ConflictDto dto;
        dto.id = row.id;
        dto.account_id = row.account_id;
        const kestrun_core::AccountConfig* account = config.account_by_id(row.account_id);
        dto.account_label = account ? account->label : row.account_id;
        dto.relative_path = row.relative_path;
        dto.local_copy = path_text(row.local_copy);
        dto.remote_copy = path_text(row.remote_copy);
        dto.created_at = kestrun_core::format_time(row.created_at);
        dto.resolved = row.resolved;
        auto local = mirror::conflict_side_meta(row.local_copy);
        dto.local_exists = local.exists;
        dto.local_size = local.size;
        dto.local_size_human = std::move(local.size_human);
        dto.local_mtime = std::move(local.mtime);
        auto remote = mirror::conflict_side_meta(row.remote_copy);
        dto.remote_exists = remote.exists;
        dto.remote_size = remote.size;
        dto.remote_size_human = std::move(remote.size_human);
        dto.remote_mtime = std::move(remote.mtime);
        dtos.push_back(std::move(dto));
    }
    return dtos;
}

Result<std::string> conflicts_json(
    const kestrun_core::AppConfig& config, const kestrun_core::AppState& state, bool only_open)
{
    return kestrun_core::to_json(
        KR_TRY(conflict_dtos(config, state, only_open)), kestrun_core::JsonLayout::Pretty);
}

} // namespace kestrun_cloud_syncd::mirror
