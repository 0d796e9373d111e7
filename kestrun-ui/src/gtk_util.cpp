/*
 * Implements the GTK helpers declared in the header: a main-thread guard, plain-text rows and list
 * clearing.
 */
#include "gtk_util.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace kestrun_cloud_sync {

void assert_main_thread()
{
    if (::gettid() == ::getpid())
        return;
    std::fputs("kestrun-cloud-sync: main-thread code called from another thread\n", stderr);
    std::abort();
}

void show_plain_text(AdwPreferencesRow* row)
{
    adw_preferences_row_set_use_markup(row, FALSE);
}

void clear_list_box(GtkWidget* list)
{
    // Removing the first row promotes the next, so the loop ends once the list is empty.
    while (GtkWidget* row = gtk_widget_get_first_child(list))
        gtk_list_box_remove(GTK_LIST_BOX(list), row);
}

} // namespace kestrun_cloud_sync
