/*
 * Builds the Conflicts tab and keeps its cards in step with the service. A refresh runs
 * list_conflicts as a job, and its records go through show_conflicts into a keyed list, whose view
 * builds cards with conflict_card and later changes them in place with update_card. A click on a
 * resolve button sends the choice and then refreshes the list, whatever the outcome. The page owns
 * the shared State, while the widgets' handlers hold it weakly, so an answer to a click that comes
 * after the page is gone is dropped.
 */
#include "pages/conflicts_page.hpp"

#include <adwaita.h>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtk_util.hpp"
#include "kestrun/core/i18n.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/status_read.hpp"
#include "pages/conflicts_model.hpp"
#include "pages/in_flight.hpp"
#include "pages/keyed_list.hpp"
#include "pages/last_answer.hpp"
#include "pages/page_layout.hpp"
#include "pages/page_refresh.hpp"
#include "runtime_ui.hpp"
#include "widget_template.hpp"

namespace kestrun_cloud_sync::pages {

namespace log = kestrun_core::log;

namespace {
    constexpr std::string_view kTarget = "kestrun_cloud_sync::pages::conflicts";
}

struct ConflictCard;

struct ConflictsPage::State {
    ClientSlot slot;
    // The bare widget pointers in this struct are borrowed: they point into the tree that scroller
    // holds and are good as long as that reference is.
    GtkWidget* root = nullptr;
    GtkWidget* list = nullptr;
    GtkWidget* views = nullptr;
    GRef<GtkWidget> scroller;
    // The cards follow the records by conflict id.
    KeyedList<conflicts::CardView> cards;
    // Has its own shared pointer, so that a running refresh can go on using it without holding the
    // page's state.
    std::shared_ptr<LastAnswer> last_answer = std::make_shared<LastAnswer>();
    GtkWidget* status = nullptr;
    RefreshGate refreshing;
    // Conflicts whose answer is still awaited. Kept for the page and not in the card, because a
    // card can be built anew in the meantime.
    ResolutionsInFlight resolving;
};

namespace {

    using State = ConflictsPage::State;

    // Declared ahead because the two depend on each other: a refresh builds cards, and a card's
    // resolve button ends in a refresh.
    void refresh_conflicts(const std::shared_ptr<State>& state);

    // Hands a copy to the desktop's default application; a failure is not worth a message.
    void open_copy(const std::string& path)
    {
        auto file = GRef<GFile>::adopt(g_file_new_for_path(path.c_str()));
        // The URI is a new string that this function has to free; the launch call does not take it
        // over.
        gchar* uri = g_file_get_uri(file.get());
        g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
        g_free(uri);
    }

    void name_widget(GtkWidget* widget, const std::string& text)
    {
        // The -1 ends GTK's list of properties and values.
        gtk_accessible_update_property(
            GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, text.c_str(), -1);
    }

    // A label that already shows the text is left alone, so a refresh with the same data causes no
    // new layout.
    void set_if_changed(GtkWidget* label, const std::string& text)
    {
        if (text != gtk_label_get_text(GTK_LABEL(label)))
            gtk_label_set_text(GTK_LABEL(label), text.c_str());
    }

    // One side of a card; its texts are set (and set again) by update_side.
    struct SideWidgets {
        GtkWidget* frame = nullptr;
        GtkWidget* availability = nullptr;
        GtkWidget* size = nullptr;
        GtkWidget* modified = nullptr;
        GtkWidget* open = nullptr;
        // Shared with the open button's click handler: update_side writes a new path into the same
        // string, and the handler connected once in side_panel then opens the new copy.
        std::shared_ptr<std::string> path = std::make_shared<std::string>();
    };

    void update_side(SideWidgets& widgets, const conflicts::SideView& side, const std::string& file)
    {
        set_if_changed(widgets.availability, side.availability);
        set_if_changed(widgets.size, side.size);
        set_if_changed(widgets.modified, side.modified);
        *widgets.path = side.path;
        // An absent copy keeps its button in view, but the button cannot be pressed.
        gtk_widget_set_sensitive(widgets.open, side.can_open ? TRUE : FALSE);
        // The button labels repeat on every card, so the name given to screen readers adds the
        // file, as in "Abrir local — a.txt".
        name_widget(widgets.open, side.button + " — " + file);
    }

