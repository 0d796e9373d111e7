/*
 * Shows a desktop notification through the session D-Bus, blocking the calling thread meanwhile.
 * send() opens a private connection, asks through reads_markup() whether the service accepts
 * markup, picks the body to match, calls Notify and closes the connection. It passes both bodies
 * on as given; escape_markup() is there for text that goes into the marked-up one.
 */
#include "kestrun/core/desktop_notify.hpp"

#include <gio/gio.h>
#include <string_view>

#include "kestrun/core/glib_handles.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_core::desktop_notify {

namespace {

    constexpr const char* kService = "org.freedesktop.Notifications";
    constexpr const char* kObject = "/org/freedesktop/Notifications";
    constexpr const char* kInterface = "org.freedesktop.Notifications";
    // A notification service that does not answer in this time is taken as absent.
    constexpr int kCallTimeoutMs = 10000;

    Error failure(const GError* error)
    {
        return Error(error != nullptr ? error->message : "");
    }

    // g_variant_get_strv's array: the strings belong to the variant, only the array is ours.
    void free_strv_container(const gchar** strings)
    {
        g_free(static_cast<void*>(strings));
    }

    // A failed call counts as no markup, so send() falls back to the plain body and leaves it to
    // the Notify call to report a service that is absent.
    bool reads_markup(GDBusConnection* connection)
    {
        GError* raw_error = nullptr;
        GVariantPtr reply(
            g_dbus_connection_call_sync(connection, kService, kObject, kInterface, "GetCapabilities", nullptr,
                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_error));
        GErrorPtr error(raw_error);
        if (!reply)
            return false;
        GVariantPtr capabilities(g_variant_get_child_value(reply.get(), 0));
        gsize count = 0;
        // Declared after the variant that owns the strings, so the array is released first.
        CHandle<const gchar*, free_strv_container> names(g_variant_get_strv(capabilities.get(), &count));
        for (gsize i = 0; i < count; ++i) {
            if (std::string_view(names.get()[i]) == "body-markup")
                return true;
        }
        return false;
    }

} // namespace

std::string escape_markup(std::string_view text)
{
    // g_markup_escape_text expects valid UTF-8, hence the conversion before it.
    const std::string valid = to_valid_utf8(text);
    const GCharPtr escaped(g_markup_escape_text(valid.data(), static_cast<gssize>(valid.size())));
    return escaped.get();
}

Result<void> send(const Notification& notification)
{
    GError* raw_error = nullptr;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    GErrorPtr error(raw_error);
    if (!address)
        return std::unexpected(failure(error.get()));
    // A connection of its own: a connection shared with other code belongs to the thread that made it.
    auto connection = GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(address.get(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error));
    error.reset(raw_error);
    if (!connection)
        return std::unexpected(failure(error.get()));

    const std::string& body = reads_markup(connection.get()) ? notification.markup_body : notification.body;
    // The variant starts out floating and the Notify call takes it over, so nothing here frees it.
    // The 0U is the id to replace, which asks for a new notification; actions and hints go out
    // empty.
    GVariant* parameters = g_variant_new("(susss@as@a{sv}i)", "Quillmere", 0U, "com.kestrun.CloudSync",
        notification.summary.c_str(), body.c_str(), g_variant_new_strv(nullptr, 0),
        g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), notification.expire_timeout_ms);
    // GLib needs a null error slot on entry, and the old error belongs to its owner by now.
    raw_error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(connection.get(), kService, kObject, kInterface, "Notify",
        parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_error));
    error.reset(raw_error);
    // Closed whether or not Notify succeeded; an error from closing is ignored, so the result
    // depends on the reply alone.
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    if (!reply)
        return std::unexpected(failure(error.get()));
    return {};
}

} // namespace kestrun_core::desktop_notify
