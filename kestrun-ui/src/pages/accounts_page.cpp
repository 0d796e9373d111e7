#include "pages/accounts_page.hpp"

#include <adwaita.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <gio/gio.h>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "gtk_util.hpp"
#include "kestrun/core/i18n.hpp"
#include "kestrun/core/log.hpp"
#include "pages/accounts_jobs.hpp"
#include "pages/folder_dialog.hpp"
#include "pages/in_flight.hpp"
#include "pages/keyed_list.hpp"
#include "pages/page_layout.hpp"
#include "pages/page_refresh.hpp"
#include "runtime_ui.hpp"
#include "theme/theme.hpp"
#include "widget_template.hpp"

namespace kestrun_cloud_sync::pages {

namespace {

    namespace log = kestrun_core::log;
    namespace rd = kestrun_core::runtime_deps;
    using kestrun_core::AccountStatus;
    using runtime_ui::spawn_ui;

    constexpr std::string_view kTarget = "kestrun_cloud_sync::pages::accounts";
    constexpr const char* kEngineUnavailable = "Motor indisponível — aguarde ou reabra o Quillmere";
    constexpr const char* kGoogle = "google_drive";
    constexpr const char* kOneDrive = "onedrive";
    constexpr const char* kUnknownState = "Estado desconhecido — o motor do Quillmere não respondeu";

    std::string percent_text(double percent)
    {
        return fmt::format("{}", std::llround(percent));
    }

    void set_text(GtkWidget* label, const std::string& text)
    {
        gtk_label_set_text(GTK_LABEL(label), text.c_str());
    }

    GtkWidget* connect_btn(const char* label, const char* provider, bool primary)
    {
        GtkWidget* button = gtk_button_new();
        GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
        gtk_widget_set_halign(inner, GTK_ALIGN_CENTER);
        if (auto picture = theme::provider_picture(provider, 22))
            gtk_box_append(GTK_BOX(inner), *picture);
        GtkWidget* text = gtk_label_new(label);
        gtk_widget_add_css_class(text, "quillmere-connect-label");
        gtk_box_append(GTK_BOX(inner), text);
        gtk_button_set_child(GTK_BUTTON(button), inner);
        // A button with a custom child has no name of its own for screen readers.
        gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, label, -1);
        gtk_widget_add_css_class(button, "quillmere-btn");
        gtk_widget_add_css_class(button, primary ? "quillmere-btn-primary" : "quillmere-btn-secondary");
        return button;
    }

    constexpr std::string_view kPausedSubtitle = "Sync pausado — nada é enviado nem baixado até retomar";

    GtkWindow* window_of(GtkWidget* widget)
    {
        GtkRoot* root = gtk_widget_get_root(widget);
        return root != nullptr && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
    }

    // The folder selection dialog. Its call site is here so that every opener goes through one place.
    void open_sync_folders_dialog_here(std::shared_ptr<const DaemonClient> client,
        const std::string& account_id, bool enable, const std::function<void(bool)>& on_done)
    {
        if (!client) {
            on_done(false);
            return;
        }
        open_sync_folders_dialog(std::move(client), account_id, enable, on_done);
    }

} // namespace

std::string remove_dialog_body(const std::string& label, const std::string& folder)
{
    return fmt::format(
        "O vínculo com “{}” será removido e a conta some do Quillmere. Da pasta local {} saem os arquivos "
        "que já estão iguais na nuvem. Ficam nela os arquivos ainda não enviados e os conflitos em aberto "
        "(em {}/.kestrun-conflicts). Os arquivos na nuvem não são apagados.",
        label, folder, folder);
}

std::string removed_text(const std::string& label, const std::string& folder)
{
    return fmt::format("Conta “{}” desvinculada. Arquivos ainda não enviados e conflitos em aberto, se "
                       "havia, ficaram em {}.",
        label, folder);
}

std::string account_subtitle(const AccountStatus& account, bool paused)
{
    if (account.syncing && !account.sync_message.empty())
        return percent_text(account.sync_percent) + "% — " + account.sync_message;
    if (account.syncing)
        return "Sincronizando " + percent_text(account.sync_percent) + "%";
    // The pause's own refusals say nothing more than the pause.
    const bool pause_error = account.last_error && account.last_error->starts_with("sync pausado");
    if (paused && account.enabled && (!account.last_error || pause_error))
        return std::string(kPausedSubtitle);
    if (account.last_error)
        return *account.last_error;
    if (!account.mounted && !account.enabled)
        return "Somente nuvem — ative Manter no PC";
    if (account.sync_all)
        return "Em dia · todas as pastas";
    if (!account.sync_folders.empty())
        return fmt::format("Em dia · {} pasta(s)", account.sync_folders.size());
    return "Em dia · só arquivos da raiz";
}

