#include "pages/prefs_page.hpp"

#include <adwaita.h>
#include <array>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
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
        ClientSlot slot;
        GtkWidget* autostart = nullptr;
        GtkWidget* check_updates = nullptr;
        GtkWidget* locale = nullptr;
        GtkWidget* bandwidth = nullptr;
        GtkWidget* interval = nullptr;
        GtkWidget* timeout = nullptr;
        GtkWidget* rclone_path = nullptr;
        GtkWidget* status = nullptr;

        [[nodiscard]] PrefsForm form() const
        {
            PrefsForm form;
            form.autostart = gtk_switch_get_active(GTK_SWITCH(autostart)) != FALSE;
            form.check_updates = gtk_switch_get_active(GTK_SWITCH(check_updates)) != FALSE;
            const guint selected = gtk_drop_down_get_selected(GTK_DROP_DOWN(locale));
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
        static constexpr std::array<const char*, 16> kChildren { "title", "autostart", "check_updates_label",
            "check_updates", "locale", "bandwidth", "interval", "timeout", "rclone_path", "next_start",
            "privacy", "maker", "site", "purge", "save", "status" };
        static const WidgetTemplate shape { .type_name = "KestrunPreferencesPage",
            .parent = &gtk_box_get_type,
            .resource = "/com/kestrun/CloudSync/ui/preferences-page.ui",
            .children = kChildren };
        return register_template_type(shape);
    }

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
        if (GListModel* model = gtk_drop_down_get_model(GTK_DROP_DOWN(drop_down));
            model != nullptr && selected != GTK_INVALID_LIST_POSITION && GTK_IS_STRING_LIST(model))
            shown = gtk_string_list_get_string(GTK_STRING_LIST(model), selected);
        const std::string name = std::string("Idioma: ") + (shown != nullptr ? shown : "auto");
        for (GtkWidget* child = gtk_widget_get_first_child(drop_down); child != nullptr;
             child = gtk_widget_get_next_sibling(child)) {
            if (GTK_IS_TOGGLE_BUTTON(child))
                name_for_readers(child, name);
        }
    }

    // Erasing every local copy cannot be undone: the user confirms it first.
    void confirm_purge(GtkWidget* button, const std::shared_ptr<Widgets>& widgets)
    {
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
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

unsigned locale_item(std::string_view locale)
{
    if (locale == "pt-BR" || locale == "pt_BR" || locale == "pt")
        return 1;
    if (locale == "en-US" || locale == "en_US" || locale == "en")
        return 2;
    return 0;
}

void apply_form(AppConfig& config, const PrefsForm& form)
{
    config.autostart = form.autostart;
    config.check_updates = form.check_updates;
    if (!form.check_updates)
        config.dismissed_update_version.reset();
    const unsigned item = form.locale_item.value_or(0);
    config.locale = item == 1 ? "pt-BR" : item == 2 ? "en" : "auto";
    if (form.bandwidth_limit.empty())
        config.bandwidth_limit.reset();
    else
        config.bandwidth_limit = form.bandwidth_limit;
    if (auto interval = parse_unsigned_decimal(form.mirror_interval))
        config.mirror_interval_secs = std::max<std::uint64_t>(*interval, 30);
    if (auto timeout = parse_unsigned_decimal(form.mount_timeout))
        config.mount_timeout_secs = std::max<std::uint64_t>(*timeout, 5);
    if (form.rclone_path.empty())
        config.rclone_path.reset();
    else
        config.rclone_path = std::filesystem::path(form.rclone_path);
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
        const auto value = parse_unsigned_decimal(typed);
        if (!value || *value >= stored)
            return std::nullopt;
        return std::pair(*value, stored);
    }

} // namespace

SaveOutcome save_preferences(const PrefsForm& form)
{
    auto paths = AppPaths::resolve();
    if (!paths)
        return { say("Não foi possível resolver paths XDG", "Could not resolve the XDG paths"), false };
    auto config = AppConfig::load(*paths);
    if (!config)
        return { say("Não foi possível ler a config (contas preservadas): ",
                     "Could not read the configuration (accounts kept): ")
                + config.error().display(),
            false };
    const std::string locale_before = config->locale;
    const auto rclone_before = config->rclone_path;
    const auto interval_before = config->mirror_interval_secs;
    apply_form(*config, form);
    if (auto saved = config->save(*paths); !saved) {
        const kestrun_core::Error error(saved.error());
        log::warn(kTarget, "salvar preferências", { { "error", error } });
        return { say("Erro: ", "Error: ") + error.message(), false };
    }
    kestrun_core::i18n::init_from_config(config->locale);
    SaveOutcome outcome { "", true };
    outcome.mirror_interval_secs = config->mirror_interval_secs;
    outcome.mount_timeout_secs = config->mount_timeout_secs;
    std::vector<std::string> lines;
    if (auto applied = apply_xdg_autostart(config->autostart); !applied)
        lines.push_back(
            say("Preferências salvas, mas autostart falhou: ", "Preferences saved, but autostart failed: ")
            + applied.error());
    else if (config->autostart)
        lines.push_back(say("Salvo. No login o app sobe na bandeja, sem abrir a janela.",
            "Saved. At login the app starts in the tray, without opening the window."));
    else
        lines.push_back(say("Salvo. Autostart desligado.", "Saved. Autostart off."));
    if (const auto interval = raised(form.mirror_interval, config->mirror_interval_secs)) {
        lines.push_back(
            fmt::format(fmt::runtime(say("Intervalo do espelho elevado de {} para o mínimo, {} segundos.",
                            "Mirror interval raised from {} to the minimum, {} seconds.")),
                interval->first, interval->second));
    }
    if (const auto timeout = raised(form.mount_timeout, config->mount_timeout_secs)) {
        lines.push_back(
            fmt::format(fmt::runtime(say("Timeout de rede elevado de {} para o mínimo, {} segundos.",
                            "Network time-out raised from {} to the minimum, {} seconds.")),
                timeout->first, timeout->second));
    }
    if (const auto& configured = config->rclone_path) {
        std::error_code error;
        if (!std::filesystem::exists(*configured, error)) {
            lines.push_back(fmt::format(
                fmt::runtime(say("Atenção: o caminho do rclone “{}” não existe; confira o caminho.",
                    "Warning: the rclone path “{}” does not exist; check it.")),
                kestrun_core::to_valid_utf8(configured->string())));
        }
    }
    // The window reads its language only when it starts; the service finds rclone and its cycle
    // interval only when it starts, so the window starts it again.
    if (locale_item(config->locale) != locale_item(locale_before))
        lines.push_back(say("O idioma vale a partir da próxima vez que o Quillmere abrir.",
            "The language takes effect the next time Quillmere opens."));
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
    log::info(kTarget, "preferências salvas");
    return outcome;
}

