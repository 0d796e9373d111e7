#pragma once

#include <cstdint>
#include <gtk/gtk.h>
#include <optional>
#include <string>
#include <string_view>

#include "dbus_client.hpp"
#include "kestrun/core/config.hpp"

// The Preferences tab: the global settings of config.toml, the autostart entry, the purge of every
// local copy, and the maker's site.
namespace kestrun_cloud_sync::pages {

// What the page's widgets hold when "Salvar preferências" is pressed.
struct PrefsForm {
    bool autostart = true;
    bool check_updates = true;
    std::optional<unsigned> locale_item; // 0 "auto", 1 "pt-BR", 2 "en"; none when nothing is selected
    std::string bandwidth_limit;
    std::string mirror_interval;
    std::string mount_timeout;
    std::string rclone_path;
};

// An unsigned 64-bit decimal: an optional "+", then digits only; none for anything else or overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// The drop-down item a stored locale selects (exact spellings only).
[[nodiscard]] unsigned locale_item(std::string_view locale);

// Changes the configuration as the form says; accounts and the other keys stay as they are.
void apply_form(kestrun_core::AppConfig& config, const PrefsForm& form);

// What the page shows for a stored configuration.
[[nodiscard]] PrefsForm form_of(const kestrun_core::AppConfig& config);

// Changes only the settings whose fields differ between `form` and `shown` (what the page showed):
// a value written meanwhile by the service or by hand stays unless the user changed that field.
void apply_changes(kestrun_core::AppConfig& config, const PrefsForm& form, const PrefsForm& shown);

// Why a typed "Caminho do rclone" cannot be the program the service runs (not absolute, missing, not a
// file, not executable); none when it can. An empty text means "the rclone on PATH" and is fine.
[[nodiscard]] std::optional<std::string> rclone_path_problem(const std::string& typed);

struct SaveOutcome {
    std::string status; // for the page's status line
    bool saved = false; // config.toml was written
    // The stored values after their floors, when saved.
    std::uint64_t mirror_interval_secs = 0;
    std::uint64_t mount_timeout_secs = 0;
    // The rclone path or the cycle interval changed: the service reads them only when it starts, so it
    // must be started again; `restart_what` says what changed, for the window's notice.
    bool restart_engine = false;
    std::string restart_what {};
    // A typed rclone path that was not saved, and why (the stored one stays in force).
    std::string rclone_refused {};
    // What config.toml holds after the save, for the page to show.
    std::optional<kestrun_core::AppConfig> stored {};
};

// What "Apagar todos os dados locais do Quillmere" asks, and what it says once done: every account is
// unlinked, and what the cloud does not hold yet stays in the folders.
inline constexpr const char* kPurgeDialogBody
    = "Todas as contas serão desvinculadas do Quillmere. Das pastas espelhadas (~/GoogleDrive, ~/OneDrive) "
      "saem os arquivos que já estão iguais na nuvem; ficam nelas os arquivos ainda não enviados e os "
      "conflitos em aberto (na pasta .kestrun-conflicts de cada uma). O índice de sync e os registros do "
      "Quillmere neste PC são apagados. Os arquivos na nuvem não são tocados. Isso não pode ser desfeito.";
inline constexpr const char* kPurgedText
    = "Dados locais apagados e todas as contas desvinculadas. Arquivos ainda não enviados e conflitos em "
      "aberto, se havia, ficaram nas pastas ~/GoogleDrive e ~/OneDrive. Revogue o acesso OAuth no "
      "Google/Microsoft se desejar.";

// The style class of a tab page that scrolls what it must itself (the window wraps no scroller round it).
inline constexpr const char* kScrollsItself = "quillmere-scrolls-itself";

// The save: reads config.toml again (so accounts written meanwhile survive), applies the form, writes
// the file, fixes the message language and the autostart entry. With `shown`, only the fields the user
// changed from it are applied. A rclone path that cannot run is never stored.
[[nodiscard]] SaveOutcome save_preferences(
    const PrefsForm& form, const std::optional<PrefsForm>& shown = std::nullopt);

// Asks a running service to read config.toml again, without waiting for it: the service would
// otherwise write its older copy back over the file at its next change.
void reload_service_config(const ClientSlot& slot);

struct PreferencesPage {
    // Builds the page with the values of config.toml (the defaults when it cannot be read): the form in
    // a scrolled window, with the save button and its status line below it, always in view.
    [[nodiscard]] static GtkWidget* with_client(ClientSlot slot);
};

} // namespace kestrun_cloud_sync::pages
