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
#include <thread>
#include <utility>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/core/onedrive.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/core/thread.hpp"
#include "kestrun/rclone/name_codec.hpp"
#include "mirror/agreement.hpp"
#include "mirror/compare.hpp"
#include "mirror/conflict_service.hpp"
#include "mirror/conflicts.hpp"
#include "mirror/cut_uploads.hpp"
#include "mirror/cycle_begin.hpp"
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

    // What the cycle reads beside the listing: the local tree, the index and the half of the plan that
    // needs no listing. The local side points into the local map, so this stays where it was made.
    struct LocalRead {
        LocalMap local;
        LocalFolders folders;
        std::vector<std::string> not_utf8;
        // Phase A's rows, when phase A read them.
        IndexMap index;
        LocalSide local_side;
        // The rows read beside the listing, when phase A did not read them.
        std::optional<Result<IndexRead>> index_read;

        [[nodiscard]] const IndexMap& planned_index() const
        {
            return index_read && *index_read ? (*index_read)->index : index;
        }
    };

    // Beside the listing: the index rows unless phase A read them, the local walk and the local side.
    void read_local_side(CycleStart& start, LocalRead& read, RemoteSideBuilder& remote_side)
    {
        const kestrun_core::AccountConfig& account = start.account;
        if (!start.index_read)
            read.index_read = read_index_rows(start.run.state_file, account);
        // A settled folder holds about as many files as the index has rows.
        const std::size_t rows = read.index_read ? (*read.index_read ? (*read.index_read)->index.size() : 0)
                                                 : start.index_rows.size();
        // And the cloud about as many.
        remote_side.expect(rows);
        LocalTree tree = walk_local_tree(start.run.mirror_root, account.sync_all, account.sync_folders, rows);
        read.local = std::move(tree.files);
        read.folders = std::move(tree.folders);
        read.not_utf8 = std::move(tree.not_utf8);
        read.index = build_index_map(std::move(start.index_rows));
        read.local_side = prepare_local_side(read.local, read.planned_index(), SyncScope::of(account));
    }

    void log_skipped_folders(const kestrun_rclone::RemoteListing& listing)
    {
        if (listing.skipped.empty())
            return;
        std::string skipped;
        for (const std::string& folder : listing.skipped) {
            if (!skipped.empty())
                skipped += ", ";
            skipped += folder;
        }
        log::warn(kTarget, "pastas sem listagem completa — não apagamos cópias locais nessas pastas",
            { { "skipped", skipped } });
    }

    // The local walk, the index read and the half of the plan that needs no listing run while rclone
    // lists: the cycle then costs about one listing. Every transfer checks its file again before it
    // writes, so a change made meanwhile is never overwritten. The remote map is built as the listing
    // is read, so the listing is never held whole.
    Result<kestrun_rclone::RemoteListing> list_beside_local_read(
        CycleStart& start, LocalRead& read, RemoteSideBuilder& remote_side)
    {
        auto walker = kestrun_core::start_thread(
            "quillmere-walk", [&] { read_local_side(start, read, remote_side); });
        if (!walker)
            return std::unexpected(
                Error(fmt::format("o ciclo não pôde começar: {}", walker.error().message())));
        const kestrun_core::AccountConfig& account = start.account;
        const ListingChoice choice = choose_listing(account);
        const auto add = [&](kestrun_rclone::RemoteEntry&& entry) { remote_side.add(std::move(entry)); };
        auto listing = choice.method == ListingChoice::Method::Recursive
            ? start.run.rclone.lsjson_each(account.rclone_remote, "", add)
            : start.run.rclone.lsjson_walk_each(account.rclone_remote, choice.folders, add);
        walker->join();
        if (!listing)
            return std::unexpected(Error(listing.error()));
        if (read.index_read && !*read.index_read)
            return std::unexpected(std::move(*read.index_read).error());
        log_skipped_folders(*listing);
        return std::move(*listing);
    }

    // Phase B, with the service mutex held: the plan settled against the index as it is now, the cut
    // uploads resumed, then the index and conflict passes.
    Result<Planned> phase_b(
        const ServiceAccess& service, const CycleStart& start, LocalRead& read, Prepared& prepared)
    {
        std::optional<EngineLock> locked(service.lock());
        bool unchanged = false;
        if (read.index_read) {
            IndexRead& own = **read.index_read;
            const std::optional<kestrun_core::AppState::WriteMark>& mark = own.mark;
            std::optional<kestrun_core::AppState>& state = own.state;
            if (mark && state)
                unchanged = KR_TRY(state->write_mark()) == *mark;
        } else if (start.index_mark)
            unchanged = KR_TRY((*locked)->state.write_mark()) == *start.index_mark;
        Plan settled
            = KR_TRY(settled_plan(service, locked, start, prepared, read.local, read.folders, unchanged));
        KR_TRY(resume_cut_uploads(
            (*locked)->state, start.account.id, settled, prepared.side.files, prepared.coverage));
        return plan_cycle(**locked, start, settled, prepared);
    }

    // The conflict copies and their downloads (up to rclone's limit each) run without the service
    // mutex; only each row is written under it.
    Result<void> set_pending_conflicts_aside(
        const ServiceAccess& service, const AccountRun& run, const std::vector<PendingConflict>& pending)
    {
        for (const PendingConflict& conflict : pending) {
            const auto copies = KR_TRY(set_conflict_copies_aside(run.rclone, conflict.root, run.account_id,
                run.remote, conflict.relative_path, conflict.local_path, run.bandwidth_limit));
            KR_TRY(record_conflict_copies(*service.lock(), copies));
        }
        return {};
    }

    // How the cycle's transfers went.
    struct Transferred {
        TransferReport report;
        std::shared_ptr<TransferCounters> counters;
        std::size_t parallel = 0;
    };

    Transferred run_planned_transfers(const CycleStart& start, const Planned& planned)
    {
        Transferred done;
        done.parallel = mirror_parallelism(start.account.provider);
        TransferContext context(start.run);
        context.queue = planned.queue;
        context.counters = std::make_shared<TransferCounters>();
        context.counters->files_done = planned.planned - planned.transfers.size();
        context.files_total = planned.planned;
        context.bytes_total = planned.bytes_total;
        log::info(kTarget, "espelho paralelo",
            { { "account_id", start.run.account_id }, { "parallel", done.parallel },
                { "jobs", planned.transfers.size() } });
        done.report = run_transfers(context, planned.transfers, done.parallel);
        done.counters = std::move(context.counters);
        return done;
    }

    // A file whose name cannot be carried is a transfer that failed, every cycle, by name: on this
    // side a name that is not UTF-8, in the cloud one that cannot be a local name.
    void count_refused_names(TransferReport& report, std::vector<std::string>& local_not_utf8,
        const std::vector<std::string>& refused_names)
    {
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
            log::warn(kTarget, "job de espelho falhou",
                { { "rel", listed_path_for_log(listed) }, { "error", error } });
            if (report.failed++ == 0)
                report.first_error = error;
        }
    }

    // What the cycle carried: the uploads and downloads, and the conflicts the plan found with those
    // the transfers found when the other side changed meanwhile.
    struct Carried {
        std::uint32_t uploads = 0;
        std::uint32_t downloads = 0;
        std::uint32_t conflicts = 0;
    };

    // The account's last progress record of a cycle that ran to its end.
    kestrun_core::SyncProgress done_record(
        const CycleStart& start, const Planned& planned, const Transferred& done, const Carried& carried)
    {
        const auto lists = planned.queue->snapshot();
        kestrun_core::SyncProgress record;
        record.account_id = start.run.account_id;
        record.account_label = start.account.label;
        record.phase = to_text(SyncPhase::Done);
        record.message = carried.uploads + carried.downloads > 0
            ? fmt::format("Atualizado: {} envio(s), {} download(s), {} exclusão(ões)", carried.uploads,
                carried.downloads, kDeletes)
            : std::string(kNothingToDo);
        if (done.counters->conflicts > 0)
            record.message = carried.uploads + carried.downloads > 0
                ? fmt::format("{}, {} conflito(s)", record.message, carried.conflicts)
                : fmt::format("Conflitos: {} — as duas versões foram mantidas", carried.conflicts);
        record.files_done = done.counters->files_done;
        record.bytes_done = done.counters->bytes_done;
        record.files_total = planned.planned;
        record.bytes_total = planned.bytes_total;
        record.percent = 100.0;
        record.queue = lists.queue;
        record.recent = lists.recent;
        record.last_sync_at = kestrun_core::now_time_text();
        return record;
    }

    // The cycle's events, the account's last errors and its last progress record. What was carried is
    // done; the paths the user must settle are the cycle's result, so that no caller takes the mirror
    // for whole.
    Result<void> record_cycle_end(const ServiceAccess& service, const CycleStart& start,
        const Planned& planned, const Transferred& done)
    {
        const std::string& account_id = start.run.account_id;
        const TransferReport& report = done.report;
        const Carried carried { done.counters->uploads, done.counters->downloads,
            planned.conflicts + done.counters->conflicts };
        auto locked = service.lock();
        KR_TRY(locked->state.log_event(account_id, "mirror_cycle",
            fmt::format("up={} down={} del={} conflicts={}", carried.uploads, carried.downloads, kDeletes,
                carried.conflicts)));
        // A cycle whose transfers failed (a full disk, an unwritable folder) must not read in the event log
        // as one with nothing to do.
        if (report.failed > 0)
            KR_TRY(locked->state.log_event(
                account_id, "mirror_failed", failed_transfers_text(report.failed, report.first_error)));
        // Stopped meanwhile: what was copied is in the event, but the account no longer shows a mirror's
        // progress or errors.
        if (start.run.cancels->generation(account_id) != start.run.generation) {
            log::info(kTarget, "ciclo encerrado — espelho parado",
                { { "account_id", account_id }, { "uploads", carried.uploads },
                    { "downloads", carried.downloads } });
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
        set_progress(locked->engine.progress, account_id, done_record(start, planned, done, carried));
        log::info(kTarget, "ciclo concluído",
            { { "account_id", account_id }, { "uploads", carried.uploads },
                { "downloads", carried.downloads }, { "deletes", kDeletes },
                { "conflicts", carried.conflicts }, { "parallel", done.parallel },
                { "problems", planned.problems.size() } });
        if (!problems.empty())
            return fail(problems);
        return {};
    }

} // namespace

