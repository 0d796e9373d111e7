#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Reading other processes' entries under /proc. A process may end while it is read, and its files then
// fail with ESRCH: that must read as "nothing there", never as an exception out of a stream.
namespace kestrun_rclone::proc {

// The whole content of a small /proc file; empty when it cannot be read (or whatever came before a
// failed read).
[[nodiscard]] std::string read_file(const std::filesystem::path& file);

// A process's command line (`<proc_dir>/cmdline`) split at its NUL separators.
[[nodiscard]] std::vector<std::string> arguments(const std::filesystem::path& proc_dir);

// A process's real user id, from `<proc_dir>/status`; none when it cannot be read.
[[nodiscard]] std::optional<uid_t> real_uid(const std::filesystem::path& proc_dir);

// One process as the scan sees it.
struct Process {
    pid_t pid = 0;
    std::vector<std::string> args;
    // The program name the kernel keeps (the first line of `comm`).
    std::string comm;
};

// This user's processes (the same real user id as ours, the way the kernel decides whom we may
// signal), this one left out, that the test accepts.
[[nodiscard]] std::vector<Process> own_processes(const std::function<bool(const Process&)>& wanted);

// One line of the kernel's mount table as this process sees it.
struct MountEntry {
    std::string device; // "major:minor", unique to each mount of a FUSE server
    std::string mount_point; // octal escapes ("\040" for a blank) decoded
    std::string fs_type; // "fuse.rclone", "tmpfs", ...
    std::string source;
};

// Parses the text of a mountinfo file; lines that do not have its shape are skipped.
[[nodiscard]] std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The entries of /proc/self/mountinfo, in the kernel's order (a later entry on the same folder covers
// an earlier one). Reading it never touches the mounted file systems.
[[nodiscard]] std::vector<MountEntry> mount_table();

} // namespace kestrun_rclone::proc
