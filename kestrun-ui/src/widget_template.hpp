#pragma once

#include <gtk/gtk.h>
#include <span>

// Widget types whose widget tree is a template in the program's resources. Main thread only.
namespace kestrun_cloud_sync {

// What a templated widget type is made of.
struct WidgetTemplate {
    // The type's name, as the template's `class` names it.
    const char* type_name;
    // The type it derives from, as the template's `parent` names it.
    GType (*parent)();
    // The template, a resource path.
    const char* resource;
    // The ids of the template's objects that the code reaches (see template_child).
    std::span<const char* const> children;
};

// Registers the type once (later calls return it) and returns it. `shape` must outlive the program.
[[nodiscard]] GType register_template_type(const WidgetTemplate& shape);

// The template object `id` of `widget`, one of the children its WidgetTemplate names.
[[nodiscard]] GtkWidget* template_child(GtkWidget* widget, const char* id);

} // namespace kestrun_cloud_sync
