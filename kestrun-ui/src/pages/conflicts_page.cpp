#include "pages/conflicts_page.hpp"

#include <string>
#include <vector>

#include "gtk_util.hpp"
#include "kestrun/core/i18n.hpp"
#include "kestrun/core/log.hpp"
#include "pages/conflicts_model.hpp"
#include "pages/in_flight.hpp"
#include "pages/page_layout.hpp"
#include "pages/page_refresh.hpp"
#include "runtime_ui.hpp"

namespace kestrun_cloud_sync::pages {

namespace log = kestrun_core::log;

namespace {
    constexpr std::string_view kTarget = "kestrun_cloud_sync::pages::conflicts";
}

struct ConflictsPage::State {
    ClientSlot slot;
    GtkWidget* root = nullptr;
    GtkWidget* list = nullptr;
    GtkWidget* status = nullptr;
    RefreshGate refreshing;
    ResolutionsInFlight resolving;
};

namespace {

    using State = ConflictsPage::State;

    void refresh_conflicts(const std::shared_ptr<State>& state);

    // Hands a copy to the desktop's default application; a failure is not worth a message.
    void open_copy(const std::string& path)
    {
        auto file = GRef<GFile>::adopt(g_file_new_for_path(path.c_str()));
        gchar* uri = g_file_get_uri(file.get());
        g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
        g_free(uri);
    }

    GtkWidget* side_panel(const conflicts::SideView& side)
    {
        GtkWidget* frame = gtk_frame_new(nullptr);
        gtk_widget_add_css_class(frame, "quillmere-conflict-side");
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
        gtk_widget_set_margin_top(box, 10);
        gtk_widget_set_margin_bottom(box, 10);
        gtk_widget_set_margin_start(box, 10);
        gtk_widget_set_margin_end(box, 10);

        GtkWidget* heading = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_box_append(GTK_BOX(heading), gtk_image_new_from_icon_name(side.icon.c_str()));
        GtkWidget* title = start_label(side.title, "quillmere-conflict-side-title", false, false);
        gtk_widget_set_hexpand(title, TRUE);
        gtk_box_append(GTK_BOX(heading), title);
        gtk_box_append(GTK_BOX(box), heading);

        gtk_box_append(GTK_BOX(box), start_label(side.availability, "dim-label", true, false));
        gtk_box_append(GTK_BOX(box), start_label(side.size, "quillmere-conflict-meta", false, true));
        gtk_box_append(GTK_BOX(box), start_label(side.modified, "quillmere-conflict-meta", false, true));

        GtkWidget* open = gtk_button_new_with_label(side.button.c_str());
        gtk_widget_set_halign(open, GTK_ALIGN_START);
        gtk_widget_set_sensitive(open, side.can_open ? TRUE : FALSE);
        connect(open, "clicked", [path = side.path](GtkButton*) { open_copy(path); });
        gtk_box_append(GTK_BOX(box), open);

        gtk_frame_set_child(GTK_FRAME(frame), box);
        return frame;
    }

    // A card's buttons, held weakly: the closures of the buttons themselves keep this, and a card
    // removed by a refresh must still be freed.
    class ButtonGroup {
    public:
        explicit ButtonGroup(const std::vector<GtkWidget*>& buttons)
            : refs_(buttons.size())
        {
            for (std::size_t i = 0; i < buttons.size(); ++i)
                g_weak_ref_init(&refs_[i], buttons[i]);
        }
        ButtonGroup(const ButtonGroup&) = delete;
        ButtonGroup& operator=(const ButtonGroup&) = delete;
        ~ButtonGroup()
        {
            for (auto& ref : refs_)
                g_weak_ref_clear(&ref);
        }

        [[nodiscard]] std::size_t size() const { return refs_.size(); }
        [[nodiscard]] GRef<GtkWidget> at(std::size_t index)
        {
            return GRef<GtkWidget>::adopt(static_cast<GtkWidget*>(g_weak_ref_get(&refs_[index])));
        }
        void set_sensitive(bool sensitive)
        {
            for (std::size_t i = 0; i < refs_.size(); ++i) {
                if (const auto button = at(i))
                    gtk_widget_set_sensitive(button.get(), sensitive ? TRUE : FALSE);
            }
        }

    private:
        std::vector<GWeakRef> refs_;
    };

    // Wires the card's three buttons. A click makes all three insensitive until the service has
    // answered, and a conflict whose resolution is in flight sends no second one, also from a card
    // rebuilt meanwhile.
    void bind_resolve(
        const std::shared_ptr<State>& state, const std::shared_ptr<ButtonGroup>& buttons, std::int64_t id)
    {
        for (std::size_t i = 0; i < buttons->size(); ++i) {
            const char* choice = conflicts::kResolveButtons[i].choice;
            std::weak_ptr<State> weak = state;
            connect(buttons->at(i).get(), "clicked", [weak, buttons, id, choice](GtkButton*) {
                const auto page = weak.lock();
                if (!page)
                    return;
                const auto client = page->slot.current();
                if (!client)
                    return;
                if (!page->resolving.begin(id))
                    return;
                buttons->set_sensitive(false);
                runtime_ui::spawn_ui(
                    page->root,
                    [client, id, choice = std::string(choice)] {
                        return client->resolve_conflict(id, choice);
                    },
                    [weak, buttons, id](GtkWidget*, Result<void> resolved) {
                        const auto done = weak.lock();
                        if (!done)
                            return;
                        done->resolving.end(id);
                        buttons->set_sensitive(true);
                        if (!resolved) {
                            log::warn(kTarget, "resolve conflict", { { "error", resolved.error() } });
                            gtk_label_set_text(GTK_LABEL(done->status),
                                conflicts::error_text(resolved.error().message()).c_str());
                        }
                        refresh_conflicts(done);
                    });
            });
        }
    }

