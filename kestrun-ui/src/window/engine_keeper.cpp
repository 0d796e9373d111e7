/*
 * Runs one connect or restart of the service at a time and puts the resulting client in the slot.
 * Reports from the slot and direct calls both reach connect, which announces the work and starts a
 * job; the job's answer goes to ended, which fills the slot or records the failure, then starts a
 * restart that was asked for meanwhile. The connecting flag, the time of the last failure and the
 * pending restart decide what a new request does.
 */
#include "window/engine_keeper.hpp"

#include <utility>

#include "kestrun/core/log.hpp"
#include "runtime_ui.hpp"

namespace kestrun_cloud_sync {

namespace {

    namespace log = kestrun_core::log;

    constexpr std::string_view kTarget = "kestrun_cloud_sync::window";
    // Built again after a failed restart only after this long.
    constexpr auto kRecoverPause = std::chrono::seconds(30);
    // How long "Motor reiniciado." stays after a restart.
    constexpr unsigned kRestartedShownMs = 10000;
    constexpr const char* kRestarting = "O motor do Quillmere parou — reiniciando o motor…";
    constexpr const char* kRestarted = "Motor reiniciado.";

} // namespace

EngineKeeper::EngineKeeper(ClientSlot slot, GtkWidget* anchor, Hooks hooks)
    : slot_(std::move(slot))
    , anchor_(anchor)
    , hooks_(std::move(hooks))
{
}

std::shared_ptr<EngineKeeper> EngineKeeper::create(const ClientSlot& slot, GtkWidget* anchor, Hooks hooks)
{
    auto keeper = std::make_shared<EngineKeeper>(slot, anchor, std::move(hooks));
    const std::weak_ptr<EngineKeeper> weak = keeper;
    // Both handlers hold the keeper weakly, so they do not keep it alive and do nothing once it is
    // gone.
    slot.on_lost([weak](const std::shared_ptr<const DaemonClient>& gone) {
        if (const auto now = weak.lock())
            now->lost(gone);
    });
    slot.on_restart([weak](const std::string& what) {
        if (const auto now = weak.lock()) {
            log::info(kTarget, "reiniciando o motor para aplicar mudança", { { "what", what } });
            now->connect(ConnectWhy::Changed, what);
        }
    });
    return keeper;
}

// True 29 s after a failure, false from 30 s on, and false when the last connect worked.
bool EngineKeeper::recently_failed() const
{
    return last_failed_ && std::chrono::steady_clock::now() - *last_failed_ < kRecoverPause;
}

void EngineKeeper::connect(ConnectWhy why, std::string what)
{
    // Only a change is remembered, and only the latest: if two arrive during one connect, a single
    // restart follows, announced with the second text. A Start or Died request is dropped, as the
    // running job already brings a client.
    if (connecting_) {
        if (why == ConnectWhy::Changed)
            restart_pending_ = std::move(what);
        return;
    }
    connecting_ = true;
    if (why == ConnectWhy::Died) {
        if (hooks_.lost)
            hooks_.lost();
        hooks_.notice(kRestarting, NoticeTone::Busy, std::nullopt);
    } else if (why == ConnectWhy::Changed) {
        hooks_.notice(what + " — reiniciando o motor do Quillmere…", NoticeTone::Busy, std::nullopt);
    }
    runtime_ui::spawn_ui(
        anchor_,
        [why] {
            if (why == ConnectWhy::Changed)
                return DaemonClient::restart();
            return DaemonClient::connect(why == ConnectWhy::Died);
        },
        [weak = weak_from_this(), why, what](GtkWidget*, Result<DaemonClient> connected) {
            if (const auto now = weak.lock())
                now->ended(why, what, std::move(connected));
        });
}

void EngineKeeper::ended(ConnectWhy why, const std::string& what, Result<DaemonClient> connected)
{
    // Cleared before the hooks and the pending restart run, because connect turns requests away
    // while it is set.
    connecting_ = false;
    if (!connected) {
        last_failed_ = std::chrono::steady_clock::now();
        log::warn(kTarget, "falha ao conectar motor", { { "error", connected.error() } });
        // A failed Start is only logged; the window's timer keeps retrying it, and the notice
        // would return with each try.
        if (why != ConnectWhy::Start)
            hooks_.notice("Não foi possível reiniciar o motor: " + connected.error().message(),
                NoticeTone::Failed, std::nullopt);
    } else {
        last_failed_.reset();
        log::info(kTarget, "conectado ao motor Quillmere");
        // The slot is filled before the connected hook runs, since the hook refreshes pages that
        // ask through the slot's client.
        slot_.replace(std::make_shared<const DaemonClient>(std::move(*connected)));
        if (why == ConnectWhy::Died)
            hooks_.notice(kRestarted, NoticeTone::Done, kRestartedShownMs);
        else if (why == ConnectWhy::Changed)
            hooks_.notice(
                what + " — motor reiniciado; já está valendo.", NoticeTone::Done, kRestartedShownMs);
        if (hooks_.connected)
            hooks_.connected();
    }
    // A change asked for while this connect ran still needs its fresh service.
    if (auto pending = std::exchange(restart_pending_, std::nullopt))
        connect(ConnectWhy::Changed, std::move(*pending));
}

void EngineKeeper::lost(const std::shared_ptr<const DaemonClient>& gone)
{
    // Several pages may report the same client. The first report starts the restart, later ones
    // stop at the connecting flag, and those arriving after the replacement no longer match the
    // slot's client. After a failure, reports are ignored until the pause is over.
    if (slot_.current() != gone || connecting_ || recently_failed())
        return;
    log::warn(kTarget, "motor Quillmere parou; reiniciando");
    connect(ConnectWhy::Died);
}

} // namespace kestrun_cloud_sync
