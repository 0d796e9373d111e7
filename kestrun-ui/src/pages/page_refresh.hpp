#pragma once

#include <gtk/gtk.h>
#include <memory>
#include <string>
#include <string_view>

#include "dbus_client.hpp"
#include "gtk_util.hpp"
#include "kestrun/core/log.hpp"
#include "pages/in_flight.hpp"
#include "runtime_ui.hpp"

// The one way a page reloads what it lists from the service. Main thread only.
namespace kestrun_cloud_sync::pages {

// Where a page's refresh says that it could not list, and in which words.
template <class Page> struct PageRefresh {
    // The label that shows the two texts below.
    GtkWidget* Page::*status;
    // One refresh at a time (see RefreshGate); a page without one lists on every request.
    RefreshGate Page::*gate = nullptr;
    // Shown while no service is connected.
    const char* unavailable = nullptr;
    // The error line, made from the error's message.
    std::string (*error_text)(std::string_view message) = nullptr;
    // The warning logged for a failed listing.
    std::string_view log_target;
    std::string_view log_event;
    // Marks what the page shows as no longer known, after a failed listing (none: it stays as shown).
    void (*stale)(Page& page) = nullptr;
};

namespace detail {
    inline GtkWidget* widget_of(GtkWidget* widget)
    {
        return widget;
    }
    inline GtkWidget* widget_of(const GRef<GtkWidget>& widget)
    {
        return widget.get();
    }
} // namespace detail

// Asks the page's current client for its list on a job thread (`fetch(client)`) and hands the answer to
// `show(page, client, list)` on the main thread; a failure is logged and put on the status label
// instead, what the list shows is marked stale, and a service found gone is reported on the slot. The
// page must have `slot` and `root`; the answer is dropped once the page is gone.
template <class Page, class Fetch, class Show>
void refresh_page(
    const std::shared_ptr<Page>& page, const PageRefresh<Page>& how, const Fetch& fetch, Show show)
{
    assert_main_thread();
    const auto client = page->slot.current();
    if (!client) {
        gtk_label_set_text(GTK_LABEL((*page).*how.status), how.unavailable);
        return;
    }
    if (how.gate != nullptr && !((*page).*how.gate).try_begin())
        return;
    runtime_ui::spawn_ui(
        detail::widget_of(page->root), [client, fetch] { return fetch(*client); },
        [weak = std::weak_ptr<Page>(page), how, client, fetch, show](GtkWidget*, auto listed) {
            const auto now = weak.lock();
            if (!now)
                return;
            const bool again = how.gate != nullptr && ((*now).*how.gate).end();
            if (!listed) {
                kestrun_core::log::warn(how.log_target, how.log_event, { { "error", listed.error() } });
                // A service that went away is started again by whoever watches the slot; meanwhile the
                // page says it is unavailable rather than asking the user to restart the program.
                const bool gone = engine_gone(listed.error());
                gtk_label_set_text(GTK_LABEL((*now).*how.status),
                    gone ? how.unavailable : how.error_text(listed.error().message()).c_str());
                if (how.stale != nullptr)
                    how.stale(*now);
                if (gone)
                    now->slot.report_lost(client);
            } else {
                show(now, client, *listed);
            }
            if (again)
                refresh_page(now, how, fetch, show);
        });
}

} // namespace kestrun_cloud_sync::pages
