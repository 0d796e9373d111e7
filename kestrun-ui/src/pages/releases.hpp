#pragma once

#include <array>
#include <gtk/gtk.h>
#include <initializer_list>
#include <kestrun/core/version.hpp>
#include <span>
#include <string_view>

// The Releases tab: the built-in release notes, newest first, with the running version marked.
namespace kestrun_cloud_sync::pages::releases {

inline constexpr std::string_view kRunningVersion = kestrun_core::kVersion;

struct Release {
    std::string_view version;
    std::string_view date; // day/month/year
    std::string_view title;
    std::initializer_list<std::string_view> topics;
};

// The release table, newest first.
[[nodiscard]] std::span<const Release> table();

} // namespace kestrun_cloud_sync::pages::releases

namespace kestrun_cloud_sync::pages {

struct ReleasesPage {
    // The page's root widget (floating).
    [[nodiscard]] static GtkWidget* create();
};

} // namespace kestrun_cloud_sync::pages
