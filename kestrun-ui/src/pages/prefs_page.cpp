/*
 * Builds the preferences tab, loads config.toml into its fields and saves back what the user
 * changed. `with_client` finds the template's widgets, fills them through `form_of` and connects
 * the buttons, whose handlers share one `Widgets`. A save goes from `form()` to
 * `save_preferences`, which applies the fields that differ from `shown`; the outcome then refills
 * the fields, has the service reload and, for a new rclone path or mirror interval, asks for a
 * restart. Erasing local data is a separate path: a confirmation, then a job on the service.
 */
#include "pages/prefs_page.hpp"

#include <adwaita.h>
#include <array>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "gtk_util.hpp"
#include "kestrun/core/i18n.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/core/update.hpp"
#include "pages/autostart.hpp"
#include "pages/page_layout.hpp"
#include "pages/status_footer.hpp"
#include "runtime_ui.hpp"
#include "theme/theme.hpp"
#include "widget_template.hpp"

namespace kestrun_cloud_sync::pages {

namespace {

    namespace log = kestrun_core::log;
    using kestrun_core::AppConfig;
    using kestrun_core::AppPaths;

    constexpr std::string_view kTarget = "kestrun_cloud_sync::pages::preferences";
    constexpr const char* kPrivacyContact = "privacidade@kestrun.com";
    constexpr const char* kGooglePermissions = "https://myaccount.google.com/permissions";
    constexpr const char* kMicrosoftPermissions = "https://account.live.com/consent/Manage";
    constexpr const char* kEngineUnavailable = "Motor indisponível — abra o app com o daemon ativo.";

    std::string privacy_note()
    {
        std::string note
            = "Privacidade (LGPD)\n"
              "• Tokens OAuth ficam só na sua máquina (~/.config/rclone/rclone.conf), permissão 0600.\n"
              "• Índice de sync e logs: ~/.local/share/kestrun-cloud-sync/\n"
              "• Sem telemetria: o Quillmere não envia dados a servidores Kestrun.\n"
              "• Terceiros: Google e Microsoft (nuvem que você autorizar), via rclone.\n"
              "• Contato do controlador: ";
        note += kPrivacyContact;
        note += "\n• Ao remover uma conta, apagamos o espelho local e metadados. Revogue o acesso também em ";
        note += kGooglePermissions;
        note += " / ";
        note += kMicrosoftPermissions;
        note += ".";
        return note;
    }

    // The widgets the buttons read; owned by the page's widget tree.
    struct Widgets {
        // Asked for its current client at each use instead of keeping one here, since the service
        // can go away while the page lives.
        ClientSlot slot;
        GtkWidget* autostart = nullptr;
        GtkWidget* check_updates = nullptr;
        GtkWidget* locale = nullptr;
        GtkWidget* bandwidth = nullptr;
        GtkWidget* interval = nullptr;
        GtkWidget* timeout = nullptr;
        GtkWidget* rclone_path = nullptr;
        GtkWidget* rclone_problem = nullptr;
        GtkWidget* status = nullptr;
        // What the widgets showed of config.toml: a save writes only the fields changed from it.
        PrefsForm shown;

        // Shows what the file holds; the user's later changes are measured against it.
        void fill(const PrefsForm& stored)
        {
            // Taken from the file's values, not read back from the widgets, so `shown` and a later
            // `form()` differ just where the user edited.
            shown = stored;
            gtk_switch_set_active(GTK_SWITCH(autostart), stored.autostart ? TRUE : FALSE);
            gtk_switch_set_active(GTK_SWITCH(check_updates), stored.check_updates ? TRUE : FALSE);
            gtk_drop_down_set_selected(GTK_DROP_DOWN(locale), stored.locale_item.value_or(0));
            gtk_editable_set_text(GTK_EDITABLE(bandwidth), stored.bandwidth_limit.c_str());
            gtk_editable_set_text(GTK_EDITABLE(interval), stored.mirror_interval.c_str());
            gtk_editable_set_text(GTK_EDITABLE(timeout), stored.mount_timeout.c_str());
            gtk_editable_set_text(GTK_EDITABLE(rclone_path), stored.rclone_path.c_str());
            // The path just loaded replaces whatever was refused before, so the old mark must go.
            // A caller that wants a refused path marked does it after `fill`.
            mark_rclone("");
        }

