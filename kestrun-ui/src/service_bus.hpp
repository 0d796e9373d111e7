#pragma once

#include <expected>
#include <gio/gio.h>
#include <string>

#include "kestrun/core/glib_handles.hpp"

// Where the service is found on the session bus, and the private connections everything here talks to
// it on: shared by the client of its interface and by the code that starts and replaces it.
namespace kestrun_cloud_sync {

inline constexpr const char* kDaemonBusName = "com.kestrun.CloudSync.Daemon";
inline constexpr const char* kDaemonObjectPath = "/com/kestrun/CloudSync";
inline constexpr const char* kDaemonInterface = "com.kestrun.CloudSync1";

// A new connection of this process's own to the session bus (never the shared one, whose loss would
// end the program), or the bus library's error text.
[[nodiscard]] std::expected<kestrun_core::GRef<GDBusConnection>, std::string> open_private_session_bus(
    GCancellable* cancellable = nullptr);

} // namespace kestrun_cloud_sync