    // Puts `child` in the flow box; Tab goes straight to what is inside, not to an unnamed cell first.
    void append_to_flow(GtkWidget* flow, GtkWidget* child)
    {
        gtk_flow_box_append(GTK_FLOW_BOX(flow), child);
        // The flow box wraps each child in a cell of its own. That cell is the child's parent only
        // once the child has been appended, so the order of the two calls matters.
        gtk_widget_set_focusable(gtk_widget_get_parent(child), FALSE);
    }

    // A side's widgets are a template (ui/conflict-side.ui).
    GType conflict_side_type()
    {
        // The names side_panel asks for through template_child; a part renamed in one place has to
        // be renamed in the other and in the template.
        static constexpr std::array<const char*, 6> kChildren { "icon", "title", "availability", "size",
            "modified", "open" };
        static const WidgetTemplate shape { .type_name = "KestrunConflictSide",
            .parent = &gtk_frame_get_type,
            .resource = "/com/kestrun/CloudSync/ui/conflict-side.ui",
            .children = kChildren };
        return register_template_type(shape);
    }

    SideWidgets side_panel(const conflicts::SideView& side, const std::string& file)
    {
        SideWidgets widgets;
        widgets.frame = GTK_WIDGET(g_object_new(conflict_side_type(), nullptr));
        GtkWidget* icon = template_child(widgets.frame, "icon");
        gtk_image_set_from_icon_name(GTK_IMAGE(icon), side.icon.c_str());
        // Read as the side it marks, not as "GtkImage".
        name_for_readers(icon, side.title);
        gtk_label_set_text(GTK_LABEL(template_child(widgets.frame, "title")), side.title.c_str());
        widgets.availability = template_child(widgets.frame, "availability");
        widgets.size = template_child(widgets.frame, "size");
        widgets.modified = template_child(widgets.frame, "modified");
        widgets.open = template_child(widgets.frame, "open");
        gtk_button_set_label(GTK_BUTTON(widgets.open), side.button.c_str());
        connect(widgets.open, "clicked", [path = widgets.path](GtkButton*) { open_copy(*path); });
        // Comes after the widgets have been looked up, since it writes to them; the title, the
        // icon and the button's label are set here once and not by later updates.
        update_side(widgets, side, file);
        return widgets;
    }

} // namespace

// One conflict's card, kept across refreshes while the conflict is open.
struct ConflictCard {
    std::int64_t id = 0;
    // The view as last put on screen. update_card compares the next one with it, and name_card
    // reads the title from it.
    conflicts::CardView shown;
    GtkWidget* row = nullptr;
    GtkWidget* title = nullptr;
    GtkWidget* subtitle = nullptr;
    GtkWidget* detected = nullptr;
    SideWidgets local;
    SideWidgets remote;
    // In the order of kResolveButtons: name_card and bind_resolve use one index for both, so there
    // must not be more buttons than entries there.
    std::vector<GtkWidget*> buttons;

    void set_sensitive(bool sensitive) const
    {
        for (GtkWidget* button : buttons)
            gtk_widget_set_sensitive(button, sensitive ? TRUE : FALSE);
    }
};

namespace {

    void name_card(const ConflictCard& card)
    {
        name_widget(card.row, card.shown.title);
        for (std::size_t i = 0; i < card.buttons.size(); ++i)
            name_widget(
                card.buttons[i], std::string(conflicts::kResolveButtons[i].label) + " — " + card.shown.title);
    }