        // A refused rclone path stays typed in its field, marked, with the reason below it and in
        // what a screen reader says of the field.
        void mark_rclone(const std::string& refused) const
        {
            // An empty `refused` clears the mark. The label, the style class and the two
            // accessible values are set and reset together, so what is seen and what is read aloud
            // agree.
            gtk_label_set_text(GTK_LABEL(rclone_problem), refused.c_str());
            gtk_widget_set_visible(rclone_problem, refused.empty() ? FALSE : TRUE);
            if (refused.empty()) {
                gtk_widget_remove_css_class(rclone_path, "error");
                gtk_accessible_reset_property(
                    GTK_ACCESSIBLE(rclone_path), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION);
                gtk_accessible_reset_state(GTK_ACCESSIBLE(rclone_path), GTK_ACCESSIBLE_STATE_INVALID);
                return;
            }
            gtk_widget_add_css_class(rclone_path, "error");
            gtk_accessible_update_property(
                GTK_ACCESSIBLE(rclone_path), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, refused.c_str(), -1);
            gtk_accessible_update_state(
                GTK_ACCESSIBLE(rclone_path), GTK_ACCESSIBLE_STATE_INVALID, GTK_ACCESSIBLE_INVALID_TRUE, -1);
        }

        [[nodiscard]] PrefsForm form() const
        {
            PrefsForm form;
            form.autostart = gtk_switch_get_active(GTK_SWITCH(autostart)) != FALSE;
            form.check_updates = gtk_switch_get_active(GTK_SWITCH(check_updates)) != FALSE;
            const guint selected = gtk_drop_down_get_selected(GTK_DROP_DOWN(locale));
            // With nothing selected `locale_item` stays empty, which `apply_fields` treats as item
            // 0, "auto".
            if (selected != GTK_INVALID_LIST_POSITION)
                form.locale_item = selected;
            form.bandwidth_limit = gtk_editable_get_text(GTK_EDITABLE(bandwidth));
            form.mirror_interval = gtk_editable_get_text(GTK_EDITABLE(interval));
            form.mount_timeout = gtk_editable_get_text(GTK_EDITABLE(timeout));
            form.rclone_path = gtk_editable_get_text(GTK_EDITABLE(rclone_path));
            return form;
        }

        // An empty line is hidden: screen readers would find a label without a name.
        void show(const std::string& text) const
        {
            gtk_label_set_text(GTK_LABEL(status), text.c_str());
            gtk_widget_set_visible(status, text.empty() ? FALSE : TRUE);
        }
    };

    // The page's widgets are a template (ui/preferences-page.ui).
    GType preferences_page_type()
    {
        // These names are the ids `with_client` passes to `template_child`. The size is written
        // out: a name added needs a higher count, and a name removed without lowering it would
        // leave a null entry at the end.
        static constexpr std::array<const char*, 17> kChildren { "title", "autostart", "check_updates_label",
            "check_updates", "locale", "bandwidth", "interval", "timeout", "rclone_path", "rclone_problem",
            "next_start", "privacy", "maker", "site", "purge", "save", "status" };
        static const WidgetTemplate shape { .type_name = "KestrunPreferencesPage",
            .parent = &gtk_box_get_type,
            .resource = "/com/kestrun/CloudSync/ui/preferences-page.ui",
            .children = kChildren };
        return register_template_type(shape);
    }

    // Looks the client up again although `confirm_purge` has done so, because the service may have
    // gone while the dialog was open. The job keeps its own copy of the client, and the answer is
    // written to the status label.
    void start_purge(const std::shared_ptr<Widgets>& widgets)
    {
        auto client = widgets->slot.current();
        if (!client) {
            widgets->show(kEngineUnavailable);
            return;
        }
        widgets->show("Apagando dados locais…");
        runtime_ui::spawn_ui(
            widgets->status, [client] { return client->purge_all_local_data(); },
            [](GtkWidget* status, const Result<void>& purged) {
                // The label is already visible from the progress message above, so replacing its
                // text is enough here.
                if (purged) {
                    gtk_label_set_text(GTK_LABEL(status), kPurgedText);
                    return;
                }
                log::warn(kTarget, "purge", { { "error", purged.error() } });
                gtk_label_set_text(
                    GTK_LABEL(status), ("Falha ao apagar: " + purged.error().message()).c_str());
            });
    }

