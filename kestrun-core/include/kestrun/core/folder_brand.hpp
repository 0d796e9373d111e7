#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "kestrun/core/config.hpp"
#include "kestrun/core/error.hpp"
#include "kestrun/core/paths.hpp"

// Makes a provider's cloud folder look like one on the desktop: its icon as the folder's custom icon,
// a ".directory" entry naming it, and a GTK bookmark.
namespace kestrun_core {

// What a provider's cloud folder looks like.
struct CloudBrand {
    std::string_view folder_name; // under the home directory
    std::string_view icon_file_name; // under the data directory's "icons"
    std::string_view bookmark_label;
    std::span<const unsigned char> picture; // a 128x128 RGBA PNG
};

[[nodiscard]] const CloudBrand& google_drive_brand();
[[nodiscard]] const CloudBrand& onedrive_brand();
[[nodiscard]] const CloudBrand& cloud_brand(Provider provider);

// Whether the folder's custom icon is set again when an earlier call already set it on this same folder.
enum class IconRefresh : bool { Always, WhenChanged };

// Creates home / folder name and brands it; returns that path as built. Only creating the folder, the
// icons directory or writing the icon can fail; the rest is best effort. The icon goes to GIO's metadata
// store (a call to the desktop's metadata service, which may take a moment: keep it off the GTK main
// thread). With IconRefresh::WhenChanged it is set only when no earlier call set this icon on this
// folder (a folder made anew counts as new).
[[nodiscard]] CoreResult<std::filesystem::path> prepare_cloud_folder(
    const AppPaths& paths, const CloudBrand& brand, IconRefresh refresh = IconRefresh::Always);
[[nodiscard]] CoreResult<std::filesystem::path> prepare_cloud_folder(
    const AppPaths& paths, Provider provider, IconRefresh refresh = IconRefresh::Always);

} // namespace kestrun_core
