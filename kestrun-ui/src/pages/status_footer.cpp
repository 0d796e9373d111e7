#include "pages/status_footer.hpp"

#include <array>
#include <gio/gio.h>

#include "gtk_util.hpp"
#include "theme/theme.hpp"
#include "widget_template.hpp"

namespace kestrun_cloud_sync::pages {

namespace {

    // The footer's widgets are a template (ui/status-footer.ui).
    GType status_footer_type()
    {
        static constexpr std::array<const char*, 2> kChildren { "left", "credit" };
        static const WidgetTemplate shape { .type_name = "KestrunStatusFooter",
            .parent = &gtk_box_get_type,
            .resource = "/com/kestrun/CloudSync/ui/status-footer.ui",
            .children = kChildren };
        return register_template_type(shape);
    }

} // namespace

StatusFooter::StatusFooter(ClientSlot slot)
    : slot_(std::move(slot))
    , root_(GTK_WIDGET(g_object_new(status_footer_type(), nullptr)))
{
    // The logo is drawn from the compiled-in picture at its size, so it is added here.
    if (auto logo = theme::picture_from_png(
            theme::brand_logo_png(), 20, "quillmere-company-logo", theme::kMakerLogoName))
        gtk_box_prepend(GTK_BOX(template_child(root_, "left")), *logo);
    GtkWidget* credit = template_child(root_, "credit");
    gtk_widget_set_tooltip_text(credit, kMakerSite);
    connect(credit, "clicked", [](GtkButton*) {
        // A desktop without a URL opener just leaves the click unanswered.
        static_cast<void>(g_app_info_launch_default_for_uri(kMakerSite, nullptr, nullptr));
    });
}

} // namespace kestrun_cloud_sync::pages
