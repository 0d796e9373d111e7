// The per-account guard around a mirror cycle: one cycle per account across every process of the user,
// and a final progress record for every cycle that ran.
#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <string>

#include "kestrun/core/log.hpp"
#include "kestrun/rclone/run.hpp"
#include "mirror/account_lock.hpp"
#include "mirror/cycle.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace {

    namespace log = kestrun_core::log;
    using kestrun_core::Error;
    using kestrun_core::Result;

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::mirror";
    // Long enough for another process's cycle that is ending, short enough not to hold a tick.
    constexpr auto kOtherProcessWait = std::chrono::seconds(5);
    constexpr std::string_view kStopped = "espelho desativado para esta conta — ative-o antes de sincronizar";
    constexpr std::string_view kRunningHere
        = "ciclo já em andamento para esta conta — tente de novo quando ele terminar";
    constexpr std::string_view kRunningElsewhere
        = "ciclo já em andamento para esta conta em outro processo — tente de novo quando ele terminar";
    constexpr std::string_view kStopping = "o serviço está encerrando";
    constexpr std::string_view kStoppedMeanwhile
        = "ciclo interrompido: o espelho desta conta foi parado (ou a conta removida) durante o ciclo";

    [[nodiscard]] bool mirrored(const kestrun_core::AccountConfig& account)
    {
        return account.enabled && account.sync_mode == kestrun_core::SyncMode::Mirrored;
    }

    // Lets the account's next cycle in this process run once this one has ended, however it ends.
    class RunningCycle {
    public:
        RunningCycle(const ServiceAccess& service, const std::string& account_id)
            : service_(service)
            , account_id_(account_id)
        {
        }
        RunningCycle(const RunningCycle&) = delete;
        RunningCycle& operator=(const RunningCycle&) = delete;
        ~RunningCycle() { service_.lock()->engine.end_cycle(account_id_); }

    private:
        const ServiceAccess& service_;
        const std::string& account_id_;
    };

    // What can stop a cycle from starting, checked with the service mutex held.
    enum class Refusal { None, Missing, Stopped, Stopping };

    [[nodiscard]] Refusal refusal(const EngineContext& context, const std::string& account_id)
    {
        if (context.engine.cancels->stopping())
            return Refusal::Stopping;
        const kestrun_core::AccountConfig* account = context.config.account_by_id(account_id);
        if (account == nullptr)
            return Refusal::Missing;
        return mirrored(*account) ? Refusal::None : Refusal::Stopped;
    }

    // How the request answers a cycle that does not run: a background request skips it quietly.
    [[nodiscard]] Result<void> answer(CycleRequest request, Refusal why, const std::string& account_id)
    {
        switch (why) {
        case Refusal::None:
            return {};
        case Refusal::Missing:
            return std::unexpected(Error("conta não encontrada"));
        case Refusal::Stopped:
            if (request == CycleRequest::Background) {
                log::info(kTarget, "espelho desativado — ciclo ignorado", { { "account_id", account_id } });
                return {};
            }
            return std::unexpected(Error(std::string(kStopped)));
        case Refusal::Stopping:
            if (request == CycleRequest::Background)
                return {};
            return std::unexpected(Error(std::string(kStopping)));
        }
        return {};
    }

    // The last record of a cycle that ran: none for an account stopped or removed meanwhile, "error" with
    // the failure for a failed cycle (a successful one stored its own "done"). A failed cycle (a listing
    // or a first download that did not finish) is also the account's last error and a `mirror_failed`
    // event, whoever asked for it: otherwise only the caller of a bus call would ever learn of it.
    void finish_record(const ServiceAccess& service, const std::string& account_id, std::uint64_t generation,
        const Result<void>& result)
    {
        auto locked = service.lock();
        const kestrun_core::AccountConfig* account = locked->config.account_by_id(account_id);
        const bool gone = account == nullptr || !mirrored(*account)
            || locked->engine.cancels->generation(account_id) != generation;
        if (gone) {
            locked->engine.progress->lock()->erase(account_id);
            return;
        }
        if (result)
            return;
        if (!locked->engine.cancels->stopping()) {
            locked->last_errors.insert_or_assign(account_id, result.error().message());
            kestrun_core::discard(
                locked->state.log_event(account_id, "mirror_failed", result.error().message()), kTarget,
                "o evento do ciclo que falhou não foi gravado");
        }
        kestrun_core::SyncProgress record;
        {
            auto map = locked->engine.progress->lock();
            if (const auto found = map->find(account_id); found != map->end())
                record = found->second;
        }
        record.account_id = account_id;
        record.account_label = account->label;
        record.phase = kestrun_core::to_text(kestrun_core::SyncPhase::Error);
        record.message = result.error().message();
        record.current_file.clear();
        record.queue.clear();
        record.last_sync_at.clear();
        set_progress(locked->engine.progress, account_id, std::move(record));
    }

} // namespace

