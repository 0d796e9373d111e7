#include "pages/queue_page.hpp"

#include <adwaita.h>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "gtk_util.hpp"
#include "kestrun/core/i18n.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/status_read.hpp"
#include "pages/in_flight.hpp"
#include "pages/keyed_list.hpp"
#include "pages/last_answer.hpp"
#include "pages/page_refresh.hpp"
#include "pages/queue_model.hpp"
#include "widget_template.hpp"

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

namespace {

    constexpr double kResumeSeenLateSecs = 3.0;

} // namespace

struct QueuePage::State {
    ClientSlot slot;
    GtkWidget* root = nullptr;
    GtkWidget* list = nullptr;
    GtkWidget* views = nullptr;
    GtkWidget* empty = nullptr;
    // The rows follow the items by account and path.
    KeyedList<queue::RowView> rows;
    GtkWidget* summary = nullptr;
    std::string summary_text;
    RefreshGate refreshing;
    std::shared_ptr<LastAnswer> last_answer = std::make_shared<LastAnswer>();
    // What the window last learnt of the service's pause.
    bool paused = false;
    // When sync was last seen resumed, until a cycle ended after it (Unix seconds).
    std::optional<double> resumed_at;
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
    GtkWidget* row_widget(GObject* item)
    {
        const auto& view = item_value<queue::RowView>(item);
        auto row = std::make_shared<QueueRow>();
        row->row = adw_action_row_new();
        show_plain_text(ADW_PREFERENCES_ROW(row->row));
        // A row only shows; Tab passes over it.
        gtk_widget_set_focusable(row->row, FALSE);
        row->icon = gtk_image_new_from_icon_name(view.icon.c_str());
        adw_action_row_add_prefix(ADW_ACTION_ROW(row->row), row->icon);
        row->shown.icon = view.icon;
        update_row(*row, view);
        follow_item<queue::RowView>(
            item, row->row, [row](const queue::RowView& changed) { update_row(*row, changed); });
        return row->row;
    }

    void render_queue(State& state, const std::vector<kestrun_core::SyncProgress>& records)
    {
        if (state.resumed_at && queue::cycled_since(records, *state.resumed_at))
            state.resumed_at.reset();
        const auto view = queue::render(records, state.paused, state.resumed_at.has_value());
        state.summary_text = view.summary;
        gtk_label_set_text(GTK_LABEL(state.summary), view.summary.c_str());
        // Nothing listed: the empty-state page says why, instead of a lone row.
        if (view.rows.size() == 1 && view.rows.front().key.empty()) {
            adw_status_page_set_icon_name(ADW_STATUS_PAGE(state.empty), queue::kEmptyStateIcon);
            adw_status_page_set_title(ADW_STATUS_PAGE(state.empty), view.rows.front().title.c_str());
            adw_status_page_set_description(ADW_STATUS_PAGE(state.empty), view.rows.front().subtitle.c_str());
            gtk_stack_set_visible_child_name(GTK_STACK(state.views), "empty");
        }
        std::vector<std::pair<std::string, queue::RowView>> entries;
        for (const auto& row_view : view.rows) {
            if (!row_view.key.empty())
                entries.emplace_back(row_view.key, row_view);
        }
        state.rows.assign(std::move(entries));
        if (state.rows.size() > 0)
            gtk_stack_set_visible_child_name(GTK_STACK(state.views), "list");
    }

    // The service could not be read: rows it sent earlier may no longer hold, so they go.
    void mark_queue_unknown(State& state)
    {
        state.last_answer->forget();
        state.rows.clear();
        adw_status_page_set_icon_name(ADW_STATUS_PAGE(state.empty), "dialog-question-symbolic");
        adw_status_page_set_title(ADW_STATUS_PAGE(state.empty), queue::kUnknownTitle);
        adw_status_page_set_description(ADW_STATUS_PAGE(state.empty), queue::kUnknownDescription);
        gtk_stack_set_visible_child_name(GTK_STACK(state.views), "empty");
    }

    // The page's widgets are a template (ui/queue-page.ui).
    GType queue_page_type()
    {
        static constexpr std::array<const char*, 6> kChildren { "title", "description", "summary", "views",
            "list", "empty" };
        static const WidgetTemplate shape { .type_name = "KestrunQueuePage",
            .parent = &gtk_box_get_type,
            .resource = "/com/kestrun/CloudSync/ui/queue-page.ui",
            .children = kChildren };
        return register_template_type(shape);
    }

    // The records as read, or none when the service said again what it said last.
    using Listed = std::optional<std::vector<kestrun_core::SyncProgress>>;

    [[nodiscard]] Result<Listed> list_progress(const DaemonClient& client, LastAnswer& last)
    {
        auto text = KR_TRY(client.proxy().call_text("GetSyncProgress"));
        if (last.same_as_kept(text))
            return Listed {};
        return Listed { kestrun_core::read_sync_progress(text).value_or(
            std::vector<kestrun_core::SyncProgress> {}) };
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
            state, how,
            [last = state->last_answer](const DaemonClient& client) { return list_progress(client, *last); },
            [](const std::shared_ptr<State>& page, const auto& /*client*/, const Listed& records) {
                if (records)
                    render_queue(*page, *records);
                else
                    // The rows already show it; only the summary line may need putting right.
                    gtk_label_set_text(GTK_LABEL(page->summary), page->summary_text.c_str());
            });
    }

} // namespace

QueuePage::QueuePage(ClientSlot slot)
    : state_(std::make_shared<State>())
{
    auto& state = *state_;
    state.slot = std::move(slot);
    state.root = GTK_WIDGET(g_object_new(queue_page_type(), nullptr));
    gtk_label_set_text(GTK_LABEL(template_child(state.root, "title")), kestrun_core::i18n::t("tab.queue"));
    gtk_label_set_text(GTK_LABEL(template_child(state.root, "description")),
        kestrun_core::i18n::t("page.queue.description"));
    state.summary = template_child(state.root, "summary");
    gtk_label_set_text(GTK_LABEL(state.summary), queue::kFirstSummary);
    state.list = template_child(state.root, "list");
    state.views = template_child(state.root, "views");
    state.empty = template_child(state.root, "empty");
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(state.empty), queue::kEmptyStateIcon);
    bind_view(GTK_LIST_VIEW(state.list), state.rows.model(), &row_widget);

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
    const bool was = std::exchange(state_->paused, paused);
    if (was == paused)
        return;
    // The window learns of a resume at its next look, up to a refresh late: a cycle that ended in
    // between counts.
    if (was && !paused)
        state_->resumed_at = static_cast<double>(g_get_real_time()) / 1e6 - kResumeSeenLateSecs;
    else
        state_->resumed_at.reset();
    // The same answer reads differently now.
    state_->last_answer->forget();
    refresh_queue(state_);
}

} // namespace kestrun_cloud_sync::pages
