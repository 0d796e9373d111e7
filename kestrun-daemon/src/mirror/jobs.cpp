#include "mirror/jobs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "kestrun/core/log.hpp"
#include "kestrun/core/onedrive.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/core/thread.hpp"
#include "kestrun/core/time.hpp"
#include "kestrun/rclone/remote_encoding.hpp"
#include "kestrun/rclone/run.hpp"
#include "mirror/agreement.hpp"
#include "mirror/case_names.hpp"
#include "mirror/conflicts.hpp"
#include "mirror/local_path.hpp"
#include "mirror/upload_source.hpp"
#include "text_util.hpp"

namespace kestrun_cloud_syncd::mirror {

RemoteFile remote_file_of(const kestrun_rclone::RemoteEntry& entry)
{
    const bool size_known = entry.size >= 0;
    std::int64_t mtime_secs = 0;
    std::int32_t mtime_nsec = -1;
    if (const auto time = kestrun_core::parse_time(entry.mod_time)) {
        const auto secs = std::chrono::floor<std::chrono::seconds>(*time);
        mtime_secs = secs.time_since_epoch().count();
        mtime_nsec = static_cast<std::int32_t>((*time - secs).count());
    }
    return RemoteFile { size_known ? static_cast<std::uint64_t>(entry.size) : 0, mtime_secs, size_known,
        mtime_nsec };
}

} // namespace kestrun_cloud_syncd::mirror

// --- Transfers ---

namespace kestrun_cloud_syncd::mirror {

namespace {

    namespace fs = std::filesystem;
    namespace log = kestrun_core::log;
    using kestrun_core::Error;
    using kestrun_core::Result;

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::mirror";

    [[nodiscard]] kestrun_rclone::SyncOptions transfer_options(
        const std::optional<std::string>& bandwidth_limit)
    {
        kestrun_rclone::SyncOptions options;
        options.bwlimit = bandwidth_limit;
        return options;
    }

    // The entry's own metadata (a link is not followed); none when it does not exist.
    [[nodiscard]] Result<std::optional<struct stat>> look(
        int folder, const std::string& name, const fs::path& path)
    {
        struct stat info { };
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            return std::optional<struct stat>(info);
        if (errno == ENOENT)
            return std::optional<struct stat>();
        return fail(fmt::format("{}: {}", kestrun_core::io_text(errno), path_text(path)));
    }

    [[nodiscard]] bool same_time(const timespec& left, const timespec& right)
    {
        return left.tv_sec == right.tv_sec && left.tv_nsec == right.tv_nsec;
    }

    // Whether nothing touched the entry between the two looks.
    [[nodiscard]] bool unchanged(
        const std::optional<struct stat>& before, const std::optional<struct stat>& now)
    {
        if (!before || !now)
            return !before && !now;
        return before->st_dev == now->st_dev && before->st_ino == now->st_ino
            && before->st_size == now->st_size && same_time(before->st_mtim, now->st_mtim)
            && same_time(before->st_ctim, now->st_ctim);
    }

    // Whether the local entry is what the plan saw: absent, or a regular file of the planned size and time.
    [[nodiscard]] bool as_planned(
        const std::optional<struct stat>& seen, const std::optional<LocalFile>& planned)
    {
        if (!planned)
            return !seen;
        return seen && S_ISREG(seen->st_mode) && same_version(local_file(*seen), *planned);
    }

