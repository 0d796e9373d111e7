#pragma once

#include <gtk/gtk.h>
#include <span>
#include <string_view>

#include "kestrun/core/result.hpp"

// The program's own dark look and built-in pictures, both stored in the program's resource bundle.
namespace kestrun_cloud_sync::theme {

// The built-in pictures, as PNG bytes that live as long as the program.
[[nodiscard]] std::span<const std::byte> brand_logo_png();
[[nodiscard]] std::span<const std::byte> tray_icon_png();

// Installs the stylesheet for the whole default display, above the theme's own rules. Without a
// display it only logs a warning.
void apply();

// A picture widget of size × size pixels showing the PNG (whole, aspect kept), with the style class;
// screen readers read `accessible_name`.
[[nodiscard]] kestrun_core::Result<GtkWidget*> picture_from_png(std::span<const std::byte> png, int size,
    const char* css_class, const char* accessible_name = "Logotipo do Quillmere");

// What screen readers call the maker's logo (the footer's and the preferences').
inline constexpr const char* kMakerLogoName = "Logotipo da Kestrun";

// The cloud provider's icon: "drive"/"gdrive"/"google_drive" or "onedrive"/"one_drive", exactly.
[[nodiscard]] kestrun_core::Result<GtkWidget*> provider_picture(std::string_view provider, int size);

} // namespace kestrun_cloud_sync::theme