void reload_service_config(const ClientSlot& slot)
{
    auto client = slot.current();
    if (!client)
        return; // no service connected: it reads the file when it starts
    runtime_ui::runtime().spawn([client] {
        if (auto reloaded = client->reload_config(); !reloaded)
            log::warn(kTarget, "reload config", { { "error", reloaded.error() } });
    });
}

GtkWidget* PreferencesPage::with_client(ClientSlot slot)
{
    assert_main_thread();
    AppConfig config;
    if (auto paths = AppPaths::resolve()) {
        if (auto loaded = AppConfig::load(*paths))
            config = std::move(*loaded);
    }
    if (auto paths = AppPaths::resolve()) {
        if (auto loaded = AppConfig::load(*paths))
            kestrun_core::i18n::init_from_config(loaded->locale);
    }

    auto widgets = std::make_shared<Widgets>();
    widgets->slot = std::move(slot);

    GtkWidget* page = GTK_WIDGET(g_object_new(preferences_page_type(), nullptr));
    const auto child = [page](const char* id) { return template_child(page, id); };
    gtk_widget_add_css_class(page, kScrollsItself);
    gtk_label_set_text(GTK_LABEL(child("title")), kestrun_core::i18n::t("tab.prefs"));

    widgets->autostart = child("autostart");
    gtk_switch_set_active(GTK_SWITCH(widgets->autostart), config.autostart ? TRUE : FALSE);
    const std::string check_updates = "Avisar quando houver nova versão (consulta "
        + kestrun_core::update::UpdateSite::built_in().download_dir_url() + ")";
    gtk_label_set_text(GTK_LABEL(child("check_updates_label")), check_updates.c_str());
    widgets->check_updates = child("check_updates");
    gtk_switch_set_active(GTK_SWITCH(widgets->check_updates), config.check_updates ? TRUE : FALSE);

    widgets->locale = child("locale");
    gtk_drop_down_set_selected(GTK_DROP_DOWN(widgets->locale), locale_item(config.locale));
    name_language_button(widgets->locale);
    g_signal_connect(widgets->locale, "notify::selected",
        G_CALLBACK(
            +[](GObject* drop_down, GParamSpec*, gpointer) { name_language_button(GTK_WIDGET(drop_down)); }),
        nullptr);

    widgets->bandwidth = child("bandwidth");
    gtk_editable_set_text(GTK_EDITABLE(widgets->bandwidth), config.bandwidth_limit.value_or("").c_str());
    widgets->interval = child("interval");
    gtk_editable_set_text(
        GTK_EDITABLE(widgets->interval), std::to_string(config.mirror_interval_secs).c_str());
    widgets->timeout = child("timeout");
    gtk_editable_set_text(GTK_EDITABLE(widgets->timeout), std::to_string(config.mount_timeout_secs).c_str());
    widgets->rclone_path = child("rclone_path");
    gtk_editable_set_text(GTK_EDITABLE(widgets->rclone_path),
        config.rclone_path ? kestrun_core::to_valid_utf8(config.rclone_path->string()).c_str() : "");
    gtk_label_set_text(GTK_LABEL(child("next_start")),
        is_english()
            ? "The language takes effect the next time Quillmere opens; a new rclone path or interval, "
              "when saved (the engine is restarted)."
            : "O idioma vale a partir da próxima vez que o Quillmere abrir; um novo caminho do rclone ou "
              "intervalo, ao salvar (o motor é reiniciado).");
    gtk_label_set_text(GTK_LABEL(child("privacy")), privacy_note().c_str());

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

    connect(save, "clicked", [widgets](GtkButton*) {
        const SaveOutcome outcome = save_preferences(widgets->form());
        widgets->show(outcome.status);
        if (!outcome.saved)
            return;
        // What was stored, floors included, so that a refused value does not stay shown as typed.
        gtk_editable_set_text(
            GTK_EDITABLE(widgets->interval), std::to_string(outcome.mirror_interval_secs).c_str());
        gtk_editable_set_text(
            GTK_EDITABLE(widgets->timeout), std::to_string(outcome.mount_timeout_secs).c_str());
        // The running service reads the file again at once (it would otherwise write its older copy
        // back at its next change); what it reads only when it starts needs a fresh one.
        reload_service_config(widgets->slot);
        if (outcome.restart_engine)
            widgets->slot.request_restart(outcome.restart_what);
    });
    connect(purge, "clicked", [widgets](GtkButton* button) { confirm_purge(GTK_WIDGET(button), widgets); });

    return page;
}

} // namespace kestrun_cloud_sync::pages
