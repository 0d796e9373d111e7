#include "pages/accounts_page.hpp"

#include "gtk_util.hpp"

namespace kestrun_cloud_sync::pages {

namespace {
    constexpr const char* kEngineUnavailable = "Motor indisponível — aguarde ou reabra o Quillmere";
}

AccountsPage::AccountsPage(ClientSlot slot, std::function<void()> request_refresh)
    : slot_(std::move(slot))
    , request_refresh_(std::move(request_refresh))
    , root_(gtk_box_new(GTK_ORIENTATION_VERTICAL, 12))
    , status_(gtk_label_new(""))
{
    gtk_widget_add_css_class(root_, "quillmere-page");
    gtk_widget_set_margin_top(root_, 18);
    gtk_widget_set_margin_start(root_, 18);
    gtk_widget_set_margin_end(root_, 18);
    gtk_widget_set_halign(status_, GTK_ALIGN_START);
    gtk_label_set_wrap(GTK_LABEL(status_), TRUE);
    gtk_widget_add_css_class(status_, "dim-label");
    gtk_box_append(GTK_BOX(root_), status_);
}

void AccountsPage::refresh() const
{
    assert_main_thread();
    gtk_label_set_text(GTK_LABEL(status_), slot_.current() ? "" : kEngineUnavailable);
}

} // namespace kestrun_cloud_sync::pages
