#pragma once

#include <gtk/gtk.h>
#include <string>

// The pieces the tabs' pages are built from. Main thread only.
namespace kestrun_cloud_sync::pages {

// A label aligned to the start of its row; wrapping ones also align their lines to the start.
[[nodiscard]] GtkWidget* start_label(
    const std::string& text, const char* css_class = nullptr, bool wrap = false, bool selectable = false);

// The vertical box a list page is built in, with the pages' spacing and margins.
[[nodiscard]] GtkWidget* list_page_box();

// Appends to the page a list without selection, in a scroller that takes the room left; returns the list.
// `name` is what screen readers call the list (its scroller too).
[[nodiscard]] GtkWidget* append_scrolled_list(GtkWidget* page, const char* name = nullptr);

// Appends to the page a list without selection that takes only the room its rows need; returns it.
[[nodiscard]] GtkWidget* append_list(GtkWidget* page, const char* name = nullptr);
// A scroller around the whole page, so that the page scrolls as one (no scroller inside it); the page
// is clamped. `name` is what screen readers call the scroller.
[[nodiscard]] GtkWidget* scrolled_page(GtkWidget* page, const char* name = nullptr);

// The page's content at a readable width, centred, in a wide window.
[[nodiscard]] GtkWidget* clamped(GtkWidget* content);

// Sets what screen readers call the widget (a list, a scroller, an icon).
void name_for_readers(GtkWidget* widget, const std::string& name);

// Puts a list of the page (or the scroller append_scrolled_list made for it) into a stack with an
// empty-state page (page names "list" and "empty"); returns the stack, showing the list.
[[nodiscard]] GtkWidget* list_or_empty_state(
    GtkWidget* page, GtkWidget* list, const char* icon, const char* title, const char* description);

} // namespace kestrun_cloud_sync::pages