AccountBar account_bar(const AccountStatus& account, bool paused)
{
    if (account.syncing)
        return { std::clamp(account.sync_percent / 100.0, 0.0, 1.0), percent_text(account.sync_percent) + "%",
            1.0 };
    if (account.enabled && paused)
        return { 1.0, "pausado", 0.55 };
    if (account.enabled)
        return { 1.0, "ok", 0.85 };
    return { 0.0, "—", 0.55 };
}

// One account's card, kept across refreshes for as long as the account is listed.
struct AccountCard {
    std::string id;
    std::string label;
    std::string mount_path;
    // The client of the last refresh that listed the account; its jobs use it.
    std::shared_ptr<const DaemonClient> client;
    GtkWidget* row = nullptr;
    GtkWidget* title = nullptr;
    GtkWidget* subtitle = nullptr;
    GtkWidget* toggle = nullptr;
    GtkWidget* bar = nullptr;
    GtkWidget* open = nullptr;
    GtkWidget* folders = nullptr;
    GtkWidget* remove = nullptr;
    gulong switch_handler = 0;
    // Whether the last listing could be read, and which of the card's jobs run.
    bool known = true;
    bool switching = false;
    bool removing = false;
};

// What the list holds of one account: its last record, and how the card is to show it.
struct AccountEntry {
    AccountStatus account;
    // The client of the refresh that listed the account.
    std::shared_ptr<const DaemonClient> client;
    bool paused = false;
    // False once a listing could not be read: the record may no longer hold.
    bool known = true;
};

struct AccountsPage::State {
    ClientSlot slot;
    std::function<void()> request_refresh;
    rd::SystemSetting system;
    FolderDialogOpener open_folders;
    setup::SetupBox setup;
    GRef<GtkWidget> root;
    GRef<GtkWidget> scroller;
    GtkWidget* empty = nullptr;
    GtkWidget* connect_row = nullptr;
    GtkWidget* google = nullptr;
    GtkWidget* onedrive = nullptr;
    GtkWidget* status = nullptr;
    GtkWidget* count = nullptr;
    GtkWidget* list = nullptr;
    // What the last probe said.
    bool rclone_found = false;
    // The one sign-in running (rclone's sign-in port allows one at a time), its provider's name, and
    // the box that offers its cancel and the address to open by hand.
    std::shared_ptr<SignInControl> sign_in;
    std::string sign_in_display;
    GtkWidget* sign_in_box = nullptr;
    GtkWidget* sign_in_address = nullptr;
    GtkWidget* sign_in_copy = nullptr;
    GtkWidget* sign_in_cancel = nullptr;
    // The cards follow the records by account id.
    KeyedList<AccountEntry> cards;
    RefreshGate refreshing;
    // What the window last learnt of the service's pause.
    bool paused = false;
    // Whether the status line shows an error, and the account whose action it came from: it goes when
    // the next action succeeds or that account is no longer listed.
    bool status_error = false;
    std::optional<std::string> status_account;
    // Counts the texts the status line showed: a success text goes after a while unless another
    // text took its place meanwhile.
    unsigned status_generation = 0;
    // Whether rclone was found, once it has been looked for: found later, the service must be started
    // again to use it.
    std::optional<bool> rclone_seen;

    explicit State(rd::SystemSetting setting)
        : system(setting)
        , setup(std::move(setting))
    {
    }

    [[nodiscard]] GtkWidget* button_of(const std::string& provider) const
    {
        return provider == kGoogle ? google : onedrive;
    }

    // Both buttons wait while a sign-in runs; the tooltip says why, and what to do.
    void update_connect_sensitivity() const
    {
        const std::string busy = sign_in
            ? fmt::format("Já há um login em andamento ({}). Conclua-o no navegador ou clique em "
                          "“Cancelar login”.",
                sign_in_display)
            : std::string();
        for (const char* provider : { kGoogle, kOneDrive }) {
            GtkWidget* button = button_of(provider);
            gtk_widget_set_sensitive(button, rclone_found && !sign_in ? TRUE : FALSE);
            gtk_widget_set_tooltip_text(button, busy.empty() ? nullptr : busy.c_str());
            gtk_accessible_update_property(
                GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, busy.c_str(), -1);
        }
    }