    // The drop-down's own button is what takes the focus: it is named with the language it shows, not
    // "GtkToggleButton" with no value.
    void name_language_button(GtkWidget* drop_down)
    {
        const guint selected = gtk_drop_down_get_selected(GTK_DROP_DOWN(drop_down));
        const char* shown = "auto";
        // The name comes from the selected item's text. If the model is not a string list, or
        // nothing is selected, "auto" stands in; the null check below covers a position without a
        // string.
        if (GListModel* model = gtk_drop_down_get_model(GTK_DROP_DOWN(drop_down));
            model != nullptr && selected != GTK_INVALID_LIST_POSITION && GTK_IS_STRING_LIST(model))
            shown = gtk_string_list_get_string(GTK_STRING_LIST(model), selected);
        const std::string name = std::string("Idioma: ") + (shown != nullptr ? shown : "auto");
        // The button is looked for among the drop-down's direct children by its type, as it is a
        // part GTK creates itself and the template has no id for it.
        for (GtkWidget* child = gtk_widget_get_first_child(drop_down); child != nullptr;
             child = gtk_widget_get_next_sibling(child)) {
            if (GTK_IS_TOGGLE_BUTTON(child))
                name_for_readers(child, name);
        }
    }

    // Erasing every local copy cannot be undone: the user confirms it first.
    void confirm_purge(GtkWidget* button, const std::shared_ptr<Widgets>& widgets)
    {
        // Checked before the dialog opens, so that the user is not asked to confirm something that
        // cannot be started.
        if (!widgets->slot.current()) {
            widgets->show(kEngineUnavailable);
            return;
        }
        GtkRoot* root = gtk_widget_get_root(button);
        GtkWidget* dialog = adw_message_dialog_new(GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr,
            "Apagar todos os dados locais?", kPurgeDialogBody);
        AdwMessageDialog* message = ADW_MESSAGE_DIALOG(dialog);
        adw_message_dialog_add_response(message, "cancel", "Cancelar");
        adw_message_dialog_add_response(message, "purge", "Apagar dados locais");
        adw_message_dialog_set_response_appearance(message, "purge", ADW_RESPONSE_DESTRUCTIVE);
        // Both the default response and closing the dialog mean "cancel"; only choosing the
        // "purge" response reaches `start_purge`.
        adw_message_dialog_set_default_response(message, "cancel");
        adw_message_dialog_set_close_response(message, "cancel");
        connect(dialog, "response", G_OBJECT(widgets->status),
            [widgets](AdwMessageDialog*, const char* response) {
                if (std::string_view(response) == "purge")
                    start_purge(widgets);
            });
        gtk_window_present(GTK_WINDOW(dialog));
    }

} // namespace

// Accepts digits with at most one leading "+": "+45" gives 45, while "", "+", "-5", "4 5" and
// "45s" give none. Blanks are not trimmed.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and passes; a 6 makes the
        // limit 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The number is the position selected in the language drop-down, and `apply_fields` turns it back
// into text, so the two mappings must change together. Any other spelling gives 0, the automatic
// choice.
unsigned locale_item(std::string_view locale)
{
    if (locale == "pt-BR" || locale == "pt_BR" || locale == "pt")
        return 1;
    if (locale == "en-US" || locale == "en_US" || locale == "en")
        return 2;
    return 0;
}

namespace {

