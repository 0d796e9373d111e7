#include "mirror/cycle.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/core/onedrive.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/core/thread.hpp"
#include "kestrun/rclone/mount.hpp"
#include "kestrun/rclone/name_codec.hpp"
#include "mirror/agreement.hpp"
#include "mirror/compare.hpp"
#include "mirror/conflict_service.hpp"
#include "mirror/conflicts.hpp"
#include "mirror/cut_uploads.hpp"
#include "mirror/entry.hpp"
#include "mirror/initial_copy.hpp"
#include "mirror/jobs.hpp"
#include "mirror/plan.hpp"
#include "mirror/progress.hpp"
#include "mirror/scan.hpp"
#include "text_util.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace {

    namespace log = kestrun_core::log;
    namespace fs = std::filesystem;
    using kestrun_core::Error;
    using kestrun_core::Result;
    using kestrun_core::SyncPhase;

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::mirror";
    constexpr std::string_view kNothingToDo = "Nada a atualizar — arquivos em dia";
    // What a cycle reports as deleted: the mirror never deletes a file on either side.
    constexpr std::uint32_t kDeletes = 0;
    // Index rows written per transaction: large enough that a cycle over 100,000 rows waits for the disk
    // a few dozen times, small enough that a failure keeps what came before it.
    constexpr std::size_t kIndexBatch = 2000;

    template <class Held> void free_now(Held& held)
    {
        const Held gone(std::move(held));
    }

    // The frees running aside that give memory back when done; the process waits for them before it
    // ends, since a trim still running then is not safe (the address sanitizer's runs crash in it).
    struct AsideFrees {
        std::mutex mutex;
        std::condition_variable idle;
        std::size_t running = 0;
    };

    // Ends one of the running frees (or trims) aside. The last to end gives the memory back, once for
    // all of them: a trim holds each malloc arena's lock while it walks that arena, so trims running
    // beside each other, or beside the frees still going, hold up every thread that allocates meanwhile
    // (a bus call's answer among them).
    void end_aside(AsideFrees& frees)
    {
        std::unique_lock lock(frees.mutex);
        if (frees.running == 1) {
            lock.unlock();
            ::malloc_trim(0);
            lock.lock();
        }
        --frees.running;
        frees.idle.notify_all();
    }

    AsideFrees& aside_frees()
    {
        static AsideFrees frees;
        // Registered after `frees` was made, so it runs before `frees` is destroyed.
        static const bool waited_at_exit = std::atexit([] {
            AsideFrees& running = aside_frees();
            std::unique_lock lock(running.mutex);
            running.idle.wait_for(lock, std::chrono::seconds(10), [&] { return running.running == 0; });
        }) == 0;
        static_cast<void>(waited_at_exit);
        return frees;
    }

    // Frees what the cycle no longer needs on a thread of its own: the maps of 100,000 files take tens of
    // milliseconds to free, which the end of the cycle need not wait for. In a process that goes on, what
    // was freed is then given back to the system, as after every cycle (glibc keeps what other threads'
    // arenas freed). A command-line cycle's process ends right after, which gives it all back at once,
    // so its frees are neither trimmed nor waited for.
    template <class... Held> void free_aside(CycleRequest request, Held... held)
    {
        AsideFrees* const frees = request != CycleRequest::CommandLine ? &aside_frees() : nullptr;
        if (frees) {
            const std::lock_guard lock(frees->mutex);
            ++frees->running;
        }
        auto started = kestrun_core::start_detached_thread(
            "quillmere-free", [frees, ... kept = std::move(held)]() mutable {
                (free_now(kept), ...);
                if (frees)
                    end_aside(*frees);
            });
        if (!started) {
            // No thread to be had: what was handed over has been freed here instead.
            log::debug(
                kTarget, "memória do ciclo liberada sem thread à parte", { { "error", started.error() } });
            if (frees) {
                const std::lock_guard lock(frees->mutex);
                --frees->running;
            }
        }
    }

    // What phase A copies out of the service for the rest of the cycle.
    struct CycleStart {
        kestrun_core::AccountConfig account;
        // What the first download or the transfers are handed.
        AccountRun run;
        fs::path state_file;
        SharedCycleCancels cancels;
        std::uint64_t generation = 0;
        bool initial = false;
        // Whether the account's cycle was stopped (mirror stopped, account removed) since it started.
        [[nodiscard]] std::function<bool()> stopped() const
        {
            return [cancels = cancels, id = account.id, generation = generation] {
                return cancels->generation(id) != generation;
            };
        }
        // The account's index rows as phase A read them, and the mark taken before that read: phase B
        // plans from them only while the mark shows that nothing was written since.
        std::vector<kestrun_core::MirrorIndexEntry> index_rows;
        std::optional<kestrun_core::AppState::WriteMark> index_mark;
        // Whether phase A read the rows; otherwise the cycle reads them beside the listing.
        bool index_read = false;
    };

    // The index as the cycle read it off the service mutex: through a connection of its own, which phase
    // B asks again whether anything was written since.
    struct IndexRead {
        std::optional<kestrun_core::AppState> state;
        std::optional<kestrun_core::AppState::WriteMark> mark;
        IndexMap index;
    };

    // The account's rows, read straight into the map.
    Result<IndexMap> read_index_map(const kestrun_core::AppState& state, const std::string& account_id)
    {
        IndexMap index;
        KR_TRY(state.each_mirror_index(
            account_id, [&](kestrun_core::MirrorIndexEntry&& row) { add_index_row(index, std::move(row)); }));
        return index;
    }

    // Reads the account's rows and drops those no longer in scope, through a connection of its own so
    // that bus calls need not wait for it.
    Result<IndexRead> read_index_rows(const fs::path& state_file, const kestrun_core::AccountConfig& account)
    {
        IndexRead read;
        read.state = KR_TRY(kestrun_core::AppState::open_path(state_file));
        const auto before = KR_TRY(read.state->write_mark());
        read.index = KR_TRY(read_index_map(*read.state, account.id));
        const std::vector<std::string> stale = stale_index_paths(read.index, SyncScope::of(account));
        if (!stale.empty()) {
            KR_TRY(read.state->apply_mirror_index(account.id, {}, stale));
            for (const std::string& path : stale)
                read.index.erase(path);
        }
        const auto after = KR_TRY(read.state->write_mark());
        // Another connection committed while the rows were read: phase B reads them again.
        if (after.others == before.others)
            read.mark = after;
        return read;
    }

    // Writes the index-only jobs in plan order, one transaction per batch.
    Result<void> apply_index_jobs(kestrun_core::AppState& state, const std::string& account_id,
        const std::vector<MirrorJob>& jobs, std::int64_t observed_at_ns)
    {
        std::vector<kestrun_core::MirrorIndexEntry> rows;
        std::vector<std::string> removed;
        const auto flush = [&]() -> Result<void> {
            if (rows.empty() && removed.empty())
                return {};
            KR_TRY(state.apply_mirror_index(account_id, rows, removed));
            rows.clear();
            removed.clear();
            return {};
        };
        for (const MirrorJob& job : jobs) {
            if (job.kind == MirrorJob::Kind::RecordIndex)
                rows.push_back(agreed_row(account_id, job.relative_path,
                    job.planned_local.value_or(LocalFile { job.size, job.mtime_secs }), job.remote,
                    observed_at_ns));
            else if (job.kind == MirrorJob::Kind::ForgetIndex)
                removed.push_back(job.relative_path);
            else
                continue;
            if (rows.size() + removed.size() >= kIndexBatch)
                KR_TRY(flush());
        }
        return flush();
    }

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

    // Phase A, with the service mutex held: checks, the account copied, stale index rows dropped, the
    // folders made and the decision for the initial download.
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

    Result<CycleStart> begin(EngineContext& context, const std::string& account_id)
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
        start.cancels = context.engine.cancels;
        start.generation = start.cancels->generation(account_id);

        // Once the first download is done an empty index decides nothing, so the rows are read later,
        // off the service mutex and while rclone lists (read_index_rows).
        bool index_empty = false;
        if (!account.initial_mirror_done) {
            const auto mark = KR_TRY(context.state.write_mark());
            auto rows = KR_TRY(context.state.list_mirror_index(account_id));
            const std::vector<std::string> stale = stale_index_paths(rows, SyncScope::of(account));
            if (!stale.empty())
                KR_TRY(context.state.apply_mirror_index(account_id, {}, stale));
            index_empty = rows.size() == stale.size();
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
        }

        start.run.rclone = KR_TRY(context.rclone);
        start.run.mirror_root = KR_TRY(mirror_root_for(context.config, account_id));
        // A mounted account's folder shows the cloud itself: syncing it would copy every file onto itself
        // and write the conflict folder into the cloud.
        // The mount table, read in this process: the service mutex is held here.
        if (kestrun_rclone::in_mount_table(start.run.mirror_root))
            return fail(mount_point_refusal(start.run.mirror_root));
        // A root replaced by a link would have the cycle read and write wherever it points.
        KR_TRY(check_mirror_root(start.run.mirror_root));
        KR_TRY(create_folder(start.run.mirror_root));
        KR_TRY(create_folder(start.run.mirror_root / kConflictFolderName));
        // No other cycle of the account runs (the guard holds), so nothing in staging is in use.
        clear_staging(start.run.mirror_root);
        start.run.account_id = account_id;
        start.run.account_label = account.label;
        start.run.remote = account.rclone_remote;
        start.run.bandwidth_limit = context.config.bandwidth_limit;
        start.run.names_ignore_case = account.provider == kestrun_core::Provider::OneDrive;
        start.state_file = context.paths.state_file();
        start.run.progress = context.engine.progress;

        const bool local_empty = !has_any_file(start.run.mirror_root, account.sync_all, account.sync_folders);
        // A root emptied since the first download is filled again in bulk; one that still holds links
        // or folders is left to ordinary cycles, which name what they cannot carry instead of copying
        // everything again each time.
        const bool refill
            = local_empty && (!account.initial_mirror_done || holds_nothing(start.run.mirror_root));
        start.initial = refill || (index_empty && !account.initial_mirror_done);

        kestrun_core::SyncProgress record;
        record.account_id = account_id;
        record.account_label = account.label;
        record.phase = to_text(SyncPhase::Scanning);
        record.message = start.initial ? "Preparando download inicial…" : "Listando nuvem…";
        record.queue.push_back(kestrun_core::queue_item(
            start.initial ? "Preparando download inicial…" : "Listando arquivos na nuvem…",
            kestrun_core::QueueAction::Scan, kestrun_core::QueueState::Active));
        set_progress(context.engine.progress, account_id, std::move(record));
        return start;
    }

    // A conflict that phase B found, to be set aside once the service mutex is released.
    struct PendingConflict {
        fs::path root;
        std::string relative_path;
        fs::path local_path;
    };

    // What phase B hands to the conflict pass and the transfers.
    struct Planned {
        std::vector<PendingConflict> pending_conflicts;
        std::vector<MirrorJob> transfers;
        std::uint64_t planned = 0;
        std::uint64_t bytes_total = 0;
        std::uint32_t conflicts = 0;
        SharedLiveQueue queue;
        // What the plan could not carry, for the user.
        std::vector<std::string> problems;
    };

    // What the cycle works out before phase B takes the service mutex: the remote map, a plan from the
    // index as it was read, which phase B keeps only while nothing was written since, and the verdicts
    // of the content comparisons that plan needed.
    struct Prepared {
        RemoteSide side;
        ListingCoverage coverage;
        bool complete = true;
        std::optional<Plan> plan;
        ContentVerdicts verdicts;
        // When the scan and the listing began: the rows this cycle writes were seen no later.
        std::int64_t observed_at_ns = 0;
    };

    // Plans from the index as read and compares, without the service mutex, the pairs that sizes and
    // times could not decide; the plan is kept only when the read vouches for the index (`trusted`).
    Prepared prepare(const CycleStart& start, RemoteSide side, const kestrun_rclone::RemoteListing& listing,
        const LocalMap& local, const LocalFolders& folders, const IndexMap& index,
        const LocalSide& local_side, bool trusted)
    {
        const kestrun_core::AccountConfig& account = start.account;
        const SyncScope scope = SyncScope::of(account);
        Prepared prepared;
        prepared.side = std::move(side);
        prepared.coverage = ListingCoverage::of(listing);
        prepared.complete = listing.complete;
        Plan planned
            = plan(local_side, local, index, prepared.side.files, scope, prepared.coverage, {}, &folders);
        // Only pairs that sizes and times could not decide are read, never an unchanged file.
        if (!planned.to_compare.empty()) {
            prepared.verdicts = compare_contents(start.run.rclone, start.run.mirror_root,
                account.rclone_remote, planned.to_compare, start.run.bandwidth_limit,
                CompareMethod::HashThenBytes, native_hash_kind(account.provider), start.stopped())
                                    .verdicts;
            planned = plan(local_side, local, index, prepared.side.files, scope, prepared.coverage,
                prepared.verdicts, &folders);
        }
        if (trusted)
            prepared.plan = std::move(planned);
        return prepared;
    }

    // Phase B's plan, with the service mutex held: the one prepared while it still holds, else one from
    // the index as it stands now. Another connection or this one (a bus method, a command-line cycle)
    // may have written since the index was read. Pairs that an index written meanwhile made uncertain
    // are compared with the mutex released, then the plan is made again.
    Result<Plan> settled_plan(const ServiceAccess& service, std::optional<EngineLock>& locked,
        const CycleStart& start, Prepared& prepared, const LocalMap& local, const LocalFolders& folders,
        bool index_unchanged)
    {
        const SyncScope scope = SyncScope::of(start.account);
        const auto current_plan = [&]() -> Result<Plan> {
            const IndexMap index = KR_TRY(read_index_map((*locked)->state, start.account.id));
            return plan(
                local, index, prepared.side.files, scope, prepared.coverage, prepared.verdicts, &folders);
        };
        Plan planned;
        if (prepared.plan && index_unchanged)
            planned = std::move(*prepared.plan);
        else
            planned = KR_TRY(current_plan());
        prepared.plan.reset();
        if (planned.to_compare.empty())
            return planned;
        locked.reset();
        const auto compared = compare_contents(start.run.rclone, start.run.mirror_root,
            start.account.rclone_remote, planned.to_compare, start.run.bandwidth_limit,
            CompareMethod::HashThenBytes, native_hash_kind(start.account.provider), start.stopped());
        for (const auto& [path, verdict] : compared.verdicts)
            prepared.verdicts.insert_or_assign(path, verdict);
        locked.emplace(service.lock());
        planned = KR_TRY(current_plan());
        // Still uncertain (changed again meanwhile): nothing now, the next cycle compares.
        if (!planned.to_compare.empty())
            log::info(kTarget, "conteúdo a comparar no próximo ciclo",
                { { "account_id", start.account.id }, { "pairs", planned.to_compare.size() } });
        return planned;
    }

    [[nodiscard]] std::string listed_path_for_log(std::string_view listed)
    {
        return kestrun_rclone::listed_path_for_display(listed);
    }

    // The refused cloud names the mirror covers: the scope's own test, on the names as listed.
    [[nodiscard]] std::vector<std::string> refused_in_scope(
        const kestrun_core::AccountConfig& account, const std::vector<std::string>& refused)
    {
        std::vector<std::string> kept;
        for (const std::string& listed : refused) {
            const std::string shown = listed_path_for_log(listed);
            if (!kestrun_core::is_vault_path(shown)
                && kestrun_core::path_in_sync_scope(shown, account.sync_all, account.sync_folders))
                kept.push_back(listed);
        }
        std::sort(kept.begin(), kept.end());
        return kept;
    }

    // Phase B, with the service mutex held, once the plan is settled: the index pass and the conflict
    // pass.
    Result<Planned> plan_cycle(
        EngineContext& context, const CycleStart& start, const Plan& planned, const Prepared& prepared)
    {
        const kestrun_core::AccountConfig& account = start.account;
        const RemoteSide& side = prepared.side;
        log_plan_warnings(planned, prepared.coverage);
        if (!prepared.complete || planned.held_back > 0)
            log::warn(kTarget,
                "listagem incompleta — envios e remoções do índice adiados para o próximo ciclo",
                { { "account_id", account.id }, { "held_back", planned.held_back } });

        KR_TRY(apply_index_jobs(context.state, account.id, planned.jobs, prepared.observed_at_ns));

        Planned result;
        // Only which conflicts to set aside is decided here; their copies and downloads come after the
        // mutex is released.
        for (const MirrorJob& job : planned.jobs) {
            if (job.kind != MirrorJob::Kind::Conflict)
                continue;
            // A path with an open conflict is not recorded again, so it is not counted either.
            if (KR_TRY(has_open_conflict(context.state, account.id, job.relative_path)))
                continue;
            if (auto root = KR_TRY(conflict_root(context, account.id, job.relative_path))) {
                fs::path local = KR_TRY(kestrun_core::confined_join_exact(start.run.mirror_root,
                    job.local_relative_path.empty() ? job.relative_path : job.local_relative_path));
                result.pending_conflicts.push_back({ std::move(*root), job.relative_path, std::move(local) });
            }
            ++result.conflicts;
        }
        for (const MirrorJob& job : planned.jobs) {
            if (job.is_transfer())
                result.transfers.push_back(job);
        }
        result.planned = planned.jobs.size();
        result.bytes_total = side.total_bytes;
        result.problems = plan_problems(planned);
        result.queue = LiveQueue::from_jobs(result.transfers);

        const auto lists = result.queue->snapshot();
        kestrun_core::SyncProgress record;
        record.account_id = account.id;
        record.account_label = account.label;
        if (result.transfers.empty()) {
            record.phase = to_text(SyncPhase::Done);
            record.message = std::string(kNothingToDo);
            record.files_done = result.planned;
        } else {
            record.phase = to_text(SyncPhase::Syncing);
            record.message = fmt::format("{} arquivo(s) na fila (até {} em paralelo)",
                result.transfers.size(), mirror_parallelism(account.provider));
            record.files_done = result.planned - result.transfers.size();
        }
        record.files_total = result.planned;
        record.bytes_total = result.bytes_total;
        record.queue = lists.queue;
        record.recent = lists.recent;
        set_progress(context.engine.progress, account.id, std::move(record));
        return result;
    }

} // namespace

