#pragma once

#include "args.hpp"
#include "kestrun/core/config.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/core/state.hpp"

namespace kestrun_cloud_syncd {

// What the start-up sequence hands to the check or to a subcommand, kept for the whole run.
struct StartupContext {
    const Args& args;
    kestrun_core::AppPaths paths;
    kestrun_core::AppConfig config;
    kestrun_core::AppState state;
};

} // namespace kestrun_cloud_syncd