    GtkWidget* conflict_row(const std::shared_ptr<State>& state, const kestrun_core::ConflictDto& conflict)
    {
        const auto card = conflicts::card_view(conflict);
        GtkWidget* row = gtk_list_box_row_new();
        gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
        gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), FALSE);
        gtk_widget_add_css_class(row, "quillmere-conflict-row");

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
        gtk_widget_set_margin_top(box, 12);
        gtk_widget_set_margin_bottom(box, 12);
        gtk_widget_set_margin_start(box, 12);
        gtk_widget_set_margin_end(box, 12);
        gtk_widget_add_css_class(box, "quillmere-conflict-card");

        gtk_box_append(GTK_BOX(box), start_label(card.title, "quillmere-conflict-title", true, true));
        gtk_box_append(GTK_BOX(box), start_label(card.subtitle, "dim-label", true, true));
        gtk_box_append(GTK_BOX(box), start_label(card.detected, "dim-label", false, false));

        GtkWidget* sides = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
        gtk_box_set_homogeneous(GTK_BOX(sides), TRUE);
        gtk_widget_set_hexpand(sides, TRUE);
        gtk_box_append(GTK_BOX(sides), side_panel(card.local));
        gtk_box_append(GTK_BOX(sides), side_panel(card.remote));
        gtk_box_append(GTK_BOX(box), sides);

        gtk_box_append(GTK_BOX(box), start_label(conflicts::kHint, "dim-label", true, false));

        GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_set_halign(actions, GTK_ALIGN_START);
        gtk_widget_add_css_class(actions, "quillmere-conflict-actions");
        std::vector<GtkWidget*> buttons;
        const bool in_flight = state->resolving.running(card.id);
        for (const auto& spec : conflicts::kResolveButtons) {
            GtkWidget* button = gtk_button_new_with_label(spec.label);
            if (spec.suggested)
                gtk_widget_add_css_class(button, "suggested-action");
            gtk_widget_set_sensitive(button, in_flight ? FALSE : TRUE);
            gtk_box_append(GTK_BOX(actions), button);
            buttons.push_back(button);
        }
        bind_resolve(state, std::make_shared<ButtonGroup>(buttons), card.id);
        gtk_box_append(GTK_BOX(box), actions);

        gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), box);
        return row;
    }

    void show_conflicts(
        const std::shared_ptr<State>& state, const std::vector<kestrun_core::ConflictDto>& records)
    {
        clear_list_box(state->list);
        gtk_label_set_text(GTK_LABEL(state->status), conflicts::count_text(records.size()).c_str());
        for (const auto& conflict : records)
            gtk_list_box_append(GTK_LIST_BOX(state->list), conflict_row(state, conflict));
    }

    void refresh_conflicts(const std::shared_ptr<State>& state)
    {
        static constexpr PageRefresh<State> how { .status = &State::status,
            .gate = &State::refreshing,
            .unavailable = conflicts::kEngineUnavailable,
            .error_text = &conflicts::error_text,
            .log_target = kTarget,
            .log_event = "list conflicts" };
        refresh_page(
            state, how, [](const DaemonClient& client) { return client.conflicts(); },
            [](const std::shared_ptr<State>& page, const auto& /*client*/,
                const std::vector<kestrun_core::ConflictDto>& records) { show_conflicts(page, records); });
    }

} // namespace

ConflictsPage::ConflictsPage(ClientSlot slot)
    : state_(std::make_shared<State>())
{
    auto& state = *state_;
    state.slot = std::move(slot);
    state.root = list_page_box();

    gtk_box_append(
        GTK_BOX(state.root), start_label(kestrun_core::i18n::t("tab.conflicts"), "title-2", false, false));
    gtk_box_append(GTK_BOX(state.root),
        start_label(kestrun_core::i18n::t("page.conflicts.description"), "dim-label", true, false));
    state.status = start_label(conflicts::kFirstStatus, nullptr, true, false);
    gtk_box_append(GTK_BOX(state.root), state.status);

    GtkWidget* refresh_button = gtk_button_new_with_label(conflicts::kRefreshLabel);
    gtk_widget_set_halign(refresh_button, GTK_ALIGN_START);
    std::weak_ptr<State> weak = state_;
    connect(refresh_button, "clicked", [weak](GtkButton*) {
        if (const auto page = weak.lock())
            refresh_conflicts(page);
    });
    gtk_box_append(GTK_BOX(state.root), refresh_button);

    state.list = append_scrolled_list(state.root);
    gtk_widget_add_css_class(state.list, "quillmere-conflict-list");

    refresh_conflicts(state_);
}

GtkWidget* ConflictsPage::widget() const
{
    return state_->root;
}

void ConflictsPage::refresh() const
{
    refresh_conflicts(state_);
}

} // namespace kestrun_cloud_sync::pages