    void update_card(ConflictCard& card, const conflicts::CardView& view)
    {
        // The comparison covers each text, both sides and the id, so an equal view leaves nothing
        // to set.
        if (card.shown == view)
            return;
        // Stored before name_card runs, which takes the file's title from here and not from
        // `view`.
        card.shown = view;
        set_if_changed(card.title, view.title);
        set_if_changed(card.subtitle, view.subtitle);
        set_if_changed(card.detected, view.detected);
        update_side(card.local, view.local, view.title);
        update_side(card.remote, view.remote, view.title);
        name_card(card);
    }

    // Wires the card's three buttons. A click makes all three insensitive until the service has
    // answered, and a conflict whose resolution is in flight sends no second one.
    void bind_resolve(const std::shared_ptr<State>& state, const std::shared_ptr<ConflictCard>& card)
    {
        for (std::size_t i = 0; i < card->buttons.size(); ++i) {
            // Points at a constant that lasts as long as the program, so the handler can keep the
            // bare pointer.
            const char* choice = conflicts::kResolveButtons[i].choice;
            // Both pointers are weak because the row keeps the card and holds the buttons, which
            // hold this handler: a strong pointer to the card would close a ring that is never
            // freed.
            connect(card->buttons[i], "clicked",
                [weak = std::weak_ptr<State>(state), weak_card = std::weak_ptr<ConflictCard>(card), choice](
                    GtkButton*) {
                    const auto page = weak.lock();
                    const auto clicked = weak_card.lock();
                    if (!page || !clicked)
                        return;
                    // Asked before the id is marked. Leaving after begin without starting a job
                    // would keep the conflict marked as in flight, with nothing to end it.
                    const auto client = page->slot.current();
                    if (!client)
                        return;
                    // Copied out of the card, so that the job and its answer do not need the card
                    // to be there still.
                    const std::int64_t id = clicked->id;
                    if (!page->resolving.begin(id))
                        return;
                    clicked->set_sensitive(false);
                    runtime_ui::spawn_ui(
                        page->root,
                        [client, id, choice = std::string(choice)] {
                            return client->resolve_conflict(id, choice);
                        },
                        [weak, weak_card, id](GtkWidget*, Result<void> resolved) {
                            const auto done = weak.lock();
                            if (!done)
                                return;
                            // Done whether or not the card still exists. Otherwise a later card
                            // for the same conflict would start with its buttons off, and begin
                            // would go on refusing its clicks.
                            done->resolving.end(id);
                            if (const auto ended = weak_card.lock())
                                ended->set_sensitive(true);
                            if (!resolved) {
                                log::warn(kTarget, "resolve conflict", { { "error", resolved.error() } });
                                gtk_label_set_text(GTK_LABEL(done->status),
                                    conflicts::error_text(resolved.error().message()).c_str());
                            }
                            // Runs after success and failure alike. The card is not removed by the
                            // click: it goes when the service's next list no longer holds the
                            // conflict.
                            refresh_conflicts(done);
                        });
                });
        }
    }

    // The card's widgets are a template (ui/conflict-card.ui).
    GType conflict_card_type()
    {
        // The names conflict_card asks for; "sides" and "actions" are the flow boxes it fills
        // itself.
        static constexpr std::array<const char*, 6> kChildren { "title", "subtitle", "detected", "sides",
            "hint", "actions" };
        static const WidgetTemplate shape { .type_name = "KestrunConflictCard",
            .parent = &gtk_box_get_type,
            .resource = "/com/kestrun/CloudSync/ui/conflict-card.ui",
            .children = kChildren };
        return register_template_type(shape);
    }

