#pragma once

#include <gtk/gtk.h>
#include <string>

// The pieces the tabs' pages are built from. Main thread only.
namespace kestrun_cloud_sync::pages {

// A scroller around the whole page, so that the page scrolls as one (no scroller inside it); the page
// is clamped. `name` is what screen readers call the scroller.
[[nodiscard]] GtkWidget* scrolled_page(GtkWidget* page, const char* name = nullptr);

// The page's content at a readable width, centred, in a wide window.
[[nodiscard]] GtkWidget* clamped(GtkWidget* content);

// Sets what screen readers call the widget (a list, a scroller, an icon).
void name_for_readers(GtkWidget* widget, const std::string& name);

} // namespace kestrun_cloud_sync::pages
