/*
 * Looks up the session bus address, then connects and authenticates to it, blocking in both steps,
 * and gives back either the connection or a readable error text.
 */
#include "service_bus.hpp"

namespace kestrun_cloud_sync {

using kestrun_core::GErrorPtr;
using kestrun_core::GRef;

std::expected<GRef<GDBusConnection>, std::string> open_private_session_bus(GCancellable* cancellable)
{
    GError* raw_error = nullptr;
    const kestrun_core::GCharPtr address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &raw_error));
    GRef<GDBusConnection> connection;
    if (address) {
        connection = GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable, &raw_error));
    }
    // Both steps write to the same raw_error; it holds at most one error, because the second step
    // runs only when the first gave an address. From here on it is freed on return.
    const GErrorPtr error(raw_error);
    if (!connection)
        return std::unexpected(error && error->message != nullptr ? std::string(error->message)
                                                                  : std::string("erro desconhecido"));
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    return connection;
}

} // namespace kestrun_cloud_sync
