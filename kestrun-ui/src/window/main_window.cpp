#include "window/main_window.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "gtk_util.hpp"
#include "kestrun/core/config.hpp"
#include "kestrun/core/folder_brand.hpp"
#include "kestrun/core/i18n.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/paths.hpp"
#include "pages/accounts_page.hpp"
#include "pages/autostart.hpp"
#include "pages/conflicts_page.hpp"
#include "pages/page_layout.hpp"
#include "pages/prefs_page.hpp"
#include "pages/queue_page.hpp"
#include "pages/releases.hpp"
#include "pages/setup.hpp"
#include "pages/status_footer.hpp"
#include "runtime_ui.hpp"
#include "theme/theme.hpp"
#include "tray/tray.hpp"
#include "update_ui/update_ui.hpp"
#include "widget_template.hpp"
#include "window/engine_keeper.hpp"
#include "window/tray_commands.hpp"

namespace kestrun_cloud_sync {

namespace {

    namespace log = kestrun_core::log;
    using kestrun_core::i18n::t;

    constexpr std::string_view kTarget = "kestrun_cloud_sync::window";
    constexpr guint kCommandTickMs = 400;
    constexpr guint kRefreshTickMs = 2000;

    // Requests for an immediate refresh of every page; each one waiting gives one full refresh.
    struct PageRefreshChannel {
        std::atomic<unsigned> waiting { 0 };
    };

    // Everything the timers and the connect job share; lives as long as the program.
    struct WindowShared {
        ClientSlot slot;
        std::shared_ptr<PageRefreshChannel> refreshes;
        std::shared_ptr<pages::AccountsPage> accounts;
        std::shared_ptr<pages::ConflictsPage> conflicts;
        std::shared_ptr<pages::QueuePage> queue;
        std::shared_ptr<pages::StatusFooter> footer;
        std::optional<tray::TrayCommandReceiver> tray;
        // What the service last said of pausing: shown in the window and in the tray's pause entry.
        std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
        GtkWidget* paused_bar = nullptr;
        bool status_running = false;

        void refresh_pages() const
        {
            accounts->refresh();
            conflicts->refresh();
            queue->refresh();
        }

        // What the service said of pausing, in the strip, on the account cards and in the queue.
        void show_paused(bool now_paused) const
        {
            paused->store(now_paused);
            gtk_widget_set_visible(paused_bar, now_paused ? TRUE : FALSE);
            accounts->set_paused(now_paused);
            queue->set_paused(now_paused);
        }
    };

    // A main-loop timer that runs for the rest of the program.
    template <class Tick> void every(guint interval_ms, Tick tick)
    {
        // The main loop owns the copy from here on and frees it with the timer.
        auto owned = std::make_unique<Tick>(std::move(tick));
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, interval_ms,
            [](gpointer data) -> gboolean {
                (*static_cast<Tick*>(data))();
                return G_SOURCE_CONTINUE;
            },
            owned.release(),
            [](gpointer data) { const std::unique_ptr<Tick> done(static_cast<Tick*>(data)); });
    }

