#pragma once

#include <gtk/gtk.h>
#include <memory>

#include "dbus_client.hpp"

namespace kestrun_cloud_sync::pages {

// The Conflicts tab: one card per open conflict, with both copies and the three ways to settle it.
class ConflictsPage {
public:
    // Builds the page and starts its first refresh.
    explicit ConflictsPage(ClientSlot slot);

    [[nodiscard]] GtkWidget* widget() const;
    // Asks the service for the open conflicts (main thread only). Skipped while the previous refresh
    // runs; one more then follows it.
    void refresh() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace kestrun_cloud_sync::pages
