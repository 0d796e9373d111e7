// The keyboard focus is seen: a focused control is drawn differently from the same control unfocused,
// with the program's stylesheet on the real toolkit, read back pixel by pixel.
#include <adwaita.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gtk_util.hpp"
#include "support/main_loop.hpp"
#include "theme/theme.hpp"

using kestrun_cloud_sync::GRef;
using namespace std::chrono_literals;

namespace {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes; // B, G, R, A per pixel (premultiplied)

    [[nodiscard]] std::array<int, 3> rgb(int x, int y) const
    {
        const std::size_t at
            = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x))
            * 4;
        return { bytes[at + 2], bytes[at + 1], bytes[at] };
    }
};

// The window drawn as the toolkit draws it, through a renderer of our own (Xvfb has no GL).
Picture render(GtkWidget* window)
{
    Picture picture;
    picture.width = gtk_widget_get_width(window);
    picture.height = gtk_widget_get_height(window);
    auto paintable = GRef<GdkPaintable>::adopt(gtk_widget_paintable_new(window));
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable.get(), snapshot, picture.width, picture.height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    if (node == nullptr)
        return picture;
    GskRenderer* renderer = gsk_cairo_renderer_new();
    if (gsk_renderer_realize(renderer, nullptr, nullptr) == TRUE) {
        const graphene_rect_t bounds
            = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(picture.width), static_cast<float>(picture.height));
        GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
        picture.bytes.resize(
            static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 4);
        gdk_texture_download(texture, picture.bytes.data(), static_cast<gsize>(picture.width) * 4);
        g_object_unref(texture);
        gsk_renderer_unrealize(renderer);
    }
    g_object_unref(renderer);
    gsk_render_node_unref(node);
    return picture;
}

// Pixels near the focus ring's colour in the button's box widened by the ring's reach.
int ring_pixels(const Picture& picture, GtkWidget* button, GtkWidget* window)
{
    graphene_rect_t box;
    if (gtk_widget_compute_bounds(button, window, &box) != TRUE)
        return -1;
    constexpr int kReach = 5;
    int count = 0;
    for (int y = static_cast<int>(box.origin.y) - kReach;
         y < static_cast<int>(box.origin.y + box.size.height) + kReach; ++y) {
        for (int x = static_cast<int>(box.origin.x) - kReach;
             x < static_cast<int>(box.origin.x + box.size.width) + kReach; ++x) {
            if (x < 0 || y < 0 || x >= picture.width || y >= picture.height)
                continue;
            const auto [r, g, b] = picture.rgb(x, y);
            // #33d4f0, with room for the edges' blending.
            if (std::abs(r - 0x33) < 40 && std::abs(g - 0xd4) < 40 && std::abs(b - 0xf0) < 40)
                ++count;
        }
    }
    return count;
}

} // namespace

TEST(FocusRing, AFocusedControlIsDrawnWithARingTheSameUnfocusedOneLacks)
{
    kestrun_cloud_sync::theme::apply();
    struct Row {
        const char* name;
        std::vector<const char*> classes;
    };
    // The card buttons ("Abrir pasta", "Remover"), the connect buttons, the header's flat ones.
    const std::array rows {
        Row { "ghost button", { "quillmere-btn", "quillmere-btn-ghost" } },
        Row { "primary button", { "quillmere-btn", "quillmere-btn-primary" } },
        Row { "secondary button", { "quillmere-btn", "quillmere-btn-secondary" } },
        Row { "flat button", { "flat" } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GtkWidget* window = gtk_window_new();
        gtk_widget_add_css_class(window, "quillmere-window");
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
        gtk_widget_set_margin_top(box, 20);
        gtk_widget_set_margin_bottom(box, 20);
        gtk_widget_set_margin_start(box, 20);
        gtk_widget_set_margin_end(box, 20);
        std::array<GtkWidget*, 2> buttons {};
        for (auto& button : buttons) {
            button = gtk_button_new_with_label("Remover");
            for (const char* css : row.classes)
                gtk_widget_add_css_class(button, css);
            gtk_box_append(GTK_BOX(box), button);
        }
        gtk_window_set_child(GTK_WINDOW(window), box);
        gtk_window_present(GTK_WINDOW(window));
        ASSERT_TRUE(kestrun_test::pump_until(
            [&] { return gtk_widget_get_mapped(buttons[1]) == TRUE && gtk_widget_get_width(buttons[1]) > 0; },
            10s));

        // Focus as the keyboard gives it: Tab makes the window show where the focus is.
        gtk_window_set_focus_visible(GTK_WINDOW(window), TRUE);
        gtk_widget_grab_focus(buttons[0]);
        kestrun_test::pump_for(100ms);
        // A window the X server never made active (no window manager here) marks no focus; the state
        // is then set as the toolkit sets it in an active window.
        const auto focus_flags
            = static_cast<GtkStateFlags>(GTK_STATE_FLAG_FOCUSED | GTK_STATE_FLAG_FOCUS_VISIBLE);
        if ((gtk_widget_get_state_flags(buttons[0]) & GTK_STATE_FLAG_FOCUS_VISIBLE) == 0)
            gtk_widget_set_state_flags(buttons[0], focus_flags, FALSE);
        kestrun_test::pump_for(100ms);

        const Picture picture = render(window);
        ASSERT_FALSE(picture.bytes.empty());
        const int focused = ring_pixels(picture, buttons[0], window);
        const int unfocused = ring_pixels(picture, buttons[1], window);
        EXPECT_GT(focused, 40) << "focused " << focused << ", unfocused " << unfocused;
        EXPECT_EQ(unfocused, 0) << "focused " << focused << ", unfocused " << unfocused;
        gtk_window_destroy(GTK_WINDOW(window));
        kestrun_test::pump_for(20ms);
    }
}
