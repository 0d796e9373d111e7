#pragma once

#include <any>
#include <concepts>
#include <gtk/gtk.h>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gtk_util.hpp"

// The lists of the pages: a GListStore of keyed items, shown by a GtkListBox bound to it, or by a
// GtkListView where the list can grow to thousands. Main thread only.
namespace kestrun_cloud_sync::pages {

namespace detail {
    // The item type: a key, a value and a "changed" signal that says the value was replaced.
    GType keyed_item_type();
    [[nodiscard]] GObject* new_keyed_item(std::string key, std::any value);
    [[nodiscard]] const std::string& keyed_item_key(GObject* item);
    [[nodiscard]] std::any& keyed_item_value(GObject* item);
    void keyed_item_changed(GObject* item);
} // namespace detail

// What an item of a KeyedList<T> holds.
template <class T> [[nodiscard]] const T& item_value(GObject* item)
{
    return *std::any_cast<T>(&detail::keyed_item_value(item));
}

// Calls `show(value)` whenever the item's value is replaced, for as long as `row` lives: the row a
// page's factory made for the item updates itself in place.
template <class T, class Show> void follow_item(GObject* item, GtkWidget* row, Show show)
{
    connect(item, "changed", G_OBJECT(row),
        [show = std::move(show)](GObject* changed) { show(item_value<T>(changed)); });
}

// Makes `row` own `held`: what a page keeps of a row lives exactly as long as the row.
template <class T> void keep_with(GtkWidget* row, std::shared_ptr<T> held)
{
    g_object_set_data_full(G_OBJECT(row), "kestrun-row-state",
        std::make_unique<std::shared_ptr<T>>(std::move(held)).release(), [](gpointer data) {
            const std::unique_ptr<std::shared_ptr<T>> owned(static_cast<std::shared_ptr<T>*>(data));
        });
}

// Items stay the same objects for as long as their key is listed, so that the rows made for them (and
// the focus, pointer and scroll inside them) stay across a refresh: only rows of items added, removed or
// moved are made or dropped.
template <class T> class KeyedList {
public:
    KeyedList()
        : store_(GRef<GListStore>::adopt(g_list_store_new(detail::keyed_item_type())))
    {
    }

    [[nodiscard]] GListModel* model() const { return G_LIST_MODEL(store_.get()); }
    [[nodiscard]] guint size() const { return g_list_model_get_n_items(model()); }

    // Makes the list hold `entries` (key, value) in this order. A kept item whose value differs is
    // updated in place and says so.
    void assign(std::vector<std::pair<std::string, T>> entries)
    {
        GListStore* store = store_.get();
        // Items whose key is no longer listed go first, so that what is left keeps its order. A set of
        // the keys: a thousand conflicts must not cost a million comparisons every refresh.
        std::unordered_set<std::string_view> listed;
        listed.reserve(entries.size());
        for (const auto& entry : entries)
            listed.insert(entry.first);
        for (guint i = size(); i-- > 0;) {
            if (!listed.contains(key_at(i)))
                g_list_store_remove(store, i);
        }
        for (guint i = 0; i < entries.size(); ++i) {
            auto& [key, value] = entries[i];
            if (i < size() && key_at(i) == key) {
                update(item_at(i).get(), std::move(value));
                continue;
            }
            // Further on (moved), or new.
            GRef<GObject> item;
            for (guint j = i + 1; j < size(); ++j) {
                if (key_at(j) == key) {
                    item = item_at(j);
                    g_list_store_remove(store, j);
                    break;
                }
            }
            if (item)
                detail::keyed_item_value(item.get()) = std::move(value);
            else
                item = GRef<GObject>::adopt(detail::new_keyed_item(std::move(key), std::move(value)));
            g_list_store_insert(store, i, item.get());
        }
    }

    // Changes the value of every item through `change(T&)`; each item then says it changed.
    template <class Change> void change_all(Change change)
    {
        for (guint i = 0; i < size(); ++i) {
            const auto item = item_at(i);
            change(*std::any_cast<T>(&detail::keyed_item_value(item.get())));
            detail::keyed_item_changed(item.get());
        }
    }

    void clear() { g_list_store_remove_all(store_.get()); }

private:
    [[nodiscard]] GRef<GObject> item_at(guint i) const
    {
        return GRef<GObject>::adopt(static_cast<GObject*>(g_list_model_get_item(model(), i)));
    }
    [[nodiscard]] std::string key_at(guint i) const { return detail::keyed_item_key(item_at(i).get()); }

    static void update(GObject* item, T value)
    {
        T& held = *std::any_cast<T>(&detail::keyed_item_value(item));
        if constexpr (std::equality_comparable<T>) {
            if (held == value)
                return;
        }
        held = std::move(value);
        detail::keyed_item_changed(item);
    }

    GRef<GListStore> store_;
};

// Binds `list` to `model`; `make_row(GObject* item)` makes the row of each item, once.
template <class MakeRow> void bind_rows(GtkListBox* list, GListModel* model, MakeRow make_row)
{
    using Factory = std::decay_t<MakeRow>;
    auto factory = std::make_unique<Factory>(std::move(make_row));
    gtk_list_box_bind_model(
        list, model,
        [](gpointer item, gpointer data) -> GtkWidget* {
            return (*static_cast<Factory*>(data))(static_cast<GObject*>(item));
        },
        static_cast<gpointer>(factory.release()),
        [](gpointer data) { const std::unique_ptr<Factory> owned(static_cast<Factory*>(data)); });
}

// Shows `model` in `view`, making a row (`make_row(GObject* item)`) only for the items in sight: a
// row is made when its item scrolls into view and dropped when it leaves. Rows can be neither
// selected nor activated; the widgets inside them take the clicks.
template <class MakeRow> void bind_view(GtkListView* view, GListModel* model, MakeRow make_row)
{
    using Factory = std::decay_t<MakeRow>;
    auto factory = GRef<GtkListItemFactory>::adopt(gtk_signal_list_item_factory_new());
    g_signal_connect(factory.get(), "setup",
        G_CALLBACK(+[](GtkSignalListItemFactory*, GtkListItem* list_item, gpointer) {
            gtk_list_item_set_activatable(list_item, FALSE);
            gtk_list_item_set_selectable(list_item, FALSE);
        }),
        nullptr);
    g_signal_connect_data(
        factory.get(), "bind",
        G_CALLBACK(+[](GtkSignalListItemFactory*, GtkListItem* list_item, gpointer data) {
            auto* item = static_cast<GObject*>(gtk_list_item_get_item(list_item));
            gtk_list_item_set_child(list_item, (*static_cast<Factory*>(data))(item));
        }),
        static_cast<gpointer>(std::make_unique<Factory>(std::move(make_row)).release()),
        [](gpointer data, GClosure*) { const std::unique_ptr<Factory> owned(static_cast<Factory*>(data)); },
        G_CONNECT_DEFAULT);
    // The row goes with its place on screen; whatever it followed is let go with it.
    g_signal_connect(factory.get(), "unbind",
        G_CALLBACK(+[](GtkSignalListItemFactory*, GtkListItem* list_item, gpointer) {
            gtk_list_item_set_child(list_item, nullptr);
        }),
        nullptr);
    gtk_list_view_set_factory(view, factory.get());
    auto selection = GRef<GtkNoSelection>::adopt(gtk_no_selection_new(G_LIST_MODEL(g_object_ref(model))));
    gtk_list_view_set_model(view, GTK_SELECTION_MODEL(selection.get()));
}

} // namespace kestrun_cloud_sync::pages