    void open_folders_for(std::shared_ptr<const DaemonClient> client, const std::string& account_id,
        bool enable, std::function<void(bool)> on_done) const
    {
        if (open_folders)
            open_folders(std::move(client), account_id, enable, std::move(on_done));
        else
            open_sync_folders_dialog_here(std::move(client), account_id, enable, on_done);
    }
};

namespace {

    using State = AccountsPage::State;

    void refresh_accounts(const std::shared_ptr<State>& state);

    enum class StatusKind { Plain, Ok, Error };

    // How long a success text stays: its moment has passed by then (the cards show what followed).
    constexpr guint kOkShownMs = 15000;

    // Clears the status line after kOkShownMs, unless it changed meanwhile.
    void expire_status(const std::shared_ptr<State>& state)
    {
        struct Pending {
            std::weak_ptr<State> state;
            unsigned generation;
        };
        g_timeout_add_once(
            kOkShownMs,
            [](gpointer data) {
                const std::unique_ptr<Pending> owned(static_cast<Pending*>(data));
                const auto now = owned->state.lock();
                if (!now || now->status_generation != owned->generation)
                    return;
                gtk_label_set_text(GTK_LABEL(now->status), "");
                gtk_widget_remove_css_class(now->status, "quillmere-status-ok");
                gtk_widget_set_visible(now->status, FALSE);
            },
            std::make_unique<Pending>(Pending { state, state->status_generation }).release());
    }

    // The status line: what the user's last action came to. The refresh never writes it, so an error
    // stays until the next action.
    void show_status(State& state, const std::string& text, StatusKind kind,
        std::optional<std::string> account_id = std::nullopt)
    {
        ++state.status_generation;
        state.status_error = kind == StatusKind::Error;
        state.status_account = state.status_error ? std::move(account_id) : std::nullopt;
        gtk_widget_remove_css_class(state.status, "quillmere-status-err");
        gtk_widget_remove_css_class(state.status, "quillmere-status-ok");
        if (kind == StatusKind::Error)
            gtk_widget_add_css_class(state.status, "quillmere-status-err");
        else if (kind == StatusKind::Ok)
            gtk_widget_add_css_class(state.status, "quillmere-status-ok");
        set_text(state.status, text);
        gtk_widget_set_visible(state.status, text.empty() ? FALSE : TRUE);
    }

    // The common end of a card's job: its control works again; success reloads the list, a failure is
    // logged under `tag` and shown in the status line, where the next refresh leaves it. True on success.
    bool card_job_ended(const std::shared_ptr<State>& state, const AccountCard& card, GtkWidget* control,
        const Result<void>& done, std::string_view tag)
    {
        gtk_widget_set_sensitive(control, TRUE);
        if (done) {
            // An earlier failure is over once an action works again.
            if (state->status_error)
                show_status(*state, "", StatusKind::Plain);
            refresh_accounts(state);
            return true;
        }
        log::warn(kTarget, tag, { { "error", done.error() } });
        show_status(*state, "Erro: " + done.error().message(), StatusKind::Error, card.id);
        return false;
    }

    // The card's controls, named with the account so that a screen reader tells the cards apart.
    void name_card_controls(const AccountCard& card)
    {
        const auto name = [](GtkWidget* widget, const std::string& text) {
            gtk_accessible_update_property(
                GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, text.c_str(), -1);
        };
        name(card.row, card.label);
        // A long name is cut on screen: the whole of it stays within reach.
        gtk_widget_set_tooltip_text(card.title, card.label.c_str());
        gtk_accessible_update_property(
            GTK_ACCESSIBLE(card.title), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, card.label.c_str(), -1);
        name(card.toggle, "Manter no PC — " + card.label);
        name(card.bar, "Progresso — " + card.label);
        name(card.open, "Abrir pasta — " + card.label);
        name(card.folders, "Pastas… — " + card.label);
        name(card.remove, "Remover — " + card.label);
    }

    // The switch shows `on` without asking the service.
    void show_switch(const AccountCard& card, bool on)
    {
        if ((gtk_switch_get_active(GTK_SWITCH(card.toggle)) == TRUE) == on
            && (gtk_switch_get_state(GTK_SWITCH(card.toggle)) == TRUE) == on)
            return;
        g_signal_handler_block(card.toggle, card.switch_handler);
        gtk_switch_set_active(GTK_SWITCH(card.toggle), on ? TRUE : FALSE);
        gtk_switch_set_state(GTK_SWITCH(card.toggle), on ? TRUE : FALSE);
        g_signal_handler_unblock(card.toggle, card.switch_handler);
    }

