#pragma once

#include <adwaita.h>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/main_loop.hpp"

// What the accounts tests share: one X server per test program, running the main loop until something
// shows, and reading widgets back.
namespace kestrun_test::pages {

using kestrun_test::pump_for;
using kestrun_test::pump_until;

[[nodiscard]] std::string text_of(GtkLabel* label);
[[nodiscard]] std::string text_of(GtkProgressBar* bar);
[[nodiscard]] bool shown(GtkWidget* widget);
[[nodiscard]] bool sensitive(GtkWidget* widget);

// Every widget below `root` (itself included) for which `match` holds, in tree order.
[[nodiscard]] std::vector<GtkWidget*> find_all(GtkWidget* root, const std::function<bool(GtkWidget*)>& match);
[[nodiscard]] GtkWidget* find_first(GtkWidget* root, const std::function<bool(GtkWidget*)>& match);
// The button whose own label, or a label inside it, reads `text`.
[[nodiscard]] GtkWidget* button_labelled(GtkWidget* root, const std::string& text);
// What a click on a button makes it do (a click on an insensitive button still goes through).
void click(GtkWidget* button);
// The toplevel windows whose title is `title`.
[[nodiscard]] std::vector<GtkWindow*> windows_titled(const std::string& title);

} // namespace kestrun_test::pages
