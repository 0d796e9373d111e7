#include "pages/page_layout.hpp"

#include <adwaita.h>

namespace kestrun_cloud_sync::pages {

GtkWidget* start_label(const std::string& text, const char* css_class, bool wrap, bool selectable)
{
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    if (css_class != nullptr)
        gtk_widget_add_css_class(label, css_class);
    if (wrap) {
        gtk_label_set_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    }
    gtk_label_set_selectable(GTK_LABEL(label), selectable ? TRUE : FALSE);
    return label;
}

GtkWidget* list_page_box()
{
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_add_css_class(page, "quillmere-page");
    gtk_widget_set_margin_top(page, 18);
    gtk_widget_set_margin_bottom(page, 18);
    gtk_widget_set_margin_start(page, 18);
    gtk_widget_set_margin_end(page, 18);
    return page;
}

void name_for_readers(GtkWidget* widget, const std::string& name)
{
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
}

GtkWidget* clamped(GtkWidget* content)
{
    GtkWidget* clamp = adw_clamp_new();
    // Wide enough for a card's switch to stay near its name, narrow enough that a bar is not 1,800 px.
    adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 960);
    adw_clamp_set_tightening_threshold(ADW_CLAMP(clamp), 720);
    adw_clamp_set_child(ADW_CLAMP(clamp), content);
    return clamp;
}

GtkWidget* append_scrolled_list(GtkWidget* page, const char* name)
{
    GtkWidget* list = gtk_list_box_new();
    if (name != nullptr)
        name_for_readers(list, name);
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(list, "boxed-list");
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_widget_set_hexpand(scroller, TRUE);
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    // The list's natural width must not grow the window. Its natural height is the page's: the window
    // holds each tab in a scroller of its own, so a long list scrolls with its page, every card whole,
    // never inside a box of its own.
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), FALSE);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), list);
    if (name != nullptr)
        name_for_readers(scroller, name);
    gtk_box_append(GTK_BOX(page), scroller);
    return list;
}

GtkWidget* append_list(GtkWidget* page, const char* name)
{
    GtkWidget* list = gtk_list_box_new();
    if (name != nullptr)
        name_for_readers(list, name);
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(list, "boxed-list");
    gtk_widget_set_hexpand(list, TRUE);
    gtk_widget_set_valign(list, GTK_ALIGN_START);
    gtk_box_append(GTK_BOX(page), list);
    return list;
}

GtkWidget* scrolled_page(GtkWidget* page, const char* name)
{
    GtkWidget* scroller = gtk_scrolled_window_new();
    // Sideways too, so that a page's widest row never holds the window above its 420 px minimum.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_hexpand(scroller, TRUE);
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), clamped(page));
    if (name != nullptr)
        name_for_readers(scroller, name);
    return scroller;
}

GtkWidget* list_or_empty_state(
    GtkWidget* page, GtkWidget* list, const char* icon, const char* title, const char* description)
{
    GtkWidget* scroller = gtk_widget_get_ancestor(list, GTK_TYPE_SCROLLED_WINDOW);
    if (scroller == nullptr || gtk_widget_get_parent(scroller) != page)
        scroller = list;
    g_object_ref(scroller);
    gtk_box_remove(GTK_BOX(page), scroller);
    GtkWidget* stack = gtk_stack_new();
    gtk_widget_set_hexpand(stack, TRUE);
    gtk_widget_set_vexpand(stack, TRUE);
    gtk_stack_add_named(GTK_STACK(stack), scroller, "list");
    g_object_unref(scroller);
    GtkWidget* empty = adw_status_page_new();
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(empty), icon);
    adw_status_page_set_title(ADW_STATUS_PAGE(empty), title);
    adw_status_page_set_description(ADW_STATUS_PAGE(empty), description);
    gtk_widget_add_css_class(empty, "compact");
    gtk_stack_add_named(GTK_STACK(stack), empty, "empty");
    gtk_stack_set_visible_child_name(GTK_STACK(stack), "list");
    gtk_box_append(GTK_BOX(page), stack);
    return stack;
}

} // namespace kestrun_cloud_sync::pages
