/*
 * Plays the desktop's part of the StatusNotifierItem and dbusmenu protocols over blocking D-Bus
 * calls, so that a test can inspect and drive a tray icon. wait_for_item() asks the watcher for
 * its list and stores the item's bus name and object path; the property, activation and menu calls
 * address that stored pair, so it has to succeed before them. The menu's own path is read from the
 * item's "Menu" property for each menu request. LayoutUpdated signals take another route: they
 * queue on a private main context and reach updates_ when layout_updates() iterates it.
 */
#include "support/tray_host.hpp"

#include "support/sandbox.hpp"

namespace kestrun_test {

namespace {

    constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

    // Opens a private connection that the caller must close and unref, or returns null on failure.
    // The message bus flag makes GLib send the initial Hello, which a bus requires before it
    // routes other calls.
    GDBusConnection* connect_to(const std::string& address)
    {
        return g_dbus_connection_new_for_address_sync(address.c_str(),
            static_cast<GDBusConnectionFlags>(
                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }

    // "&s" borrows the string from the dictionary, and the returned copy outlives it. A missing
    // key or a value that is not a string gives "".
    std::string text_property(GVariant* properties, const char* name)
    {
        const char* text = nullptr;
        return g_variant_lookup(properties, name, "&s", &text) == TRUE ? text : "";
    }

} // namespace

std::vector<std::string> sni_watcher_command(bool with_host)
{
    std::vector<std::string> argv { "/usr/bin/python3", std::string(KESTRUN_TEST_SUPPORT_DIR) + "/sni_watcher.py" };
    if (!with_host)
        argv.emplace_back("--no-host");
    return argv;
}

// A failed connection returns false at once, without using up the timeout. Once connected, it asks
// the bus again about every 50 ms, and a failed query counts as not owned yet.
bool wait_for_bus_name(const std::string& address, const std::string& name, std::chrono::milliseconds timeout)
{
    GDBusConnection* connection = connect_to(address);
    if (connection == nullptr)
        return false;
    const bool owned = wait_for(
        [&] {
            kestrun_core::GVariantPtr reply(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus",
                "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
            gboolean has_owner = FALSE;
            if (reply)
                g_variant_get(reply.get(), "(b)", &has_owner);
            return has_owner == TRUE;
        },
        timeout, std::chrono::milliseconds(50));
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return owned;
}

TrayHost::TrayHost(const std::string& address)
    : context_(g_main_context_new())
{
    // Signals are delivered in the context current when subscribing; layout_updates() runs it.
    g_main_context_push_thread_default(context_.get());
    connection_ = connect_to(address);
    if (connection_ != nullptr) {
        // The null sender and object path match any emitter, since neither the item nor its menu
        // path is known at this point.
        subscription_ = g_dbus_connection_signal_subscribe(connection_, nullptr, "com.canonical.dbusmenu",
            "LayoutUpdated", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer self) {
                guint32 revision = 0;
                g_variant_get(parameters, "(ui)", &revision, nullptr);
                static_cast<TrayHost*>(self)->updates_.push_back(revision);
            },
            this, nullptr);
    }
    g_main_context_pop_thread_default(context_.get());
}

TrayHost::~TrayHost()
{
    if (connection_ != nullptr) {
        g_dbus_connection_signal_unsubscribe(connection_, subscription_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    // Runs what is still queued on the context, so that pending sources are released before the
    // members go away.
    while (g_main_context_iteration(context_.get(), FALSE) == TRUE) {
    }
}

// Without a destination the call goes to the item found by wait_for_item(). A floating `arguments`
// is consumed by the call. Null means failure; last_error_ then holds the reason, and a later
// success does not clear it.
kestrun_core::GVariantPtr TrayHost::call(const char* path, const char* interface, const char* method,
    GVariant* arguments, const GVariantType* reply_type, const char* destination)
{
    GError* error = nullptr;
    kestrun_core::GVariantPtr reply(g_dbus_connection_call_sync(connection_,
        destination != nullptr ? destination : item_name_.c_str(), path, interface, method, arguments, reply_type,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    if (!reply) {
        last_error_ = error != nullptr ? error->message : "no reply";
        g_clear_error(&error);
    }
    return reply;
}

// A failed call and an empty list both come back as an empty vector; last_error() tells of the
// failure.
std::vector<std::string> TrayHost::registered_items()
{
    std::vector<std::string> items;
    const auto reply = call("/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcher, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"), kWatcher);
    if (!reply)
        return items;
    GVariant* list = nullptr;
    g_variant_get(reply.get(), "(v)", &list);
    const kestrun_core::GVariantPtr owned(list);
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const char* entry = nullptr;
    // Each "&s" entry points into `list`, so it is copied while `owned` still holds the reference.
    while (g_variant_iter_next(&iter, "&s", &entry))
        items.emplace_back(entry);
    return items;
}

bool TrayHost::wait_for_item(std::chrono::milliseconds timeout)
{
    std::vector<std::string> items;
    // No items or several items both keep the wait going. The lambda stores each poll's result, so
    // `items` holds the single match afterwards.
    if (!wait_for([&] { return (items = registered_items()).size() == 1; }, timeout, std::chrono::milliseconds(50)))
        return false;
    // An entry may be a bus name with a path or a bare name. ":1.7/app/item" splits into ":1.7"
    // and "/app/item"; "org.example.Item" has no slash, so substr keeps it whole and the default
    // path applies.
    const auto slash = items.front().find('/');
    item_name_ = items.front().substr(0, slash);
    item_path_ = slash == std::string::npos ? "/StatusNotifierItem" : items.front().substr(slash);
    return true;
}

kestrun_core::GVariantPtr TrayHost::item_property(const char* name)
{
    const auto reply = call(item_path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"));
    if (!reply)
        return {};
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return kestrun_core::GVariantPtr(value);
}

// A method without return values still answers with an empty tuple, so a non-null reply means the
// call succeeded.
bool TrayHost::activate()
{
    return static_cast<bool>(
        call(item_path_.c_str(), "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0), nullptr));
}

std::optional<TrayLayout> TrayHost::layout()
{
    const auto menu = item_property("Menu");
    if (!menu)
        return std::nullopt;
    const std::string menu_path = g_variant_get_string(menu.get(), nullptr);
    // Parent 0 is the menu's root, depth -1 asks for the whole tree, and an empty name list asks
    // for all properties.
    const auto reply = call(menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"));
    if (!reply)
        return std::nullopt;
    TrayLayout layout;
    GVariant* children = nullptr;
    // "@av" yields the children as one value to index, where plain "av" would yield an iterator.
    // The null arguments skip the root's id and properties.
    g_variant_get(reply.get(), "(u(ia{sv}@av))", &layout.revision, nullptr, nullptr, &children);
    const kestrun_core::GVariantPtr owned(children);
    const gsize count = g_variant_n_children(children);
    for (gsize i = 0; i < count; ++i) {
        // Each child is boxed in a variant. Unboxing takes a reference of its own, so the box can
        // be released at once. An entry's own children are skipped, so the result lists the top
        // level of the menu.
        GVariant* boxed = g_variant_get_child_value(children, i);
        const kestrun_core::GVariantPtr child(g_variant_get_variant(boxed));
        g_variant_unref(boxed);
        TrayMenuEntry entry;
        GVariant* properties = nullptr;
        g_variant_get(child.get(), "(i@a{sv}av)", &entry.id, &properties, nullptr);
        const kestrun_core::GVariantPtr owned_properties(properties);
        entry.type = text_property(properties, "type");
        entry.label = text_property(properties, "label");
        entry.icon_name = text_property(properties, "icon-name");
        layout.entries.push_back(entry);
    }
    return layout;
}

// Fetches a fresh layout on each call, and the first of several equal labels wins. The 0 for no
// match cannot be mistaken for an entry, as dbusmenu reserves that id for the root.
int TrayHost::id_of(const std::string& label)
{
    const auto shown = layout();
    if (shown) {
        for (const auto& entry : shown->entries) {
            if (entry.label == label)
                return entry.id;
        }
    }
    return 0;
}

bool TrayHost::click(int id)
{
    const auto menu = item_property("Menu");
    if (!menu)
        return false;
    return static_cast<bool>(call(g_variant_get_string(menu.get(), nullptr), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0U), nullptr));
}

// `count` is a total since construction, because updates_ is never emptied: after two received
// signals, waiting for one more takes a count of 3. The result can hold more than `count`
// revisions, or fewer after a timeout.
std::vector<std::uint32_t> TrayHost::layout_updates(std::size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (updates_.size() < count && std::chrono::steady_clock::now() < deadline) {
        while (g_main_context_iteration(context_.get(), FALSE) == TRUE) {
        }
        if (updates_.size() < count)
            g_usleep(10000);
    }
    // Collects signals that are already queued, which also makes a count of 0 a poll without
    // waiting.
    while (g_main_context_iteration(context_.get(), FALSE) == TRUE) {
    }
    return updates_;
}

} // namespace kestrun_test
