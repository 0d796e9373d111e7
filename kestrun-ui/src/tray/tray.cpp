/*
 * Shows a tray icon with a menu over the StatusNotifierItem and dbusmenu D-Bus protocols and turns
 * clicks into queued commands. spawn_tray makes a command channel and a thread; on that thread a
 * service opens its own bus connection, exports the item and the menu, registers with the watcher
 * and runs a main loop. Menu clicks arrive there as bus calls, and the receiver collects the
 * resulting commands by polling. The pause flag is shared with the rest of the program and
 * therefore atomic; a timer compares labels to notice when it changed. Each end of the channel can
 * tell when the other is gone.
 */
#include "tray/tray.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <string_view>
#include <unistd.h>
#include <utility>

#include "kestrun/core/glib_handles.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/thread.hpp"
#include "service_bus.hpp"
#include "theme/theme.hpp"

namespace kestrun_cloud_sync::tray {

namespace {

    namespace log = kestrun_core::log;
    using kestrun_core::GErrorPtr;
    using kestrun_core::GVariantPtr;

    constexpr std::string_view kTarget = "kestrun_cloud_sync::tray";

    constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
    constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
    constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
    constexpr const char* kItemPath = "/StatusNotifierItem";
    constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
    constexpr const char* kMenuPath = "/MenuBar";
    constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
    constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
    // How soon the menu follows a pause state the window learnt from the service.
    constexpr guint kPauseWatchMs = 400;
    // Each registration call waits at most this long: the main thread waits for all of them.
    constexpr int kCallLimitMs = 5000;

    // The tray protocol's two objects, as a host sees them.
    constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

    // Never returns, so decode_tray_icon can go on after each check as if it had held. The picture
    // is built into the program, and a broken one cannot be mended at run time.
    [[noreturn]] void icon_fatal(const std::string& why)
    {
        log::error(kTarget, "logo bandeja Quillmere", { { "error", why } });
        std::abort();
    }

