/*
 * Looks for a newer release and tells the user about it through a banner, plus either a dialog or
 * a desktop notification. Both schedule overloads go through start_check, which reads the
 * preferences, runs the check and passes a release worth announcing to present_update. That call
 * fills the state shared by the banner's buttons and the dialog's answers, so it has to come
 * before a download or a dismissal can do anything. Declining writes the version to the
 * configuration file, where the next start_check reads it back to decide whether to stay quiet.
 */
#include "update_ui/update_ui.hpp"

#include <array>
#include <fmt/format.h>
#include <gio/gio.h>

#include "gtk_util.hpp"
#include "kestrun/core/config.hpp"
#include "kestrun/core/desktop_notify.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/core/thread.hpp"
#include "pages/prefs_page.hpp"
#include "runtime_ui.hpp"
#include "widget_template.hpp"

namespace kestrun_cloud_sync::update_ui {

namespace log = kestrun_core::log;
namespace update = kestrun_core::update;
using kestrun_core::AppConfig;
using kestrun_core::AppPaths;

// Shared by UpdateChrome, the button closures and an open dialog, so it lives as long as the last
// of them. The widget pointers hold no reference of their own. `shown` stays empty until
// present_update stores a release, and a later call replaces it.
struct UpdateChrome::State {
    ClientSlot slot;
    GtkWidget* root = nullptr;
    GtkWidget* banner = nullptr;
    GtkWidget* title = nullptr;
    GtkWidget* dismiss = nullptr;
    std::optional<UpdateInfo> shown;

    // The banner area goes away whether or not the dismissal can be saved. The service
    // configuration is reloaded only after a successful write, since otherwise nothing on disk has
    // changed.
    void decline()
    {
        gtk_widget_set_visible(root, FALSE);
        if (shown && dismiss_version(shown->version))
            pages::reload_service_config(slot);
    }
};

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_sync::update_ui";
    constexpr int kNotifyShownMs = 12000;
    // "quillmere-update-notify" cut to the 15 bytes Linux keeps for a thread name.
    constexpr const char* kNotifyThread = "quillmere-updat";

    // True when the launch was accepted. The null error argument means that a failure is known
    // only by this result, which open_download uses to move on to the next address.
    bool open_address(const std::string& address)
    {
        return g_app_info_launch_default_for_uri(address.c_str(), nullptr, nullptr) != FALSE;
    }

    // The download, else the page; a second failure leaves the click unanswered.
    void open_download(const UpdateInfo& info)
    {
        if (!open_address(info.download_url))
            static_cast<void>(open_address(info.page_url));
    }

    // Asks what to do about one release; the answer arrives later through the "response" signal,
    // so this returns while the dialog is still open.
    void show_dialog(
        const std::shared_ptr<UpdateChrome::State>& state, GtkWindow* window, const UpdateInfo& info)
    {
        const std::string body = dialog_body(info);
        GtkWidget* dialog = adw_message_dialog_new(window, "Atualização disponível", body.c_str());
        AdwMessageDialog* message = ADW_MESSAGE_DIALOG(dialog);
        adw_message_dialog_add_response(message, "later", "Agora não");
        adw_message_dialog_add_response(message, "page", "Abrir página");
        adw_message_dialog_add_response(message, "download", "Baixar AppImage");
        adw_message_dialog_set_response_appearance(message, "download", ADW_RESPONSE_SUGGESTED);
        adw_message_dialog_set_default_response(message, "download");
        // Closing the dialog (Escape included) counts as "later".
        adw_message_dialog_set_close_response(message, "later");
        // `info` is captured by copy because the caller's reference may be gone by the time the
        // user answers. Only "later" hides the banner and records the dismissal, which includes
        // closing with Escape; the other two answers leave the banner in place. The strings
        // compared here must match the response ids added above.
        connect(dialog, "response", [state, info](AdwMessageDialog*, const char* response) {
            const std::string_view chosen(response);
            if (chosen == "later")
                state->decline();
            else if (chosen == "download")
                open_download(info);
            else if (chosen == "page")
                static_cast<void>(open_address(info.page_url));
        });
        gtk_window_present(GTK_WINDOW(dialog));
    }