    // A tab's page in a scroller of its own, so that the window reaches its minimum size whatever the
    // page holds; a page taller than the window scrolls as a whole (never a card inside a box).
    GtkWidget* scrolled_page(GtkWidget* page, const std::string& title)
    {
        if (GTK_IS_SCROLLED_WINDOW(page) || gtk_widget_has_css_class(page, pages::kScrollsItself) == TRUE)
            return page;
        GtkWidget* scroller = gtk_scrolled_window_new();
        pages::name_for_readers(scroller, "Página " + title);
        // Sideways too: a row of buttons wider than the narrowest window scrolls rather than holding the
        // whole window wider.
        gtk_scrolled_window_set_policy(
            GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), pages::clamped(page));
        // The page gets its natural height when that is more than the window shows.
        GtkWidget* viewport = gtk_scrolled_window_get_child(GTK_SCROLLED_WINDOW(scroller));
        if (GTK_IS_SCROLLABLE(viewport))
            gtk_scrollable_set_vscroll_policy(GTK_SCROLLABLE(viewport), GTK_SCROLL_NATURAL);
        return scroller;
    }

    // The strip under the header that says sync is paused, with the way back. `anchor` is a widget
    // that lives as long as the window's content.
    void bind_resume(const std::shared_ptr<WindowShared>& shared, GtkWidget* resume, GtkWidget* anchor)
    {
        connect(resume, "clicked", [weak = std::weak_ptr<WindowShared>(shared), anchor](GtkButton* button) {
            const auto now = weak.lock();
            const auto client = now ? now->slot.current() : nullptr;
            if (!client)
                return;
            gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
            auto held = GRef<GtkWidget>::adopt(GTK_WIDGET(g_object_ref(button)));
            runtime_ui::spawn_ui(
                anchor, [client] { return client->resume_sync(); },
                [weak, held](GtkWidget*, Result<void> done) {
                    gtk_widget_set_sensitive(held.get(), TRUE);
                    if (!done)
                        log::warn(kTarget, "resume", { { "error", done.error() } });
                    const auto later = weak.lock();
                    if (!later)
                        return;
                    // Resumed: the cards and the queue stop saying so now, not at the next question.
                    if (done)
                        later->show_paused(false);
                    later->refresh_pages();
                });
        });
    }

    // Asks the service whether sync is paused (one question at a time) and shows the answer.
    void refresh_paused(const std::shared_ptr<WindowShared>& shared, GtkWidget* anchor)
    {
        const auto client = shared->slot.current();
        if (!client || shared->status_running)
            return;
        shared->status_running = true;
        // A pause or resume clicked while the question was on its way (in the tray, on its own thread, or
        // in the window) changes what is shown: an answer given before that switch is no longer true.
        const bool shown_when_asked = shared->paused->load();
        runtime_ui::spawn_ui(
            anchor, [client] { return client->sync_paused(); },
            [weak = std::weak_ptr<WindowShared>(shared), shown_when_asked](GtkWidget*, Result<bool> paused) {
                const auto now = weak.lock();
                if (!now)
                    return;
                now->status_running = false;
                if (!paused)
                    return; // the pages say what went wrong
                if (now->paused->load() != shown_when_asked)
                    return; // the next question tells
                now->show_paused(*paused);
            });
    }

    // Ctrl+Q ends the program as the tray's "Sair" does; Ctrl+W closes the window (into the tray).
    void add_shortcuts(AdwApplication* app)
    {
        GSimpleAction* quit = g_simple_action_new("quit", nullptr);
        g_signal_connect_swapped(quit, "activate", G_CALLBACK(g_application_quit), app);
        g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
        g_object_unref(quit);
        const char* quit_keys[] = { "<Control>q", nullptr };
        gtk_application_set_accels_for_action(GTK_APPLICATION(app), "app.quit", quit_keys);
        const char* close_keys[] = { "<Control>w", nullptr };
        gtk_application_set_accels_for_action(GTK_APPLICATION(app), "window.close", close_keys);
    }

} // namespace

void bootstrap_paths()
{
    auto paths = kestrun_core::AppPaths::resolve();
    if (!paths) {
        log::warn(kTarget, "paths XDG", { { "error", kestrun_core::Error(paths.error()) } });
        return;
    }
    if (auto made = paths->ensure_dirs(); !made) {
        log::warn(kTarget, "paths XDG", { { "error", kestrun_core::Error(made.error()) } });
        return;
    }
    auto config = kestrun_core::AppConfig::load(*paths);
    if (!config) {
        log::warn(kTarget, "paths XDG", { { "error", kestrun_core::Error(config.error()) } });
        return;
    }
    if (auto saved = config->save(*paths); !saved) {
        log::warn(kTarget, "paths XDG", { { "error", kestrun_core::Error(saved.error()) } });
        return;
    }
    std::vector<kestrun_core::Provider> branded;
    for (const auto& account : config->accounts) {
        if (account.enabled)
            branded.push_back(account.provider);
    }
    // Setting a folder's icon waits for the desktop's metadata service: never on the main thread.
    if (!branded.empty()) {
        const auto started = runtime_ui::runtime().try_spawn([paths = *paths, branded = std::move(branded)] {
            for (const auto provider : branded)
                kestrun_core::discard(kestrun_core::prepare_cloud_folder(paths, provider), kTarget,
                    "falha ao marcar a pasta da conta; ela fica sem ícone");
        });
        kestrun_core::discard(started, kTarget, "falha ao marcar as pastas das contas; elas ficam sem ícone");
    }
    if (auto autostart = pages::apply_xdg_autostart(config->autostart); !autostart)
        log::warn(kTarget, "autostart XDG", { { "error", log::display(autostart.error()) } });
}