    TrayIcon decode_tray_icon()
    {
        const auto png = theme::tray_icon_png();
        auto loader = kestrun_core::GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
        GError* raw = nullptr;
        const bool written = gdk_pixbuf_loader_write(
                                 loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), &raw)
            == TRUE;
        // The loader must be closed before it is released, even after a failed write. In that case
        // raw already holds the write's error and must not be set a second time, so close gets no
        // place to report one.
        const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw : nullptr) == TRUE;
        const GErrorPtr error(raw);
        // Borrowed from the loader and valid only as long as it; null when the bytes did not yield
        // an image.
        GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
        if (!written || !closed || decoded == nullptr)
            icon_fatal(error ? error->message : "imagem vazia");
        // The copy loop below reads one byte per channel, which holds only for 8-bit RGB.
        if (gdk_pixbuf_get_bits_per_sample(decoded) != 8
            || gdk_pixbuf_get_colorspace(decoded) != GDK_COLORSPACE_RGB)
            icon_fatal("formato de pixel inesperado");
        // Pictures without alpha get an opaque one, so that every pixel is R, G, B, A.
        const auto rgba = kestrun_core::GRef<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
        TrayIcon icon;
        icon.width = gdk_pixbuf_get_width(rgba.get());
        icon.height = gdk_pixbuf_get_height(rgba.get());
        // Rows may end in padding: 3 pixels need 12 bytes, but the stride can be larger. Each row
        // is therefore found by the stride and not by width times 4.
        const int stride = gdk_pixbuf_get_rowstride(rgba.get());
        const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
        icon.argb.reserve(static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4);
        for (int y = 0; y < icon.height; ++y) {
            const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
            for (int x = 0; x < icon.width; ++x) {
                const guchar* pixel = row + static_cast<std::ptrdiff_t>(x) * 4;
                // The tray protocol wants alpha first: a pixel stored as R 10, G 20, B 30, A 255
                // goes out as 255, 10, 20, 30.
                icon.argb.insert(icon.argb.end(), { pixel[3], pixel[0], pixel[1], pixel[2] });
            }
        }
        return icon;
    }

    // Gives a list of one picture, or an empty one for a null icon, which is how the unused
    // picture properties are answered. The bytes are copied into the variant. The result is
    // floating, for the enclosing variant or GDBus to take over.
    GVariant* pixmaps(const TrayIcon* icon)
    {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        if (icon != nullptr) {
            GVariant* bytes
                = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon->argb.data(), icon->argb.size(), 1);
            g_variant_builder_add(&list, "(ii@ay)", icon->width, icon->height, bytes);
        }
        return g_variant_builder_end(&list);
    }

    // The menu's properties of one entry (id 0 is the menu itself), limited to the names asked for
    // (all when none are).
    GVariant* entry_properties(const MenuEntry* entry, GVariant* wanted)
    {
        const auto asked = [wanted](const char* name) {
            if (wanted == nullptr || g_variant_n_children(wanted) == 0)
                return true;
            const gsize count = g_variant_n_children(wanted);
            for (gsize i = 0; i < count; ++i) {
                const char* one = nullptr;
                g_variant_get_child(wanted, i, "&s", &one);
                if (std::string_view(one) == name)
                    return true;
            }
            return false;
        };
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        const auto add = [&](const char* name, const std::string& value) {
            if (asked(name))
                g_variant_builder_add(&properties, "{sv}", name, g_variant_new_string(value.c_str()));
        };
        // A null entry means the menu itself. A caller that looked an id up must rule out an
        // unknown one first, or it would be described as the root.
        if (entry == nullptr) {
            add("children-display", "submenu");
        } else if (entry->separator) {
            add("type", "separator");
        } else {
            add("label", entry->label);
            // Left out when empty, so the host sees no icon property instead of a name that leads
            // nowhere.
            if (!entry->icon_name.empty())
                add("icon-name", entry->icon_name);
        }
        return g_variant_builder_end(&properties);
    }

    // Builds the triple of id, properties and children that GetLayout sends. The root calls this
    // once per entry and passes no children on, so the recursion is one level deep: id 0 with six
    // children for the present menu. The result is floating and must be consumed by the variant it
    // is put into.
    GVariant* entry_layout(const MenuEntry* entry, GVariant* wanted, const std::vector<MenuEntry>* children)
    {
        GVariantBuilder nested;
        g_variant_builder_init(&nested, G_VARIANT_TYPE("av"));
        if (children != nullptr) {
            for (const auto& child : *children)
                g_variant_builder_add(&nested, "v", entry_layout(&child, wanted, nullptr));
        }
        return g_variant_new("(i@a{sv}@av)", entry == nullptr ? 0 : entry->id,
            entry_properties(entry, wanted), g_variant_builder_end(&nested));
    }

    // The pointer leads into the given vector and is valid only as long as that is. The root's id
    // 0 is not in the list, so it gives null just like an unknown id.
    const MenuEntry* find_entry(const std::vector<MenuEntry>& menu, int id)
    {
        for (const auto& entry : menu) {
            if (entry.id == id)
                return &entry;
        }
        return nullptr;
    }

    // Tells apart the items of one process: with pid 4242 the first bus name ends in "-4242-1",
    // the next in "-4242-2". Atomic because each service runs on a thread of its own.
    std::atomic<unsigned> g_next_item { 1 };

    // The item and its menu on the bus: one connection and one main context of the tray's own,
    // driven by the tray's thread. The menu is served here by hand rather than by libdbusmenu-glib:
    // its server takes only an object path and puts the menu on the process's shared session-bus
    // connection, while the host asks for the menu at the item's own bus name, which is this private
    // connection's.
    class TrayService {
    public:
        // Must run on the thread that will later call start and run. Making the context this
        // thread's default is what has the connection, the exported objects and the name watch
        // deliver their callbacks to it. loop_ is built from context_, so context_ has to stay
        // declared before it.
        explicit TrayService(KestrunTray tray)
            : tray_(std::move(tray))
            , context_(g_main_context_new())
            , loop_(g_main_loop_new(context_.get(), FALSE))
        {
            g_main_context_push_thread_default(context_.get());
        }

        // The bus callbacks hold a raw pointer to this object, so a copy would not be the one they
        // call.
        TrayService(const TrayService&) = delete;
        TrayService& operator=(const TrayService&) = delete;

        // Has to run on the constructing thread, because the context is popped from that thread's
        // stack. The objects come off the bus and the closed handler goes before the connection is
        // closed, so that closing does not call back into a service being torn down. It also
        // serves a start that stopped halfway: ids still 0 and pointers still null are skipped.
        ~TrayService()
        {
            if (connection_) {
                for (const guint id : { item_registration_, menu_registration_ }) {
                    if (id != 0)
                        g_dbus_connection_unregister_object(connection_.get(), id);
                }
                if (closed_handler_ != 0)
                    g_signal_handler_disconnect(connection_.get(), closed_handler_);
                g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
                connection_ = {};
            }
            if (node_ != nullptr)
                g_dbus_node_info_unref(node_);
            g_main_context_pop_thread_default(context_.get());
        }

        // Connects, puts the objects on the bus under a name of their own and registers with the
        // watcher, which must report a tray host.
        std::expected<void, std::string> start()
        {
            auto connection = open_private_session_bus();
            if (!connection)
                return std::unexpected(connection.error());
            connection_ = std::move(*connection);
            // GDBus emits this in the context that was the thread's default when the connection
            // was made, here context_. A loss during start is therefore delivered only once run
            // drives the loop, which it then ends.
            closed_handler_ = g_signal_connect(connection_.get(), "closed",
                G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer loop) {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                }),
                loop_.get());

            node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            // The null entry is the property setter; the properties in kIntrospection are all
            // read-only, so none is needed.
            static const GDBusInterfaceVTable item_vtable { &TrayService::item_call,
                &TrayService::item_property, nullptr, {} };
            static const GDBusInterfaceVTable menu_vtable { &TrayService::menu_call,
                &TrayService::menu_property, nullptr, {} };
            GError* raw = nullptr;
            item_registration_ = g_dbus_connection_register_object(connection_.get(), kItemPath,
                g_dbus_node_info_lookup_interface(node_, kItemInterface), &item_vtable, this, nullptr, &raw);
            if (item_registration_ != 0) {
                menu_registration_ = g_dbus_connection_register_object(connection_.get(), kMenuPath,
                    g_dbus_node_info_lookup_interface(node_, kMenuInterface), &menu_vtable, this, nullptr,
                    &raw);
            }
            // Covers both registrations: when the first fails the second is skipped, this id stays
            // 0 and raw holds the first one's error.
            if (menu_registration_ == 0)
                return std::unexpected(error_text(raw));

            // The name is requested only after both objects are exported, so whoever finds the
            // name finds them behind it.
            bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-"
                + std::to_string(g_next_item++);
            const auto owned
                = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", bus_name_.c_str(), 4U /* do not queue */), G_VARIANT_TYPE("(u)"));
            if (!owned)
                return std::unexpected(owned.error());
            guint32 answer = 0;
            g_variant_get(owned->get(), "(u)", &answer);
            // In the D-Bus protocol 1 means that the caller is now the primary owner. With
            // queueing refused, a name already taken gives another answer.
            if (answer != 1)
                return std::unexpected("nome " + bus_name_ + " já tem dono");

            // A watcher can run without a panel that shows items. Registering would then succeed
            // with no icon to be seen, so start fails instead.
            const auto host = call(kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                G_VARIANT_TYPE("(v)"));
            if (!host)
                return std::unexpected(host.error());
            // Unpacking "(v)" hands over a reference of its own, which value releases. The type is
            // tested before reading, because the boolean getter may only be used on a boolean.
            GVariant* boxed = nullptr;
            g_variant_get(host->get(), "(v)", &boxed);
            const GVariantPtr value(boxed);
            if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)
                || g_variant_get_boolean(value.get()) != TRUE)
                return std::unexpected(std::string("nenhum host de bandeja registrado"));

            // The host may ask for properties as soon as this is done; those requests wait in
            // context_ until run starts the loop.
            const auto registered = call(kWatcherName, kWatcherPath, kWatcherInterface,
                "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()), nullptr);
            if (!registered)
                return std::unexpected(registered.error());
            return {};
        }

        // Serves the host until the connection closes. A watcher that goes and comes back (the panel
        // restarted) is told of the item again.
        void run()
        {
            // A watcher that is already present is also reported as appearing, soon after this
            // call. registered_ starts out true, so that first report does not register the item
            // twice. If the watcher left in the meantime, the first report is the vanished one and
            // clears the flag.
            const guint watcher_watch = g_bus_watch_name_on_connection(
                connection_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                    static_cast<TrayService*>(self)->watcher_appeared();
                },
                [](GDBusConnection*, const gchar*, gpointer self) {
                    static_cast<TrayService*>(self)->registered_ = false;
                },
                this, nullptr);
            // Only records the current labels, so that later calls have something to compare with.
            announce_if_changed();
            GSource* watch = g_timeout_source_new(kPauseWatchMs);
            g_source_set_callback(
                watch,
                [](gpointer self) -> gboolean {
                    static_cast<TrayService*>(self)->announce_if_changed();
                    return G_SOURCE_CONTINUE;
                },
                this, nullptr);
            // Attached to context_ by hand, because g_timeout_add would use the global default
            // context, which this thread does not run.
            g_source_attach(watch, context_.get());
            g_main_loop_run(loop_.get());
            // The name watch and the timer both hold a raw pointer to this object, so they are
            // removed before the service can be destroyed. Destroying the source takes it out of
            // the context, and the unref drops the reference from its creation.
            g_bus_unwatch_name(watcher_watch);
            g_source_destroy(watch);
            g_source_unref(watch);
        }

    private:
        void watcher_appeared()
        {
            // Sets the flag and looks at its old value in one step, so a watcher that already
            // knows the item is left alone.
            if (std::exchange(registered_, true))
                return;
            const auto registered = call(kWatcherName, kWatcherPath, kWatcherInterface,
                "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()), nullptr);
            if (!registered) {
                // There is no retry by timer; the next attempt comes when the watcher appears
                // again.
                registered_ = false;
                log::warn(
                    kTarget, "bandeja: falha ao registrar de novo", { { "error", registered.error() } });
                return;
            }
            log::info(kTarget, "bandeja: ícone registrado no novo host");
        }

        // Takes over the error and frees it on return, after the message has been copied into the
        // string. A null error gives the fixed text.
        static std::string error_text(GError* raw)
        {
            const GErrorPtr error(raw);
            return error ? error->message : "erro desconhecido";
        }

        // Blocks until a reply, an error or the 5 s limit. start makes three such calls, so
        // together they hold up the thread waiting in spawn_tray for at most 15 s, on top of
        // opening the connection. Without auto-start, a missing watcher is an error and the bus
        // launches nothing. The call consumes a floating arguments variant, and a null reply_type
        // accepts whatever the reply contains.
        std::expected<GVariantPtr, std::string> call(const char* destination, const char* path,
            const char* interface, const char* method, GVariant* arguments,
            const GVariantType* reply_type) const
        {
            GError* raw = nullptr;
            GVariantPtr reply(g_dbus_connection_call_sync(connection_.get(), destination, path, interface,
                method, arguments, reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs, nullptr, &raw));
            if (!reply)
                return std::unexpected(error_text(raw));
            return reply;
        }

        // The four methods of the interface have no results, so one empty reply fits them all. It
        // must also be sent for those that do nothing, or the host would wait for it until its own
        // limit.
        static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant*, GDBusMethodInvocation* invocation, gpointer data)
        {
            auto* self = static_cast<TrayService*>(data);
            // The click position is not used; the other clicks and scrolling do nothing.
            if (std::string_view(method) == "Activate")
                self->tray_.activate();
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }

        // Answers from fixed values and the shared icon alone, which is why the service pointer is
        // not used. Each result is a new floating variant that GDBus takes over.
        static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
            const gchar* name, GError** error, gpointer)
        {
            const std::string_view property(name);
            if (property == "Id")
                return g_variant_new_string(KestrunTray::id());
            if (property == "Title")
                return g_variant_new_string(KestrunTray::title());
            if (property == "IconPixmap")
                return pixmaps(&tray_icon());
            if (property == "Menu")
                return g_variant_new_object_path(kMenuPath);
            // The rest stays at what the protocol takes when an item says nothing.
            if (property == "Category")
                return g_variant_new_string("ApplicationStatus");
            if (property == "Status")
                return g_variant_new_string("Active");
            if (property == "WindowId")
                return g_variant_new_int32(0);
            // FALSE tells the host that a plain click is meant for Activate and not for opening
            // the menu.
            if (property == "ItemIsMenu")
                return g_variant_new_boolean(FALSE);
            if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap")
                return pixmaps(nullptr);
            if (property == "ToolTip")
                return g_variant_new("(s@a(iiay)ss)", "", pixmaps(nullptr), "", "");
            // With an empty icon name the host uses the picture from IconPixmap.
            if (property == "IconName" || property == "OverlayIconName" || property == "AttentionIconName"
                || property == "AttentionMovieName")
                return g_variant_new_string("");
            // GDBus needs an error to be set whenever a getter gives back null.
            g_set_error(
                error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "propriedade desconhecida: %s", name);
            return nullptr;
        }

        static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
            const gchar* name, GError** error, gpointer)
        {
            const std::string_view property(name);
            if (property == "Version")
                return g_variant_new_uint32(3);
            if (property == "TextDirection")
                return g_variant_new_string("ltr");
            if (property == "Status")
                return g_variant_new_string("normal");
            // An empty list adds no folder of our own, so "application-exit" is looked up in the
            // icon themes the host already knows.
            if (property == "IconThemePath")
                return g_variant_new_strv(nullptr, 0);
            g_set_error(
                error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "propriedade desconhecida: %s", name);
            return nullptr;
        }

        // GDBus takes a plain function, so this one only finds the service through data and passes
        // the call on.
        static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
        {
            static_cast<TrayService*>(data)->menu_method(method, parameters, invocation);
        }

        void menu_method(std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation)
        {
            // One copy of the menu serves the whole call: the pointers from find_entry stay valid
            // and the checks within a group agree with each other. Each path below has to answer
            // the invocation exactly once, which also gives up the reference to it.
            const auto menu = tray_.menu();
            if (method == "GetLayout") {
                gint32 parent = 0;
                gint32 depth = 0;
                GVariant* wanted = nullptr;
                g_variant_get(parameters, "(ii@as)", &parent, &depth, &wanted);
                const GVariantPtr names(wanted);
                GVariant* layout = nullptr;
                // Only the root has children, so the depth matters just as zero or not: 0 gives
                // the bare root, while 1 or -1 gives it with its six entries. For an entry it
                // makes no difference.
                if (parent == 0)
                    layout = entry_layout(nullptr, names.get(), depth == 0 ? nullptr : &menu);
                else if (const auto* entry = find_entry(menu, parent))
                    layout = entry_layout(entry, names.get(), nullptr);
                if (layout == nullptr) {
                    g_dbus_method_invocation_return_dbus_error(
                        invocation, kInvalidArgs, "id de menu desconhecido");
                    return;
                }
                // The "@" consumes the floating layout. The revision is the number that the last
                // LayoutUpdated carried, so the host can match the two.
                g_dbus_method_invocation_return_value(
                    invocation, g_variant_new("(u@(ia{sv}av))", revision_, layout));
            } else if (method == "GetGroupProperties") {
                GVariant* ids = nullptr;
                GVariant* wanted = nullptr;
                g_variant_get(parameters, "(@ai@as)", &ids, &wanted);
                const GVariantPtr owned_ids(ids);
                const GVariantPtr names(wanted);
                GVariantBuilder list;
                g_variant_builder_init(&list, G_VARIANT_TYPE("a(ia{sv})"));
                // Unknown ids are left out of the reply and do not fail the whole group.
                const auto add = [&](gint32 id) {
                    if (id == 0)
                        g_variant_builder_add(&list, "(i@a{sv})", 0, entry_properties(nullptr, names.get()));
                    else if (const auto* entry = find_entry(menu, id))
                        g_variant_builder_add(&list, "(i@a{sv})", id, entry_properties(entry, names.get()));
                };
                const gsize count = g_variant_n_children(ids);
                // No ids means all entries. The root is not among them, since menu does not
                // contain it; it has to be asked for as 0.
                if (count == 0) {
                    for (const auto& entry : menu)
                        add(entry.id);
                }
                for (gsize i = 0; i < count; ++i) {
                    gint32 id = 0;
                    g_variant_get_child(ids, i, "i", &id);
                    add(id);
                }
                g_dbus_method_invocation_return_value(
                    invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&list)));
            } else if (method == "GetProperty") {
                gint32 id = 0;
                const char* name = nullptr;
                g_variant_get(parameters, "(i&s)", &id, &name);
                const MenuEntry* entry = find_entry(menu, id);
                GVariantPtr properties;
                // Without this test an unknown id would pass a null entry on, and entry_properties
                // would answer for the root.
                if (id == 0 || entry != nullptr) {
                    const char* just[] = { name, nullptr };
                    // Sunk into an owner because entry_properties only reads the list and does not
                    // consume it.
                    const GVariantPtr wanted(g_variant_ref_sink(g_variant_new_strv(just, 1)));
                    properties.reset(g_variant_ref_sink(entry_properties(entry, wanted.get())));
                }
                // Searches a dictionary already narrowed to the one name. A property the entry
                // does not carry, such as icon-name on entry 1, gives null and is refused like an
                // unknown id.
                GVariant* value
                    = properties ? g_variant_lookup_value(properties.get(), name, nullptr) : nullptr;
                if (value == nullptr) {
                    g_dbus_method_invocation_return_dbus_error(
                        invocation, kInvalidArgs, "propriedade de menu desconhecida");
                    return;
                }
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
                // The lookup gave us a reference and the reply took one of its own, so ours is
                // dropped here.
                g_variant_unref(value);
            } else if (method == "Event") {
                gint32 id = 0;
                const char* event = nullptr;
                g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
                // Id 0 is let through, since events may also concern the menu as a whole, such as
                // its opening; handle_event then makes nothing of them.
                if (id != 0 && find_entry(menu, id) == nullptr) {
                    g_dbus_method_invocation_return_dbus_error(
                        invocation, kInvalidArgs, "id de menu desconhecido");
                    return;
                }
                handle_event(id, event);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            } else if (method == "EventGroup") {
                GVariantIter* events = nullptr;
                g_variant_get(parameters, "(a(isvu))", &events);
                GVariantBuilder errors;
                g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
                gint32 id = 0;
                const char* event = nullptr;
                // event points into the parameters and needs no freeing. The two nulls skip the
                // data and the timestamp, which are not used.
                while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
                    // An unknown id is noted and the rest of the group still runs: for clicks on 1
                    // and 99, entry 1 is carried out and the reply lists 99.
                    if (id != 0 && find_entry(menu, id) == nullptr)
                        g_variant_builder_add(&errors, "i", id);
                    else
                        handle_event(id, event);
                }
                g_variant_iter_free(events);
                g_dbus_method_invocation_return_value(
                    invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
            } else if (method == "AboutToShow") {
                // No refresh is needed when the menu opens, because announce_if_changed reports
                // label changes by signal.
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
            } else if (method == "AboutToShowGroup") {
                g_dbus_method_invocation_return_value(invocation,
                    g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
            } else {
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.DBus.Error.UnknownMethod", "método desconhecido");
            }
        }

        void handle_event(gint32 id, std::string_view event)
        {
            if (event != "clicked")
                return;
            // Announced right away, where the timer could take up to 400 ms. A click on the root's
            // id 0 finds no entry and ends here.
            if (tray_.click(id))
                announce_if_changed();
        }

        // Tells the host to read the menu again when a label changed since it was last told: after a
        // click, or when the window learnt the service's pause state.
        void announce_if_changed()
        {
            std::vector<std::string> labels;
            for (const auto& entry : tray_.menu())
                labels.push_back(entry.label);
            // Only the labels are compared. That is enough for the pause entry, whose label and
            // command both follow the same flag; an entry that changed its icon or command alone
            // would go unannounced.
            if (labels == announced_)
                return;
            // The menu is never empty, so an empty list can only mean that nothing was recorded
            // yet. There is no earlier state to correct then, and no signal is sent.
            const bool first = announced_.empty();
            announced_ = std::move(labels);
            if (first)
                return;
            // Raised before the signal, so that a GetLayout it prompts answers with the same
            // number. Starting from 1, the first change of the pause state sends (2, 0), where 0
            // names the root and so the whole menu.
            ++revision_;
            g_dbus_connection_emit_signal(connection_.get(), nullptr, kMenuPath, kMenuInterface,
                "LayoutUpdated", g_variant_new("(ui)", revision_, 0), nullptr);
        }

        // The labels as last recorded. Used only on the tray's thread, as are the revision and
        // registered_, so no lock is needed.
        std::vector<std::string> announced_;

        KestrunTray tray_;
        kestrun_core::GMainContextPtr context_;
        kestrun_core::GMainLoopPtr loop_;
        kestrun_core::GRef<GDBusConnection> connection_;
        // Owned through a plain pointer and released by the destructor.
        GDBusNodeInfo* node_ = nullptr;
        guint item_registration_ = 0;
        guint menu_registration_ = 0;
        gulong closed_handler_ = 0;
        std::string bus_name_;
        guint32 revision_ = 1;
        // Whether the watcher now on the bus knows the item (start registered it with the first one).
        bool registered_ = true;
    };

} // namespace