    // The controls that ask the service work while its state is known and no job of theirs runs.
    void update_card_sensitivity(const AccountCard& card)
    {
        gtk_widget_set_sensitive(card.toggle, card.known && !card.switching ? TRUE : FALSE);
        gtk_widget_set_sensitive(card.folders, card.known ? TRUE : FALSE);
        gtk_widget_set_sensitive(card.remove, card.known && !card.removing ? TRUE : FALSE);
    }

    void set_if_changed(GtkWidget* label, const std::string& text)
    {
        if (text != gtk_label_get_text(GTK_LABEL(label)))
            gtk_label_set_text(GTK_LABEL(label), text.c_str());
    }

    void show_bar(const AccountCard& card, const AccountBar& look)
    {
        GtkProgressBar* bar = GTK_PROGRESS_BAR(card.bar);
        if (gtk_progress_bar_get_fraction(bar) != look.fraction)
            gtk_progress_bar_set_fraction(bar, look.fraction);
        const char* shown = gtk_progress_bar_get_text(bar);
        if (shown == nullptr || look.text != shown)
            gtk_progress_bar_set_text(bar, look.text.c_str());
        gtk_widget_set_opacity(card.bar, look.opacity);
    }

    // Sets what changed in a card from a fresh record; its widgets, focus and pointer stay.
    void update_card(AccountCard& card, const std::shared_ptr<const DaemonClient>& client,
        const AccountStatus& account, bool paused)
    {
        card.client = client;
        card.mount_path = account.mount_path;
        if (card.label != account.label) {
            card.label = account.label;
            set_if_changed(card.title, account.label);
            name_card_controls(card);
        }
        set_if_changed(card.subtitle, account_subtitle(account, paused));
        show_bar(card, account_bar(account, paused));
        card.known = true;
        if (!card.switching)
            show_switch(card, account.enabled);
        update_card_sensitivity(card);
    }

    // The service could not be read: the card says so instead of its last, maybe stale, state.
    void mark_card_unknown(AccountCard& card)
    {
        card.known = false;
        set_if_changed(card.subtitle, kUnknownState);
        show_bar(card, { 0.0, "—", 0.55 });
        update_card_sensitivity(card);
    }

    void bind_switch(const std::shared_ptr<State>& state, const std::shared_ptr<AccountCard>& card)
    {
        card->switch_handler = connect(card->toggle, "state-set",
            [weak = std::weak_ptr<State>(state), weak_card = std::weak_ptr<AccountCard>(card)](
                GtkSwitch* /*flipped*/, gboolean requested_raw) -> gboolean {
                const auto page = weak.lock();
                const auto now_card = weak_card.lock();
                if (!page || !now_card || !now_card->client)
                    return TRUE;
                const bool requested = requested_raw == TRUE;
                now_card->switching = true;
                update_card_sensitivity(*now_card);
                spawn_ui(
                    page->root.get(),
                    [client = now_card->client, account_id = now_card->id, requested] {
                        return client->set_account_enabled(account_id, requested);
                    },
                    [weak, weak_card, requested](GtkWidget*, Result<void> done) {
                        const auto now = weak.lock();
                        const auto ended = weak_card.lock();
                        if (!now || !ended)
                            return;
                        ended->switching = false;
                        update_card_sensitivity(*ended);
                        if (card_job_ended(now, *ended, ended->toggle, done, "set_account_enabled")) {
                            update_card_sensitivity(*ended);
                            return;
                        }
                        // Turned back without asking the service again.
                        update_card_sensitivity(*ended);
                        show_switch(*ended, !requested);
                    });
                // The switch shows the new position; its state follows the service's list.
                return TRUE;
            });
    }

