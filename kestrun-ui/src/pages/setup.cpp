#include "pages/setup.hpp"

#include <array>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gtk_util.hpp"
#include "runtime_ui.hpp"
#include "widget_template.hpp"

namespace kestrun_cloud_sync::pages::setup {

namespace rd = kestrun_core::runtime_deps;

namespace {

    constexpr guint kPollMs = 80;
    // How often the start-up window looks at the system again, as the window's page refresh does.
    constexpr guint kFollowMs = 2000;
    constexpr const char* kStateKey = "kestrun-setup-state";

    // The install task's events on their way to the main thread.
    struct EventChannel {
        std::mutex mutex;
        std::deque<rd::InstallEvent> events;

        void push(rd::InstallEvent event)
        {
            const std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        }
        std::deque<rd::InstallEvent> take_all()
        {
            const std::lock_guard lock(mutex);
            return std::exchange(events, {});
        }
    };

    std::string joined_missing(const rd::RuntimeStatus& status)
    {
        std::string text;
        for (const auto& label : status.missing_labels())
            text += (text.empty() ? "" : " e ") + label;
        return text + ".";
    }

    std::string distro_text(const rd::RuntimeStatus& status)
    {
        return fmt::format(
            "Sistema detectado: {} · pacotes {}", status.distro, rd::family_label(status.family));
    }

    // The package that brings pkexec: Debian 12 and later APT systems split it out as "pkexec" (older
    // ones call it policykit-1); rpm systems ship it in "polkit".
    std::string_view pkexec_package(rd::PackageFamily family)
    {
        return family == rd::PackageFamily::Apt ? "pkexec (em sistemas mais antigos, policykit-1)" : "polkit";
    }

    // The box's widgets are a template (ui/setup-box.ui).
    GType setup_box_type()
    {
        static constexpr std::array<const char*, 7> kChildren { "distro", "status", "hint", "bar", "install",
            "log", "manual" };
        static const WidgetTemplate shape { .type_name = "KestrunSetupBox",
            .parent = &gtk_box_get_type,
            .resource = "/com/kestrun/CloudSync/ui/setup-box.ui",
            .children = kChildren };
        return register_template_type(shape);
    }

} // namespace

namespace {

    // The one installation of the program: the accounts page's box and the start-up window show it
    // alike, and neither starts a second one beside it. Main thread only.
    struct Installation {
        bool running = false;
        // The last outcome stays on screen until the user starts another installation: the refreshes
        // only follow what is installed.
        bool holding = false;
        bool done = false;
        double fraction = 0;
        std::string progress_text;
        std::string hint;
        std::string log;
        std::vector<std::weak_ptr<SetupBox::State>> boxes;

        // Takes one event in; true once the installation has ended (failed or done).
        bool take(const rd::InstallEvent& event)
        {
            if (const auto* progress = std::get_if<rd::event::Progress>(&event)) {
                fraction = progress->fraction;
                progress_text = hint = progress->label;
                if (!progress->log.empty())
                    log = rd::truncate(progress->log, 280);
                return false;
            }
            running = false;
            holding = true;
            if (const auto* failed = std::get_if<rd::event::Failed>(&event)) {
                done = false;
                fraction = 0.0;
                progress_text = "Falhou";
                hint = failed->message;
                return true;
            }
            done = true;
            fraction = 1.0;
            progress_text = "Concluído";
            hint = "rclone e fuse3 instalados. Já pode conectar as contas.";
            log.clear();
            return true;
        }
    };

    // One installation per system the boxes look at (tests give each their own); it lives while a box
    // shows it or it runs.
    std::shared_ptr<Installation> installation_for(const rd::SystemSetting& system)
    {
        static std::map<std::string, std::weak_ptr<Installation>> known;
        std::string key = system.os_release.native();
        for (const auto& dir : system.system_dirs)
            key += '\n' + dir.native();
        if (auto existing = known[key].lock())
            return existing;
        auto made = std::make_shared<Installation>();
        known[key] = made;
        return made;
    }

} // namespace

struct SetupBox::State {
    rd::SystemSetting system;
    GtkWidget* root = nullptr;
    GtkWidget* distro = nullptr;
    GtkWidget* status = nullptr;
    GtkWidget* hint = nullptr;
    GtkWidget* bar = nullptr;
    GtkWidget* install = nullptr;
    GtkWidget* log = nullptr;
    GtkWidget* manual = nullptr;
    std::shared_ptr<Installation> installation;
    // The box in the accounts page goes away once nothing is missing; the start-up window's box says
    // so and stays, with its close button.
    bool hide_when_complete = true;

