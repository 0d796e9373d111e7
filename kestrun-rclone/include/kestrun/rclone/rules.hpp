#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/rclone/error.hpp"
#include "kestrun/rclone/run.hpp"

// What every rclone run follows on top of the process runner: time limits, the arguments that keep a
// stuck request from hanging, the OneDrive failures a transfer tolerates and the checks that keep a
// name from being read as an option.
namespace kestrun_rclone {

// How long each kind of rclone run may take. Carried by the RcloneBinary that runs it, so a test
// shortens them on its own copy.
struct TimeLimits {
    std::chrono::seconds top_level_listing { 90 };
    std::chrono::seconds folder_listing { 240 };
    std::chrono::seconds whole_listing { 900 };
    std::chrono::seconds copy { 21600 };
    std::chrono::seconds copyto { 600 };
    std::chrono::seconds deletefile { 120 };
    std::chrono::seconds authorize { 300 };
    // The short questions: locating rclone, its version, its remotes and one remote's section.
    std::chrono::seconds query { 30 };
    // How long releasing a mount waits for the files written through it that rclone still holds
    // (queued behind its write-back delay, or uploading).
    std::chrono::seconds mount_uploads { 60 };
};

// The longest time limit taken from the configuration: a count of seconds beyond it would overflow
// once turned into the clock's nanoseconds and added to the present instant.
inline constexpr std::chrono::seconds kLongestConfiguredLimit { std::chrono::hours(24) * 365 };

// A configured number of seconds as a time limit, capped at kLongestConfiguredLimit.
[[nodiscard]] std::chrono::seconds configured_limit(std::uint64_t secs);

// The time one `copyto` of a file of this size may take: the configured limit (600 s unless a test
// shortened it) plus a second per 256 KiB, so that a large file can finish.
[[nodiscard]] std::chrono::seconds copyto_time_limit(
    std::uint64_t size, std::chrono::seconds base = TimeLimits {}.copyto);

// Runs rclone (or any program given by path) with the arguments, under a limit of whole seconds. The
// output record comes back whatever the exit status; each caller applies its own rule to it. Running out
// of time kills the child and fails with "rclone excedeu {secs}s e foi encerrado ...". Given a reader,
// standard output goes to it alone and the record's `out` stays empty; the same for standard error and
// `err` with an error reader.
[[nodiscard]] RcloneResult<CaptureOutput> rclone_output(const std::filesystem::path& program,
    const std::vector<std::string>& args, std::chrono::seconds limit,
    const std::function<void(std::string_view)>& on_out = {},
    const std::function<void(std::string_view)>& on_err = {});

// What a failed run of rclone says, for a reply and a status: its error output, trimmed; of a Go crash
// dump (rclone unable to start its threads, say) only the first line, the rest logged at debug level;
// a run ended by a signal without a word was cut by a stop, and says so.
[[nodiscard]] std::string rclone_error_text(const CaptureOutput& output);

// The arguments every transfer and deletion carries so that a stuck request fails instead of retrying
// for hours.
[[nodiscard]] std::vector<std::string> hang_guard_args();
// The same for listings: a shorter I/O timeout and no transaction-rate pair.
[[nodiscard]] std::vector<std::string> list_hang_guard_args();

// True when rclone's error output holds one of the OneDrive failures that a transfer tolerates
// (Personal Vault, throttling, an item that vanished meanwhile). Case matters.
[[nodiscard]] bool is_soft_onedrive_error(std::string_view error_output);
// The same for a copy of one file the caller saw listed, but "directory not found": there it means the
// file was not found under the name it was asked by (rclone reads a missing file as a missing folder),
// which is a failed copy and never a skip.
[[nodiscard]] bool is_soft_copy_error(std::string_view error_output);

// A remote name about to be put on an rclone command line: empty, or starting with "-" (which rclone
// would read as an option), is refused with a Message error.
[[nodiscard]] RcloneResult<void> check_remote_name(std::string_view remote);
// The same rule for a source or destination location (a local path or a remote_spec text).
[[nodiscard]] RcloneResult<void> check_location(std::string_view location);

// rclone's remote names are short words; a stored name also becomes a line of config.toml.
inline constexpr std::size_t kRemoteNameMax = 255;

// A remote name about to be stored for an account, which later becomes rclone's argument "<name>:":
// check_remote_name's rule, worded for whoever chose the name, and also at most kRemoteNameMax bytes
// with no ":" or "/" (a remote with a path, or a path). Refused with a Message error: "nome de remote
// vazio", "nome de remote longo demais (mais de 255 bytes)", "nome de remote inválido (começa com
// \"-\"): <name>", "nome de remote inválido (contém \":\" ou \"/\"): <name>" or, for a name rclone
// itself refuses (a control character, "*", a blank at either end), "nome de remote inválido (o rclone
// não o aceita): <quoted name>".
[[nodiscard]] RcloneResult<void> check_stored_remote_name(std::string_view remote);

} // namespace kestrun_rclone
