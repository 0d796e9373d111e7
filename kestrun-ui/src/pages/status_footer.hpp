#pragma once

#include <gtk/gtk.h>

#include "dbus_client.hpp"

// The bar below the tabs: brand logo, a credit to the maker and the release channel label.
namespace kestrun_cloud_sync::pages {

// The maker's web address, shown by the credit button and the About dialog.
inline constexpr const char* kMakerSite = "https://kestrun.com";

class StatusFooter {
public:
    // The slot is kept for the window's timers to share; the footer itself never changes.
    explicit StatusFooter(ClientSlot slot);

    [[nodiscard]] GtkWidget* widget() const { return root_; }

private:
    ClientSlot slot_;
    GtkWidget* root_; // owned by the widget tree once packed
};

} // namespace kestrun_cloud_sync::pages
