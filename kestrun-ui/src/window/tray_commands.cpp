#include "window/tray_commands.hpp"

#include <gio/gio.h>

#include "kestrun/core/config.hpp"
#include "kestrun/core/glib_handles.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/paths.hpp"
#include "runtime_ui.hpp"

namespace kestrun_cloud_sync {

namespace {

    namespace log = kestrun_core::log;
    constexpr std::string_view kTarget = "kestrun_cloud_sync::window";

    void open_cloud_folder()
    {
        const auto paths = kestrun_core::AppPaths::resolve();
        if (!paths)
            return;
        const kestrun_core::GCharPtr uri(g_filename_to_uri(cloud_folder(*paths).c_str(), nullptr, nullptr));
        // A desktop without a folder opener just leaves the click unanswered.
        if (uri)
            static_cast<void>(g_app_info_launch_default_for_uri(uri.get(), nullptr, nullptr));
    }

    // PauseSync or ResumeSync as a job; only a failure is reported.
    void sync_switch(GApplication* app, const ClientSlot& slot, bool pause)
    {
        auto client = slot.current();
        if (!client)
            return;
        runtime_ui::spawn_ui(
            app, [client, pause] { return pause ? client->pause_sync() : client->resume_sync(); },
            [pause](GApplication*, Result<void> done) {
                if (!done)
                    log::warn(kTarget, pause ? "tray pause" : "tray resume", { { "error", done.error() } });
            });
    }

} // namespace

std::filesystem::path cloud_folder(const kestrun_core::AppPaths& paths)
{
    // The linked accounts' own folders, switched-on ones first: the default folders may be leftovers
    // of an account that is gone, or of the other provider.
    if (const auto config = kestrun_core::AppConfig::load(paths)) {
        for (const bool enabled_only : { true, false }) {
            for (const auto& account : config->accounts) {
                std::error_code error;
                if ((account.enabled || !enabled_only)
                    && std::filesystem::is_directory(account.mount_path, error))
                    return account.mount_path;
            }
        }
    }
    return paths.preferred_folder();
}

void run_tray_commands(GApplication* app, const std::function<void()>& show, const ClientSlot& slot,
    const tray::TrayCommandReceiver& commands)
{
    while (const auto command = commands.try_receive()) {
        switch (*command) {
        case tray::TrayCommand::Show:
            show();
            break;
        case tray::TrayCommand::Quit:
            // The main loop ends after this tick; the service keeps running.
            g_application_quit(app);
            break;
        case tray::TrayCommand::OpenFolder:
            open_cloud_folder();
            break;
        case tray::TrayCommand::Pause:
        case tray::TrayCommand::Resume:
            sync_switch(app, slot, *command == tray::TrayCommand::Pause);
            break;
        }
    }
}

} // namespace kestrun_cloud_sync