    // The banner area's widgets are a template (ui/update-banner.ui).
    GType update_banner_type()
    {
        // These names must match the ids in the template, and the constructor looks the children
        // up by the same strings.
        static constexpr std::array<const char*, 4> kChildren { "banner", "title", "download", "dismiss" };
        static const WidgetTemplate shape { .type_name = "KestrunUpdateBanner",
            .parent = &gtk_box_get_type,
            .resource = "/com/kestrun/CloudSync/ui/update-banner.ui",
            .children = kChildren };
        return register_template_type(shape);
    }

} // namespace

UpdateChrome::UpdateChrome(ClientSlot slot)
    : state_(std::make_shared<State>())
{
    state_->slot = std::move(slot);
    // A new widget starts with a floating reference, which the container that receives root()
    // takes over; the state adds none.
    state_->root = GTK_WIDGET(g_object_new(update_banner_type(), nullptr));
    state_->banner = template_child(state_->root, "banner");
    state_->title = template_child(state_->root, "title");
    GtkWidget* download = template_child(state_->root, "download");
    state_->dismiss = template_child(state_->root, "dismiss");

    // The closures hold the state; the state holds the widgets only as pointers, so no cycle.
    connect(download, "clicked", [state = state_](GtkButton*) {
        // Before the first present_update there is no release to open, so a click does nothing. A
        // download leaves the banner visible.
        if (state->shown)
            open_download(*state->shown);
    });
    connect(state_->dismiss, "clicked", [state = state_](GtkButton*) { state->decline(); });
}

GtkWidget* UpdateChrome::root() const
{
    return state_->root;
}
GtkWidget* UpdateChrome::banner() const
{
    return state_->banner;
}
GtkWidget* UpdateChrome::dismiss_button() const
{
    return state_->dismiss;
}
std::string UpdateChrome::title() const
{
    return gtk_label_get_text(GTK_LABEL(state_->title));
}

std::string dialog_body(const UpdateInfo& info, const UpdateSite& site)
{
    // Notes made only of white space count as missing, so "  \n" leads to the text with the
    // product page below. Otherwise the notes are inserted as they came, untrimmed.
    if (!kestrun_core::trim_white_space(info.notes).empty())
        return fmt::format("Há uma nova versão do Quillmere ({}) — você tem {}.\n\n{}", info.version,
            info.running_version, info.notes);
    return fmt::format(
        "Há uma nova versão do Quillmere ({}) na pasta de downloads da Kestrun.\nVocê está com "
        "a {}.\n\nBaixe o AppImage em {} e substitua o arquivo atual.",
        info.version, info.running_version, site.product_page_url());
}

bool desktop_notify(const std::string& summary, const std::string& body)
{
    // Texts from the download site reach the body: a service that reads markup gets them escaped.
    return kestrun_core::desktop_notify::send(
        { .summary = kestrun_core::to_valid_utf8(summary),
            .body = kestrun_core::to_valid_utf8(body),
            .markup_body = kestrun_core::desktop_notify::escape_markup(body),
            .expire_timeout_ms = kNotifyShownMs })
        .has_value();
}

void notify_in_background(const UpdateInfo& info, const UpdateSite& site)
{
    // The text is built before the thread starts and moved into it, so the thread never touches
    // `info` or `site`, which may be gone by then.
    std::string body = fmt::format("A versão {} está disponível. Abra o Quillmere ou baixe em {}.",
        info.version, site.product_page_url());
    auto started = kestrun_core::start_detached_thread(kNotifyThread,
        [body = std::move(body)] { static_cast<void>(desktop_notify("Atualização do Quillmere", body)); });
    // No thread, no notification: the banner still waits in the window.
    if (!started)
        log::warn(kTarget, "notificação de atualização não enviada", { { "error", started.error() } });
}

// Loads the whole configuration, changes one field and writes it back, so the other loaded
// settings are kept. False means nothing was recorded: the paths, the load or the save failed, and
// only a failed save is logged here.
bool dismiss_version(const std::string& version)
{
    auto paths = AppPaths::resolve();
    if (!paths)
        return false;
    auto config = AppConfig::load(*paths);
    if (!config)
        return false;
    config->dismissed_update_version = version;
    if (auto saved = config->save(*paths); !saved) {
        log::warn(kTarget, "falha ao gravar update dispensado",
            { { "error", kestrun_core::Error(saved.error()) } });
        return false;
    }
    log::info(kTarget, "atualização dispensada até nova versão", { { "version", version } });
    return true;
}

