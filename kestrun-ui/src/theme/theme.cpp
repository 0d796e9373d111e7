/*
 * Serves pictures and a stylesheet out of the resource bundle linked into the program, and turns
 * PNG bytes into GTK widgets. Lookups give plain byte spans, empty when the resource is missing;
 * picture_from_png decodes such a span into a texture and wraps it in a sized, labelled picture
 * widget, and provider_picture chooses the resource by provider name and builds on that. The
 * widget functions and apply use GTK, so they belong on its main thread.
 */
#include "theme/theme.hpp"

#include <adwaita.h>
#include <fmt/format.h>
#include <gio/gio.h>

#include "gtk_util.hpp"
#include "kestrun/core/log.hpp"

// Made by glib-compile-resources; calling it also keeps the bundle in the link.
extern "C" GResource* kestrun_ui_get_resource();

namespace kestrun_cloud_sync::theme {

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_sync::theme";
    constexpr const char* kResourceRoot = "/com/kestrun/CloudSync/";

    // A resource of the bundle compiled into the program; its bytes are never freed.
    std::span<const std::byte> resource(const char* name)
    {
        const std::string path = std::string(kResourceRoot) + name;
        GBytes* bytes = g_resource_lookup_data(
            kestrun_ui_get_resource(), path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        if (bytes == nullptr)
            return {};
        gsize size = 0;
        const auto* data = static_cast<const std::byte*>(g_bytes_get_data(bytes, &size));
        return { data, size };
    }

} // namespace

std::span<const std::byte> brand_logo_png()
{
    // Looked up on the first call only; later calls give the same span.
    static const auto bytes = resource("pictures/brand-logo.png");
    return bytes;
}

std::span<const std::byte> tray_icon_png()
{
    static const auto bytes = resource("pictures/tray-icon.png");
    return bytes;
}

void apply()
{
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        kestrun_core::log::warn(kTarget, "Display GTK indisponível — tema não aplicado");
        return;
    }
    // The stylesheet paints dark surfaces; the toolkit's own texts must then be light.
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_FORCE_DARK);
    static const auto stylesheet = resource("style.css");
    // The display takes its own reference when the provider is added, so this one may end with the
    // function.
    auto provider = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
    // The length is passed because the resource bytes need not end in a NUL.
    gtk_css_provider_load_from_data(provider.get(), reinterpret_cast<const char*>(stylesheet.data()),
        static_cast<gssize>(stylesheet.size()));
    gtk_style_context_add_provider_for_display(
        display, GTK_STYLE_PROVIDER(provider.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

kestrun_core::Result<GtkWidget*> picture_from_png(
    std::span<const std::byte> png, int size, const char* css_class, const char* accessible_name)
{
    // Copies the PNG, so the caller's span need not outlive this call.
    const kestrun_core::GBytesPtr bytes(g_bytes_new(png.data(), png.size()));
    GError* error = nullptr;
    auto texture = GRef<GdkTexture>::adopt(gdk_texture_new_from_bytes(bytes.get(), &error));
    if (!texture) {
        // The message is read before g_clear_error frees the error that holds it. An empty span
        // ends up here as well, since it does not decode.
        kestrun_core::Error failure("PNG de marca inválido", { error != nullptr ? error->message : "" });
        g_clear_error(&error);
        return std::unexpected(std::move(failure));
    }
    // The widget holds its own reference to the texture. It is returned floating, for the
    // container it is put into to take over.
    GtkWidget* picture = gtk_picture_new_for_paintable(GDK_PAINTABLE(texture.get()));
    gtk_picture_set_content_fit(GTK_PICTURE(picture), GTK_CONTENT_FIT_CONTAIN);
    // Without this the picture's natural size would be its minimum, and a large PNG would outgrow
    // the requested size.
    gtk_picture_set_can_shrink(GTK_PICTURE(picture), TRUE);
    gtk_widget_set_size_request(picture, size, size);
    gtk_widget_add_css_class(picture, css_class);
    // Screen readers say what the picture shows, not "GtkPicture".
    gtk_accessible_update_property(
        GTK_ACCESSIBLE(picture), GTK_ACCESSIBLE_PROPERTY_LABEL, accessible_name, -1);
    return picture;
}

kestrun_core::Result<GtkWidget*> provider_picture(std::string_view provider, int size)
{
    const char* name = nullptr;
    const char* shows = nullptr;
    // The match is exact and case-sensitive: "gdrive" is found, "GDrive" ends in the error below.
    if (provider == "drive" || provider == "gdrive" || provider == "google_drive") {
        name = "pictures/google-drive.png";
        shows = "Google Drive";
    } else if (provider == "onedrive" || provider == "one_drive") {
        name = "pictures/onedrive.png";
        shows = "OneDrive";
    } else {
        return std::unexpected(kestrun_core::Error(fmt::format("provedor sem ícone: {}", provider)));
    }
    // Built with the default accessible name, that of the program's logo, which the update below
    // replaces with the provider's.
    auto picture = picture_from_png(resource(name), size, "quillmere-provider-icon");
    if (picture)
        gtk_accessible_update_property(GTK_ACCESSIBLE(*picture), GTK_ACCESSIBLE_PROPERTY_LABEL, shows, -1);
    return picture;
}

} // namespace kestrun_cloud_sync::theme
