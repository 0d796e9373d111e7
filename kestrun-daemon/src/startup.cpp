#include "startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "commands.hpp"
#include "config_change.hpp"
#include "dbus/object.hpp"
#include "dbus/serve.hpp"
#include "kestrun/core/config.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/core/version.hpp"
#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/run.hpp"
#include "service.hpp"
#include "startup_context.hpp"
#include "systemd.hpp"

namespace kestrun_cloud_syncd {

namespace {

    constexpr const char* kTarget = "kestrun_cloud_syncd";

    kestrun_core::Error not_available(const Command& command)
    {
        return kestrun_core::Error(fmt::format("o subcomando {} ainda não está disponível", command.name()));
    }

    void print_instructions()
    {
        std::fputs((systemd::enable_instructions() + "\n").c_str(), stdout);
        std::fflush(stdout);
    }

    // The long-running service. A loop that stopped as asked ends the process here, without running
    // the exit handlers: tasks nobody awaits (restore, cycles, calls in flight) may still be running on
    // workers, and they are abandoned rather than left to race the teardown of the process.
    kestrun_core::Result<void> run_serve()
    {
        kestrun_core::log::info(kTarget, fmt::format("modo serve (D-Bus {})", dbus::kBusName));
        auto service = KR_TRY(SyncService::open());
        KR_TRY(dbus::serve(SyncService::share(std::move(service))));
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }

    kestrun_core::Result<void> run_command(const Command& command, StartupContext& context)
    {
        if (std::holds_alternative<Command::Serve>(command.value))
            return run_serve();
        if (auto outcome = commands::run(command, context)) {
            // The person who ran the command learns where the file they may have edited by hand went.
            if (const auto kept = config_kept_aside()) {
                const std::string line = *kept + "\n";
                std::fwrite(line.data(), 1, line.size(), stderr);
            }
            return std::move(*outcome);
        }
        return std::unexpected(not_available(command));
    }

    kestrun_core::Result<void> run_check(StartupContext& context)
    {
        if (auto rclone = kestrun_rclone::find_rclone(context.config.rclone_path)) {
            kestrun_core::log::info(kTarget, "rclone ok",
                { { "rclone", rclone->path }, { "version", kestrun_core::log::display(rclone->version) } });
        } else {
            kestrun_core::log::warn(
                kTarget, "rclone indisponível", { { "error", kestrun_core::Error(rclone.error()) } });
        }
        // Reading every mount row proves the database readable; the rows themselves are not needed.
        KR_TRY(context.state.list_mounts());
        kestrun_core::log::info(kTarget, "--check: configuração e state válidos");
        print_instructions();
        return {};
    }

} // namespace

void init_logging()
{
    kestrun_core::log::init_logging();
}

kestrun_core::Result<void> run_parsed(const Args& args)
{
    auto paths = KR_TRY(kestrun_core::AppPaths::resolve());
    KR_TRY(paths.ensure_dirs());
    // Children carry the profile's state folder, so that a later start ends only what an instance of
    // this profile left; a one-shot command ends its children when a signal ends it (the service
    // handles its signals in the serve loop).
    kestrun_rclone::set_child_owner_tag(kestrun_core::to_valid_utf8(paths.data_dir().native()));
    const bool serving
        = !args.check && (!args.command || std::holds_alternative<Command::Serve>(args.command->value));
    if (!serving)
        kestrun_rclone::end_children_on_fatal_signals();
    auto config = KR_TRY(kestrun_core::AppConfig::load(paths));
    auto state = KR_TRY(kestrun_core::AppState::open(paths));
    StartupContext context { args, std::move(paths), std::move(config), std::move(state) };

    kestrun_core::log::info(kTarget, "daemon/CLI",
        { { "app", "Quillmere" }, { "version", kestrun_core::kVersion },
            { "accounts", context.config.accounts.size() } });
    kestrun_core::log::info(kTarget, "config", { { "config", context.paths.config_file() } });
    kestrun_core::log::info(kTarget, "state", { { "state", context.paths.state_file() } });

    if (args.check)
        return run_check(context);
    return run_command(args.command.value_or(Command { Command::Serve {} }), context);
}

int run_program(int argc, char** argv)
{
    // Before any thread starts: glibc otherwise gives each thread that allocates an arena of its own
    // (up to eight per processor), and what the calls and cycles of a busy minute freed stays spread
    // over them in pieces no trim can return. Two keep the few threads that allocate at once apart.
    ::mallopt(M_ARENA_MAX, 2);
    init_logging();
    const Args args = Args::parse(argc, argv);
    auto outcome = run_parsed(args);
    std::fflush(stdout);
    if (outcome)
        return 0;
    std::fputs(outcome.error().render().c_str(), stderr);
    std::fflush(stderr);
    return 1;
}

} // namespace kestrun_cloud_syncd
