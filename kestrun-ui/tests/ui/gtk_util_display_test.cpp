/*
 * Checks that an action row shows a name holding & or tags exactly as written. The test switches
 * the row to plain text, sets such a title and subtitle, then walks the row's widgets and looks
 * for both strings among the label texts. The display comes from the environment registered for
 * the whole test program.
 */
#include <adwaita.h>
#include <gtest/gtest.h>
#include <string>

#include "gtk_util.hpp"
#include "support/toolkit_display.hpp"

using kestrun_cloud_sync::GRef;

namespace {

// The texts of every label below a widget, in tree order.
void collect_labels(GtkWidget* widget, std::vector<std::string>& texts)
{
    // The label's text comes without any markup it has parsed, so finding the raw string proves
    // the tags were not interpreted.
    if (GTK_IS_LABEL(widget))
        texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
         child = gtk_widget_get_next_sibling(child))
        collect_labels(child, texts);
}

// NOLINTNEXTLINE(cppcoreguidelines-owning-memory): GoogleTest takes the environment and deletes it
const auto* const kDisplay = testing::AddGlobalTestEnvironment(new kestrun_test::ToolkitDisplay);

} // namespace

TEST(PlainTextRow, NamesAreShownAsTheyAreNotAsMarkup)
{
    const std::string title = "Fotos & <b>Férias</b>";
    const std::string subtitle = "/home/u/A&B <i>";
    // The row has no parent to own it, so the GRef takes its floating reference.
    auto row = GRef<GtkWidget>::ref_sink(adw_action_row_new());
    kestrun_cloud_sync::show_plain_text(ADW_PREFERENCES_ROW(row.get()));
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row.get()), title.c_str());
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row.get()), subtitle.c_str());

    std::vector<std::string> texts;
    collect_labels(row.get(), texts);
    EXPECT_NE(std::find(texts.begin(), texts.end(), title), texts.end()) << testing::PrintToString(texts);
    EXPECT_NE(std::find(texts.begin(), texts.end(), subtitle), texts.end()) << testing::PrintToString(texts);
}