void TrayCommandSender::send(TrayCommand command) const
{
    // The locked pointer keeps the queue alive to the end of this call, even if the receiver is
    // dropped meanwhile.
    const auto queue = queue_.lock();
    if (!queue)
        return; // the receiving end is gone
    const std::lock_guard lock(queue->mutex);
    queue->waiting.push_back(command);
}

// Does not wait for a command: it gives the oldest one or nothing, so the caller has to ask again.
// Commands come out in the order they were sent.
std::optional<TrayCommand> TrayCommandReceiver::try_receive() const
{
    const std::lock_guard lock(queue_->mutex);
    if (queue_->waiting.empty())
        return std::nullopt;
    const TrayCommand command = queue_->waiting.front();
    queue_->waiting.pop_front();
    return command;
}

bool TrayCommandReceiver::closed() const
{
    const std::lock_guard lock(queue_->mutex);
    // Both halves are needed: after the last sender has gone, a Quit may still be waiting and has
    // to be received before the channel counts as closed.
    return queue_->waiting.empty() && queue_->senders.expired();
}

// The sender refers to the queue weakly, and the queue watches the sender's alive_ token weakly.
// Neither end keeps the other in being, and each can notice the other's end. The token's value has
// no meaning; only its lifetime counts.
std::pair<TrayCommandSender, TrayCommandReceiver> command_channel()
{
    TrayCommandReceiver receiver;
    receiver.queue_ = std::make_shared<detail::CommandQueue>();
    TrayCommandSender sender;
    sender.alive_ = std::make_shared<int>(0);
    sender.queue_ = receiver.queue_;
    receiver.queue_->senders = sender.alive_;
    return { std::move(sender), std::move(receiver) };
}