    // Builds the row for one list item: the widgets are found and filled, then the buttons are
    // wired, and last the card is tied to the item for changes and to the row for its lifetime.
    GtkWidget* conflict_card(const std::shared_ptr<State>& state, GObject* item)
    {
        const auto& view = item_value<conflicts::CardView>(item);
        auto made = std::make_shared<ConflictCard>();
        ConflictCard& card = *made;
        card.id = view.id;
        // Kept from the start, so that the first update_card has something to compare with.
        card.shown = view;
        card.row = GTK_WIDGET(g_object_new(conflict_card_type(), nullptr));
        card.title = template_child(card.row, "title");
        card.subtitle = template_child(card.row, "subtitle");
        card.detected = template_child(card.row, "detected");
        gtk_label_set_text(GTK_LABEL(card.title), view.title.c_str());
        gtk_label_set_text(GTK_LABEL(card.subtitle), view.subtitle.c_str());
        gtk_label_set_text(GTK_LABEL(card.detected), view.detected.c_str());

        GtkWidget* sides = template_child(card.row, "sides");
        card.local = side_panel(view.local, view.title);
        card.remote = side_panel(view.remote, view.title);
        append_to_flow(sides, card.local.frame);
        append_to_flow(sides, card.remote.frame);

        gtk_label_set_text(GTK_LABEL(template_child(card.row, "hint")), conflicts::kHint);

        // The buttons follow the list of choices, each with its own answer.
        GtkWidget* actions = template_child(card.row, "actions");
        // A row can be built while its conflict's answer is still awaited; its buttons then start
        // insensitive, like those of the card that was clicked.
        const bool in_flight = state->resolving.running(card.id);
        for (const auto& spec : conflicts::kResolveButtons) {
            GtkWidget* button = gtk_button_new_with_label(spec.label);
            if (spec.suggested)
                gtk_widget_add_css_class(button, "suggested-action");
            append_to_flow(actions, button);
            // Pushed in the order of the choices, which bind_resolve and name_card below rely on.
            card.buttons.push_back(button);
        }
        card.set_sensitive(!in_flight);
        bind_resolve(state, made);
        name_card(card);
        // A card in sight stays (and keeps focus and pointer) while its conflict is open; only what
        // changed in it is set.
        follow_item<conflicts::CardView>(
            item, card.row, [weak = std::weak_ptr<ConflictCard>(made)](const conflicts::CardView& changed) {
                if (const auto shown = weak.lock())
                    update_card(*shown, changed);
            });
        // The handlers above hold the card weakly, so this is what keeps it. Without it the card
        // would be gone when this function returns, and neither clicks nor updates would find it.
        keep_with(card.row, made);
        return card.row;
    }

    // The open conflicts as read, or none when the service said again what it said last.
    using Listed = std::optional<std::vector<kestrun_core::ConflictDto>>;

    [[nodiscard]] Result<Listed> list_conflicts(const DaemonClient& client, LastAnswer& last)
    {
        auto text = KR_TRY(client.proxy().call_text("ListConflicts"));
        // An unchanged answer stops here, before the parsing and the reading of file times.
        if (last.same_as_kept(text))
            return Listed {};
        auto listed = kestrun_core::read_conflicts(text);
        if (!listed) {
            // Drops the text that could not be read. If it stayed, the same text next time would
            // pass as unchanged and the error would not be reported again.
            last.forget();
            return std::unexpected(listed.error());
        }
        // Done here, in the refresh job, because it examines files on disk, which could hold up
        // the window.
        conflicts::show_seconds_when_same_minute(*listed);
        return Listed { std::move(*listed) };
    }

    void show_conflicts(
        const std::shared_ptr<State>& state, const std::vector<kestrun_core::ConflictDto>& records)
    {
        gtk_label_set_text(GTK_LABEL(state->status), conflicts::count_text(records.size()).c_str());
        std::vector<std::pair<std::string, conflicts::CardView>> entries;
        entries.reserve(records.size());
        for (const auto& conflict : records) {
            auto view = conflicts::card_view(conflict);
            // The id as text is what the list matches by: a record that comes back with the same
            // id keeps its card, with focus and pointer, even if its texts changed.
            auto key = std::to_string(view.id);
            entries.emplace_back(std::move(key), std::move(view));
        }
        state->cards.assign(std::move(entries));
        // An empty list is an answer too and brings up the empty page. That differs from an empty
        // Listed, which does not come here and leaves the cards as they are.
        gtk_stack_set_visible_child_name(GTK_STACK(state->views), records.empty() ? "empty" : "list");
    }

