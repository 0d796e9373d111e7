#pragma once

#include <adwaita.h>
#include <memory>

#include "dbus_client.hpp"

namespace kestrun_cloud_sync {

// The one main window: header with the tab switcher and About, five tabs, the footer. It keeps no
// state of its own; the pages, timers and jobs it starts hold each other.
struct MainWindow {
    // Builds the window (not yet presented) for the application, with the start-up client if any.
    [[nodiscard]] static GtkWindow* create(
        AdwApplication* app, std::shared_ptr<const DaemonClient> client, bool hidden);
};

// Builds and presents a new About dialog over the window.
void show_about(GtkWindow* window);

// The file work of every window start: folders, configuration written back, cloud folders.
void bootstrap_paths();

} // namespace kestrun_cloud_sync
