#pragma once

#include <gtk/gtk.h>
#include <memory>

#include "dbus_client.hpp"

namespace kestrun_cloud_sync::pages {

// The Queue tab: the files each mirrored account is transferring, waiting on, or just brought up to
// date, with one summary line.
class QueuePage {
public:
    // Builds the page and starts its first refresh.
    explicit QueuePage(ClientSlot slot);

    [[nodiscard]] GtkWidget* widget() const;
    // Asks the service for the live progress (main thread only). Skipped while the previous refresh
    // runs; one more then follows it.
    void refresh() const;
    // What the window learnt of the service's pause; the summary says so while it holds.
    void set_paused(bool paused) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace kestrun_cloud_sync::pages
