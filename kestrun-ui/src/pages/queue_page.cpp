#include "pages/queue_page.hpp"

#include <adwaita.h>
#include <algorithm>
#include <utility>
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

// One row of the list and what it shows.
struct QueueRow {
    GtkWidget* row = nullptr;
    GtkWidget* icon = nullptr;
    queue::RowView shown;
};

struct QueuePage::State {
    ClientSlot slot;
    GtkWidget* root = nullptr;
    GtkWidget* list = nullptr;
    GtkWidget* views = nullptr;
    GtkWidget* empty = nullptr;
    std::vector<QueueRow> rows;
    GtkWidget* summary = nullptr;
    RefreshGate refreshing;
    // What the window last learnt of the service's pause.
    bool paused = false;
};

namespace {

    using State = QueuePage::State;

    void update_row(QueueRow& row, const queue::RowView& view)
    {
        if (row.shown == view)
            return;
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row.row), view.title.c_str());
        adw_action_row_set_subtitle(ADW_ACTION_ROW(row.row), view.subtitle.c_str());
        if (row.shown.icon != view.icon)
            gtk_image_set_from_icon_name(GTK_IMAGE(row.icon), view.icon.c_str());
        if (row.shown.css_class != view.css_class) {
            if (!row.shown.css_class.empty())
                gtk_widget_remove_css_class(row.row, row.shown.css_class.c_str());
            if (!view.css_class.empty())
                gtk_widget_add_css_class(row.row, view.css_class.c_str());
        }
        row.shown = view;
    }

    // File and account names come from outside: shown as they are, never as markup.
    QueueRow row_widget(const queue::RowView& view)
    {
        QueueRow row;
        row.row = adw_action_row_new();
        show_plain_text(ADW_PREFERENCES_ROW(row.row));
        // A row only shows; Tab passes over it.
        gtk_widget_set_focusable(row.row, FALSE);
        row.icon = gtk_image_new_from_icon_name(view.icon.c_str());
        adw_action_row_add_prefix(ADW_ACTION_ROW(row.row), row.icon);
        row.shown.icon = view.icon;
        update_row(row, view);
        return row;
    }

    void render_queue(State& state, const std::vector<kestrun_core::SyncProgress>& records)
    {
        const auto view = queue::render(records, state.paused);
        gtk_label_set_text(GTK_LABEL(state.summary), view.summary.c_str());
        // Nothing listed: the empty-state page says why, instead of a lone row.
        if (view.rows.size() == 1 && view.rows.front().key.empty()) {
            adw_status_page_set_icon_name(ADW_STATUS_PAGE(state.empty), queue::kEmptyStateIcon);
            adw_status_page_set_title(ADW_STATUS_PAGE(state.empty), view.rows.front().title.c_str());
            adw_status_page_set_description(ADW_STATUS_PAGE(state.empty), view.rows.front().subtitle.c_str());
            gtk_stack_set_visible_child_name(GTK_STACK(state.views), "empty");
        }
        // Rows follow the items by account and path: a row stays while its item is listed, and only
        // what changed in it is set.
        std::vector<QueueRow> kept;
        for (const auto& row_view : view.rows) {
            if (row_view.key.empty())
                continue;
            const auto found = std::ranges::find_if(
                state.rows, [&](const QueueRow& row) { return row.shown.key == row_view.key; });
            if (found != state.rows.end() && found->row != nullptr) {
                update_row(*found, row_view);
                kept.push_back(*found);
                found->row = nullptr;
            } else {
                kept.push_back(row_widget(row_view));
            }
        }
        GtkListBox* list = GTK_LIST_BOX(state.list);
        for (const auto& gone : state.rows) {
            if (gone.row != nullptr)
                gtk_list_box_remove(list, gone.row);
        }
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (gtk_list_box_get_row_at_index(list, static_cast<int>(i)) == GTK_LIST_BOX_ROW(kept[i].row))
                continue;
            const auto held = GRef<GtkWidget>::adopt(GTK_WIDGET(g_object_ref(kept[i].row)));
            if (gtk_widget_get_parent(kept[i].row) != nullptr)
                gtk_list_box_remove(list, kept[i].row);
            gtk_list_box_insert(list, kept[i].row, static_cast<int>(i));
        }
        state.rows = std::move(kept);
        if (!state.rows.empty())
            gtk_stack_set_visible_child_name(GTK_STACK(state.views), "list");
    }

    // The service could not be read: rows it sent earlier may no longer hold, so they go.
    void mark_queue_unknown(State& state)
    {
        for (const auto& gone : state.rows)
            gtk_list_box_remove(GTK_LIST_BOX(state.list), gone.row);
        state.rows.clear();
        adw_status_page_set_icon_name(ADW_STATUS_PAGE(state.empty), "dialog-question-symbolic");
        adw_status_page_set_title(ADW_STATUS_PAGE(state.empty), queue::kUnknownTitle);
        adw_status_page_set_description(ADW_STATUS_PAGE(state.empty), queue::kUnknownDescription);
        gtk_stack_set_visible_child_name(GTK_STACK(state.views), "empty");
    }

    void refresh_queue(const std::shared_ptr<State>& state)
    {
        static constexpr PageRefresh<State> how { .status = &State::summary,
            .gate = &State::refreshing,
            .unavailable = queue::kEngineUnavailable,
            .error_text = &queue::error_text,
            .log_target = kTarget,
            .log_event = "sync queue",
            .stale = &mark_queue_unknown };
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

    state.list = append_scrolled_list(state.root, "Arquivos da fila");
    state.views = list_or_empty_state(state.root, state.list, queue::kEmptyStateIcon, "", "");
    state.empty = gtk_stack_get_child_by_name(GTK_STACK(state.views), "empty");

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

void QueuePage::set_paused(bool paused) const
{
    if (std::exchange(state_->paused, paused) != paused)
        refresh_queue(state_);
}

} // namespace kestrun_cloud_sync::pages
