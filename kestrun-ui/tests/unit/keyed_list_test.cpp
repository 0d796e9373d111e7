/*
 * Feeds KeyedList successive lists of key and value pairs and checks which GObjects survive, which
 * values they hold and which signals are emitted. watch() has to be connected before the first
 * assign, because it subscribes to an item's "changed" only when items-changed brings that item
 * in. Item identity is compared by pointer, so a kept key must give the same address before and
 * after.
 */
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "pages/keyed_list.hpp"

using kestrun_cloud_sync::GRef;
using kestrun_cloud_sync::pages::item_value;
using kestrun_cloud_sync::pages::KeyedList;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// What the list reported: each items-changed as (position, removed, added), and which keys said
// their value changed.
struct Seen {
    std::vector<std::vector<guint>> splices;
    std::vector<std::string> changed;
};

GRef<GObject> item_at(const KeyedList<std::string>& list, guint i)
{
    // g_list_model_get_item hands over a reference of its own, so it is adopted here and released
    // with the GRef.
    return GRef<GObject>::adopt(static_cast<GObject*>(g_list_model_get_item(list.model(), i)));
}

std::vector<GObject*> items_of(const KeyedList<std::string>& list)
{
    std::vector<GObject*> items;
    // Each GRef is released at the end of its statement, so the vector owns nothing: its pointers
    // serve for comparing identity and must not be dereferenced once the list may have dropped an
    // item.
    for (guint i = 0; i < list.size(); ++i)
        items.push_back(item_at(list, i).get());
    return items;
}

std::vector<std::string> values_of(const KeyedList<std::string>& list)
{
    std::vector<std::string> values;
    for (guint i = 0; i < list.size(); ++i)
        values.push_back(item_value<std::string>(item_at(list, i).get()));
    return values;
}

void watch(const KeyedList<std::string>& list, Seen& seen)
{
    kestrun_cloud_sync::connect(list.model(), "items-changed",
        [&seen](GListModel* model, guint position, guint removed, guint added) {
            seen.splices.push_back({ position, removed, added });
            // An item that comes in is watched from then on.
            for (guint i = position; i < position + added; ++i) {
                const auto item
                    = GRef<GObject>::adopt(static_cast<GObject*>(g_list_model_get_item(model, i)));
                kestrun_cloud_sync::connect(item.get(), "changed",
                    [&seen](GObject* changed) { seen.changed.push_back(item_value<std::string>(changed)); });
            }
        });
}

} // namespace

TEST(KeyedList, KeptKeysKeepTheirItemsAndOnlyAddedAndRemovedOnesAreSpliced)
{
    KeyedList<std::string> list;
    Seen seen;
    watch(list, seen);
    list.assign(Entries { { "a", "a1" }, { "b", "b1" }, { "c", "c1" } });
    const auto first = items_of(list);
    // Discards the splice from the first fill; the item handlers refer to this same object and
    // stay connected.
    seen = {};

    // "b" goes, "c" changes, "d" comes; "a" is the same as before.
    list.assign(Entries { { "a", "a1" }, { "c", "c2" }, { "d", "d1" } });
    const auto second = items_of(list);
    ASSERT_EQ(second.size(), 3U);
    EXPECT_EQ(second[0], first[0]);
    EXPECT_EQ(second[1], first[2]);
    EXPECT_EQ(values_of(list), (std::vector<std::string> { "a1", "c2", "d1" }));
    // Each position refers to the list as it stands after the earlier splices: removing "b" from
    // a, b, c is (1, 1, 0), then "d" joins a, c at position 2 as (2, 0, 1).
    EXPECT_EQ(seen.splices, (std::vector<std::vector<guint>> { { 1, 1, 0 }, { 2, 0, 1 } }));
    EXPECT_EQ(seen.changed, (std::vector<std::string> { "c2" }));

    // The same list again touches nothing.
    seen = {};
    list.assign(Entries { { "a", "a1" }, { "c", "c2" }, { "d", "d1" } });
    EXPECT_TRUE(seen.splices.empty());
    EXPECT_TRUE(seen.changed.empty());
}

TEST(KeyedList, AMovedKeyKeepsItsItemAtItsNewPlace)
{
    KeyedList<std::string> list;
    list.assign(Entries { { "a", "a1" }, { "b", "b1" }, { "c", "c1" } });
    const auto first = items_of(list);
    list.assign(Entries { { "c", "c2" }, { "a", "a1" }, { "b", "b1" } });
    const auto second = items_of(list);
    EXPECT_EQ(second, (std::vector<GObject*> { first[2], first[0], first[1] }));
    EXPECT_EQ(values_of(list), (std::vector<std::string> { "c2", "a1", "b1" }));

    list.assign({});
    EXPECT_EQ(list.size(), 0U);
}

TEST(KeyedList, ChangingEveryItemSaysSoForEach)
{
    KeyedList<std::string> list;
    Seen seen;
    watch(list, seen);
    list.assign(Entries { { "a", "a1" }, { "b", "b1" } });
    list.change_all([](std::string& value) { value += "?"; });
    // The handler reads the value during the signal, so seeing "a1?" shows that the new value is
    // in place before "changed" is emitted.
    EXPECT_EQ(seen.changed, (std::vector<std::string> { "a1?", "b1?" }));
    EXPECT_EQ(values_of(list), (std::vector<std::string> { "a1?", "b1?" }));
}