    void bind_remove(const std::shared_ptr<State>& state, const std::shared_ptr<AccountCard>& card)
    {
        connect(card->remove, "clicked",
            [weak = std::weak_ptr<State>(state), weak_card = std::weak_ptr<AccountCard>(card)](
                GtkButton* clicked) {
                const auto now_card = weak_card.lock();
                if (!weak.lock() || !now_card || !now_card->client)
                    return;
                now_card->removing = true;
                update_card_sensitivity(*now_card);
                // The service deletes from the account's local folder what the cloud also holds: ask first.
                GtkWidget* dialog
                    = adw_message_dialog_new(window_of(GTK_WIDGET(clicked)), "Remover esta conta?", nullptr);
                const std::string body = remove_dialog_body(now_card->label, now_card->mount_path);
                adw_message_dialog_set_body(ADW_MESSAGE_DIALOG(dialog), body.c_str());
                adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "cancel", "Cancelar");
                adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "remove", "Remover");
                adw_message_dialog_set_response_appearance(
                    ADW_MESSAGE_DIALOG(dialog), "remove", ADW_RESPONSE_DESTRUCTIVE);
                adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), "cancel");
                adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), "cancel");
                connect(dialog, "response", [weak, weak_card](AdwMessageDialog*, const char* response) {
                    const auto page = weak.lock();
                    const auto asked = weak_card.lock();
                    if (!page || !asked)
                        return;
                    if (std::string_view(response) != "remove" || !asked->client) {
                        asked->removing = false;
                        update_card_sensitivity(*asked);
                        return;
                    }
                    spawn_ui(
                        page->root.get(),
                        [client = asked->client, id = asked->id] { return client->remove_account(id); },
                        [weak, weak_card](GtkWidget*, Result<void> done) {
                            const auto now = weak.lock();
                            const auto ended = weak_card.lock();
                            if (!now || !ended)
                                return;
                            ended->removing = false;
                            if (card_job_ended(now, *ended, ended->remove, done, "remove"))
                                show_status(
                                    *now, removed_text(ended->label, ended->mount_path), StatusKind::Ok);
                            update_card_sensitivity(*ended);
                        });
                });
                gtk_window_present(GTK_WINDOW(dialog));
            });
    }

    // Sets what a fresh entry says in a card, or that its state is unknown.
    void show_entry(AccountCard& card, const AccountEntry& entry)
    {
        if (entry.known)
            update_card(card, entry.client, entry.account, entry.paused);
        else
            mark_card_unknown(card);
    }

    // The card's widgets are a template (ui/account-card.ui).
    GType account_card_type()
    {
        static constexpr std::array<const char*, 8> kChildren { "header", "title", "subtitle", "toggle",
            "bar", "open", "folders", "remove" };
        static const WidgetTemplate shape { .type_name = "KestrunAccountCard",
            .parent = &gtk_list_box_row_get_type,
            .resource = "/com/kestrun/CloudSync/ui/account-card.ui",
            .children = kChildren };
        return register_template_type(shape);
    }

    GtkWidget* account_card(const std::shared_ptr<State>& state, GObject* item)
    {
        const auto& entry = item_value<AccountEntry>(item);
        const AccountStatus& account = entry.account;
        auto made = std::make_shared<AccountCard>();
        AccountCard& card = *made;
        card.id = account.id;
        card.label = account.label;
        card.row = GTK_WIDGET(g_object_new(account_card_type(), nullptr));
        if (auto picture = theme::provider_picture(account.provider.text(), 36))
            gtk_box_prepend(GTK_BOX(template_child(card.row, "header")), *picture);
        card.title = template_child(card.row, "title");
        gtk_label_set_text(GTK_LABEL(card.title), account.label.c_str());
        card.subtitle = template_child(card.row, "subtitle");
        card.toggle = template_child(card.row, "toggle");
        card.bar = template_child(card.row, "bar");
        card.open = template_child(card.row, "open");
        card.folders = template_child(card.row, "folders");
        card.remove = template_child(card.row, "remove");
        name_card_controls(card);

        const std::weak_ptr<AccountCard> weak_card = made;
        connect(card.open, "clicked", [weak_card](GtkButton*) {
            const auto now = weak_card.lock();
            if (!now)
                return;
            const auto file = GRef<GFile>::adopt(g_file_new_for_path(now->mount_path.c_str()));
            const kestrun_core::GCharPtr uri(g_file_get_uri(file.get()));
            // A desktop without a folder opener just leaves the click unanswered.
            static_cast<void>(g_app_info_launch_default_for_uri(uri.get(), nullptr, nullptr));
        });
        connect(card.folders, "clicked", [weak = std::weak_ptr<State>(state), weak_card](GtkButton*) {
            const auto page = weak.lock();
            const auto now = weak_card.lock();
            if (!page || !now)
                return;
            page->open_folders_for(now->client, now->id, false, [weak](bool /*saved*/) {
                if (const auto later = weak.lock())
                    refresh_accounts(later);
            });
        });
        bind_switch(state, made);
        bind_remove(state, made);
        show_entry(card, entry);
        // A card is updated in place for as long as its account is listed: focus, pointer and scroll
        // stay.
        follow_item<AccountEntry>(item, card.row, [weak_card](const AccountEntry& changed) {
            if (const auto shown = weak_card.lock())
                show_entry(*shown, changed);
        });
        keep_with(card.row, made);
        return card.row;
    }

    std::string error_text(std::string_view message)
    {
        return "Erro: " + std::string(message);
    }

    void update_cards(const std::shared_ptr<State>& page, const std::shared_ptr<const DaemonClient>& client,
        const std::vector<AccountStatus>& listed)
    {
        std::vector<std::pair<std::string, AccountEntry>> entries;
        entries.reserve(listed.size());
        for (const auto& account : listed)
            entries.emplace_back(account.id, AccountEntry { account, client, page->paused });
        page->cards.assign(std::move(entries));
    }

    void mark_cards_unknown(State& page)
    {
        page.cards.change_all([](AccountEntry& entry) { entry.known = false; });
    }

    // A connect button and the cell of the row that holds it, so that a hidden one leaves no gap.
    void show_connect_button(GtkWidget* button, bool shown)
    {
        gtk_widget_set_visible(button, shown ? TRUE : FALSE);
        if (GtkWidget* cell = gtk_widget_get_parent(button); cell != nullptr && GTK_IS_FLOW_BOX_CHILD(cell))
            gtk_widget_set_visible(cell, shown ? TRUE : FALSE);
    }

    void show_accounts(const std::shared_ptr<State>& page, const std::shared_ptr<const DaemonClient>& client,
        const std::vector<AccountStatus>& listed)
    {
        const auto has = [&listed](std::string_view provider) {
            return std::ranges::any_of(listed,
                [provider](const AccountStatus& account) { return account.provider.text() == provider; });
        };
        const bool show_google = !has(kGoogle);
        const bool show_onedrive = !has(kOneDrive);
        show_connect_button(page->google, show_google);
        show_connect_button(page->onedrive, show_onedrive);
        gtk_widget_set_visible(page->connect_row, show_google || show_onedrive ? TRUE : FALSE);
        gtk_widget_set_visible(page->empty, listed.empty() ? TRUE : FALSE);
        gtk_widget_set_visible(page->list, listed.empty() ? FALSE : TRUE);
        set_text(page->count, listed.empty() ? std::string() : fmt::format("{} conta(s)", listed.size()));
        update_cards(page, client, listed);
        // An error about an account that is gone speaks of nothing the user can still see.
        if (page->status_error && page->status_account
            && std::ranges::none_of(
                listed, [&](const AccountStatus& account) { return account.id == *page->status_account; }))
            show_status(*page, "", StatusKind::Plain);
    }

    void refresh_accounts(const std::shared_ptr<State>& state)
    {
        static constexpr PageRefresh<State> how { .status = &State::count,
            .gate = &State::refreshing,
            .unavailable = kEngineUnavailable,
            .error_text = &error_text,
            .log_target = kTarget,
            .log_event = "list accounts",
            .stale = &mark_cards_unknown };
        refresh_page(
            state, how, [](const DaemonClient& client) { return client.accounts(); }, &show_accounts);
    }

    // The sign-in box follows the running sign-in: shown with its cancel while one runs, and the
    // address once the child named it.
    void show_sign_in_address(const State& state)
    {
        const auto address = state.sign_in ? state.sign_in->address() : std::nullopt;
        const std::string text = address ? *address : std::string();
        if (text != gtk_label_get_text(GTK_LABEL(state.sign_in_address)))
            set_text(state.sign_in_address, text);
        gtk_widget_set_visible(gtk_widget_get_parent(state.sign_in_address), address ? TRUE : FALSE);
    }

    void sign_in_started(const std::shared_ptr<State>& state, std::shared_ptr<SignInControl> control,
        const std::string& display)
    {
        state->sign_in = std::move(control);
        state->sign_in_display = display;
        state->update_connect_sensitivity();
        show_status(*state, fmt::format("Aguardando navegador ({})… autorize e volte ao Quillmere.", display),
            StatusKind::Plain);
        gtk_widget_set_sensitive(state->sign_in_cancel, TRUE);
        gtk_widget_set_visible(state->sign_in_box, TRUE);
        show_sign_in_address(*state);
        // The child names the address a moment after it starts; look for it while the sign-in runs.
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 200,
            [](gpointer data) -> gboolean {
                const auto page = static_cast<std::weak_ptr<State>*>(data)->lock();
                if (!page || !page->sign_in)
                    return G_SOURCE_REMOVE;
                show_sign_in_address(*page);
                return G_SOURCE_CONTINUE;
            },
            std::make_unique<std::weak_ptr<State>>(state).release(),
            [](gpointer data) {
                const std::unique_ptr<std::weak_ptr<State>> owned(static_cast<std::weak_ptr<State>*>(data));
            });
    }

    void sign_in_ended(const std::shared_ptr<State>& state)
    {
        state->sign_in.reset();
        state->sign_in_display.clear();
        gtk_widget_set_visible(state->sign_in_box, FALSE);
        state->update_connect_sensitivity();
    }

    void sign_in_failed(const std::shared_ptr<State>& state, const Error& error)
    {
        if (error.message() == kSignInCancelledText) {
            show_status(
                *state, "Login cancelado. Clique em Conectar para tentar de novo.", StatusKind::Plain);
            return;
        }
        show_status(*state, error.message(), StatusKind::Error);
        log::warn(kTarget, "authorize", { { "error", error } });
    }

    void bind_authorize(
        const std::shared_ptr<State>& state, const std::string& provider, const std::string& display)
    {
        connect(state->button_of(provider), "clicked",
            [weak = std::weak_ptr<State>(state), provider, display](GtkButton*) {
                const auto page = weak.lock();
                // One sign-in at a time: rclone waits for every browser on the same port.
                if (!page || page->sign_in)
                    return;
                auto control = std::make_shared<SignInControl>();
                sign_in_started(page, control, display);
                spawn_ui(
                    page->root.get(),
                    [provider, slot = page->slot, control] { return sign_in(provider, slot, control); },
                    [weak](GtkWidget*, Result<SignInResult> signed_in) {
                        const auto now = weak.lock();
                        if (!now)
                            return;
                        sign_in_ended(now);
                        if (!signed_in) {
                            sign_in_failed(now, signed_in.error());
                            return;
                        }
                        if (!signed_in->account_id) {
                            show_status(*now, "Conta vinculada. Abra Contas para escolher as pastas.",
                                StatusKind::Ok);
                            expire_status(now);
                            now->request_refresh();
                            return;
                        }
                        show_status(
                            *now, "Conta vinculada. Escolha as pastas a sincronizar…", StatusKind::Ok);
                        now->open_folders_for(
                            signed_in->client, *signed_in->account_id, true, [weak](bool saved) {
                                const auto later = weak.lock();
                                if (!later)
                                    return;
                                // The choice was made or put off: "Escolha as pastas" has had its
                                // moment either way.
                                if (saved)
                                    show_status(*later, "Pastas salvas. O espelho está sendo baixado.",
                                        StatusKind::Ok);
                                expire_status(later);
                                later->request_refresh();
                            });
                    });
            });
    }

    // The page's widgets are a template (ui/accounts-page.ui).
    GType accounts_page_type()
    {
        static constexpr std::array<const char*, 11> kChildren { "title", "empty", "connect_row", "status",
            "sign_in_box", "sign_in_address", "sign_in_copy", "sign_in_cancel", "count", "reload", "list" };
        static const WidgetTemplate shape { .type_name = "KestrunAccountsPage",
            .parent = &gtk_box_get_type,
            .resource = "/com/kestrun/CloudSync/ui/accounts-page.ui",
            .children = kChildren };
        return register_template_type(shape);
    }

    void bind_sign_in_box(const std::shared_ptr<State>& state)
    {
        connect(state->sign_in_cancel, "clicked", [weak = std::weak_ptr<State>(state)](GtkButton* button) {
            const auto page = weak.lock();
            if (!page || !page->sign_in)
                return;
            gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
            set_text(page->status, "Cancelando o login…");
            page->sign_in->cancel();
        });
        connect(state->sign_in_copy, "clicked", [weak = std::weak_ptr<State>(state)](GtkButton* button) {
            const auto page = weak.lock();
            if (!page)
                return;
            const char* address = gtk_label_get_text(GTK_LABEL(page->sign_in_address));
            gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(button)), address);
        });
    }

} // namespace

