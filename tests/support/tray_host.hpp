#pragma once

#include <chrono>
#include <cstdint>
#include <gio/gio.h>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/core/glib_handles.hpp"

// The tray host's side of the tray protocol, for tests: a stand-in watcher to run on a private bus,
// and calls on a registered item and its menu over a connection of the test's own.
namespace kestrun_test {

// The command line of the stand-in watcher (sni_watcher.py); `with_host` false makes it report that
// no tray host is registered.
[[nodiscard]] std::vector<std::string> sni_watcher_command(bool with_host = true);

// Waits until a name is owned on the bus at the address.
[[nodiscard]] bool wait_for_bus_name(const std::string& address, const std::string& name,
    std::chrono::milliseconds timeout = std::chrono::seconds(15));

struct TrayMenuEntry {
    int id = 0;
    std::string type; // "separator", else empty
    std::string label;
    std::string icon_name;
};

struct TrayLayout {
    std::uint32_t revision = 0;
    std::vector<TrayMenuEntry> entries;
};

class TrayHost {
public:
    explicit TrayHost(const std::string& address);
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;
    ~TrayHost();

    [[nodiscard]] bool connected() const { return connection_ != nullptr; }
    // The watcher's list of items.
    [[nodiscard]] std::vector<std::string> registered_items();
    // Waits until the watcher lists exactly one item and takes it: its bus name and object path.
    [[nodiscard]] bool wait_for_item(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    [[nodiscard]] const std::string& item_name() const { return item_name_; }

    // An item property (org.kde.StatusNotifierItem), or null.
    [[nodiscard]] kestrun_core::GVariantPtr item_property(const char* name);
    [[nodiscard]] bool activate();
    [[nodiscard]] std::optional<TrayLayout> layout();
    // The menu's "clicked" event for the entry.
    [[nodiscard]] bool click(int id);
    // The id of the entry with this label, or 0.
    [[nodiscard]] int id_of(const std::string& label);
    // The revisions of the LayoutUpdated signals received so far (waits up to `timeout` for `count`).
    [[nodiscard]] std::vector<std::uint32_t> layout_updates(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The error of the last failed call.
    [[nodiscard]] const std::string& last_error() const { return last_error_; }

private:
    kestrun_core::GVariantPtr call(const char* path, const char* interface, const char* method,
        GVariant* arguments, const GVariantType* reply_type, const char* destination = nullptr);

    kestrun_core::GMainContextPtr context_;
    GDBusConnection* connection_ = nullptr;
    guint subscription_ = 0;
    std::string item_name_;
    std::string item_path_;
    std::vector<std::uint32_t> updates_;
    std::string last_error_;
};

} // namespace kestrun_test