    // Applies the fields that differ from `shown`, every field without it; the rclone path only when
    // `with_rclone`.
    void apply_fields(AppConfig& config, const PrefsForm& form, const PrefsForm* shown, bool with_rclone)
    {
        // Compares one field, given as a member pointer, between the typed form and `shown`. A
        // null `shown` makes every field count as changed.
        const auto changed = [shown](const auto member, const PrefsForm& typed) {
            return shown == nullptr || shown->*member != typed.*member;
        };
        if (changed(&PrefsForm::autostart, form))
            config.autostart = form.autostart;
        if (changed(&PrefsForm::check_updates, form)) {
            config.check_updates = form.check_updates;
            // Turning the notice off also forgets which version was dismissed, so that choice does
            // not outlast the setting.
            if (!form.check_updates)
                config.dismissed_update_version.reset();
        }
        if (changed(&PrefsForm::locale_item, form)) {
            const unsigned item = form.locale_item.value_or(0);
            // One spelling is written for each item: a file with "pt" shows item 1 and keeps "pt"
            // until the user picks another language, as an unchanged field is not applied.
            config.locale = item == 1 ? "pt-BR" : item == 2 ? "en" : "auto";
        }
        if (changed(&PrefsForm::bandwidth_limit, form)) {
            // An empty field removes the limit from the configuration instead of storing an empty
            // string.
            if (form.bandwidth_limit.empty())
                config.bandwidth_limit.reset();
            else
                config.bandwidth_limit = form.bandwidth_limit;
        }
        if (changed(&PrefsForm::mirror_interval, form)) {
            // Text that is not a number leaves the stored interval as it was. A number under the
            // floor is raised: "10" stores 30, "45" stores 45.
            if (auto interval = parse_unsigned_decimal(form.mirror_interval))
                config.mirror_interval_secs = std::max<std::uint64_t>(*interval, 30);
        }
        if (changed(&PrefsForm::mount_timeout, form)) {
            // Same rule as the interval with a floor of 5: "2" stores 5, and unreadable text
            // changes nothing.
            if (auto timeout = parse_unsigned_decimal(form.mount_timeout))
                config.mount_timeout_secs = std::max<std::uint64_t>(*timeout, 5);
        }
        // A refused path skips just this field; the other changes of the same save are still
        // applied.
        if (with_rclone && changed(&PrefsForm::rclone_path, form)) {
            if (form.rclone_path.empty())
                config.rclone_path.reset();
            else
                config.rclone_path = std::filesystem::path(form.rclone_path);
        }
    }

} // namespace

// Applies every field, whatever the file held. Neither this nor `apply_changes` runs
// `rclone_path_problem`; `save_preferences` does that and holds the path back when it is refused.
void apply_form(AppConfig& config, const PrefsForm& form)
{
    apply_fields(config, form, nullptr, true);
}

void apply_changes(AppConfig& config, const PrefsForm& form, const PrefsForm& shown)
{
    apply_fields(config, form, &shown, true);
}

// The inverse of `apply_fields`, used to fill the page and to show what a save really stored.
// Values not set in the file become empty text, which `apply_fields` turns back into not set.
PrefsForm form_of(const AppConfig& config)
{
    PrefsForm form;
    form.autostart = config.autostart;
    form.check_updates = config.check_updates;
    form.locale_item = locale_item(config.locale);
    form.bandwidth_limit = config.bandwidth_limit.value_or("");
    form.mirror_interval = std::to_string(config.mirror_interval_secs);
    form.mount_timeout = std::to_string(config.mount_timeout_secs);
    // GTK takes only UTF-8 text, while a path can hold any bytes. If the conversion alters the
    // text, the file still keeps its own bytes as long as the user leaves the field alone, because
    // the typed text then equals `shown`.
    form.rclone_path = config.rclone_path ? kestrun_core::to_valid_utf8(config.rclone_path->string()) : "";
    return form;
}

// Returns the reason a path cannot be used, or none when it can. The tests go from the form of the
// path to the file itself, so the user gets the first reason that applies. An empty path passes,
// since it means that no path is set.
std::optional<std::string> rclone_path_problem(const std::string& typed)
{
    if (typed.empty())
        return std::nullopt;
    const std::filesystem::path path(typed);
    // The service resolves a relative path from a folder of its own, not this one.
    if (!path.is_absolute())
        return fmt::format("use o caminho completo, começando com “/” (não “{}”)", typed);
    struct stat info { };
    // `stat` follows symbolic links, so a link to a program is judged by its target, and a broken
    // link counts as a missing file.
    if (::stat(path.c_str(), &info) != 0)
        return fmt::format("o arquivo “{}” não existe", typed);
    if (!S_ISREG(info.st_mode))
        return fmt::format("“{}” não é um arquivo de programa", typed);
    // Asks for two things: that this process may execute the file, and that at least one execute
    // bit is set in its mode.
    if (::access(path.c_str(), X_OK) != 0 || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        return fmt::format("“{}” não é um programa executável", typed);
    return std::nullopt;
}

namespace {

    // The save's own words, in the program's current language: the old one until the file is saved,
    // the chosen one after.
    std::string say(std::string_view portuguese, std::string_view english)
    {
        return std::string(kestrun_core::i18n::current_locale() == kestrun_core::i18n::Locale::English
                ? english
                : portuguese);
    }

    bool is_english()
    {
        return kestrun_core::i18n::current_locale() == kestrun_core::i18n::Locale::English;
    }

    // A typed value the floor raised: what was typed and what was stored.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> raised(
        const std::string& typed, std::uint64_t stored)
    {
        // Gives a pair only when the stored number is higher than the typed one: "10" stored as 30
        // gives (10, 30), while "45" stored as 45, or text that is not a number, gives none.
        const auto value = parse_unsigned_decimal(typed);
        if (!value || *value >= stored)
            return std::nullopt;
        return std::pair(*value, stored);
    }

} // namespace

namespace {