std::string failed_transfers_text(std::size_t failed, std::string_view first_error)
{
    return fmt::format("{} transferência(s) falharam: {}", failed, first_error);
}

Result<void> run_mirror_engine_shared(
    const ServiceAccess& service, const std::string& account_id, CycleRequest asked_by, CycleOutcome* outcome)
{
    CycleStart start = KR_TRY(begin(*service.lock(), account_id));
    const kestrun_core::AccountConfig& account = start.account;

    if (start.initial) {
        InitialCopyRequest request(start.run);
        request.service = service;
        request.provider = account.provider;
        request.sync_all = account.sync_all;
        request.sync_folders = account.sync_folders;
        request.outcome = outcome;
        return initial_mirror_copy(request);
    }

    // The local walk, the index read and the half of the plan that needs no listing run while rclone
    // lists: the cycle then costs about one listing. Every transfer checks its file again before it
    // writes, so a change made meanwhile is never overwritten.
    LocalMap local;
    LocalFolders local_folders;
    std::vector<std::string> local_not_utf8;
    IndexMap index;
    LocalSide local_side;
    std::optional<Result<IndexRead>> index_read;
    const auto planned_index
        = [&]() -> const IndexMap& { return index_read && *index_read ? (*index_read)->index : index; };
    // The remote map is built as the listing is read, so the listing is never held whole.
    RemoteSideBuilder remote_side(SyncScope::of(account));
    const std::int64_t observed_at = now_ns();
    auto walker = kestrun_core::start_thread("quillmere-walk", [&] {
        if (!start.index_read)
            index_read = read_index_rows(start.state_file, account);
        // A settled folder holds about as many files as the index has rows.
        const std::size_t rows
            = index_read ? (*index_read ? (*index_read)->index.size() : 0) : start.index_rows.size();
        // And the cloud about as many.
        remote_side.expect(rows);
        LocalTree tree = walk_local_tree(start.run.mirror_root, account.sync_all, account.sync_folders, rows);
        local = std::move(tree.files);
        local_folders = std::move(tree.folders);
        local_not_utf8 = std::move(tree.not_utf8);
        index = build_index_map(std::move(start.index_rows));
        local_side = prepare_local_side(local, planned_index(), SyncScope::of(account));
    });
    if (!walker)
        return std::unexpected(Error(fmt::format("o ciclo não pôde começar: {}", walker.error().message())));
    const ListingChoice choice = choose_listing(account);
    const auto add = [&](kestrun_rclone::RemoteEntry&& entry) { remote_side.add(std::move(entry)); };
    auto listing = choice.method == ListingChoice::Method::Recursive
        ? start.run.rclone.lsjson_each(account.rclone_remote, "", add)
        : start.run.rclone.lsjson_walk_each(account.rclone_remote, choice.folders, add);
    walker->join();
    if (!listing)
        return std::unexpected(Error(listing.error()));
    if (index_read && !*index_read)
        return std::unexpected(std::move(*index_read).error());
    if (!listing->skipped.empty()) {
        std::string skipped;
        for (const std::string& folder : listing->skipped) {
            if (!skipped.empty())
                skipped += ", ";
            skipped += folder;
        }
        log::warn(kTarget, "pastas sem listagem completa — não apagamos cópias locais nessas pastas",
            { { "skipped", skipped } });
    }

    // Planned off the service mutex, from the index as read, with the content comparisons it needs;
    // phase B plans again only when something wrote to the database since.
    const bool have_index = index_read ? (*index_read)->mark.has_value() : start.index_mark.has_value();
    Prepared prepared = prepare(
        start, remote_side.take(), *listing, local, local_folders, planned_index(), local_side, have_index);
    prepared.observed_at_ns = observed_at;
    const std::vector<std::string> refused_names = refused_in_scope(account, listing->refused);
    listing = kestrun_rclone::RemoteListing {};
    free_aside(asked_by, std::exchange(local_side, {}), std::exchange(index, {}),
        index_read ? std::exchange((*index_read)->index, {}) : IndexMap {});

    const auto phase_b = [&]() -> Result<Planned> {
        std::optional<EngineLock> locked(service.lock());
        bool unchanged = false;
        if (index_read && (*index_read)->mark)
            unchanged = KR_TRY((*index_read)->state->write_mark()) == *(*index_read)->mark;
        else if (start.index_mark)
            unchanged = KR_TRY((*locked)->state.write_mark()) == *start.index_mark;
        Plan settled
            = KR_TRY(settled_plan(service, locked, start, prepared, local, local_folders, unchanged));
        KR_TRY(resume_cut_uploads(
            (*locked)->state, account.id, settled, prepared.side.files, prepared.coverage));
        return plan_cycle(**locked, start, settled, prepared);
    };
    Planned planned = KR_TRY(phase_b());
    free_aside(
        asked_by, std::exchange(local, {}), std::exchange(local_folders, {}), std::exchange(prepared, {}));
    index_read.reset();
    // The conflict copies and their downloads (up to rclone's limit each) run without the service
    // mutex; only each row is written under it.
    for (const PendingConflict& conflict : planned.pending_conflicts) {
        const auto copies = KR_TRY(set_conflict_copies_aside(start.run.rclone, conflict.root, account_id,
            account.rclone_remote, conflict.relative_path, conflict.local_path, start.run.bandwidth_limit));
        KR_TRY(record_conflict_copies(*service.lock(), copies));
    }

    const std::size_t parallel = mirror_parallelism(account.provider);
    TransferContext context(start.run);
    context.state_file = start.state_file;
    context.queue = planned.queue;
    context.counters = std::make_shared<TransferCounters>();
    context.counters->files_done = planned.planned - planned.transfers.size();
    context.files_total = planned.planned;
    context.bytes_total = planned.bytes_total;
    context.cancels = start.cancels;
    context.generation = start.generation;
    context.observed_at_ns = observed_at;
    log::info(kTarget, "espelho paralelo",
        { { "account_id", account_id }, { "parallel", parallel }, { "jobs", planned.transfers.size() } });
    TransferReport report = run_transfers(context, planned.transfers, parallel);
    // A file whose name cannot be carried is a transfer that failed, every cycle, by name: on this
    // side a name that is not UTF-8, in the cloud one that cannot be a local name.
    std::sort(local_not_utf8.begin(), local_not_utf8.end());
    for (const std::string& relative : local_not_utf8) {
        const auto refused = kestrun_rclone::local_path_argument(relative);
        const std::string error = refused ? std::string() : refused.error().display();
        log::warn(kTarget, "job de espelho falhou", { { "rel", relative }, { "error", error } });
        if (report.failed++ == 0)
            report.first_error = error;
    }
    for (const std::string& listed : refused_names) {
        const std::string error = kestrun_rclone::refused_listed_name_text(listed);
        log::warn(
            kTarget, "job de espelho falhou", { { "rel", listed_path_for_log(listed) }, { "error", error } });
        if (report.failed++ == 0)
            report.first_error = error;
    }
    const std::uint32_t uploads = context.counters->uploads;
    const std::uint32_t downloads = context.counters->downloads;
    // Those the plan found, and those the transfers found when the other side changed meanwhile.
    const std::uint32_t conflicts = planned.conflicts + context.counters->conflicts;

    if (outcome)
        *outcome = CycleOutcome { report.failed, report.first_error };

    auto locked = service.lock();
    KR_TRY(locked->state.log_event(account_id, "mirror_cycle",
        fmt::format("up={} down={} del={} conflicts={}", uploads, downloads, kDeletes, conflicts)));
    // A cycle whose transfers failed (a full disk, an unwritable folder) must not read in the event log
    // as one with nothing to do.
    if (report.failed > 0)
        KR_TRY(locked->state.log_event(
            account_id, "mirror_failed", failed_transfers_text(report.failed, report.first_error)));
    // Stopped meanwhile: what was copied is in the event, but the account no longer shows a mirror's
    // progress or errors.
    if (start.cancels->generation(account_id) != start.generation) {
        log::info(kTarget, "ciclo encerrado — espelho parado",
            { { "account_id", account_id }, { "uploads", uploads }, { "downloads", downloads } });
        return {};
    }
    // The cycle succeeded, but the user must see what did not get across.
    if (report.failed > 0)
        locked->last_errors.insert_or_assign(
            account_id, failed_transfers_text(report.failed, report.first_error));
    else
        locked->last_errors.erase(account_id);
    // Paths the plan could not carry stay in the account's status whoever asked for the cycle.
    const std::string problems = problems_text(planned.problems);
    if (!problems.empty())
        locked->last_errors.insert_or_assign(account_id, problems);

    const auto lists = planned.queue->snapshot();
    kestrun_core::SyncProgress record;
    record.account_id = account_id;
    record.account_label = account.label;
    record.phase = to_text(SyncPhase::Done);
    record.message = uploads + downloads > 0
        ? fmt::format(
            "Atualizado: {} envio(s), {} download(s), {} exclusão(ões)", uploads, downloads, kDeletes)
        : std::string(kNothingToDo);
    if (context.counters->conflicts > 0)
        record.message = uploads + downloads > 0
            ? fmt::format("{}, {} conflito(s)", record.message, conflicts)
            : fmt::format("Conflitos: {} — as duas versões foram mantidas", conflicts);
    record.files_done = context.counters->files_done;
    record.bytes_done = context.counters->bytes_done;
    record.files_total = planned.planned;
    record.bytes_total = planned.bytes_total;
    record.percent = 100.0;
    record.queue = lists.queue;
    record.recent = lists.recent;
    record.last_sync_at = kestrun_core::now_time_text();
    set_progress(locked->engine.progress, account_id, std::move(record));
    log::info(kTarget, "ciclo concluído",
        { { "account_id", account_id }, { "uploads", uploads }, { "downloads", downloads },
            { "deletes", kDeletes }, { "conflicts", conflicts }, { "parallel", parallel },
            { "problems", planned.problems.size() } });
    // What was carried is done; the paths the user must settle are the cycle's result, so that no
    // caller takes the mirror for whole.
    if (!problems.empty())
        return fail(problems);
    return {};
}

void give_memory_back()
{
    AsideFrees& frees = aside_frees();
    {
        const std::lock_guard lock(frees.mutex);
        // The last of the frees still running gives it back when done.
        ++frees.running;
        if (frees.running > 1) {
            --frees.running;
            return;
        }
    }
    if (!kestrun_core::start_detached_thread("quillmere-trim", [&frees] { end_aside(frees); }))
        end_aside(frees);
}

} // namespace kestrun_cloud_syncd::mirror
