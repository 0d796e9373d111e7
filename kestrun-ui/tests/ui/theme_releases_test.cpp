/*
 * Builds GTK widgets through the releases page and the theme's picture helpers, without a window,
 * and reads their properties back. The releases test flattens the page's widget tree into plain
 * rows and holds them against the release table, which gives the expected row count. The picture
 * tests take results that carry either a widget or an error message and check both sides. New
 * widgets start with a floating reference, so they go into a GRef through ref_sink before they are
 * inspected.
 */
#include <adwaita.h>
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "gtk_util.hpp"
#include "pages/releases.hpp"
#include "theme/theme.hpp"

using kestrun_cloud_sync::GRef;
namespace theme = kestrun_cloud_sync::theme;

namespace {

// Depth first, parent before children and siblings in order, so collected rows keep the page's
// order. The visitor is a non-const reference: one object serves the whole recursion, and callers
// must pass a named lambda, not a temporary.
template <class Visit> void walk(GtkWidget* widget, Visit& visit)
{
    visit(widget);
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
         child = gtk_widget_get_next_sibling(child))
        walk(child, visit);
}

struct Row {
    std::string title;
    std::string subtitle;
    std::vector<std::string> icons;
    bool current_class = false;
};

std::vector<Row> rows_of(GtkWidget* page)
{
    std::vector<Row> rows;
    auto visit = [&rows](GtkWidget* widget) {
        if (!ADW_IS_ACTION_ROW(widget))
            return;
        Row row;
        row.title = adw_preferences_row_get_title(ADW_PREFERENCES_ROW(widget));
        // An unset subtitle can come back as null, and building a std::string from null is
        // undefined, so it becomes an empty text.
        const char* subtitle = adw_action_row_get_subtitle(ADW_ACTION_ROW(widget));
        row.subtitle = subtitle != nullptr ? subtitle : "";
        row.current_class = gtk_widget_has_css_class(widget, "quillmere-release-head-current");
        auto images = [&row](GtkWidget* inner) {
            if (GTK_IS_IMAGE(inner) && gtk_image_get_icon_name(GTK_IMAGE(inner)) != nullptr)
                row.icons.emplace_back(gtk_image_get_icon_name(GTK_IMAGE(inner)));
        };
        // A second walk, rooted at the row itself, gathers its icons wherever they are nested.
        // Images without an icon name are left out.
        walk(widget, images);
        rows.push_back(std::move(row));
    };
    walk(page, visit);
    return rows;
}

} // namespace

TEST(ReleasesPage, ListsEveryReleaseNewestFirstWithTheRunningVersionMarked)
{
    auto page = GRef<GtkWidget>::ref_sink(kestrun_cloud_sync::pages::ReleasesPage::create());
    const auto rows = rows_of(page.get());

    std::size_t expected_rows = 0;
    // A release takes one header row plus one row per topic. The newest has two topics, so it
    // fills rows 0 to 2 and the next header is row 3.
    for (const auto& release : kestrun_cloud_sync::pages::releases::table())
        expected_rows += 1 + release.topics.size();
    // The size is pinned, so a release added to the table means updating this number and the texts
    // below. Both checks are ASSERTs because the indexing after them needs the rows to exist.
    ASSERT_EQ(kestrun_cloud_sync::pages::releases::table().size(), 10U);
    ASSERT_EQ(rows.size(), expected_rows);

    EXPECT_EQ(rows[0].title, "0.2.8 — versão atual · 15/09/2026");
    EXPECT_EQ(rows[0].subtitle, "Aviso de atualização");
    EXPECT_TRUE(rows[0].current_class);
    for (std::size_t topic = 1; topic <= 2; ++topic)
        EXPECT_EQ(rows[topic].icons, std::vector<std::string> { "emblem-ok-symbolic" }) << rows[topic].title;
    EXPECT_EQ(
        rows[2].title, "Mostra diálogo e banner com link para baixar; dá para adiar ou desligar o aviso");

    EXPECT_EQ(rows[3].title, "0.2.7 · 15/09/2026");
    EXPECT_EQ(rows[3].subtitle, "Conflitos claros e janela flexível");
    EXPECT_FALSE(rows[3].current_class);
    EXPECT_EQ(rows[4].icons, std::vector<std::string> { "view-list-symbolic" });
    EXPECT_EQ(rows.back().icons, std::vector<std::string> { "view-list-symbolic" });

    // Only the running version's header is marked.
    std::size_t marked = 0;
    for (const auto& row : rows)
        marked += row.current_class ? 1 : 0;
    EXPECT_EQ(marked, 1U);
}

TEST(ProviderPicture, MatchesProviderWordsExactly)
{
    struct Case {
        const char* name;
        std::string_view provider;
        bool has_picture;
    };
    static constexpr std::array kCases {
        Case { "google_drive", "google_drive", true },
        Case { "gdrive", "gdrive", true },
        Case { "drive", "drive", true },
        Case { "onedrive", "onedrive", true },
        Case { "one_drive", "one_drive", true },
        Case { "other letter case", "Google_Drive", false },
        Case { "empty", "", false },
        Case { "other service", "dropbox", false },
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.name);
        auto picture = theme::provider_picture(row.provider, 36);
        ASSERT_EQ(picture.has_value(), row.has_picture);
        if (picture) {
            auto held = GRef<GtkWidget>::ref_sink(*picture);
            EXPECT_TRUE(gtk_widget_has_css_class(held.get(), "quillmere-provider-icon"));
        } else {
            EXPECT_EQ(picture.error().message(), "provedor sem ícone: " + std::string(row.provider));
        }
    }
}

TEST(PictureFromPng, AsksForTheGivenSizeWhateverTheImagesOwn)
{
    auto picture = theme::picture_from_png(theme::brand_logo_png(), 28, "quillmere-logo");
    ASSERT_TRUE(picture.has_value()) << picture.error().message();
    auto held = GRef<GtkWidget>::ref_sink(*picture);
    int width = 0;
    int height = 0;
    // Reads the requested size, not an allocated one, so no layout pass is needed.
    gtk_widget_get_size_request(held.get(), &width, &height);
    EXPECT_EQ(width, 28);
    EXPECT_EQ(height, 28);
    EXPECT_TRUE(gtk_widget_has_css_class(held.get(), "quillmere-logo"));

    // Only two bytes are given; the other six are zero.
    const std::array<std::byte, 8> not_png { std::byte { 'n' }, std::byte { 'o' } };
    const auto broken = theme::picture_from_png(not_png, 28, "quillmere-logo");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().message(), "PNG de marca inválido");
}