    void set_label(GtkWidget* label, const std::string& text) const
    {
        gtk_label_set_text(GTK_LABEL(label), text.c_str());
    }
    void set_progress(double fraction, const std::string& text) const
    {
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), fraction);
        gtk_progress_bar_set_text(GTK_PROGRESS_BAR(bar), text.c_str());
    }
    // The installation's texts, the same in every box.
    void paint_installation() const
    {
        set_progress(installation->fraction, installation->progress_text);
        set_label(hint, installation->hint);
        set_label(log, installation->log);
    }

    void refresh()
    {
        // The installation's own texts and the insensitive button stay until it ends.
        if (installation->running) {
            gtk_widget_set_visible(root, TRUE);
            paint_installation();
            gtk_widget_set_sensitive(install, FALSE);
            return;
        }
        const auto found = rd::RuntimeStatus::probe(system);
        set_label(distro, distro_text(found));
        if (found.rclone && found.fuse) {
            show_complete();
            return;
        }
        gtk_widget_set_visible(root, TRUE);
        set_label(status, "Falta instalar: " + joined_missing(found));
        const bool known = found.family != rd::PackageFamily::Unknown;
        // The note on systems without automatic installation is only for them.
        gtk_widget_set_visible(manual, known ? FALSE : TRUE);
        // The same pkexec the installer will run: the one in the system folders.
        const bool pkexec = rd::system_program("pkexec", system).has_value();
        gtk_widget_set_visible(install, known ? TRUE : FALSE);
        gtk_widget_set_sensitive(install, known && pkexec ? TRUE : FALSE);
        if (installation->holding) {
            paint_installation();
            return;
        }
        if (!known) {
            set_label(hint, "Este sistema não usa deb nem rpm — use o gerenciador de pacotes da distro.");
            gtk_progress_bar_set_text(GTK_PROGRESS_BAR(bar), "manual");
        } else if (pkexec) {
            set_label(hint,
                "O sistema pede a senha de administrador numa janela. Nada precisa ser digitado no "
                "terminal.");
            gtk_progress_bar_set_text(GTK_PROGRESS_BAR(bar), "pronto para instalar");
        } else {
            set_label(hint,
                "Não foi encontrado o pkexec (Polkit). Instale " + std::string(pkexec_package(found.family))
                    + " para o botão funcionar.");
        }
    }

    // The installation moved on: a progress, or its end.
    void follow(bool ended)
    {
        paint_installation();
        if (!ended)
            return;
        gtk_widget_set_sensitive(install, TRUE);
        if (!installation->done)
            return;
        const auto found = rd::RuntimeStatus::probe(system);
        if (found.rclone && found.fuse) {
            show_complete();
        } else {
            set_label(status, "Ainda falta: " + joined_missing(found));
            set_label(distro, distro_text(found));
        }
    }

    // Nothing is missing.
    void show_complete() const
    {
        if (hide_when_complete) {
            gtk_widget_set_visible(root, FALSE);
            return;
        }
        gtk_widget_set_visible(root, TRUE);
        set_label(status, "Nada falta: rclone e fuse3 estão instalados.");
        gtk_widget_set_visible(install, FALSE);
        gtk_widget_set_visible(manual, FALSE);
        if (!installation->holding) {
            set_progress(1.0, "Concluído");
            set_label(hint, "Tudo pronto. Pode fechar esta janela.");
        }
    }

    void start_install()
    {
        if (installation->running)
            return;
        auto steps = rd::install_pkexec_steps(rd::RuntimeStatus::probe(system).family);
        if (steps.empty())
            return;
        Installation& now = *installation;
        now.running = true;
        now.holding = false;
        now.done = false;
        now.fraction = 0.05;
        now.progress_text = "Aguardando permissão…";
        now.hint = "Confirme a senha na janela do sistema, se aparecer.";
        now.log.clear();
        for_each_box(*installation, [](State& box) { box.refresh(); });

        auto channel = std::make_shared<EventChannel>();
        auto started = runtime_ui::runtime().try_spawn([steps = std::move(steps), channel, setting = system] {
            rd::run_install_steps(
                steps, [&channel](rd::InstallEvent event) { channel->push(std::move(event)); }, setting);
        });
        // No thread for the install: it fails at once, shown as the install's own failures are.
        if (!started)
            channel->push(rd::event::Failed { "Erro: " + started.error().message() });

        // The installation goes on with every box closed; what it comes to shows in those still open.
        struct Poller {
            std::shared_ptr<Installation> installation;
            std::shared_ptr<EventChannel> channel;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, kPollMs,
            [](gpointer data) -> gboolean {
                auto* owned = static_cast<Poller*>(data);
                bool ended = false;
                for (const auto& event : owned->channel->take_all()) {
                    ended = owned->installation->take(event) || ended;
                    for_each_box(*owned->installation, [ended](State& box) { box.follow(ended); });
                }
                return ended ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
            },
            std::make_unique<Poller>(Poller { installation, std::move(channel) }).release(),
            [](gpointer data) { std::unique_ptr<Poller> owned(static_cast<Poller*>(data)); });
    }

    // Runs `visit` on every box still open that shows this installation.
    template <class Visit> static void for_each_box(Installation& installation, Visit visit)
    {
        std::erase_if(installation.boxes, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : std::vector(installation.boxes))
            if (const auto box = weak.lock())
                visit(*box);
    }
};