void show_about(GtkWindow* window)
{
    GtkWidget* about = adw_about_window_new();
    AdwAboutWindow* dialog = ADW_ABOUT_WINDOW(about);
    adw_about_window_set_application_name(dialog, "Quillmere");
    adw_about_window_set_application_icon(dialog, "com.kestrun.CloudSync");
    adw_about_window_set_version(dialog, std::string(pages::releases::kRunningVersion).c_str());
    adw_about_window_set_developer_name(dialog, "Kestrun");
    const char* developers[] = { "Equipe Kestrun", nullptr };
    adw_about_window_set_developers(dialog, developers);
    adw_about_window_set_website(dialog, pages::kMakerSite);
    adw_about_window_set_copyright(dialog, "© 2026 Kestrun");
    adw_about_window_set_comments(dialog,
        "Suas nuvens como pastas comuns no seu PC.\n\n"
        "Espelho local no disco com sync em segundo plano para Google Drive e OneDrive.\n"
        "Software livre sob a licença MIT.\n"
        "Privacidade: privacidade@kestrun.com\n"
        "Feito com GTK, libadwaita, rclone e SQLite.");
    adw_about_window_set_license_type(dialog, GTK_LICENSE_CUSTOM);
    adw_about_window_set_license(dialog,
        "Licença MIT. É permitido usar, copiar, modificar e distribuir este programa, desde que o aviso de "
        "direitos autorais acompanhe as cópias. O programa é fornecido «como está», sem garantia de qualquer "
        "tipo.");
    gtk_window_set_transient_for(GTK_WINDOW(about), window);
    gtk_window_set_modal(GTK_WINDOW(about), TRUE);
    gtk_window_present(GTK_WINDOW(about));
}

// Everything the window shows lives here, outside any toplevel: closing the window destroys the
// toplevel (a hidden one is handed to accessibility clients by some toolkit versions, which then
// crash the program), and showing it again puts the same content, page and state into a new one.
struct MainWindow::State : WindowShared {
    AdwApplication* app = nullptr;
    GRef<GtkWidget> content;
    GtkWidget* about = nullptr;
    GtkWidget* notice = nullptr;
    GtkWindow* window = nullptr;
    bool mapped_once = false;
    int width = 780;
    int height = 560;
    // The connect of a window started without a service, the restart of one that went away or whose
    // start-time settings changed.
    std::shared_ptr<EngineKeeper> engine;
    // Watches for a tray host that comes after the program (a panel started or restarted later).
    GRef<GDBusConnection> tray_bus;
    unsigned notice_generation = 0;

    void show_notice(const std::string& text, NoticeTone tone, std::optional<guint> for_ms = std::nullopt)
    {
        gtk_label_set_text(GTK_LABEL(notice), text.c_str());
        // A restart under way, one that worked and one that failed are told apart at a glance.
        gtk_widget_remove_css_class(notice, "quillmere-notice-done");
        gtk_widget_remove_css_class(notice, "quillmere-notice-failed");
        if (tone == NoticeTone::Done)
            gtk_widget_add_css_class(notice, "quillmere-notice-done");
        else if (tone == NoticeTone::Failed)
            gtk_widget_add_css_class(notice, "quillmere-notice-failed");
        gtk_widget_set_visible(notice, TRUE);
        const unsigned generation = ++notice_generation;
        if (!for_ms)
            return;
        g_timeout_add_once(
            *for_ms,
            [](gpointer data) {
                const std::unique_ptr<std::pair<std::weak_ptr<State>, unsigned>> owned(
                    static_cast<std::pair<std::weak_ptr<State>, unsigned>*>(data));
                if (const auto state = owned->first.lock();
                    state && state->notice_generation == owned->second)
                    gtk_widget_set_visible(state->notice, FALSE);
            },
            std::make_unique<std::pair<std::weak_ptr<State>, unsigned>>(weak_from_this_state(), generation)
                .release());
    }

    std::weak_ptr<State> self;
    [[nodiscard]] std::weak_ptr<State> weak_from_this_state() const { return self; }
};

namespace {

    using WindowState = MainWindow::State;

    constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

    // Puts the tray item up again when it is not up: the watcher appeared, or reported a tray host.
    void tray_host_came(const std::weak_ptr<WindowState>& weak)
    {
        const auto state = weak.lock();
        if (!state)
            return;
        if (const auto& tray = state->tray; !tray || !tray->closed())
            return;
        log::info(kTarget, "bandeja: host apareceu; registrando o ícone");
        state->tray = tray::spawn_tray(state->paused);
    }

