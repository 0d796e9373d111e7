// Entry of kestrun-cloud-sync, the desktop program.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "app/app.hpp"
#include "app/args.hpp"
#include "kestrun/core/config.hpp"
#include "kestrun/core/i18n.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/paths.hpp"

// Starts logging before anything else, then parses the arguments, which may end the program with
// the parser's own output and status. Otherwise the configured language is set before the
// interface is run.
int main(int argc, char** argv)
{
    kestrun_core::log::init_logging();
    // Skips the program name; with argc 0 both ends are argv, giving an empty list instead of a
    // reversed range.
    const auto parsed = kestrun_cloud_sync::Args::parse_words(
        std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (const auto* exit = std::get_if<kestrun_cloud_sync::ArgsExit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        return exit->status;
    }
    // Any failure here leaves the language to the environment, silently.
    if (auto paths = kestrun_core::AppPaths::resolve()) {
        if (auto config = kestrun_core::AppConfig::load(*paths))
            kestrun_core::i18n::init_from_config(config->locale);
    }
    kestrun_cloud_sync::app::run(std::get<kestrun_cloud_sync::Args>(parsed).hidden, argc, argv);
    return 0;
}
