/*
 * Starts the desktop program and keeps it alive until it is told to quit. run() first tries to
 * connect to the service, for a limited time, and then hands control to the GTK main loop, whose
 * "activate" signal leads to on_activate(). The first activation passes the client to a new
 * window; later ones only bring that window forward. Both share one ActivateState, which lives in
 * run() for as long as the loop does.
 */
#include "app/app.hpp"

#include <adwaita.h>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "dbus_client.hpp"
#include "gtk_util.hpp"
#include "kestrun/core/log.hpp"
#include "runtime_ui.hpp"
#include "window/main_window.hpp"

namespace kestrun_cloud_sync::app {

namespace {

    namespace log = kestrun_core::log;
    constexpr std::string_view kTarget = "kestrun_cloud_sync::app";
    constexpr auto kStartupConnectLimit = std::chrono::seconds(10);

    // The start-up connect runs on the job runtime while this thread waits, at most the limit. A
    // connect still running then is left to finish on its own thread; its result is dropped.
    std::shared_ptr<const DaemonClient> startup_connect()
    {
        // Shared with the job, which may still set its result after this function has given up
        // waiting and returned.
        auto promise = std::make_shared<std::promise<Result<DaemonClient>>>();
        auto future = promise->get_future();
        if (auto started
            = runtime_ui::runtime().try_spawn([promise] { promise->set_value(DaemonClient::connect()); });
            !started)
            promise->set_value(std::unexpected(std::move(started).error()));
        // Both a time-out and a failed connect give null instead of ending the program, so the
        // window is then created without a client.
        if (future.wait_for(kStartupConnectLimit) != std::future_status::ready) {
            log::warn(kTarget, "timeout ao conectar motor na abertura");
            return nullptr;
        }
        auto connected = future.get();
        if (!connected) {
            log::warn(kTarget, "motor indisponível na abertura", { { "error", connected.error() } });
            return nullptr;
        }
        log::info(kTarget, "motor Quillmere pronto");
        return std::make_shared<const DaemonClient>(std::move(*connected));
    }

    struct ActivateState {
        bool started = false;
        bool holding = false;
        std::shared_ptr<const DaemonClient> client;
        bool hidden = false;
        std::shared_ptr<MainWindow> window;
    };

    void on_activate(AdwApplication* application, ActivateState& state)
    {
        // A further activation, such as a second launch, must not create another window or take
        // another hold; the client has already been moved away by then.
        if (state.started) {
            state.window->present();
            return;
        }
        state.started = true;
        log::info(kTarget, "abrindo Quillmere", { { "hidden", state.hidden } });
        state.window = MainWindow::create(application, std::move(state.client), state.hidden);
        // The window comes and goes (closing destroys it); the program stays until "Sair".
        g_application_hold(G_APPLICATION(application));
        // Remembers the hold so that run() releases it exactly once.
        state.holding = true;
        if (state.hidden)
            log::info(kTarget, "iniciado em segundo plano (bandeja)");
        else
            state.window->present();
    }

} // namespace

void run(bool hidden, int argc, char** argv)
{
    static_cast<void>(runtime_ui::runtime());
    ActivateState state;
    state.client = startup_connect();
    state.hidden = hidden;

    auto application = GRef<AdwApplication>::adopt(
        adw_application_new("com.kestrun.CloudSync", G_APPLICATION_DEFAULT_FLAGS));
    // The handler keeps a reference to state, which stays valid because the main loop ends before
    // run() returns.
    connect(application.get(), "activate", [&state](AdwApplication* app) { on_activate(app, state); });

    // The flag is ours; every other argument goes to the application as given.
    std::vector<char*> rest;
    // For "prog --hidden x" this leaves "prog" and "x". The first entry is kept whatever it says,
    // since it is the program's name.
    for (int i = 0; i < argc; ++i) {
        if (i == 0 || std::string_view(argv[i]) != "--hidden")
            rest.push_back(argv[i]);
    }
    // Argument lists end with a null pointer by convention; it is not counted, hence the size
    // minus one below.
    rest.push_back(nullptr);
    static_cast<void>(
        g_application_run(G_APPLICATION(application.get()), static_cast<int>(rest.size() - 1), rest.data()));
    // When another instance is already running, the activation goes to that one, so on_activate()
    // never ran here and there is no hold to release.
    if (state.holding)
        g_application_release(G_APPLICATION(application.get()));
}

} // namespace kestrun_cloud_sync::app