AccountsPage::AccountsPage(
    ClientSlot slot, std::function<void()> request_refresh, AccountsPageOptions options)
    : state_(std::make_shared<State>(std::move(options.system)))
{
    assert_main_thread();
    State& s = *state_;
    s.slot = std::move(slot);
    s.request_refresh = std::move(request_refresh);
    s.open_folders = std::move(options.open_folders);
    s.root = GRef<GtkWidget>::ref_sink(GTK_WIDGET(g_object_new(accounts_page_type(), nullptr)));
    GtkWidget* root = s.root.get();
    const auto child = [root](const char* id) { return template_child(root, id); };

    GtkWidget* title = child("title");
    gtk_label_set_text(GTK_LABEL(title), kestrun_core::i18n::t("tab.accounts"));
    gtk_box_insert_child_after(GTK_BOX(root), s.setup.widget(), title);
    s.empty = child("empty");

    s.connect_row = child("connect_row");
    s.google = connect_btn("Conectar Google Drive", kGoogle, true);
    s.onedrive = connect_btn("Conectar OneDrive", kOneDrive, false);
    for (GtkWidget* button : { s.google, s.onedrive }) {
        gtk_widget_set_halign(button, GTK_ALIGN_START);
        gtk_flow_box_append(GTK_FLOW_BOX(s.connect_row), button);
        // The button takes the focus, not the cell around it.
        gtk_widget_set_focusable(gtk_widget_get_parent(button), FALSE);
    }

    s.status = child("status");
    s.sign_in_box = child("sign_in_box");
    s.sign_in_address = child("sign_in_address");
    s.sign_in_copy = child("sign_in_copy");
    s.sign_in_cancel = child("sign_in_cancel");

    s.count = child("count");
    // Whoever writes it, an empty line is hidden: screen readers would meet a label without a name.
    g_signal_connect(s.count, "notify::label", G_CALLBACK(+[](GObject* label, GParamSpec*, gpointer) {
        const char* text = gtk_label_get_text(GTK_LABEL(label));
        gtk_widget_set_visible(GTK_WIDGET(label), text != nullptr && *text != '\0' ? TRUE : FALSE);
    }),
        nullptr);
    GtkWidget* reload = child("reload");
    s.list = child("list");
    bind_rows(GTK_LIST_BOX(s.list), s.cards.model(),
        [weak = std::weak_ptr<State>(state_)](GObject* item) -> GtkWidget* {
            const auto page = weak.lock();
            return page ? account_card(page, item) : gtk_list_box_row_new();
        });
    // The whole page scrolls as one, so a card is never cut inside a scroller of its own.
    s.scroller = GRef<GtkWidget>::ref_sink(gtk_scrolled_window_new());
    gtk_scrolled_window_set_policy(
        GTK_SCROLLED_WINDOW(s.scroller.get()), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_hexpand(s.scroller.get(), TRUE);
    gtk_widget_set_vexpand(s.scroller.get(), TRUE);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(s.scroller.get()), clamped(root));
    name_for_readers(s.scroller.get(), "Página Contas");

    bind_authorize(state_, kGoogle, "Google Drive");
    bind_authorize(state_, kOneDrive, "OneDrive");
    bind_sign_in_box(state_);
    connect(reload, "clicked", [weak = std::weak_ptr<State>(state_)](GtkButton*) {
        if (const auto page = weak.lock())
            refresh_accounts(page);
    });
    refresh();
}