// Decodes the picture on the first call only, and threads arriving together wait for that one
// initialisation. A picture that does not decode ends the program in that call.
const TrayIcon& tray_icon()
{
    // Never freed: the tray's thread may still read it while the process exits.
    static const TrayIcon* const icon = new TrayIcon(decode_tray_icon());
    return *icon;
}

// Built anew on each call from the pause flag, which must not be null; only entry 4 depends on it.
// The ids have to be unique and other than 0, because the host sends them back in later calls and
// 0 means the root. Separators carry no command.
std::vector<MenuEntry> KestrunTray::menu() const
{
    return {
        { 1, false, "Abrir Quillmere", "", TrayCommand::Show },
        { 2, false, "Abrir pasta Kestrun", "", TrayCommand::OpenFolder },
        { 3, true, "", "", std::nullopt },
        { 4, false, paused_->load() ? "Retomar sync" : "Pausar sync", "",
            paused_->load() ? TrayCommand::Resume : TrayCommand::Pause },
        { 5, true, "", "", std::nullopt },
        { 6, false, "Sair", "application-exit", TrayCommand::Quit },
    };
}

bool KestrunTray::click(int entry_id)
{
    // Kept in a local because entry points into it.
    const auto entries = menu();
    const auto* entry = find_entry(entries, entry_id);
    // Covers unknown ids as well as the separators 3 and 5, which have nothing to carry out.
    if (entry == nullptr || !entry->command)
        return false;
    sender_.send(*entry->command);
    // The flag flips at once, without waiting for the service. With paused false, a click on entry
    // 4 sends Pause and stores true, so the next menu() reads "Retomar sync"; the other commands
    // leave the flag alone.
    if (*entry->command == TrayCommand::Pause || *entry->command == TrayCommand::Resume)
        paused_->store(*entry->command == TrayCommand::Pause);
    return true;
}