// Must run on the main thread, as it changes widgets. `window` is used only for the dialog, so it
// may be null when `hidden` is true.
void present_update(
    const std::shared_ptr<UpdateChrome>& chrome, GtkWindow* window, const UpdateInfo& info, bool hidden)
{
    assert_main_thread();
    const auto& state = chrome->state_;
    // Stored before anything becomes visible, so that the download button and a dismissal act on
    // the release being announced.
    state->shown = info;
    const std::string title
        = fmt::format("Nova versão {} disponível — você tem {}", info.version, info.running_version);
    gtk_label_set_text(GTK_LABEL(state->title), title.c_str());
    gtk_widget_set_tooltip_text(state->title, title.c_str());
    // Shown in the hidden case too, so the banner is already there when the user opens the window.
    gtk_widget_set_visible(state->root, TRUE);
    log::info(kTarget, "aviso de atualização exibido",
        { { "remote", info.version }, { "local", info.running_version },
            { "source", update::source_name(info.source) } });
    if (hidden)
        notify_in_background(info);
    else
        show_dialog(state, window, info);
}

namespace {

    // Starts the check anchored on `anchor`: its answer is dropped once the anchor is gone.
    template <class Anchor, class Present>
    void start_check(Anchor* anchor, bool hidden, UpdateSite site, const Present& present)
    {
        assert_main_thread();
        if (auto paths = AppPaths::resolve()) {
            // Only a configuration that loads and has the check switched off stops here. If the
            // paths or the file can't be read, the check goes ahead.
            if (auto config = AppConfig::load(*paths); config && !config->check_updates) {
                log::debug(kTarget, "verificação de update desligada nas preferências");
                return;
            }
        }
        // Read once before the check starts and captured by value, so a dismissal saved while the
        // check is running is not seen by this round. It stays empty when the configuration can't
        // be loaded.
        std::optional<std::string> dismissed;
        if (auto paths = AppPaths::resolve()) {
            if (auto config = AppConfig::load(*paths))
                dismissed = config->dismissed_update_version;
        }
        runtime_ui::spawn_ui(
            anchor,
            [site = std::move(site)] {
                return update::check_for_update_against(update::kRunningVersion, site);
            },
            [hidden, dismissed, present](
                Anchor* shown_in, kestrun_core::Result<update::CheckOutcome> outcome) {
                // The outcome has two layers: the outer one is empty when the check failed, the
                // inner one when it succeeded but found nothing to offer. Only **outcome is an
                // actual release, so both tests must come before it is read.
                if (!outcome) {
                    log::warn(
                        kTarget, "não foi possível verificar atualização", { { "error", outcome.error() } });
                    return;
                }
                if (!*outcome) {
                    log::debug(
                        kTarget, "sem atualização disponível", { { "local", update::kRunningVersion } });
                    return;
                }
                if (!update::should_announce(**outcome, dismissed)) {
                    log::debug(kTarget, "update ignorado (já dispensado pelo usuário)",
                        { { "version", (*outcome)->version } });
                    return;
                }
                present(shown_in, **outcome, hidden);
            });
    }

} // namespace

void schedule(const std::shared_ptr<UpdateChrome>& chrome, GtkWindow* window, bool hidden, UpdateSite site)
{
    // The window is the anchor here, and `hidden` keeps the value it had when the check was
    // scheduled, even if the window is shown or hidden meanwhile.
    start_check(
        window, hidden, std::move(site), [chrome](GtkWindow* shown_in, const UpdateInfo& info, bool quiet) {
            present_update(chrome, shown_in, info, quiet);
        });
}

void schedule(const std::shared_ptr<UpdateChrome>& chrome, std::function<GtkWindow*()> shown_window,
    bool hidden, UpdateSite site)
{
    // Anchored on the banner area because there may be no window yet when the check is scheduled.
    // Holding `chrome` keeps the state alive but not its widgets, so the anchor is what guards
    // against presenting into a destroyed banner.
    start_check(chrome->root(), hidden, std::move(site),
        [chrome, shown_window = std::move(shown_window)](GtkWidget*, const UpdateInfo& info, bool quiet) {
            // Asked only when the answer arrives, so a window opened or closed during the check is
            // taken into account. With `hidden` false and a null window, `quiet || window ==
            // nullptr` is true: the user gets a notification, and present_update never uses the
            // null pointer.
            GtkWindow* window = shown_window();
            present_update(chrome, window, info, quiet || window == nullptr);
        });
}

} // namespace kestrun_cloud_sync::update_ui