std::string failed_transfers_text(std::size_t failed, std::string_view first_error)
{
    return fmt::format("{} transferência(s) falharam: {}", failed, first_error);
}

Result<void> run_mirror_engine_shared(
    const ServiceAccess& service, const std::string& account_id, CycleRequest asked_by, CycleOutcome* outcome)
{
    CycleStart start = KR_TRY(begin_cycle(*service.lock(), account_id));
    if (start.initial)
        return initial_mirror_copy(InitialCopyRequest(start.run, service, outcome));

    LocalRead read;
    RemoteSideBuilder remote_side(SyncScope::of(start.account));
    start.run.observed_at_ns = now_ns();
    kestrun_rclone::RemoteListing listing = KR_TRY(list_beside_local_read(start, read, remote_side));

    // Planned off the service mutex, from the index as read, with the content comparisons it needs;
    // phase B plans again only when something wrote to the database since.
    const bool have_index
        = read.index_read ? (*read.index_read)->mark.has_value() : start.index_mark.has_value();
    Prepared prepared = prepare(start, remote_side.take(), listing, read.local, read.folders,
        read.planned_index(), read.local_side, have_index);
    prepared.observed_at_ns = start.run.observed_at_ns;
    const std::vector<std::string> refused_names = refused_in_scope(start.account, listing.refused);
    listing = kestrun_rclone::RemoteListing {};
    free_aside(asked_by, std::exchange(read.local_side, {}), std::exchange(read.index, {}),
        read.index_read ? std::exchange((*read.index_read)->index, {}) : IndexMap {});

    Planned planned = KR_TRY(phase_b(service, start, read, prepared));
    free_aside(asked_by, std::exchange(read.local, {}), std::exchange(read.folders, {}),
        std::exchange(prepared, {}));
    read.index_read.reset();
    KR_TRY(set_pending_conflicts_aside(service, start.run, planned.pending_conflicts));

    Transferred done = run_planned_transfers(start, planned);
    count_refused_names(done.report, read.not_utf8, refused_names);
    if (outcome)
        *outcome = CycleOutcome { done.report.failed, done.report.first_error };
    return record_cycle_end(service, start, planned, done);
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
