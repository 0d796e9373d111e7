#pragma once

#include <optional>

#include "args.hpp"
#include "kestrun/core/result.hpp"
#include "startup.hpp"

// The one-shot subcommands of kestrun-cloud-syncd: each works directly on the files, the state
// database and rclone, prints its result on standard output and returns.
namespace kestrun_cloud_syncd::commands {

[[nodiscard]] kestrun_core::Result<void> list_remotes(StartupContext& context);
[[nodiscard]] kestrun_core::Result<void> authorize(
    const Command::Authorize& options, StartupContext& context);
// Mounts in the foreground and returns only after the interrupt signal, once the folder is released.
[[nodiscard]] kestrun_core::Result<void> mount(const Command::Mount& options, StartupContext& context);
[[nodiscard]] kestrun_core::Result<void> unmount(const Command::Unmount& options);
[[nodiscard]] kestrun_core::Result<void> stats(const Command::Stats& options);
[[nodiscard]] kestrun_core::Result<void> pin(const Command::Pin& options);
[[nodiscard]] kestrun_core::Result<void> unpin(const Command::Unpin& options);
[[nodiscard]] kestrun_core::Result<void> list_pins(const Command::ListPins& options);
[[nodiscard]] kestrun_core::Result<void> list_conflicts();
// The choice word is checked before the service is opened.
[[nodiscard]] kestrun_core::Result<void> resolve_conflict(const Command::ResolveConflict& options);
[[nodiscard]] kestrun_core::Result<void> resolve_path(const Command::ResolvePath& options);
[[nodiscard]] kestrun_core::Result<void> systemd();

// Runs the body of the command, or gives nothing when the command has no body here.
[[nodiscard]] std::optional<kestrun_core::Result<void>> run(const Command& command, StartupContext& context);

} // namespace kestrun_cloud_syncd::commands