    // The lines of the status that say what the save did beyond the autostart entry.
    void say_floors(std::vector<std::string>& lines, const PrefsForm& form, const AppConfig& stored)
    {
        if (const auto interval = raised(form.mirror_interval, stored.mirror_interval_secs)) {
            lines.push_back(
                fmt::format(fmt::runtime(say("Intervalo do espelho elevado de {} para o mínimo, {} segundos.",
                                "Mirror interval raised from {} to the minimum, {} seconds.")),
                    interval->first, interval->second));
        }
        if (const auto timeout = raised(form.mount_timeout, stored.mount_timeout_secs)) {
            lines.push_back(
                fmt::format(fmt::runtime(say("Timeout de rede elevado de {} para o mínimo, {} segundos.",
                                "Network time-out raised from {} to the minimum, {} seconds.")),
                    timeout->first, timeout->second));
        }
    }

    std::string autostart_line(const AppConfig& stored)
    {
        // Runs once the file is written. A failure here is only reported in the status; the saved
        // preferences stay saved.
        if (auto applied = apply_xdg_autostart(stored.autostart); !applied)
            return say("Preferências salvas, mas autostart falhou: ",
                       "Preferences saved, but autostart failed: ")
                + applied.error();
        if (stored.autostart)
            return say("Salvo. No login o app sobe na bandeja, sem abrir a janela.",
                "Saved. At login the app starts in the tray, without opening the window.");
        return say("Salvo. Autostart desligado.", "Saved. Autostart off.");
    }