SetupBox::SetupBox(rd::SystemSetting system, bool hide_when_complete)
    : state_(std::make_shared<State>())
{
    assert_main_thread();
    State& s = *state_;
    s.system = std::move(system);
    s.hide_when_complete = hide_when_complete;
    s.installation = installation_for(s.system);
    s.installation->boxes.push_back(state_);
    s.root = GTK_WIDGET(g_object_new(setup_box_type(), nullptr));
    // The root keeps the state alive for the signal handlers and the poller.
    g_object_set_data_full(G_OBJECT(s.root), kStateKey,
        std::make_unique<std::shared_ptr<State>>(state_).release(), [](gpointer data) {
            std::unique_ptr<std::shared_ptr<State>> owned(static_cast<std::shared_ptr<State>*>(data));
        });

    const auto child = [&s](const char* id) { return template_child(s.root, id); };
    s.distro = child("distro");
    s.status = child("status");
    s.hint = child("hint");
    s.bar = child("bar");
    s.install = child("install");
    s.log = child("log");
    s.manual = child("manual");

    connect(s.install, "clicked", [weak = std::weak_ptr<State>(state_)](GtkButton*) {
        if (const auto state = weak.lock())
            state->start_install();
    });
    s.refresh();
}

GtkWidget* SetupBox::widget() const
{
    return state_->root;
}
void SetupBox::refresh() const
{
    assert_main_thread();
    state_->refresh();
}
GtkLabel* SetupBox::distro_label() const
{
    return GTK_LABEL(state_->distro);
}
GtkLabel* SetupBox::status_label() const
{
    return GTK_LABEL(state_->status);
}
GtkLabel* SetupBox::hint_label() const
{
    return GTK_LABEL(state_->hint);
}
GtkProgressBar* SetupBox::progress() const
{
    return GTK_PROGRESS_BAR(state_->bar);
}
GtkButton* SetupBox::install_button() const
{
    return GTK_BUTTON(state_->install);
}
GtkLabel* SetupBox::log_label() const
{
    return GTK_LABEL(state_->log);
}

GtkWindow* present_if_needed(GtkWindow* parent, const rd::SystemSetting& system)
{
    assert_main_thread();
    const auto found = rd::RuntimeStatus::probe(system);
    if (found.rclone && found.fuse)
        return nullptr;
    GtkWidget* widget = gtk_window_new();
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, "Quillmere — instalação");
    gtk_window_set_modal(window, TRUE);
    gtk_window_set_transient_for(window, parent);
    gtk_window_set_default_size(window, 520, 420);
    gtk_widget_add_css_class(widget, "quillmere-window");

    const SetupBox box(system, false);
    GtkWidget* root = box.widget();
    gtk_widget_set_margin_top(root, 18);
    gtk_widget_set_margin_bottom(root, 18);
    gtk_widget_set_margin_start(root, 18);
    gtk_widget_set_margin_end(root, 18);
    GtkWidget* close = gtk_button_new_with_label("Fechar");
    gtk_widget_set_halign(close, GTK_ALIGN_END);
    connect(close, "clicked", [window](GtkButton*) { gtk_window_close(window); });
    gtk_box_append(GTK_BOX(root), close);
    gtk_window_set_child(window, root);
    // The window follows the system as the accounts page's box does: pkexec or rclone installed
    // meanwhile, by this window or by hand, shows here too.
    auto watched = std::make_unique<GWeakRef>();
    g_weak_ref_init(watched.get(), G_OBJECT(root));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kFollowMs,
        [](gpointer data) -> gboolean {
            const auto alive
                = GRef<GObject>::adopt(static_cast<GObject*>(g_weak_ref_get(static_cast<GWeakRef*>(data))));
            if (!alive)
                return G_SOURCE_REMOVE;
            auto* held
                = static_cast<std::shared_ptr<SetupBox::State>*>(g_object_get_data(alive.get(), kStateKey));
            if (held != nullptr && *held)
                (*held)->refresh();
            return G_SOURCE_CONTINUE;
        },
        watched.release(),
        [](gpointer data) {
            auto* ref = static_cast<GWeakRef*>(data);
            g_weak_ref_clear(ref);
            const std::unique_ptr<GWeakRef> owned(ref);
        });
    gtk_window_present(window);
    return window;
}

} // namespace kestrun_cloud_sync::pages::setup
