#include "pages/page_layout.hpp"

#include <adwaita.h>

namespace kestrun_cloud_sync::pages {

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

} // namespace kestrun_cloud_sync::pages
