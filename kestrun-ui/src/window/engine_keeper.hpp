#pragma once

#include <chrono>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>

#include "dbus_client.hpp"

namespace kestrun_cloud_sync {

// Why the window (re)connects to the service.
enum class ConnectWhy {
    // The window started without a client, or a connect failed earlier.
    Start,
    // The window had a client whose service went away: a new one is started without waiting for one
    // that may be coming up.
    Died,
    // Something the service reads only when it starts changed (rclone installed, its path, the cycle
    // interval): the running one is replaced, as an outdated one is.
    Changed,
};

// What a notice reports, so that it looks it: work under way, work done, or a failure.
enum class NoticeTone { Busy, Done, Failed };

// Keeps the window's client slot filled with a client of a running service, and says what it does.
// It answers the slot's reports of a service gone and its requests for a restart. Main thread only.
class EngineKeeper : public std::enable_shared_from_this<EngineKeeper> {
public:
    struct Hooks {
        // Shows a notice to the user; with a duration it goes after that long, else at the next one.
        std::function<void(const std::string& text, NoticeTone tone, std::optional<unsigned> for_ms)> notice;
        // Runs after a new client was put in the slot.
        std::function<void()> connected;
        // Runs when the service is seen gone, before the restart is announced: what the window shows of
        // the gone service must not stand beside that notice.
        std::function<void()> lost;
    };

    // `anchor` lives as long as the jobs' answers are wanted (the window's content).
    [[nodiscard]] static std::shared_ptr<EngineKeeper> create(
        const ClientSlot& slot, GtkWidget* anchor, Hooks hooks);

    // Starts a connect as a job, unless one runs; a change asked for meanwhile runs once it ends.
    void connect(ConnectWhy why, std::string what = {});
    // A page found the service of `lost` gone: restarted once, whoever reports it.
    void lost(const std::shared_ptr<const DaemonClient>& lost);

    [[nodiscard]] bool connecting() const { return connecting_; }
    // A connect failed a short while ago: the next try waits, so that a service that cannot start is
    // not killed and started without pause.
    [[nodiscard]] bool recently_failed() const;

    EngineKeeper(ClientSlot slot, GtkWidget* anchor, Hooks hooks);

private:
    void ended(ConnectWhy why, const std::string& what, Result<DaemonClient> connected);

    ClientSlot slot_;
    GtkWidget* anchor_;
    Hooks hooks_;
    bool connecting_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_failed_;
    std::optional<std::string> restart_pending_;
};

} // namespace kestrun_cloud_sync