    // A panel that starts after the program (an autostart race at login, a panel restarted) still gets
    // the icon: the watcher's name and its host announcements are followed on a connection of our own.
    void watch_for_tray_host(const std::shared_ptr<WindowState>& state)
    {
        auto connection = open_private_session_bus();
        if (!connection) {
            log::warn(
                kTarget, "bandeja: não foi possível acompanhar o host", { { "error", connection.error() } });
            return;
        }
        state->tray_bus = std::move(*connection);
        using Weak = std::weak_ptr<WindowState>;
        const auto forget
            = [](gpointer data) { const std::unique_ptr<Weak> owned(static_cast<Weak*>(data)); };
        g_bus_watch_name_on_connection(
            state->tray_bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                tray_host_came(*static_cast<Weak*>(data));
            },
            nullptr, std::make_unique<Weak>(state).release(), forget);
        g_dbus_connection_signal_subscribe(
            state->tray_bus.get(), nullptr, kWatcherName, "StatusNotifierHostRegistered", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                gpointer data) { tray_host_came(*static_cast<Weak*>(data)); },
            std::make_unique<Weak>(state).release(), forget);
    }

    // Puts the kept content into a new toplevel.
    GtkWindow* build_toplevel(const std::shared_ptr<WindowState>& state)
    {
        GtkWidget* widget = adw_application_window_new(GTK_APPLICATION(state->app));
        GtkWindow* window = GTK_WINDOW(widget);
        gtk_window_set_title(window, "Quillmere");
        gtk_window_set_default_size(window, state->width, state->height);
        gtk_window_set_resizable(window, TRUE);
        gtk_widget_set_size_request(widget, 420, 320);
        gtk_widget_add_css_class(widget, "quillmere-window");
        adw_application_window_set_content(ADW_APPLICATION_WINDOW(widget), state->content.get());
        const std::weak_ptr<WindowState> weak = state;

        // The first time the window shows, it offers to install the system components that are missing.
        connect(widget, "map", [weak](GtkWidget* mapped) {
            const auto now = weak.lock();
            if (now && !std::exchange(now->mapped_once, true))
                pages::setup::present_if_needed(GTK_WINDOW(mapped));
        });
        // Closing destroys the toplevel; the content, and the program in the tray, stay.
        connect(widget, "close-request", [weak](GtkWindow* closing) -> gboolean {
            if (const auto now = weak.lock()) {
                gtk_window_get_default_size(closing, &now->width, &now->height);
                adw_application_window_set_content(ADW_APPLICATION_WINDOW(closing), nullptr);
                if (now->window == closing)
                    now->window = nullptr;
            }
            return FALSE;
        });
        connect(widget, "destroy", [weak](GtkWidget* gone) {
            if (const auto now = weak.lock(); now && now->window == GTK_WINDOW(gone))
                now->window = nullptr;
        });
        return window;
    }

} // namespace

namespace {

    // The window's widgets are a template (ui/window-content.ui).
    GType window_content_type()
    {
        static constexpr std::array<const char*, 7> kChildren { "about", "stack", "brand", "notice", "body",
            "paused_bar", "resume" };
        static const WidgetTemplate shape { .type_name = "KestrunWindowContent",
            .parent = &gtk_box_get_type,
            .resource = "/com/kestrun/CloudSync/ui/window-content.ui",
            .children = kChildren };
        return register_template_type(shape);
    }

} // namespace

