#pragma once

#include <filesystem>
#include <functional>
#include <gtk/gtk.h>

#include "dbus_client.hpp"
#include "kestrun/core/paths.hpp"
#include "tray/tray.hpp"

namespace kestrun_cloud_sync {

// Carries out every command the tray has sent since the last call, on the main thread: show the
// window, quit, open the cloud folder, or pause / resume sync through the current client (nothing
// without one). A closed channel, as after a tray that could not start, gives nothing to do.
// The folder "Abrir pasta Kestrun" opens: the first switched-on account's folder, else any linked
// account's, else the default folder that exists (the home folder when none does).
[[nodiscard]] std::filesystem::path cloud_folder(const kestrun_core::AppPaths& paths);

// `show` presents the main window (building it again when it was closed).
void run_tray_commands(GApplication* app, const std::function<void()>& show, const ClientSlot& slot,
    const tray::TrayCommandReceiver& commands);

} // namespace kestrun_cloud_sync
