// Mirror control and live progress.
#include <fmt/format.h>
#include <string>
#include <vector>

#include "dbus/methods.hpp"
#include "dbus/tasks.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/core/status.hpp"
#include "mirror/cycle.hpp"

namespace kestrun_cloud_syncd::dbus {

using kestrun_core::Result;

namespace {

    [[nodiscard]] std::vector<std::string> enabled_ids(const SyncService& service)
    {
        std::vector<std::string> ids;
        for (const auto& account : service.config().accounts)
            if (account.enabled)
                ids.push_back(account.id);
        return ids;
    }

} // namespace

void set_account_enabled(MethodCall& call)
{
    const std::string id = call.text_arg(0);
    const bool enabled = call.flag_arg(1);
    const Result<void> changed = [&]() -> Result<void> {
        auto service = call.service()->lock();
        if (service->config().account_by_id(id) == nullptr)
            return std::unexpected(kestrun_core::Error(fmt::format("conta não encontrada: {}", id)));
        KR_TRY(service->state().log_event(id, enabled ? "local_enable" : "local_disable", ""));
        if (enabled)
            return service->prepare_mirror(id);
        KR_TRY(service->stop_mirror(id));
        // Switching off also lets go of a mount the service holds; that release may fail quietly.
        if (service->mounts().contains(id))
            kestrun_core::discard(service->unmount_account(id), "kestrun_cloud_syncd::dbus",
                "falha ao desmontar a conta desativada");
        return {};
    }();
    if (!changed) {
        call.fail(map_err(changed.error()));
        return;
    }
    call.emit_status();
    if (enabled)
        spawn_background_cycle(call.service(), id, "ciclo espelho (enable)");
    call.reply_empty();
}

void remount_enabled(MethodCall& call)
{
    std::vector<std::string> ids;
    {
        auto service = call.service()->lock();
        service->remount_enabled();
        // Every enabled account gets its cycle, those whose preparation just failed included.
        ids = enabled_ids(*service);
    }
    call.emit_status();
    for (auto& id : ids)
        spawn_background_cycle(call.service(), std::move(id), "ciclo espelho (abertura)");
    call.reply_empty();
}

void start_mirror(MethodCall& call)
{
    const std::string id = call.text_arg(0);
    const auto prepared = [&] { return call.service()->lock()->prepare_mirror(id); }();
    if (!prepared) {
        call.fail(map_err(prepared.error()));
        return;
    }
    call.emit_status();
    spawn_background_cycle(call.service(), id, "start_mirror cycle");
    call.reply_empty();
}

void stop_mirror(MethodCall& call)
{
    const std::string id = call.text_arg(0);
    const auto stopped = [&] { return call.service()->lock()->stop_mirror(id); }();
    call.finish_changed(stopped);
}

void run_mirror_now(MethodCall& call)
{
    const std::string id = call.text_arg(0);
    // The reply waits for the whole cycle and carries its failure, also the failure to run one at all
    // (another cycle of the account running, here or in another process; a stopped account). This body
    // holds no lock: the cycle takes the service mutex itself for its short steps, never while rclone
    // lists or its transfers run.
    const Result<void> cycled = run_mirror_cycle_shared(call.service(), id, CycleRequest::Bus);
    call.finish_changed(cycled);
}

void list_conflicts(MethodCall& call)
{
    const auto text = [&]() -> Result<std::string> {
        const auto conflicts = KR_TRY(call.service()->lock()->conflict_dtos(true));
        return kestrun_core::to_json(conflicts, kestrun_core::JsonLayout::Pretty);
    }();
    call.reply(text);
}

void resolve_conflict(MethodCall& call)
{
    // The choice is checked first, before the conflict is looked at or the service mutex taken.
    const auto choice = kestrun_core::ResolveChoice::parse(call.text_arg(1));
    if (!choice) {
        call.fail(BusError { kErrorInvalidArgs, "choice inválido (local|remote|both)" });
        return;
    }
    const std::int64_t conflict_id = call.number_arg(0);
    // The service mutex is held only to check the row and make the target's folders (a desktop metadata
    // file's row is settled there and then) and, after the copies, downloads and uploads that run
    // without it, to check the row again and write the index and the resolution.
    const auto resolved = resolve_conflict_shared(call.service(), conflict_id, *choice);
    call.finish_changed(resolved);
}

void get_sync_progress(MethodCall& call)
{
    // Only the progress lock: progress stays readable while anything holds the service mutex.
    std::vector<kestrun_core::SyncProgress> records;
    {
        auto map = call.progress()->lock();
        records.reserve(map->size());
        for (const auto& [id, record] : *map)
            records.push_back(record);
    }
    call.reply(kestrun_core::to_json(records, kestrun_core::JsonLayout::Compact));
}

} // namespace kestrun_cloud_syncd::dbus