    // Keeps a finished download and the local file that changed meanwhile in a new conflict folder and
    // records the conflict; drops the download when the path already has an open conflict.
    [[nodiscard]] Result<DownloadResult> set_aside(const fs::path& root, std::string_view relative_path,
        const SafeLocalPath& target, const SafeLocalPath& staging, const std::string& staged_name,
        const ConflictOwner& owner)
    {
        auto state = KR_TRY(kestrun_core::AppState::open_path(owner.state_file));
        if (KR_TRY(has_open_conflict(state, owner.account_id, relative_path))) {
            log::warn(kTarget,
                "conflito já registrado para o caminho — download descartado, arquivo local mantido",
                { { "rel", relative_path } });
            ::unlinkat(staging.folder.get(), staged_name.c_str(), 0);
            return DownloadResult { DownloadResult::Kind::Dropped, std::nullopt, {}, {} };
        }
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
                              .count();
        const auto folder = KR_TRY(create_conflict_folder(root, relative_path, secs));
        DurablePlacement durable;
        if (const int error_number = durable.place(
                staging.folder.get(), staged_name, folder.remote.get(), folder.file, RENAME_NOREPLACE);
            error_number != 0)
            return fail(
                fmt::format("{}: {}", kestrun_core::io_text(error_number), path_text(folder.remote_copy)));
        DownloadResult result;
        result.kind = DownloadResult::Kind::SetAside;
        result.remote_copy = folder.remote_copy;
        result.local_copy = folder.local_copy;
        // The local file stays in place whatever happens here; its copy only spares the user a search.
        // A local file deleted meanwhile leaves nothing to keep.
        const bool local_exists
            = ::faccessat(target.folder.get(), target.name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
        if (auto copied = local_exists ? copy_file_at(target.folder.get(), target.name, folder.local.get(),
                              folder.file, KeepTimes::Yes, folder.local_copy)
                                       : Result<void> {};
            !copied)
            log::warn(kTarget, "não foi possível preservar a cópia local do conflito",
                { { "path", target.path }, { "dest", result.local_copy }, { "error", copied.error() } });
        else if (local_exists)
            durable.add(folder.local.get());
        KR_TRY(durable.make_durable(folder.path));
        KR_TRY(write_conflict_record(
            state, owner.account_id, relative_path, result.local_copy, result.remote_copy));
        return result;
    }

    // One file through the cycle's server when it has one that still runs, else its own `copyto`.
    [[nodiscard]] kestrun_rclone::RcloneResult<kestrun_rclone::CopyOutcome> copy_one(
        const kestrun_rclone::RcloneBinary& rclone, const kestrun_rclone::CopyServer* server,
        const kestrun_rclone::FileLocation& source, const kestrun_rclone::FileLocation& destination,
        const kestrun_rclone::SyncOptions& options, std::chrono::seconds limit, std::uint64_t size,
        const kestrun_rclone::ByteSink& on_bytes = {})
    {
        const bool ignore_existing
            = std::ranges::find(options.extra_args, "--ignore-existing") != options.extra_args.end();
        const auto from = KR_TRY(kestrun_rclone::with_remote_encoding(rclone, source));
        const auto to = KR_TRY(kestrun_rclone::with_remote_encoding(rclone, destination));
        if (server != nullptr && server->alive())
            return server->copy_file(from, to, limit, ignore_existing, size, on_bytes);
        return rclone.copyto_location(from, to, options, limit);
    }

    // Keeps the local file and the cloud version that changed after the plan in a new conflict folder
    // and records the conflict; nothing when the path already has an open conflict. Whether it recorded
    // one.
    [[nodiscard]] Result<bool> keep_both_before_upload(
        const TransferContext& context, std::string_view relative, std::string_view local_relative)
    {
        auto state = KR_TRY(kestrun_core::AppState::open_path(context.state_file));
        if (KR_TRY(has_open_conflict(state, context.account_id, relative))) {
            log::warn(kTarget, "conflito já registrado para o caminho — envio descartado, nuvem mantida",
                { { "rel", relative } });
            return false;
        }
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
                              .count();
        const auto folder = KR_TRY(create_conflict_folder(context.mirror_root, relative, secs));
        const auto source = KR_TRY(
            safe_local_path(context.mirror_root, local_relative, TargetKind::File, MissingFolders::Refuse));
        DurablePlacement durable;
        if (source.exists) {
            if (auto copied = copy_file_at(source.folder.get(), source.name, folder.local.get(), folder.file,
                    KeepTimes::Yes, folder.local_copy);
                !copied)
                log::warn(kTarget, "não foi possível preservar a cópia local do conflito",
                    { { "path", source.path }, { "dest", folder.local_copy }, { "error", copied.error() } });
            else
                durable.add(folder.local.get());
        }
        // A remote version that cannot be fetched now is fetched by the resolution later.
        if (auto fetched = fetch_remote_file(context.rclone, context.mirror_root, context.remote, relative,
                context.bandwidth_limit, folder.remote.get(), folder.file, durable);
            !fetched)
            log::warn(kTarget, "não foi possível baixar a versão remota do conflito",
                { { "rel", relative }, { "error", fetched.error() } });
        KR_TRY(durable.make_durable(folder.path));
        KR_TRY(write_conflict_record(
            state, context.account_id, relative, folder.local_copy, folder.remote_copy));
        return true;
    }

    // Whether the cloud file at the path is the one just sent: its size, and its time within a second
    // (rclone gives the cloud file the local file's time).
    [[nodiscard]] bool cloud_holds(const std::optional<RemoteFile>& cloud, const LocalFile& sent)
    {
        return cloud && cloud->size == sent.size
            && (cloud->mtime_secs >= sent.mtime ? cloud->mtime_secs - sent.mtime
                                                : sent.mtime - cloud->mtime_secs)
            <= 1;
    }

    [[nodiscard]] Result<std::optional<RemoteFile>> cloud_target(
        const TransferContext& context, const std::string& relative)
    {
        // The cycle's server answers without a process of its own.
        if (context.server && context.server->alive()) {
            const auto location = kestrun_rclone::with_remote_encoding(
                context.rclone, { remote_spec(context.remote, ""), relative });
            const auto entry = location
                ? context.server->stat(*location)
                : kestrun_rclone::RcloneResult<std::optional<kestrun_rclone::RemoteEntry>>(
                    std::unexpected(location.error()));
            if (!entry)
                return std::unexpected(
                    Error(entry.error()).context("não foi possível conferir a nuvem antes do envio"));
            const auto& found = *entry;
            if (!found.has_value() || found->is_dir)
                return std::optional<RemoteFile>();
            return std::optional<RemoteFile>(remote_file_of(*found));
        }
        auto targets = KR_TRY(look_up_cloud_targets(context.rclone, context.remote, { relative }));
        const auto found = targets.find(relative);
        return found == targets.end() ? std::nullopt : found->second;
    }

    void report(const TransferContext& context, const std::string& relative_path)
    {
        TransferProgress update;
        update.record.account_id = context.account_id;
        update.record.account_label = context.account_label;
        update.record.phase = kestrun_core::to_text(kestrun_core::SyncPhase::Syncing);
        update.record.current_file = relative_path;
        update.record.files_done = context.counters->files_done.load();
        update.record.files_total = context.files_total;
        update.record.bytes_done
            = context.counters->bytes_done.load() + context.counters->bytes_arriving.load();
        update.record.bytes_total = context.bytes_total;
        auto lists = context.queue->snapshot();
        update.record.queue = std::move(lists.queue);
        update.record.recent = std::move(lists.recent);
        update.cancels = context.cancels;
        update.generation = context.generation;
        update_progress_arc(context.progress, std::move(update));
    }

    // The bytes of one running download that have arrived so far: counted into the cycle's records while
    // it runs and taken out again when it ends (a placed file then counts whole).
    class ArrivingBytes {
    public:
        ArrivingBytes(const TransferContext& context, const std::string& relative)
            : context_(context)
            , relative_(relative)
        {
        }
        ArrivingBytes(const ArrivingBytes&) = delete;
        ArrivingBytes& operator=(const ArrivingBytes&) = delete;
        ~ArrivingBytes() { context_.counters->bytes_arriving.fetch_sub(counted_.load()); }

        [[nodiscard]] kestrun_rclone::ByteSink sink()
        {
            return [this](std::uint64_t arrived) {
                // Wraps round when rclone starts the file again: the sum still moves by the difference.
                context_.counters->bytes_arriving.fetch_add(arrived - counted_.exchange(arrived));
                report(context_, relative_);
            };
        }

    private:
        const TransferContext& context_;
        const std::string& relative_;
        std::atomic<std::uint64_t> counted_ { 0 };
    };

    [[nodiscard]] Result<DownloadResult> download_counting_bytes(
        const TransferContext& context, const MirrorJob& job, const std::string& local_relative)
    {
        ArrivingBytes arriving(context, job.relative_path);
        return download_file(context.rclone, context.mirror_root, context.remote, job.relative_path,
            context.bandwidth_limit, job.size, job.planned_local, { context.account_id, context.state_file },
            context.server.get(), local_relative,
            context.index_writer ? Durability::WithRow : Durability::Now, arriving.sink());
    }

    // Through the cycle's writer when it has one, else through a connection of the row's own (a placed
    // file was then synced by its download).
    [[nodiscard]] Result<void> record_row(
        const TransferContext& context, const kestrun_core::MirrorIndexEntry& row, bool placed)
    {
        if (context.index_writer)
            return context.index_writer->write(row, placed);
        auto state = KR_TRY(kestrun_core::AppState::open_path(context.state_file));
        KR_TRY(state.upsert_mirror_index(row));
        return {};
    }

    [[nodiscard]] Result<TransferOutcome> send_copy(const kestrun_rclone::RcloneBinary& rclone,
        const kestrun_rclone::CopyServer* server, const UploadSource& stable, std::string_view remote,
        std::string_view relative_path, const std::optional<std::string>& bandwidth_limit,
        RemoteExisting existing)
    {
        auto options = transfer_options(bandwidth_limit);
        // Over a cloud file, the copy is made even when both show the same size and time (a same-size
        // save in the same second), which rclone would otherwise skip as done.
        options.extra_args.emplace_back(
            existing == RemoteExisting::Keep ? "--ignore-existing" : "--ignore-times");
        const std::uint64_t size = stable.sent().size;
        const auto limit = kestrun_rclone::copyto_time_limit(size, rclone.limits.copyto);
        // The server copies exactly as `copyto` does. Both sides are real bytes; the rclone driver puts
        // them in rclone's name encoding, or refuses a name it cannot carry.
        const auto outcome = copy_one(rclone, server,
            { stable.path().parent_path().native(), stable.path().filename().native() },
            { remote_spec(remote, ""), std::string(relative_path) }, options, limit, size);
        if (!outcome)
            return std::unexpected(Error(outcome.error()));
        return *outcome == kestrun_rclone::CopyOutcome::Copied ? TransferOutcome::Copied
                                                               : TransferOutcome::Tolerated;
    }

    [[nodiscard]] Result<void> mark_upload_started(
        const TransferContext& context, const std::string& relative)
    {
        if (context.index_writer)
            return context.index_writer->mark_upload_started(context.account_id, relative);
        auto state = KR_TRY(kestrun_core::AppState::open_path(context.state_file));
        KR_TRY(state.mark_upload_started(context.account_id, relative));
        return {};
    }

    [[nodiscard]] Result<void> unmark_upload_started(
        const TransferContext& context, const std::string& relative)
    {
        auto state = KR_TRY(kestrun_core::AppState::open_path(context.state_file));
        KR_TRY(state.clear_uploads_started(context.account_id, { relative }));
        return {};
    }

    // An upload: from a stable copy of the local file, checked against the cloud right before its copy.
    [[nodiscard]] Result<void> carry_out_upload(
        const TransferContext& context, const MirrorJob& job, const std::string& local_relative)
    {
        const std::string& relative = job.relative_path;
        const fs::path path = KR_TRY(kestrun_core::confined_join_exact(context.mirror_root, local_relative));
        // The local side first: a path through a link, or the vault, costs no look at the cloud.
        if (kestrun_core::is_vault_path(relative)) {
            log::warn(kTarget, "upload no Cofre Pessoal ignorado", { { "rel", relative } });
            return {};
        }
        const auto source = KR_TRY(
            safe_local_path(context.mirror_root, local_relative, TargetKind::File, MissingFolders::Refuse));
        if (!source.exists)
            return fail(fmt::format("arquivo local não encontrado: {}", path_text(source.path)));
        // rclone reads a copy that nothing writes to: a save during the transfer cannot make it fail
        // and take the cloud's copy with it. Taken before the cloud is checked, which comes last.
        // The moment the file is looked at, before the look: a row of it can vouch for no later.
        const std::int64_t seen_at = now_ns();
        const UploadSource stable = KR_TRY(UploadSource::take(context.mirror_root, source));
        const LocalFile sent = stable.sent();
        // A file the plan saw nowhere in the cloud is sent only where rclone still finds none.
        const RemoteExisting existing = job.planned_remote ? RemoteExisting::Replace : RemoteExisting::Keep;
        // A copy that fails or is cut may leave no cloud file: the next cycle must not take that
        // for the user's deletion.
        if (existing == RemoteExisting::Replace)
            KR_TRY(mark_upload_started(context, relative));
        // Right before the transfer: the cloud must still hold what the plan saw.
        const UploadCheck check = check_upload(job.planned_remote, KR_TRY(cloud_target(context, relative)));
        // Nothing goes up after all: a cloud file gone meanwhile was the user's doing.
        if (check != UploadCheck::AsPlanned && existing == RemoteExisting::Replace)
            KR_TRY(unmark_upload_started(context, relative));
        switch (check) {
        case UploadCheck::AsPlanned:
            break;
        case UploadCheck::LeaveForNextCycle:
            log::warn(kTarget, "nuvem mudou desde a listagem — envio adiado para o próximo ciclo",
                { { "rel", relative } });
            return {};
        case UploadCheck::Conflict:
            log::warn(kTarget, "arquivo mudou na nuvem antes do envio — as duas versões foram mantidas",
                { { "rel", relative } });
            // A conflict, not an upload: nothing went up.
            if (KR_TRY(keep_both_before_upload(context, relative, local_relative)))
                context.counters->conflicts.fetch_add(1);
            return {};
        }
        const auto outcome = KR_TRY(send_copy(context.rclone, context.server.get(), stable, context.remote,
            relative, context.bandwidth_limit, existing));
        if (outcome == TransferOutcome::Tolerated)
            return {};
        if (existing == RemoteExisting::Keep && !cloud_holds(KR_TRY(cloud_target(context, relative)), sent)) {
            log::warn(kTarget, "arquivo apareceu na nuvem durante o envio — não substituído",
                { { "rel", relative } });
            return {};
        }
        // The row describes what was sent. Over a cloud file it is written even when the local file
        // moved on since the copy was taken: both sides agreed on what was sent, and the next cycle
        // sees the newer save as a local change to upload, not as a conflict with our own upload.
        const auto after = file_meta(path);
        const bool still_sent = after && same_version(sent, *after);
        if (still_sent || existing == RemoteExisting::Replace)
            KR_TRY(record_row(
                context, agreed_row(context.account_id, relative, sent, std::nullopt, seen_at), false));
        if (!still_sent)
            log::warn(kTarget,
                existing == RemoteExisting::Replace
                    ? "arquivo mudou durante o envio — a nova versão vai no próximo ciclo"
                    : "arquivo mudou durante o envio — índice não gravado",
                { { "rel", relative } });
        context.counters->uploads.fetch_add(1);
        return {};
    }

    [[nodiscard]] Result<void> carry_out(const TransferContext& context, const MirrorJob& job)
    {
        const std::string& relative = job.relative_path;
        // The local file's own name, when it differs from the cloud's in case only.
        std::string local_relative = job.local_relative_path.empty() ? relative : job.local_relative_path;
        if (job.kind == MirrorJob::Kind::Upload)
            return carry_out_upload(context, job, local_relative);
        if (job.kind != MirrorJob::Kind::Download)
            return fail(fmt::format("tarefa de espelho sem transferência: {}", relative));
        // A new file goes into the folders the PC already has, whatever their case, not beside them.
        if (context.names_ignore_case && job.local_relative_path.empty())
            local_relative = KR_TRY(local_folder_spelling(context.mirror_root, relative));
        const auto result = KR_TRY(download_counting_bytes(context, job, local_relative));
        switch (result.kind) {
        case DownloadResult::Kind::Tolerated:
        case DownloadResult::Kind::Dropped:
            return {};
        case DownloadResult::Kind::Placed:
            // A listing without a size (an exported document) cannot be held against the file. The row
            // records the remote side as listed, so the next cycle sees it unchanged.
            if (result.placed
                && (!job.remote || !job.remote->size_known || result.placed->size == job.size)) {
                std::optional<RemoteFile> listed = job.remote;
                if (!listed)
                    listed = RemoteFile { job.size, result.placed->mtime, true };
                KR_TRY(record_row(context,
                    agreed_row(context.account_id, relative, *result.placed, listed, context.observed_at_ns),
                    true));
            } else
                log::warn(kTarget, "tamanho baixado difere da listagem — índice não gravado",
                    { { "rel", relative }, { "expected", job.size } });
            break;
        case DownloadResult::Kind::SetAside:
            // A conflict, not a download: the local file stayed as it was.
            context.counters->conflicts.fetch_add(1);
            return {};
        }
        context.counters->downloads.fetch_add(1);
        context.counters->bytes_done.fetch_add(job.size);
        return {};
    }

} // namespace

std::size_t mirror_parallelism(kestrun_core::Provider provider)
{
    return provider == kestrun_core::Provider::OneDrive ? 3 : 8;
}

kestrun_core::MirrorIndexEntry agreed_row(std::string_view account_id, std::string_view relative_path,
    const LocalFile& file, const std::optional<RemoteFile>& remote, std::int64_t seen_at_ns)
{
    kestrun_core::MirrorIndexEntry row { std::string(account_id), std::string(relative_path), file.size,
        file.mtime };
    row.remote_size = remote ? remote->size : file.size;
    row.remote_mtime_secs = remote ? remote->mtime_secs : file.mtime;
    keep_finer_values(row, file, remote, seen_at_ns != 0 ? seen_at_ns : now_ns());
    return row;
}

Result<CloudTargets> look_up_cloud_targets(const kestrun_rclone::RcloneBinary& rclone,
    std::string_view remote, const std::vector<std::string>& paths)
{
    CloudTargets targets;
    for (const std::string& path : paths)
        targets.emplace(path, std::nullopt);
    if (paths.empty())
        return targets;
    auto entries = rclone.lsjson_files(remote, paths);
    if (!entries)
        return std::unexpected(
            Error(entries.error()).context("não foi possível conferir a nuvem antes do envio"));
    for (const kestrun_rclone::RemoteEntry& entry : *entries) {
        const auto found = targets.find(entry.path);
        if (entry.is_dir || found == targets.end())
            continue;
        found->second = remote_file_of(entry);
    }
    return targets;
}

UploadCheck check_upload(const std::optional<RemoteFile>& planned, const std::optional<RemoteFile>& now)
{
    if (planned.has_value() != now.has_value())
        return UploadCheck::LeaveForNextCycle;
    if (!planned || (planned->size == now->size && same_listed_time(*planned, *now)))
        return UploadCheck::AsPlanned;
    return UploadCheck::Conflict;
}

Result<TransferOutcome> upload_file(const kestrun_rclone::RcloneBinary& rclone, const fs::path& mirror_root,
    std::string_view remote, std::string_view relative_path,
    const std::optional<std::string>& bandwidth_limit, RemoteExisting existing,
    const kestrun_rclone::CopyServer* server, std::string_view local_relative_path, LocalFile* sent)
{
    if (kestrun_core::is_vault_path(relative_path)) {
        log::warn(kTarget, "upload no Cofre Pessoal ignorado", { { "rel", relative_path } });
        return TransferOutcome::Tolerated;
    }
    // The local side is read through the same checks as a write: a link on the way could make this
    // upload a file from outside the root.
    const auto source = KR_TRY(
        safe_local_path(mirror_root, local_relative_path.empty() ? relative_path : local_relative_path,
            TargetKind::File, MissingFolders::Refuse));
    if (!source.exists)
        return fail(fmt::format("arquivo local não encontrado: {}", path_text(source.path)));
    // rclone reads a copy that nothing writes to: a save during the transfer cannot make it fail and
    // take the cloud's copy with it.
    const UploadSource stable = KR_TRY(UploadSource::take(mirror_root, source));
    if (sent != nullptr)
        *sent = stable.sent();
    return send_copy(rclone, server, stable, remote, relative_path, bandwidth_limit, existing);
}

Result<DownloadResult> download_file(const kestrun_rclone::RcloneBinary& rclone, const fs::path& mirror_root,
    std::string_view remote, std::string_view relative_path,
    const std::optional<std::string>& bandwidth_limit, std::uint64_t remote_size,
    const std::optional<LocalFile>& planned_local, const ConflictOwner& owner,
    const kestrun_rclone::CopyServer* server, std::string_view local_relative_path, Durability durability,
    const kestrun_rclone::ByteSink& on_bytes)
{
    const auto target = KR_TRY(
        safe_local_path(mirror_root, local_relative_path.empty() ? relative_path : local_relative_path,
            TargetKind::File, MissingFolders::Create));
    const auto staging
        = KR_TRY(safe_local_path(mirror_root, kStagingFolder, TargetKind::Folder, MissingFolders::Create));
    const auto before = KR_TRY(look(target.folder.get(), target.name, target.path));
    const bool planned = as_planned(before, planned_local);

    static std::atomic<std::uint64_t> next_staging { 0 };
    const std::string staged_name = fmt::format("{}-{}.part", ::getpid(), next_staging.fetch_add(1));
    const fs::path staged_path = staging.path / staged_name;
    // A leftover of the same name would let rclone skip the copy as already done.
    ::unlinkat(staging.folder.get(), staged_name.c_str(), 0);
    const auto discard = [&] { ::unlinkat(staging.folder.get(), staged_name.c_str(), 0); };

    const auto outcome = copy_one(rclone, server, { remote_spec(remote, ""), std::string(relative_path) },
        { staging.path.native(), staged_name }, transfer_options(bandwidth_limit),
        kestrun_rclone::copyto_time_limit(remote_size, rclone.limits.copyto), remote_size, on_bytes);
    if (!outcome) {
        discard();
        return std::unexpected(Error(outcome.error()));
    }
    if (*outcome == kestrun_rclone::CopyOutcome::Tolerated) {
        discard();
        return DownloadResult { DownloadResult::Kind::Tolerated, std::nullopt, {}, {} };
    }
    const auto staged = KR_TRY(look(staging.folder.get(), staged_name, staged_path));
    if (!staged || !S_ISREG(staged->st_mode)) {
        discard();
        return fail(fmt::format("download não gerou arquivo: {}", path_text(target.path)));
    }

    // Just before the rename: the local file must still be as planned and untouched since the start.
    const auto now = KR_TRY(look(target.folder.get(), target.name, target.path));
    if (planned && unchanged(before, now) && (!now || S_ISREG(now->st_mode))) {
        // With no local file, RENAME_NOREPLACE keeps one created in the last instant.
        const unsigned flags = now ? 0U : RENAME_NOREPLACE;
        // The new version takes the place of the old one with its permissions: a private file stays
        // private.
        if (now && ::fchmodat(staging.folder.get(), staged_name.c_str(), now->st_mode & 07777, 0) != 0) {
            const int error_number = errno;
            discard();
            return fail(fmt::format("{}: {}", kestrun_core::io_text(error_number), path_text(staged_path)));
        }
        DurablePlacement durable;
        const int placed_error
            = durable.place(staging.folder.get(), staged_name, target.folder.get(), target.name, flags);
        if (placed_error == 0) {
            // On the disk before the caller's row records it: here, or by the row's writer with the
            // other files of its batch.
            if (durability == Durability::Now)
                KR_TRY(durable.make_durable(target.path));
            DownloadResult result;
            result.kind = DownloadResult::Kind::Placed;
            if (const auto placed = KR_TRY(look(target.folder.get(), target.name, target.path));
                placed && S_ISREG(placed->st_mode))
                result.placed = local_file(*placed);
            return result;
        }
        if (placed_error != EEXIST) {
            discard();
            return fail(fmt::format("{}: {}", kestrun_core::io_text(placed_error), path_text(target.path)));
        }
    }
    log::warn(kTarget, "arquivo local mudou durante o download — as duas versões foram mantidas",
        { { "rel", relative_path } });
    auto kept = set_aside(mirror_root, relative_path, target, staging, staged_name, owner);
    if (!kept)
        discard();
    return kept;
}

std::uint64_t remove_below(int folder)
{
    const int listing_fd = ::dup(folder);
    const kestrun_core::CHandle<DIR, ::closedir> listing(listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr);
    if (!listing) {
        if (listing_fd >= 0)
            ::close(listing_fd);
        return 0;
    }
    // The copy shares its position with the folder's descriptor, which an earlier pass may have moved.
    ::rewinddir(listing.get());
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    std::uint64_t removed = 0;
    for (const std::string& name : names) {
        if (::unlinkat(folder, name.c_str(), 0) == 0) {
            ++removed;
            continue;
        }
        // A folder (a whole-tree download's): emptied through a descriptor that never follows a link.
        const kestrun_core::UniqueFd child(open_beneath(folder, name.c_str(), O_RDONLY | O_DIRECTORY));
        if (!child.valid())
            continue;
        removed += remove_below(child.get());
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }
    return removed;
}

void clear_staging(const fs::path& mirror_root)
{
    const auto staging
        = safe_local_path(mirror_root, kStagingFolder, TargetKind::Folder, MissingFolders::Refuse);
    if (!staging)
        return;
    const std::uint64_t removed = remove_below(staging->folder.get());
    if (removed > 0)
        log::info(kTarget, "downloads interrompidos descartados",
            { { "path", staging->path }, { "count", removed } });
}

Result<void> run_mirror_job(const TransferContext& context, const MirrorJob& job)
{
    context.queue->set_state(job.relative_path, kestrun_core::QueueState::Active);
    report(context, job.relative_path);
    auto result = carry_out(context, job);
    context.counters->files_done.fetch_add(1);
    context.queue->set_state(
        job.relative_path, result ? kestrun_core::QueueState::Done : kestrun_core::QueueState::Error);
    report(context, job.relative_path);
    return result;
}

std::size_t batch_threshold(std::size_t parallelism)
{
    return 4 * std::max<std::size_t>(parallelism, 1) + 1;
}

TransferReport run_transfers(
    const TransferContext& given, const std::vector<MirrorJob>& transfers, std::size_t parallelism)
{
    TransferContext context = given;
    if (!context.index_writer)
        context.index_writer = std::make_shared<IndexWriter>(context.state_file, context.mirror_root);
    if (!context.server && transfers.size() >= batch_threshold(parallelism)) {
        if (auto server = kestrun_rclone::CopyServer::start(
                context.rclone, context.bandwidth_limit, parallelism, context.remote))
            context.server = std::move(*server);
        else
            log::warn(kTarget, "servidor de cópias não iniciou — um rclone por arquivo",
                { { "account_id", context.account_id }, { "error", Error(server.error()) } });
    }
    std::atomic<std::size_t> next { 0 };
    std::atomic<std::size_t> unstarted { 0 };
    std::atomic<std::size_t> failed { 0 };
    // The first failure in plan order, not in the order the workers happened to finish.
    std::mutex first_mutex;
    std::size_t first_index = transfers.size();
    std::string first_error;
    const auto note_failure = [&](std::size_t index, std::string text) {
        failed.fetch_add(1);
        std::lock_guard lock(first_mutex);
        if (index < first_index) {
            first_index = index;
            first_error = std::move(text);
        }
    };
    const auto work = [&] {
        ::pthread_setname_np(::pthread_self(), "quillmere-xfer");
        while (true) {
            const std::size_t index = next.fetch_add(1);
            if (index >= transfers.size())
                return;
            if (context.cancels && context.cancels->generation(context.account_id) != context.generation) {
                unstarted.fetch_add(1);
                continue;
            }
            try {
                if (auto done = run_mirror_job(context, transfers[index]); !done) {
                    log::warn(kTarget, "job de espelho falhou",
                        { { "rel", transfers[index].relative_path }, { "error", done.error() } });
                    note_failure(index, done.error().message());
                }
            } catch (const std::exception& failure) {
                log::warn(kTarget, "task de espelho", { { "error", std::string_view(failure.what()) } });
                note_failure(index, failure.what());
            } catch (...) {
                log::warn(kTarget, "task de espelho", { { "error", "falha desconhecida" } });
                note_failure(index, "falha desconhecida");
            }
        }
    };
    {
        std::vector<std::jthread> workers;
        const std::size_t count = std::min(std::max<std::size_t>(parallelism, 1), transfers.size());
        workers.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            auto started = kestrun_core::start_thread("quillmere-xfer", work);
            if (!started) {
                log::warn(kTarget, "menos transferências em paralelo",
                    { { "account_id", context.account_id }, { "workers", workers.size() },
                        { "error", started.error() } });
                break;
            }
            workers.push_back(std::move(*started));
        }
        // Not one thread to be had: the transfers run here, one at a time.
        if (workers.empty())
            work();
    }
    if (unstarted > 0)
        log::info(kTarget, "espelho parado — transferências restantes canceladas",
            { { "account_id", context.account_id }, { "skipped", unstarted.load() } });
    return TransferReport { unstarted.load(), failed.load(), std::move(first_error) };
}

} // namespace kestrun_cloud_syncd::mirror
