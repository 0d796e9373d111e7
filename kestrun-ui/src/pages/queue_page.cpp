#include "pages/queue_page.hpp"

#include <adwaita.h>
#include <vector>

#include "gtk_util.hpp"
#include "kestrun/core/i18n.hpp"
#include "kestrun/core/log.hpp"
#include "pages/in_flight.hpp"
#include "pages/page_layout.hpp"
#include "pages/page_refresh.hpp"
#include "pages/queue_model.hpp"

namespace kestrun_cloud_sync::pages {

namespace {
    constexpr std::string_view kTarget = "kestrun_cloud_sync::pages::queue";
}

struct QueuePage::State {
    ClientSlot slot;
    GtkWidget* root = nullptr;
    GtkWidget* list = nullptr;
    GtkWidget* summary = nullptr;
    RefreshGate refreshing;
};

namespace {

    using State = QueuePage::State;

    // File and account names come from outside: shown as they are, never as markup.
    GtkWidget* row_widget(const queue::RowView& view)
    {
        GtkWidget* row = adw_action_row_new();
        show_plain_text(ADW_PREFERENCES_ROW(row));
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), view.title.c_str());
        adw_action_row_set_subtitle(ADW_ACTION_ROW(row), view.subtitle.c_str());
        adw_action_row_add_prefix(ADW_ACTION_ROW(row), gtk_image_new_from_icon_name(view.icon.c_str()));
        if (!view.css_class.empty())
            gtk_widget_add_css_class(row, view.css_class.c_str());
        return row;
    }

    void render_queue(const State& state, const std::vector<kestrun_core::SyncProgress>& records)
    {
        const auto view = queue::render(records);
        clear_list_box(state.list);
        for (const auto& row : view.rows)
            gtk_list_box_append(GTK_LIST_BOX(state.list), row_widget(row));
        gtk_label_set_text(GTK_LABEL(state.summary), view.summary.c_str());
    }

    void refresh_queue(const std::shared_ptr<State>& state)
    {
        static constexpr PageRefresh<State> how { .status = &State::summary,
            .gate = &State::refreshing,
            .unavailable = queue::kEngineUnavailable,
            .error_text = &queue::error_text,
            .log_target = kTarget,
            .log_event = "sync queue" };
        refresh_page(
            state, how, [](const DaemonClient& client) { return client.sync_progress(); },
            [](const std::shared_ptr<State>& page, const auto& /*client*/,
                const std::vector<kestrun_core::SyncProgress>& records) { render_queue(*page, records); });
    }

} // namespace

QueuePage::QueuePage(ClientSlot slot)
    : state_(std::make_shared<State>())
{
    auto& state = *state_;
    state.slot = std::move(slot);
    state.root = list_page_box();

    gtk_box_append(GTK_BOX(state.root), start_label(kestrun_core::i18n::t("tab.queue"), "title-2", false));
    gtk_box_append(
        GTK_BOX(state.root), start_label(kestrun_core::i18n::t("page.queue.description"), "dim-label", true));
    state.summary = start_label(queue::kFirstSummary, "quillmere-queue-summary", true);
    gtk_box_append(GTK_BOX(state.root), state.summary);

    state.list = append_scrolled_list(state.root);

    refresh_queue(state_);
}

GtkWidget* QueuePage::widget() const
{
    return state_->root;
}

void QueuePage::refresh() const
{
    refresh_queue(state_);
}

} // namespace kestrun_cloud_sync::pages
