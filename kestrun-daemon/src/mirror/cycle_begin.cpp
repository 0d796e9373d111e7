#include "mirror/cycle_begin.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "kestrun/core/pin.hpp"
#include "kestrun/core/status.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/rclone/mount.hpp"
#include "mirror/conflicts.hpp"
#include "mirror/entry.hpp"
#include "mirror/jobs.hpp"
#include "mirror/plan.hpp"
#include "mirror/progress.hpp"
#include "mirror/scan.hpp"
#include "text_util.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace {

    namespace fs = std::filesystem;
    using kestrun_core::Result;
    using kestrun_core::SyncPhase;

    // Why a mirror root that is a mount point is not synced: an rclone mount shows the cloud itself
    // (syncing it would copy every file onto itself); any other file system is not the account's folder.
    [[nodiscard]] std::string mount_point_refusal(const fs::path& root)
    {
        const std::string shown = kestrun_core::quote_text(kestrun_core::to_valid_utf8(root.native()));
        const auto mounted = kestrun_rclone::mount_at(root);
        if (!mounted || mounted->fs_type.starts_with("fuse.rclone"))
            return fmt::format("a pasta {} é uma montagem da nuvem (a conta está montada); desmonte-a antes "
                               "de sincronizar o espelho",
                shown);
        return fmt::format("a pasta {} é ponto de montagem de outro sistema de arquivos ({}); desmonte-o ou "
                           "escolha outra pasta antes de sincronizar o espelho",
            shown, kestrun_core::to_valid_utf8(mounted->fs_type));
    }

    Result<void> create_folder(const fs::path& folder)
    {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error)
            return fail(fmt::format("não foi possível criar a pasta {}: {}",
                kestrun_core::quote_text(kestrun_core::to_valid_utf8(folder.native())), error.message()));
        return {};
    }

    // Whether the root holds nothing but the engine's own folder and desktop metadata.
    [[nodiscard]] bool holds_nothing(const fs::path& root)
    {
        std::error_code error;
        for (auto it = fs::directory_iterator(root, error); !error && it != fs::directory_iterator();
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name != kConflictFolderName && !kestrun_core::is_mirror_noise_path(name))
                return false;
        }
        return !error;
    }

    // Before the first download is done, phase A reads the rows and drops those no longer in scope;
    // returns whether none is left. Once it is done an empty index decides nothing, so the rows are read
    // later, off the service mutex and while rclone lists (read_index_rows).
    Result<bool> read_index_before_first_download(EngineContext& context, CycleStart& start)
    {
        const kestrun_core::AccountConfig& account = start.account;
        if (account.initial_mirror_done)
            return false;
        const auto mark = KR_TRY(context.state.write_mark());
        auto rows = KR_TRY(context.state.list_mirror_index(account.id));
        const std::vector<std::string> stale = stale_index_paths(rows, SyncScope::of(account));
        if (!stale.empty())
            KR_TRY(context.state.apply_mirror_index(account.id, {}, stale));
        const bool index_empty = rows.size() == stale.size();
        // After a removal the mark no longer vouches for the rows read; phase B reads again, and the
        // rows left serve only to find, before it, the pairs whose content must be compared.
        if (stale.empty()) {
            start.index_mark = mark;
        } else {
            const std::unordered_set<std::string> removed(stale.begin(), stale.end());
            std::erase_if(rows, [&](const kestrun_core::MirrorIndexEntry& row) {
                return removed.contains(row.relative_path);
            });
        }
        start.index_rows = std::move(rows);
        start.index_read = true;
        return index_empty;
    }

    // The account's folder, checked and made, with its conflict folder and an empty staging area.
    Result<fs::path> ready_mirror_root(EngineContext& context, const std::string& account_id)
    {
        fs::path root = KR_TRY(mirror_root_for(context.config, account_id));
        // A mounted account's folder shows the cloud itself: syncing it would copy every file onto itself
        // and write the conflict folder into the cloud.
        // The mount table, read in this process: the service mutex is held here.
        if (kestrun_rclone::in_mount_table(root))
            return fail(mount_point_refusal(root));
        // A root replaced by a link would have the cycle read and write wherever it points.
        KR_TRY(check_mirror_root(root));
        KR_TRY(create_folder(root));
        KR_TRY(create_folder(root / kConflictFolderName));
        // No other cycle of the account runs (the guard holds), so nothing in staging is in use.
        clear_staging(root);
        return root;
    }

    // What the cycle's steps are handed, copied out of the service and the account.
    void fill_run(EngineContext& context, CycleStart& start)
    {
        const kestrun_core::AccountConfig& account = start.account;
        AccountRun& run = start.run;
        run.account_id = account.id;
        run.account_label = account.label;
        run.remote = account.rclone_remote;
        run.provider = account.provider;
        run.sync_all = account.sync_all;
        run.sync_folders = account.sync_folders;
        run.bandwidth_limit = context.config.bandwidth_limit;
        run.names_ignore_case = account.provider == kestrun_core::Provider::OneDrive;
        run.state_file = context.paths.state_file();
        run.progress = context.engine.progress;
    }

    // The first progress record of the cycle.
    void record_scanning(EngineContext& context, const CycleStart& start)
    {
        kestrun_core::SyncProgress record;
        record.account_id = start.account.id;
        record.account_label = start.account.label;
        record.phase = to_text(SyncPhase::Scanning);
        record.message = start.initial ? "Preparando download inicial…" : "Listando nuvem…";
        record.queue.push_back(kestrun_core::queue_item(
            start.initial ? "Preparando download inicial…" : "Listando arquivos na nuvem…",
            kestrun_core::QueueAction::Scan, kestrun_core::QueueState::Active));
        set_progress(context.engine.progress, start.account.id, std::move(record));
    }

} // namespace

Result<CycleStart> begin_cycle(EngineContext& context, const std::string& account_id)
{
    if (context.paused)
        return fail("sync pausado");
    const kestrun_core::AccountConfig* found = context.config.account_by_id(account_id);
    if (!found)
        return fail("conta não encontrada");
    CycleStart start;
    start.account = *found;
    const kestrun_core::AccountConfig& account = start.account;
    // Read now: a stop from here on keeps the cycle's transfers from starting.
    start.run.cancels = context.engine.cancels;
    start.run.generation = start.run.cancels->generation(account_id);
    const bool index_empty = KR_TRY(read_index_before_first_download(context, start));
    start.run.rclone = KR_TRY(context.rclone);
    start.run.mirror_root = KR_TRY(ready_mirror_root(context, account_id));
    fill_run(context, start);

    const bool local_empty = !has_any_file(start.run.mirror_root, account.sync_all, account.sync_folders);
    // A root emptied since the first download is filled again in bulk; one that still holds links
    // or folders is left to ordinary cycles, which name what they cannot carry instead of copying
    // everything again each time.
    const bool refill = local_empty && (!account.initial_mirror_done || holds_nothing(start.run.mirror_root));
    start.initial = refill || (index_empty && !account.initial_mirror_done);
    record_scanning(context, start);
    return start;
}

} // namespace kestrun_cloud_syncd::mirror