    // The rclone path typed, when it is to be stored and cannot run: why, and what stays in force.
    std::string refused_rclone(
        const PrefsForm& form, const std::optional<PrefsForm>& shown, const AppConfig& file)
    {
        // A path the user did not touch is not checked, so a stored program that has since
        // disappeared does not turn an unrelated save into a refusal. Without `shown` the path is
        // always checked.
        if (shown && shown->rclone_path == form.rclone_path)
            return {};
        const auto problem = rclone_path_problem(form.rclone_path);
        if (!problem)
            return {};
        // Names what stays in force: the path in the file at the moment of writing, or the rclone
        // found through PATH when the file has none.
        const std::string kept = file.rclone_path
            ? "“" + kestrun_core::to_valid_utf8(file.rclone_path->string()) + "”"
            : std::string("o rclone do PATH");
        return fmt::format("O caminho do rclone não foi salvo: {}. Continua valendo {}.", *problem, kept);
    }

} // namespace

// Writes the form to config.toml and reports what happened. A failure to resolve the paths, read
// the file or write it returns `saved` false before autostart or the language is touched. A
// refused rclone path is not such a failure: the rest is saved and `rclone_refused` carries the
// reason.
SaveOutcome save_preferences(const PrefsForm& form, const std::optional<PrefsForm>& shown)
{
    auto paths = AppPaths::resolve();
    if (!paths)
        return { say("Não foi possível resolver paths XDG", "Could not resolve the XDG paths"), false };
    // Read first so that a file that cannot be read is said as such and never written.
    auto read = AppConfig::load(*paths);
    if (!read)
        return { say("Não foi possível ler a config (contas preservadas): ",
                     "Could not read the configuration (accounts kept): ")
                + read.error().display(),
            false };
    // Filled inside the update below from the file as it is just before the change, not from the
    // earlier read, which may be out of date by then.
    std::string locale_before;
    std::optional<std::filesystem::path> rclone_before;
    std::uint64_t interval_before = 0;
    std::string refused;
    // Applied to the file as it is when written: what the service saved meanwhile stays.
    auto config = AppConfig::update_file(*paths, [&](AppConfig& file) {
        locale_before = file.locale;
        rclone_before = file.rclone_path;
        interval_before = file.mirror_interval_secs;
        // Must come before `apply_fields`: its message quotes the path still in the file, and its
        // result decides whether the typed path is applied.
        refused = refused_rclone(form, shown, file);
        apply_fields(file, form, shown ? &*shown : nullptr, refused.empty());
    });
    if (!config) {
        const kestrun_core::Error error(config.error());
        log::warn(kTarget, "salvar preferências", { { "error", error } });
        return { say("Erro: ", "Error: ") + error.message(), false };
    }
    // From here on `say` answers in the language just saved, so this has to come before the status
    // lines are built.
    kestrun_core::i18n::init_from_config(config->locale);
    SaveOutcome outcome { "", true };
    outcome.mirror_interval_secs = config->mirror_interval_secs;
    outcome.mount_timeout_secs = config->mount_timeout_secs;
    outcome.rclone_refused = refused;
    std::vector<std::string> lines { autostart_line(*config) };
    say_floors(lines, form, *config);
    if (!refused.empty())
        lines.push_back(refused);
    // The window reads its language only when it starts; the service finds rclone and its cycle
    // interval only when it starts, so the window starts it again.
    if (locale_item(config->locale) != locale_item(locale_before))
        lines.push_back(say("O idioma vale a partir da próxima vez que o Quillmere abrir.",
            "The language takes effect the next time Quillmere opens."));
    // Compared with the stored values, after the floor. With 30 in the file, typing "10" stores 30
    // again: the status mentions the raise, but no restart is asked for. A new time-out alone does
    // not ask for one either.
    const bool new_rclone = config->rclone_path != rclone_before;
    const bool new_interval = config->mirror_interval_secs != interval_before;
    if (new_rclone || new_interval) {
        outcome.restart_engine = true;
        outcome.restart_what = new_rclone && new_interval
            ? say("Novo caminho do rclone e novo intervalo", "New rclone path and interval")
            : new_rclone ? say("Novo caminho do rclone", "New rclone path")
                         : say("Novo intervalo do espelho", "New mirror interval");
        lines.push_back(say("O motor do Quillmere será reiniciado para usar o que mudou.",
            "The Quillmere engine will be restarted to use what changed."));
    }
    for (std::size_t i = 0; i < lines.size(); ++i)
        outcome.status += (i > 0 ? "\n" : "") + lines[i];
    // Moved out last, because the lines and comparisons above still read `config`.
    outcome.stored = std::move(*config);
    log::info(kTarget, "preferências salvas");
    return outcome;
}

// The call to the service runs as a job, so the caller does not wait for the answer. Failures,
// both of starting the job and of the reload, are logged and not shown on the page.
void reload_service_config(const ClientSlot& slot)
{
    auto client = slot.current();
    if (!client)
        return; // no service connected: it reads the file when it starts
    auto started = runtime_ui::runtime().try_spawn([client] {
        if (auto reloaded = client->reload_config(); !reloaded)
            log::warn(kTarget, "reload config", { { "error", reloaded.error() } });
    });
    if (!started)
        log::warn(kTarget, "reload config", { { "error", started.error() } });
}

namespace {

    // config.toml as it is now; none when it cannot be read.
    std::optional<AppConfig> read_config()
    {
        auto paths = AppPaths::resolve();
        if (!paths)
            return std::nullopt;
        auto loaded = AppConfig::load(*paths);
        if (!loaded)
            return std::nullopt;
        return std::move(*loaded);
    }

