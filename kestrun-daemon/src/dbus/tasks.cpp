/*
 * Runs mirror cycles on background workers and records how they fail. At start-up, the enabled
 * accounts are listed, each is prepared under the service mutex, and each prepared one gets its
 * own worker, so cycles of different accounts may overlap. A single cycle can also be started on
 * request. The cycle function is called without the mutex held here; the mutex is taken again only
 * to store an error.
 */
#include "dbus/tasks.hpp"

#include <utility>
#include <vector>

#include "dbus/workers.hpp"
#include "kestrun/core/log.hpp"
#include "notify.hpp"

namespace kestrun_cloud_syncd::dbus {

namespace log = kestrun_core::log;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::dbus";

    // The account's label while it is configured, else its id.
    [[nodiscard]] std::string display_name(const SyncService& service, const std::string& account_id)
    {
        const auto* account = service.config().account_by_id(account_id);
        return account != nullptr ? account->label : account_id;
    }

    // Runs on a worker. The lock comes after the cycle because the label lookup reads the
    // configuration, which may have changed meanwhile.
    void restore_cycle(const SharedService& service, const std::string& account_id)
    {
        const auto cycled = run_mirror_cycle_shared(service, account_id);
        if (cycled)
            return;
        const std::string message = cycled.error().message();
        log::warn(
            kTarget, "falha ao restaurar espelho", { { "account_id", account_id }, { "error", message } });
        auto locked = service->lock();
        notify::mount_failed(display_name(*locked, account_id), message);
        locked->set_last_error(account_id, message);
    }

} // namespace

void restore_task(const SharedService& service)
{
    std::vector<std::string> ids;
    {
        // Ids are copied because the mutex is released before they are used, when references into
        // the configuration could dangle.
        auto locked = service->lock();
        for (const auto& account : locked->config().accounts)
            if (account.enabled)
                ids.push_back(account.id);
    }
    log::info(kTarget, "restaurando espelhos (background)", { { "count", ids.size() } });
    for (const auto& id : ids) {
        {
            // Locked anew for each account, so other callers get a turn between two preparations.
            auto locked = service->lock();
            auto prepared = locked->prepare_mirror(id);
            if (!prepared) {
                const std::string message = prepared.error().message();
                log::warn(
                    kTarget, "falha ao preparar espelho", { { "account_id", id }, { "error", message } });
                notify::mount_failed(display_name(*locked, id), message);
                locked->set_last_error(id, message);
                // Only this account loses its cycle: if b of a, b and c fails, a and c still
                // start.
                continue;
            }
        }
        kestrun_core::discard(spawn_worker([service, id] { restore_cycle(service, id); }), kTarget,
            "a conta fica para o próximo ciclo");
    }
}

void spawn_background_cycle(const SharedService& service, std::string account_id, std::string_view label)
{
    // Owns copies of everything, the label's text included, since the worker may run it after the
    // caller's string is gone.
    const auto note = [service, account_id, label = std::string(label)](const kestrun_core::Error& error) {
        log::warn(kTarget, label, { { "account_id", account_id }, { "error", error.message() } });
        service->lock()->set_last_error(account_id, error.message());
    };
    const auto spawned = spawn_worker([note, service, account_id] {
        if (const auto cycled = run_mirror_cycle_shared(service, account_id); !cycled)
            note(cycled.error());
    });
    // Called without the service mutex held: the account shows why its cycle did not run.
    if (!spawned)
        note(spawned.error());
}

} // namespace kestrun_cloud_syncd::dbus
