#pragma once

#include "args.hpp"
#include "kestrun/core/result.hpp"

// The front door of the service program: logging, the command line, the start-up sequence, the
// global check and the dispatch to a subcommand.
namespace kestrun_cloud_syncd {

// Installs the process-wide logger from QUILLMERE_LOG and NO_COLOR.
void init_logging();

// Everything after the parser: paths, directories, configuration, state database, the three start-up
// lines, then the check or the subcommand.
[[nodiscard]] kestrun_core::Result<void> run_parsed(const Args& args);

// The whole program: returns the process exit status after printing any error on standard error.
[[nodiscard]] int run_program(int argc, char** argv);

} // namespace kestrun_cloud_syncd