    // Runs a save from the button. When it fails, only the status changes: the fields keep what
    // was typed and `shown` keeps its values, so the next click tries the same changes again.
    void save_clicked(const std::shared_ptr<Widgets>& widgets)
    {
        // Kept as a copy because `fill` below overwrites the fields, and a refused rclone path has
        // to be put back from it.
        const PrefsForm typed = widgets->form();
        const SaveOutcome outcome = save_preferences(typed, widgets->shown);
        widgets->show(outcome.status);
        if (!outcome.saved || !outcome.stored)
            return;
        // What was stored, floors included, so that a refused value does not stay shown as typed; a
        // refused rclone path stays typed, marked, for the user to mend.
        widgets->fill(form_of(*outcome.stored));
        if (!outcome.rclone_refused.empty()) {
            // Done after `fill`, which sets the stored path and clears the mark. `shown` still
            // holds the stored path, so the next save sees the typed one as changed and checks it
            // again.
            gtk_editable_set_text(GTK_EDITABLE(widgets->rclone_path), typed.rclone_path.c_str());
            widgets->mark_rclone(outcome.rclone_refused);
        }
        // The running service reads the file again at once (it would otherwise write its older copy
        // back at its next change); what it reads only when it starts needs a fresh one.
        reload_service_config(widgets->slot);
        if (outcome.restart_engine)
            widgets->slot.request_restart(outcome.restart_what);
    }

} // namespace

GtkWidget* PreferencesPage::with_client(ClientSlot slot)
{
    assert_main_thread();
    // If the file cannot be read, the page shows the default values and leaves the language alone.
    // A save reads the file again first and stops if that fails, so the defaults do not replace a
    // file that is unreadable.
    const auto read = read_config();
    const AppConfig config = read.value_or(AppConfig {});
    if (read)
        kestrun_core::i18n::init_from_config(read->locale);

    // Shared by the handlers connected below, which each hold a reference, so it outlives this
    // function.
    auto widgets = std::make_shared<Widgets>();
    widgets->slot = std::move(slot);

    GtkWidget* page = GTK_WIDGET(g_object_new(preferences_page_type(), nullptr));
    const auto child = [page](const char* id) { return template_child(page, id); };
    gtk_widget_add_css_class(page, kScrollsItself);
    gtk_label_set_text(GTK_LABEL(child("title")), kestrun_core::i18n::t("tab.prefs"));

    widgets->autostart = child("autostart");
    const std::string check_updates = "Avisar quando houver nova versão (consulta "
        + kestrun_core::update::UpdateSite::built_in().download_dir_url() + ")";
    gtk_label_set_text(GTK_LABEL(child("check_updates_label")), check_updates.c_str());
    widgets->check_updates = child("check_updates");
    widgets->locale = child("locale");
    // Connected before the first `fill`, so every later change of the selection, by the user or by
    // a refill, renames the button.
    g_signal_connect(widgets->locale, "notify::selected",
        G_CALLBACK(
            +[](GObject* drop_down, GParamSpec*, gpointer) { name_language_button(GTK_WIDGET(drop_down)); }),
        nullptr);
    widgets->bandwidth = child("bandwidth");
    widgets->interval = child("interval");
    widgets->timeout = child("timeout");
    widgets->rclone_path = child("rclone_path");
    widgets->rclone_problem = child("rclone_problem");
    // Needs every field pointer set above, as it writes to all of them.
    widgets->fill(form_of(config));
    // Called once by hand: when the stored language is the item already selected, `fill` changes
    // nothing and no notification arrives to name the button.
    name_language_button(widgets->locale);
    gtk_label_set_text(GTK_LABEL(child("next_start")),
        is_english()
            ? "The language takes effect the next time Quillmere opens; a new rclone path or interval, "
              "when saved (the engine is restarted)."
            : "O idioma vale a partir da próxima vez que o Quillmere abrir; um novo caminho do rclone ou "
              "intervalo, ao salvar (o motor é reiniciado).");
    gtk_label_set_text(GTK_LABEL(child("privacy")), privacy_note().c_str());

    // The logo is optional: without a picture the box keeps just the children the template gives
    // it.
    if (auto logo = theme::picture_from_png(
            theme::brand_logo_png(), 28, "quillmere-company-logo", theme::kMakerLogoName))
        gtk_box_prepend(GTK_BOX(child("maker")), *logo);
    GtkWidget* site = child("site");
    gtk_widget_set_tooltip_text(site, kMakerSite);
    connect(site, "clicked", [](GtkButton*) {
        // A desktop without a URL opener just leaves the click unanswered.
        static_cast<void>(g_app_info_launch_default_for_uri(kMakerSite, nullptr, nullptr));
    });

    GtkWidget* purge = child("purge");
    GtkWidget* save = child("save");
    widgets->status = child("status");

    // Each time the tab is shown it shows the file as it is now: the service's saves and hand edits
    // since the last look are not written back by a later save.
    connect(page, "map", [widgets](GtkWidget*) {
        // When the file cannot be read at this moment, the fields and `shown` stay as they were.
        // Otherwise both are replaced together, including edits typed but not saved.
        if (const auto now = read_config())
            widgets->fill(form_of(*now));
    });
    connect(save, "clicked", [widgets](GtkButton*) { save_clicked(widgets); });
    connect(purge, "clicked", [widgets](GtkButton* button) { confirm_purge(GTK_WIDGET(button), widgets); });

    return page;
}

} // namespace kestrun_cloud_sync::pages
