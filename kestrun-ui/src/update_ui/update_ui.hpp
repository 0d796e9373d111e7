#pragma once

#include <adwaita.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dbus_client.hpp"
#include "kestrun/core/update.hpp"

// How a newer release is announced: a banner at the top of the main window, and a dialog or (after a
// hidden start) a desktop notification. Declining stores the version so it is not announced again.
namespace kestrun_cloud_sync::update_ui {

using kestrun_core::update::UpdateInfo;
using kestrun_core::update::UpdateSite;

// The banner area of the main window: hidden until a release is presented.
class UpdateChrome {
public:
    // The slot lets a dismissal tell a running service that config.toml changed.
    explicit UpdateChrome(ClientSlot slot);

    [[nodiscard]] GtkWidget* root() const;
    [[nodiscard]] GtkWidget* banner() const;
    [[nodiscard]] GtkWidget* dismiss_button() const;
    // The banner's text, for tests and the accessible tree.
    [[nodiscard]] std::string title() const;

    struct State;

private:
    friend void present_update(
        const std::shared_ptr<UpdateChrome>& chrome, GtkWindow* window, const UpdateInfo& info, bool hidden);
    std::shared_ptr<State> state_;
};

// Starts the check unless the preferences turned it off; the answer comes back on the main thread.
void schedule(const std::shared_ptr<UpdateChrome>& chrome, GtkWindow* window, bool hidden,
    UpdateSite site = UpdateSite::built_in());
// The same for a main window that comes and goes: the answer waits on the banner area, and
// `shown_window` says where a dialog may go (none: the window is closed, so a notification is sent).
void schedule(const std::shared_ptr<UpdateChrome>& chrome, std::function<GtkWindow*()> shown_window,
    bool hidden, UpdateSite site = UpdateSite::built_in());

// Shows the banner and, after a hidden start, a notification; otherwise the dialog over the window.
void present_update(
    const std::shared_ptr<UpdateChrome>& chrome, GtkWindow* window, const UpdateInfo& info, bool hidden);

// Stores the version as dismissed in config.toml; true when it was written.
bool dismiss_version(const std::string& version);

// The dialog's body for a release.
[[nodiscard]] std::string dialog_body(
    const UpdateInfo& info, const UpdateSite& site = UpdateSite::built_in());

// Sends the release's notification from a short-lived thread of its own; failures are dropped.
void notify_in_background(const UpdateInfo& info, const UpdateSite& site = UpdateSite::built_in());

// Shows one desktop notification through the session bus's notification service and waits for its
// answer (at most 10 s). The body is escaped when the service reads markup. False when not shown.
bool desktop_notify(const std::string& summary, const std::string& body);

} // namespace kestrun_cloud_sync::update_ui
