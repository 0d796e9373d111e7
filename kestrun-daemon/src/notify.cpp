#include "notify.hpp"

#include <gio/gio.h>
#include <pthread.h>
#include <system_error>
#include <thread>

#include "kestrun/core/i18n.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_cloud_syncd::notify {

namespace {

    constexpr const char* kTarget = "kestrun_cloud_syncd::notify";

    // g_variant_get_strv's array: the strings belong to the variant, only the array is ours.
    void free_strv_container(const gchar** strings)
    {
        g_free(static_cast<void*>(strings));
    }
    constexpr const char* kService = "org.freedesktop.Notifications";
    constexpr const char* kObject = "/org/freedesktop/Notifications";
    constexpr const char* kInterface = "org.freedesktop.Notifications";
    constexpr int kExpiryMs = 10000;
    // A notification service that does not answer in this time is taken as absent.
    constexpr int kCallTimeoutMs = 10000;
    // "quillmere-notify" cut to the 15 bytes Linux keeps for a thread name.
    constexpr const char* kThreadName = "quillmere-notif";

    void unavailable(const GError* error)
    {
        kestrun_core::log::debug(kTarget, "notificação desktop indisponível",
            { { "error", kestrun_core::log::display(error ? error->message : "erro desconhecido") } });
    }

    bool reads_markup(GDBusConnection* connection)
    {
        GError* raw_error = nullptr;
        kestrun_core::GVariantPtr reply(
            g_dbus_connection_call_sync(connection, kService, kObject, kInterface, "GetCapabilities", nullptr,
                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_error));
        kestrun_core::GErrorPtr error(raw_error);
        if (!reply)
            return false;
        kestrun_core::GVariantPtr capabilities(g_variant_get_child_value(reply.get(), 0));
        gsize count = 0;
        kestrun_core::CHandle<const gchar*, free_strv_container> names(
            g_variant_get_strv(capabilities.get(), &count));
        for (gsize i = 0; i < count; ++i) {
            if (std::string_view(names.get()[i]) == "body-markup")
                return true;
        }
        return false;
    }

    void send(const std::string& title, const std::string& body)
    {
        GError* raw_error = nullptr;
        kestrun_core::GCharPtr address(
            g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
        kestrun_core::GErrorPtr error(raw_error);
        if (!address)
            return unavailable(error.get());
        // A connection of our own: the service's bus connection is never touched from here.
        auto connection
            = kestrun_core::GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(address.get(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                    | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &raw_error));
        error.reset(raw_error);
        if (!connection)
            return unavailable(error.get());

        const std::string shown_body = reads_markup(connection.get()) ? escape_body_markup(body) : body;
        GVariant* parameters = g_variant_new("(susss@as@a{sv}i)", "Quillmere", 0U, "com.kestrun.CloudSync",
            title.c_str(), shown_body.c_str(), g_variant_new_strv(nullptr, 0),
            g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), kExpiryMs);
        raw_error = nullptr;
        kestrun_core::GVariantPtr reply(
            g_dbus_connection_call_sync(connection.get(), kService, kObject, kInterface, "Notify", parameters,
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_error));
        error.reset(raw_error);
        if (!reply)
            unavailable(error.get());
        g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    }

} // namespace

std::string escape_body_markup(std::string_view body)
{
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void show(const std::string& title, const std::string& body)
{
    // D-Bus strings must be UTF-8; a file name that is not still gets its notification.
    std::string safe_title = kestrun_core::to_valid_utf8(title);
    std::string safe_body = kestrun_core::to_valid_utf8(body);
    try {
        std::thread([title = std::move(safe_title), body = std::move(safe_body)] {
            pthread_setname_np(pthread_self(), kThreadName);
            send(title, body);
        }).detach();
    } catch (const std::system_error& error) {
        // No thread, no notification: it is never worth failing the caller for.
        kestrun_core::log::warn(kTarget, "notificação não enviada", { { "error", error.what() } });
    }
}

void mount_stale(std::string_view name)
{
    show(kestrun_core::i18n::t("notify.mount_stale.title"),
        std::string(name) + ": " + kestrun_core::i18n::t("notify.mount_stale.body"));
}

void mount_failed(std::string_view name, std::string_view error)
{
    if (kestrun_core::i18n::looks_like_auth_error(error)) {
        show(kestrun_core::i18n::t("notify.auth.title"),
            std::string(name) + ": " + kestrun_core::i18n::t("notify.auth.body"));
        return;
    }
    show(kestrun_core::i18n::t("notify.mount_failed.title"), std::string(name) + ": " + std::string(error));
}

void conflict(std::string_view path)
{
    show(kestrun_core::i18n::t("notify.conflict.title"),
        std::string(path) + " \u2014 " + kestrun_core::i18n::t("notify.conflict.body"));
}

} // namespace kestrun_cloud_syncd::notify
