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
[[nodiscard]] GtkWidget* append_scrolled_list(GtkWidget* page);

// Puts the scroller of a list made by append_scrolled_list into a stack with an empty-state page
// (page names "list" and "empty"); returns the stack, showing the list.
[[nodiscard]] GtkWidget* list_or_empty_state(
    GtkWidget* page, GtkWidget* list, const char* icon, const char* title, const char* description);

} // namespace kestrun_cloud_sync::pages
