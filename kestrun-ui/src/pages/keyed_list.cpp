/*
 * Implements the GObject that carries a string key and a std::any value through a GListStore.
 * Creating the first item sets up the class and its signal; each item then owns its data until it
 * is finalized.
 */
#include "pages/keyed_list.hpp"

namespace kestrun_cloud_sync::pages::detail {

namespace {

    struct ItemData {
        std::string key;
        std::any value;
    };

    // The parent must stay the first member, since GObject treats a pointer to the item as a
    // GObject pointer.
    struct Item {
        GObject parent;
        ItemData* data;
    };

    GObjectClass* parent_class = nullptr;
    guint changed_signal = 0;

    Item* as_item(GObject* object)
    {
        return G_TYPE_CHECK_INSTANCE_CAST(object, keyed_item_type(), Item);
    }

    void item_finalize(GObject* object)
    {
        const std::unique_ptr<ItemData> owned(as_item(object)->data);
        parent_class->finalize(object);
    }

    void item_class_init(gpointer klass, gpointer /*data*/)
    {
        parent_class = static_cast<GObjectClass*>(g_type_class_peek_parent(klass));
        G_OBJECT_CLASS(klass)->finalize = &item_finalize;
        changed_signal = g_signal_new("changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
            nullptr, nullptr, G_TYPE_NONE, 0);
    }

    void item_init(GTypeInstance* instance, gpointer /*klass*/)
    {
        // GObject zero-fills the instance and runs no C++ constructors, so the string and the
        // std::any live in a separate heap object.
        reinterpret_cast<Item*>(instance)->data = std::make_unique<ItemData>().release();
    }

} // namespace

GType keyed_item_type()
{
    static const GType type
        = g_type_register_static_simple(G_TYPE_OBJECT, g_intern_static_string("KestrunKeyedItem"),
            sizeof(GObjectClass), &item_class_init, sizeof(Item), &item_init, G_TYPE_FLAG_FINAL);
    return type;
}

GObject* new_keyed_item(std::string key, std::any value)
{
    auto* object = static_cast<GObject*>(g_object_new(keyed_item_type(), nullptr));
    ItemData& data = *as_item(object)->data;
    data.key = std::move(key);
    data.value = std::move(value);
    return object;
}

const std::string& keyed_item_key(GObject* item)
{
    return as_item(item)->data->key;
}

std::any& keyed_item_value(GObject* item)
{
    // Writing through this reference emits nothing; followers hear of it only through
    // keyed_item_changed.
    return as_item(item)->data->value;
}

void keyed_item_changed(GObject* item)
{
    // The signal carries no value, so the new one must be stored before this call.
    g_signal_emit(item, changed_signal, 0);
}

} // namespace kestrun_cloud_sync::pages::detail
