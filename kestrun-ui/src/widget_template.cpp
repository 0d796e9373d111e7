/*
 * Builds GTK widget types from a description instead of a hand-written class.
 * register_template_type passes the shape to GType as class data; class_init reads it later, when
 * the class is first used, to load the template and bind its children, and instance_init builds
 * the tree inside each new widget. template_child then finds the bound objects by id, so it works
 * only on widgets of such a type.
 */
#include "widget_template.hpp"

#include <cstdio>
#include <cstdlib>

namespace kestrun_cloud_sync {

namespace {

    void class_init(gpointer klass, gpointer data)
    {
        const auto& shape = *static_cast<const WidgetTemplate*>(data);
        auto* widget_class = GTK_WIDGET_CLASS(klass);
        gtk_widget_class_set_template_from_resource(widget_class, shape.resource);
        // Offset 0 ties the object to no struct field, so it is reached by id alone;
        // template_child aborts the program for an id that was not bound here.
        for (const char* id : shape.children)
            gtk_widget_class_bind_template_child_full(widget_class, id, FALSE, 0);
        // The template's children are let go of with the widget.
        G_OBJECT_CLASS(klass)->dispose = [](GObject* object) {
            gtk_widget_dispose_template(GTK_WIDGET(object), G_OBJECT_TYPE(object));
            auto* parent = G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)));
            // A type derived from this one would find its own parent here, not ours: none is made.
            parent->dispose(object);
        };
    }

    void instance_init(GTypeInstance* instance, gpointer /*klass*/)
    {
        gtk_widget_init_template(GTK_WIDGET(instance));
    }

} // namespace

GType register_template_type(const WidgetTemplate& shape)
{
    if (const GType known = g_type_from_name(shape.type_name); known != 0)
        return known;
    // The new type adds no fields of its own, so its class and instance take the parent's sizes.
    GTypeQuery parent {};
    g_type_query(shape.parent(), &parent);
    const GTypeInfo info {
        .class_size = static_cast<guint16>(parent.class_size),
        .base_init = nullptr,
        .base_finalize = nullptr,
        .class_init = &class_init,
        .class_finalize = nullptr,
        .class_data = &shape,
        .instance_size = static_cast<guint16>(parent.instance_size),
        .n_preallocs = 0,
        .instance_init = &instance_init,
        .value_table = nullptr,
    };
    // The final flag makes GType refuse subclasses, which the parent lookup in dispose relies on.
    return g_type_register_static(
        shape.parent(), g_intern_static_string(shape.type_name), &info, G_TYPE_FLAG_FINAL);
}

GtkWidget* template_child(GtkWidget* widget, const char* id)
{
    GObject* child = gtk_widget_get_template_child(widget, G_OBJECT_TYPE(widget), id);
    if (child == nullptr) {
        std::fprintf(
            stderr, "kestrun-cloud-sync: the template of %s has no \"%s\"\n", G_OBJECT_TYPE_NAME(widget), id);
        std::abort();
    }
    return GTK_WIDGET(child);
}

} // namespace kestrun_cloud_sync
