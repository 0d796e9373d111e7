/*
 * Registers a ToolkitDisplay as a GoogleTest environment, set up before the tests run, and lets
 * them search, read and click live widgets. Searches go through walk, which visits a parent before
 * its children, so of two nested matches the outer one comes first. Nothing here runs the main
 * loop: a caller pumps it for effects that come later.
 */
#include "page_probe.hpp"

#include <gtest/gtest.h>
#include <thread>

#include "support/toolkit_display.hpp"

namespace kestrun_test::pages {

namespace {

    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): GoogleTest takes the environment over.
    const auto* const kDisplay = testing::AddGlobalTestEnvironment(new ToolkitDisplay);

    void walk(GtkWidget* widget, const std::function<bool(GtkWidget*)>& match, std::vector<GtkWidget*>& found)
    {
        if (match(widget))
            found.push_back(widget);
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
             child = gtk_widget_get_next_sibling(child))
            walk(child, match, found);
    }

} // namespace

std::string text_of(GtkLabel* label)
{
    return gtk_label_get_text(label);
}

std::string text_of(GtkProgressBar* bar)
{
    const char* text = gtk_progress_bar_get_text(bar);
    // GTK gives null when no text was set, and a std::string cannot be built from null.
    return text != nullptr ? text : "";
}

bool shown(GtkWidget* widget)
{
    // This is the widget's own flag: a hidden parent does not turn it false.
    return gtk_widget_get_visible(widget) == TRUE;
}
bool sensitive(GtkWidget* widget)
{
    return gtk_widget_get_sensitive(widget) == TRUE;
}

std::vector<GtkWidget*> find_all(GtkWidget* root, const std::function<bool(GtkWidget*)>& match)
{
    std::vector<GtkWidget*> found;
    walk(root, match, found);
    return found;
}

GtkWidget* find_first(GtkWidget* root, const std::function<bool(GtkWidget*)>& match)
{
    const auto found = find_all(root, match);
    return found.empty() ? nullptr : found.front();
}

GtkWidget* button_labelled(GtkWidget* root, const std::string& text)
{
    return find_first(root, [&text](GtkWidget* widget) {
        if (!GTK_IS_BUTTON(widget))
            return false;
        if (const char* own = gtk_button_get_label(GTK_BUTTON(widget)); own != nullptr && own == text)
            return true;
        // A button with a custom child, such as an icon beside a label, has no label of its own,
        // so its subtree is searched.
        return find_first(widget, [&text](GtkWidget* inner) {
            return GTK_IS_LABEL(inner) && text_of(GTK_LABEL(inner)) == text;
        }) != nullptr;
    });
}

void click(GtkWidget* button)
{
    g_signal_emit_by_name(button, "clicked");
}

std::vector<GtkWindow*> windows_titled(const std::string& title)
{
    std::vector<GtkWindow*> windows;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
        const char* own = gtk_window_get_title(window);
        if (own != nullptr && own == title)
            windows.push_back(window);
        // g_list_model_get_item returned a new reference. GTK keeps its own on open toplevels, so
        // the pointers handed back are borrowed and hold only until the window is destroyed.
        g_object_unref(window);
    }
    return windows;
}

} // namespace kestrun_test::pages
