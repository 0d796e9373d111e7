#pragma once

#include <adwaita.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/main_loop.hpp"

// Helpers for driving pages and dialogs in this process under the test's X server.
namespace page_test {

using kestrun_test::pump_for;
using kestrun_test::pump_until;

// Every widget below (and including) `root`, in tree order.
[[nodiscard]] std::vector<GtkWidget*> descendants(GtkWidget* root);
// The texts of the labels below `root`, in tree order.
[[nodiscard]] std::vector<std::string> label_texts(GtkWidget* root);
[[nodiscard]] bool has_label(GtkWidget* root, const std::string& text);
// The buttons (not check buttons) below `root` with this label, in tree order.
[[nodiscard]] std::vector<GtkWidget*> buttons_labelled(GtkWidget* root, const std::string& label);
// The check buttons below `root`, in tree order.
[[nodiscard]] std::vector<GtkCheckButton*> check_buttons(GtkWidget* root);
[[nodiscard]] GtkCheckButton* check_labelled(GtkWidget* root, const std::string& label);
// The open top-level window with this title, if any.
[[nodiscard]] GtkWindow* window_titled(const std::string& title);
// Clicks as a user would (the button's "clicked" with its sensitivity respected).
void click(GtkWidget* button);

// A window of the theme's own look holding `child`, presented.
[[nodiscard]] GtkWindow* show_in_window(GtkWidget* child, const std::string& title, int width, int height);
// Takes a picture of the mapped window with this title (X11 `import`), kept under the build's
// test-artefacts folder; an empty path when it could not be taken.
[[nodiscard]] std::filesystem::path screenshot(const std::string& title, const std::string& file);

struct Rgb {
    int r, g, b;
};
// Counts the pixels of the picture within `tolerance` of `colour` on every channel.
[[nodiscard]] long count_pixels(const std::filesystem::path& picture, Rgb colour, int tolerance);
// Counts the pixels whose channels all lie between `low` and `high`.
[[nodiscard]] long count_pixels_between(const std::filesystem::path& picture, Rgb low, Rgb high);
[[nodiscard]] long pixel_total(const std::filesystem::path& picture);

} // namespace page_test