std::shared_ptr<MainWindow> MainWindow::create(
    AdwApplication* app, std::shared_ptr<const DaemonClient> client, bool hidden)
{
    theme::apply();
    auto shared = std::make_shared<State>();
    shared->self = shared;
    shared->app = app;
    shared->slot.replace(std::move(client));

    shared->content = GRef<GtkWidget>::ref_sink(GTK_WIDGET(g_object_new(window_content_type(), nullptr)));
    const auto child
        = [content = shared->content.get()](const char* id) { return template_child(content, id); };
    GtkWidget* about = child("about");
    gtk_widget_set_tooltip_text(about, t("about"));
    // An icon button has no name of its own for screen readers.
    gtk_accessible_update_property(GTK_ACCESSIBLE(about), GTK_ACCESSIBLE_PROPERTY_LABEL,
        fmt::format("{} o Quillmere", t("about")).c_str(), -1);
    shared->about = about;
    GtkWidget* stack = child("stack");

    shared->refreshes = std::make_shared<PageRefreshChannel>();
    shared->accounts = std::make_shared<pages::AccountsPage>(
        shared->slot, [refreshes = shared->refreshes] { refreshes->waiting.fetch_add(1); });
    shared->conflicts = std::make_shared<pages::ConflictsPage>(shared->slot);
    shared->queue = std::make_shared<pages::QueuePage>(shared->slot);
    shared->footer = std::make_shared<pages::StatusFooter>(shared->slot);
    auto update_chrome = std::make_shared<update_ui::UpdateChrome>(shared->slot);

    struct Tab {
        const char* name;
        GtkWidget* child;
        const char* title_key;
        const char* icon;
    };
    const Tab tabs[] = {
        { "accounts", shared->accounts->widget(), "tab.accounts", "system-users-symbolic" },
        { "conflicts", shared->conflicts->widget(), "tab.conflicts", "dialog-warning-symbolic" },
        { "queue", shared->queue->widget(), "tab.queue", "view-list-symbolic" },
        // A clock of past versions: the update arrow looked like the preferences gear.
        { "releases", pages::ReleasesPage::create(), "tab.releases", "document-open-recent-symbolic" },
        { "prefs", pages::PreferencesPage::with_client(shared->slot), "tab.prefs", "emblem-system-symbolic" },
    };
    for (const auto& tab : tabs) {
        AdwViewStackPage* page = adw_view_stack_add_titled(
            ADW_VIEW_STACK(stack), scrolled_page(tab.child, t(tab.title_key)), tab.name, t(tab.title_key));
        adw_view_stack_page_set_icon_name(page, tab.icon);
    }

    if (auto logo = theme::picture_from_png(theme::brand_logo_png(), 28, "quillmere-logo"))
        gtk_box_append(GTK_BOX(child("brand")), *logo);

    shared->notice = child("notice");
    GtkWidget* body = child("body");
    gtk_box_prepend(GTK_BOX(body), update_chrome->root());
    gtk_box_append(GTK_BOX(body), shared->footer->widget());
    shared->paused_bar = child("paused_bar");
    bind_resume(shared, child("resume"), shared->content.get());

    const std::weak_ptr<State> weak = shared;
    update_ui::schedule(
        update_chrome,
        [weak]() -> GtkWindow* {
            const auto now = weak.lock();
            return now ? now->window : nullptr;
        },
        hidden);

    connect(about, "clicked", [weak](GtkButton*) {
        if (const auto now = weak.lock(); now && now->window != nullptr)
            show_about(now->window);
    });

    add_shortcuts(app);
    bootstrap_paths();

    shared->engine = EngineKeeper::create(shared->slot, shared->content.get(),
        { .notice =
                [weak](const std::string& text, NoticeTone tone, std::optional<unsigned> for_ms) {
                    if (const auto now = weak.lock())
                        now->show_notice(text, tone, for_ms);
                },
            .connected =
                [weak] {
                    if (const auto now = weak.lock()) {
                        now->refresh_pages();
                        refresh_paused(now, now->content.get());
                    }
                },
            .lost =
                [weak] {
                    if (const auto now = weak.lock())
                        now->accounts->mark_unknown();
                } });
    // The accounts page shows the engine-unavailable text from the first frame, not 2 s later.
    shared->refresh_pages();
    refresh_paused(shared, shared->content.get());
    if (!shared->slot.current())
        shared->engine->connect(ConnectWhy::Start);

    shared->tray = tray::spawn_tray(shared->paused);
    watch_for_tray_host(shared);
    every(kCommandTickMs, [weak] {
        const auto now = weak.lock();
        if (!now)
            return;
        run_tray_commands(
            G_APPLICATION(now->app),
            [weak] {
                if (const auto later = weak.lock())
                    MainWindow::present(later);
            },
            now->slot, *now->tray);
        for (unsigned waiting = now->refreshes->waiting.exchange(0); waiting > 0; --waiting)
            now->refresh_pages();
    });
    every(kRefreshTickMs, [weak] {
        const auto now = weak.lock();
        if (!now)
            return;
        // A window left without a service keeps trying, with a pause after each failure.
        if (!now->slot.current() && !now->engine->connecting() && !now->engine->recently_failed())
            now->engine->connect(ConnectWhy::Start);
        now->refresh_pages();
        refresh_paused(now, now->content.get());
    });
    return std::shared_ptr<MainWindow>(new MainWindow(std::move(shared)));
}

void MainWindow::present(const std::shared_ptr<State>& state)
{
    assert_main_thread();
    if (state->window == nullptr)
        state->window = build_toplevel(state);
    gtk_window_present(state->window);
}

void MainWindow::present() const
{
    present(state_);
}

GtkWindow* MainWindow::shown() const
{
    return state_->window;
}

} // namespace kestrun_cloud_sync