Result<void> run_mirror_cycle_shared(
    const ServiceAccess& service, const std::string& account_id, CycleRequest request, CycleOutcome* outcome)
{
    std::uint64_t generation = 0;
    std::filesystem::path state_folder;
    {
        auto locked = service.lock();
        if (const Refusal why = refusal(*locked, account_id); why != Refusal::None)
            return answer(request, why, account_id);
        if (!locked->engine.begin_cycle(account_id)) {
            if (request != CycleRequest::Background)
                return std::unexpected(Error(std::string(kRunningHere)));
            log::info(kTarget, "ciclo já em andamento — ignorado", { { "account_id", account_id } });
            return {};
        }
        generation = locked->engine.cancels->generation(account_id);
        state_folder = locked->paths.data_dir();
    }
    const RunningCycle running(service, account_id);

    auto held = KR_TRY(AccountLock::acquire(state_folder, account_id, std::chrono::milliseconds(0)));
    if (!held) {
        log::info(kTarget, "ciclo da conta em andamento em outro processo — aguardando",
            { { "account_id", account_id } });
        const AccountLock::Wait wait = request == CycleRequest::CommandLine
            ? AccountLock::Wait()
            : AccountLock::Wait(kOtherProcessWait);
        held = KR_TRY(AccountLock::acquire(state_folder, account_id, wait));
    }
    if (!held) {
        if (request != CycleRequest::Background)
            return std::unexpected(Error(std::string(kRunningElsewhere)));
        log::info(
            kTarget, "ciclo já em andamento em outro processo — ignorado", { { "account_id", account_id } });
        return {};
    }
    // What an instance that died holding the lock left running may still write into staging, which the
    // cycle empties. Only such an instance can have left any: looking through every process of the
    // machine costs an open per process.
    if (held->earlier_holder_ended_holding())
        kestrun_rclone::end_orphaned_children();
    {
        // The wait may have been long: the account may have been stopped meanwhile.
        auto locked = service.lock();
        Refusal why = refusal(*locked, account_id);
        if (why == Refusal::None && locked->engine.cancels->generation(account_id) != generation)
            why = Refusal::Stopped;
        if (why != Refusal::None) {
            if (why != Refusal::Stopping)
                locked->engine.progress->lock()->erase(account_id);
            return answer(request, why, account_id);
        }
    }
    Result<void> result = run_mirror_engine_shared(service, account_id, request, outcome);
    // A listing or copy ended by the user's stop fails with whatever the killed rclone left, often
    // nothing at all: the caller must learn that the stop ended it.
    if (!result && service.lock()->engine.cancels->generation(account_id) != generation) {
        log::info(kTarget, "ciclo encerrado pela parada do espelho",
            { { "account_id", account_id }, { "error", result.error() } });
        const bool stopping = service.lock()->engine.cancels->stopping();
        result = std::unexpected(Error(std::string(stopping ? kStopping : kStoppedMeanwhile)));
    }
    finish_record(service, account_id, generation, result);
    // A cycle's maps are freed on the worker threads that built them, and glibc keeps what each
    // thread's arena freed: without this a long-running service would keep the largest cycle's memory.
    // Given back aside, once with the cycle's frees aside, so that the answer to the caller (and any bus
    // call meanwhile) does not wait for it. A command-line cycle's process ends next, which gives
    // everything back at once.
    if (request != CycleRequest::CommandLine)
        give_memory_back();
    return result;
}

} // namespace kestrun_cloud_syncd::mirror
