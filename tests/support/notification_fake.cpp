#include "support/notification_fake.hpp"

#include <gio/gio.h>

#include "kestrun/core/glib_handles.hpp"
#include "support/sandbox.hpp"

namespace kestrun_test {

namespace {

    constexpr const char* kName = "org.freedesktop.Notifications";
    constexpr const char* kObject = "/org/freedesktop/Notifications";

    // Makes a private connection, so closing it later disturbs no other user of the bus. The
    // message-bus flag has GLib send the Hello call that a bus daemon expects first. On failure
    // the error is dropped and the handle is empty.
    kestrun_core::GRef<GDBusConnection> connect(const std::string& address)
    {
        GError* error = nullptr;
        auto connection = kestrun_core::GRef<GDBusConnection>::adopt(
            g_dbus_connection_new_for_address_sync(address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                    | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error));
        g_clear_error(&error);
        return connection;
    }

    // Asks the bus daemon, not the service, so it gets an answer before the service is up. A
    // failed call counts as not owned.
    bool name_owned(GDBusConnection* connection)
    {
        kestrun_core::GVariantPtr reply(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus",
            "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kName),
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
        gboolean owned = FALSE;
        if (reply)
            g_variant_get(reply.get(), "(b)", &owned);
        return owned == TRUE;
    }

} // namespace

NotificationFake::NotificationFake(
    const std::string& bus_address, const std::filesystem::path& work_dir, const std::string& capabilities)
    : address_(bus_address)
{
    std::filesystem::create_directories(work_dir);
    // The text goes into the JSON unescaped, so it must hold no quotation mark or backslash:
    // "body" gives {"capabilities": "body"}.
    const std::string parameters = "{\"capabilities\": \"" + capabilities + "\"}";
    // The template connects to the session bus of this process's environment, which the caller has
    // pointed at `bus_address`.
    process_
        = std::make_unique<BackgroundProcess>(std::vector<std::string> { "/usr/bin/python3", "-m", "dbusmock",
                                                  "--template", "notification_daemon", "-p", parameters },
            work_dir / "notifications.out", work_dir / "notifications.err");
    const auto connection = connect(address_);
    started_ = connection
        && wait_for([&] { return name_owned(connection.get()); }, std::chrono::seconds(15),
            std::chrono::milliseconds(100));
    if (connection)
        g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
}

std::vector<ReceivedNotification> NotificationFake::received() const
{
    std::vector<ReceivedNotification> out;
    const auto connection = connect(address_);
    if (!connection)
        return out;
    kestrun_core::GVariantPtr reply(g_dbus_connection_call_sync(connection.get(), kName, kObject,
        "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "Notify"),
        G_VARIANT_TYPE("(a(tav))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    if (!reply)
        return out;
    kestrun_core::GVariantPtr calls(g_variant_get_child_value(reply.get(), 0));
    for (gsize i = 0; i < g_variant_n_children(calls.get()); ++i) {
        kestrun_core::GVariantPtr call(g_variant_get_child_value(calls.get(), i));
        // Each recorded call is a pair of timestamp and argument array, so child 1 holds the
        // arguments.
        kestrun_core::GVariantPtr args(g_variant_get_child_value(call.get(), 1));
        // Notify takes eight arguments; those at 1, 5 and 6 (replaced id, actions, hints) are not
        // kept.
        if (g_variant_n_children(args.get()) != 8)
            continue;
        // The arguments are boxed as variants, so the box is opened before the value can be read.
        // The handle returned lives to the end of the calling statement, by which time the text
        // has been copied into the note.
        auto arg = [&](gsize n) {
            kestrun_core::GVariantPtr boxed(g_variant_get_child_value(args.get(), n));
            return kestrun_core::GVariantPtr(g_variant_get_variant(boxed.get()));
        };
        ReceivedNotification note;
        note.app_name = g_variant_get_string(arg(0).get(), nullptr);
        note.icon = g_variant_get_string(arg(2).get(), nullptr);
        note.summary = g_variant_get_string(arg(3).get(), nullptr);
        note.body = g_variant_get_string(arg(4).get(), nullptr);
        note.timeout_ms = g_variant_get_int32(arg(7).get());
        out.push_back(std::move(note));
    }
    return out;
}

} // namespace kestrun_test