    void refresh_conflicts(const std::shared_ptr<State>& state)
    {
        static constexpr PageRefresh<State> how { .status = &State::status,
            .gate = &State::refreshing,
            .unavailable = conflicts::kEngineUnavailable,
            .error_text = &conflicts::error_text,
            .log_target = kTarget,
            .log_event = "list conflicts" };
        // The job gets a client and its own pointer to the last answer, and no widgets; the second
        // function gets the page back and does the drawing.
        refresh_page(
            state, how,
            [last = state->last_answer](const DaemonClient& client) { return list_conflicts(client, *last); },
            [](const std::shared_ptr<State>& page, const auto& /*client*/, const Listed& records) {
                if (records)
                    show_conflicts(page, *records);
                else
                    // The cards already show it; only an error line since then is put right.
                    gtk_label_set_text(
                        GTK_LABEL(page->status), conflicts::count_text(page->cards.size()).c_str());
            });
    }

    // The page's widgets are a template (ui/conflicts-page.ui).
    GType conflicts_page_type()
    {
        // The names the constructor asks for; "empty" must be an AdwStatusPage and "list" a
        // GtkListView, as they are cast to those below.
        static constexpr std::array<const char*, 7> kChildren { "title", "description", "status", "refresh",
            "views", "list", "empty" };
        static const WidgetTemplate shape { .type_name = "KestrunConflictsPage",
            .parent = &gtk_box_get_type,
            .resource = "/com/kestrun/CloudSync/ui/conflicts-page.ui",
            .children = kChildren };
        return register_template_type(shape);
    }

} // namespace

ConflictsPage::ConflictsPage(ClientSlot slot)
    : state_(std::make_shared<State>())
{
    auto& state = *state_;
    state.slot = std::move(slot);
    state.root = GTK_WIDGET(g_object_new(conflicts_page_type(), nullptr));
    gtk_label_set_text(
        GTK_LABEL(template_child(state.root, "title")), kestrun_core::i18n::t("tab.conflicts"));
    gtk_label_set_text(GTK_LABEL(template_child(state.root, "description")),
        kestrun_core::i18n::t("page.conflicts.description"));
    state.status = template_child(state.root, "status");
    gtk_label_set_text(GTK_LABEL(state.status), conflicts::kFirstStatus);

    GtkWidget* refresh_button = template_child(state.root, "refresh");
    gtk_button_set_label(GTK_BUTTON(refresh_button), conflicts::kRefreshLabel);
    // The state holds the scroller, which holds the widgets and so their handlers; a strong
    // pointer in a handler would keep all of them alive for good.
    std::weak_ptr<State> weak = state_;
    connect(refresh_button, "clicked", [weak](GtkButton*) {
        if (const auto page = weak.lock())
            refresh_conflicts(page);
    });

    state.list = template_child(state.root, "list");
    state.views = template_child(state.root, "views");
    GtkWidget* empty = template_child(state.root, "empty");
    adw_status_page_set_title(ADW_STATUS_PAGE(empty), conflicts::kEmptyTitle);
    adw_status_page_set_description(ADW_STATUS_PAGE(empty), conflicts::kEmptyDescription);
    // The view needs a widget for each item in any case, so an empty box stands in once the page
    // is gone.
    bind_view(GTK_LIST_VIEW(state.list), state.cards.model(), [weak](GObject* item) -> GtkWidget* {
        const auto page = weak.lock();
        return page ? conflict_card(page, item) : gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    });
    // The page scrolls as a whole only in a window too short for its texts and a few cards.
    state.scroller = GRef<GtkWidget>::ref_sink(scrolled_page(state.root, "Página Conflitos"));

    // Comes last, because the refresh writes to the status label, the list and the stack prepared
    // above.
    refresh_conflicts(state_);
}

GtkWidget* ConflictsPage::widget() const
{
    // Borrowed: the page keeps its own reference, and the caller must not release this one.
    return state_->scroller.get();
}

void ConflictsPage::refresh() const
{
    refresh_conflicts(state_);
}

} // namespace kestrun_cloud_sync::pages
