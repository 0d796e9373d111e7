#pragma once

#include <functional>
#include <gtk/gtk.h>

#include "dbus_client.hpp"

namespace kestrun_cloud_sync::pages {

// The Accounts tab. For now it shows whether the service can be reached; the account cards come with
// the sign-in and card work.
class AccountsPage {
public:
    // `request_refresh` asks the window to refresh every page at once.
    AccountsPage(ClientSlot slot, std::function<void()> request_refresh);

    [[nodiscard]] GtkWidget* widget() const { return root_; }
    // Brings the page up to date with the service (main thread only).
    void refresh() const;

private:
    ClientSlot slot_;
    std::function<void()> request_refresh_;
    GtkWidget* root_;
    GtkWidget* status_;
};

} // namespace kestrun_cloud_sync::pages
