#include "pages/status_footer.hpp"

#include <gio/gio.h>

#include "gtk_util.hpp"
#include "theme/theme.hpp"

namespace kestrun_cloud_sync::pages {

StatusFooter::StatusFooter(ClientSlot slot)
    : slot_(std::move(slot))
    , root_(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10))
{
    gtk_widget_add_css_class(root_, "quillmere-status-footer");
    gtk_widget_set_margin_top(root_, 6);
    gtk_widget_set_margin_bottom(root_, 8);
    gtk_widget_set_margin_start(root_, 16);
    gtk_widget_set_margin_end(root_, 16);
    gtk_widget_set_valign(root_, GTK_ALIGN_CENTER);

    GtkWidget* left = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_valign(left, GTK_ALIGN_CENTER);
    gtk_widget_set_hexpand(left, TRUE);
    if (auto logo = theme::picture_from_png(
            theme::brand_logo_png(), 20, "quillmere-company-logo", theme::kMakerLogoName))
        gtk_box_append(GTK_BOX(left), *logo);
    GtkWidget* credit = gtk_button_new_with_label("Feito pela Kestrun");
    gtk_widget_add_css_class(credit, "flat");
    gtk_widget_add_css_class(credit, "quillmere-footer-vendor");
    gtk_widget_set_cursor_from_name(credit, "pointer");
    gtk_widget_set_tooltip_text(credit, kMakerSite);
    connect(credit, "clicked", [](GtkButton*) {
        // A desktop without a URL opener just leaves the click unanswered.
        static_cast<void>(g_app_info_launch_default_for_uri(kMakerSite, nullptr, nullptr));
    });
    gtk_box_append(GTK_BOX(left), credit);
    gtk_box_append(GTK_BOX(root_), left);

    GtkWidget* channel = gtk_label_new("alpha");
    gtk_widget_add_css_class(channel, "quillmere-footer-version");
    gtk_widget_set_valign(channel, GTK_ALIGN_CENTER);
    gtk_widget_set_halign(channel, GTK_ALIGN_END);
    gtk_box_append(GTK_BOX(root_), channel);
}

} // namespace kestrun_cloud_sync::pages