GtkWidget* AccountsPage::widget() const
{
    return state_->scroller.get();
}

void AccountsPage::refresh() const
{
    assert_main_thread();
    state_->setup.refresh();
    state_->rclone_found = rd::RuntimeStatus::probe(state_->system).rclone;
    // A service finds rclone once, when it starts: one started while rclone was missing must be
    // replaced before anything can sync (installed by the box, the start-up window or by hand).
    if (std::exchange(state_->rclone_seen, state_->rclone_found) == false && state_->rclone_found)
        state_->slot.request_restart("O rclone foi instalado");
    state_->update_connect_sensitivity();
    refresh_accounts(state_);
}

void AccountsPage::set_paused(bool paused) const
{
    assert_main_thread();
    if (std::exchange(state_->paused, paused) != paused)
        refresh_accounts(state_);
}

void AccountsPage::mark_unknown() const
{
    assert_main_thread();
    mark_cards_unknown(*state_);
}

GtkLabel* AccountsPage::count_line() const
{
    return GTK_LABEL(state_->count);
}
GtkLabel* AccountsPage::status_line() const
{
    return GTK_LABEL(state_->status);
}
GtkWidget* AccountsPage::connect_button(const std::string& provider) const
{
    return state_->button_of(provider);
}
GtkWidget* AccountsPage::connect_row() const
{
    return state_->connect_row;
}
GtkWidget* AccountsPage::empty_state() const
{
    return state_->empty;
}
GtkListBox* AccountsPage::account_list() const
{
    return GTK_LIST_BOX(state_->list);
}
const setup::SetupBox& AccountsPage::setup_box() const
{
    return state_->setup;
}

} // namespace kestrun_cloud_sync::pages