// Returns only once the tray has started or failed to, so it may block for the length of start.
// Failure is not passed on as an error: the caller gets a receiver that already reports itself
// closed, and a warning is logged.
TrayCommandReceiver spawn_tray(std::shared_ptr<std::atomic<bool>> paused)
{
    auto [sender, receiver] = command_channel();
    std::promise<std::expected<void, std::string>> started;
    auto outcome = started.get_future();
    // Refused, the work goes unrun: the sender goes with it, so the channel is already closed.
    auto thread = kestrun_core::start_detached_thread("quillmere-tray",
        [tray = KestrunTray(std::move(sender), std::move(paused)), started = std::move(started)]() mutable {
            // Built here and not in the caller, because the constructor makes its context the
            // default of the thread it runs on. Held by pointer so that it can be destroyed before
            // the outcome is handed over.
            auto service = std::make_unique<TrayService>(std::move(tray));
            auto result = service->start();
            if (!result) {
                // The item goes first, so that the channel is already closed when the caller hears of it.
                service.reset();
                started.set_value(std::move(result));
                return;
            }
            // Lets the waiting caller go on; from here the two threads share only the queue and
            // the pause flag.
            started.set_value({});
            // Comes back when the bus connection closes. The service and its sender then go with
            // the thread's work, and the receiver reports closed as soon as the waiting commands
            // are taken.
            service->run();
        });
    // If the thread was refused, the future is not read: its promise was destroyed without a
    // value, and get would throw.
    auto result = thread ? outcome.get() : std::unexpected(thread.error().message());
    if (!result)
        log::warn(kTarget, "bandeja StatusNotifier indisponível", { { "error", result.error() } });
    return std::move(receiver);
}

} // namespace kestrun_cloud_sync::tray
