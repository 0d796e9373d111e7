#pragma once

#include <adwaita.h>
#include <memory>

#include "dbus_client.hpp"

namespace kestrun_cloud_sync {

// The one main window: header with the tab switcher and About, five tabs, the footer. What it shows
// lives as long as the program; the toplevel around it exists only while the window is shown.
class MainWindow {
public:
    // Builds the window's content for the application, with the start-up client if any; nothing is
    // shown until `present`.
    [[nodiscard]] static std::shared_ptr<MainWindow> create(
        AdwApplication* app, std::shared_ptr<const DaemonClient> client, bool hidden);

    // Shows the window, in a new toplevel when it was closed, and raises it. Main thread only.
    void present() const;
    // The toplevel while the window is shown, else null.
    [[nodiscard]] GtkWindow* shown() const;

    struct State;
    static void present(const std::shared_ptr<State>& state);

private:
    explicit MainWindow(std::shared_ptr<State> state)
        : state_(std::move(state))
    {
    }
    std::shared_ptr<State> state_;
};

// Builds and presents a new About dialog over the window.
void show_about(GtkWindow* window);

// The file work of every window start: folders, configuration written back, and (on a job thread) the
// cloud folders.
void bootstrap_paths();

} // namespace kestrun_cloud_sync
