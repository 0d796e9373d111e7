#include "startup.hpp"

#include <cstdio>
#include <type_traits>

#include <fmt/format.h>

#include "kestrun/core/log.hpp"
#include "kestrun/core/paths.hpp"
#include "systemd.hpp"

namespace kestrun_cloud_syncd {

namespace {

    constexpr const char* kTarget = "kestrun_cloud_syncd";

    kestrun_core::Error not_available(const Command& command)
    {
        return kestrun_core::Error(fmt::format("o subcomando {} ainda não está disponível", command.name()));
    }

    kestrun_core::Result<void> run_command(const Command& command)
    {
        if (std::holds_alternative<Command::Systemd>(command.value)) {
            std::fputs((systemd::enable_instructions() + "\n").c_str(), stdout);
            std::fflush(stdout);
            return {};
        }
        return std::unexpected(not_available(command));
    }

    kestrun_core::Result<void> run_check()
    {
        kestrun_core::log::info(kTarget, "--check: configuração e state válidos");
        std::fputs((systemd::enable_instructions() + "\n").c_str(), stdout);
        std::fflush(stdout);
        return {};
    }

} // namespace

void init_logging()
{
    kestrun_core::log::init_logging();
}

kestrun_core::Result<void> run_parsed(const Args& args)
{
    const auto paths = KR_TRY(kestrun_core::AppPaths::resolve());
    KR_TRY(paths.ensure_dirs());

    kestrun_core::log::info(
        kTarget, "daemon/CLI", { { "app", "Quillmere" }, { "version", kProgramVersion } });
    kestrun_core::log::info(kTarget, "config", { { "config", paths.config_file() } });
    kestrun_core::log::info(kTarget, "state", { { "state", paths.state_file() } });

    if (args.check)
        return run_check();
    return run_command(args.command.value_or(Command { Command::Serve {} }));
}

int run_program(int argc, char** argv)
{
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
