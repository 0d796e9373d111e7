#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Reading /proc: processes' entries, the mount table, the TCP socket tables. The one place that reads
// them, for both programs. A process may end while it is read, and its files then fail with ESRCH: that
// must read as "nothing there", never as an exception out of a stream.
namespace kestrun_core::proc {

// A process's folder, `/proc/<pid>`.
[[nodiscard]] std::filesystem::path dir_of(pid_t pid);

// The whole content of a small /proc file; empty when it cannot be read (or whatever came before a
// failed read).
[[nodiscard]] std::string read_file(const std::filesystem::path& file);
// The same, but none when the file cannot be opened at all.
[[nodiscard]] std::optional<std::string> try_read_file(const std::filesystem::path& file);

// A process's command line (`<proc_dir>/cmdline`) split at its NUL separators.
[[nodiscard]] std::vector<std::string> arguments(const std::filesystem::path& proc_dir);

// A process's real user id, from `<proc_dir>/status`; none when it cannot be read.
[[nodiscard]] std::optional<uid_t> real_uid(const std::filesystem::path& proc_dir);

// A process's program file (`<proc_dir>/exe`), without the " (deleted)" the kernel adds once the file
// has been replaced; empty when the link cannot be read.
[[nodiscard]] std::filesystem::path executable(const std::filesystem::path& proc_dir);
// This process's own program file, the same way.
[[nodiscard]] std::filesystem::path own_executable();

// The processes there are at the time of the scan, any user's.
[[nodiscard]] std::vector<pid_t> all_pids();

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

// A process's parent and state letter, from `<proc_dir>/stat`; none when it cannot be read.
struct ProcessStat {
    pid_t parent = 0;
    char state = '?';
};
[[nodiscard]] std::optional<ProcessStat> stat_of(const std::filesystem::path& proc_dir);

// A process's parent, from its stat; none when it cannot be read.
[[nodiscard]] std::optional<pid_t> parent_of(pid_t pid);

// The processes, any user's, whose parent is `parent` at the time of the scan.
[[nodiscard]] std::vector<pid_t> children_of(pid_t parent);

// Whether the process exists and is not a zombie.
[[nodiscard]] bool is_running(pid_t pid);

// The value of one variable of a process's environment (`<proc_dir>/environ`), when it has it.
[[nodiscard]] std::optional<std::string> environment_value(
    const std::filesystem::path& proc_dir, std::string_view name);

// One line of the kernel's mount table as this process sees it.
struct MountEntry {
    std::string device; // "major:minor", unique to each mount of a FUSE server
    std::string mount_point; // octal escapes ("\040" for a blank) decoded
    std::string fs_type; // "fuse.rclone", "tmpfs", ...
    std::string source;
};

// Parses the text of a mountinfo file; lines that do not have its shape are skipped.
[[nodiscard]] std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The entries of a mountinfo file, in the kernel's order (a later entry on the same folder covers an
// earlier one); none when the file cannot be opened. Reading it never touches the mounted file systems.
[[nodiscard]] std::optional<std::vector<MountEntry>> read_mount_table(
    const std::filesystem::path& file = "/proc/self/mountinfo");

// The entries of /proc/self/mountinfo, as read_mount_table; empty when it cannot be read.
[[nodiscard]] std::vector<MountEntry> mount_table();

// The inodes of this network namespace's TCP sockets (IPv4 and IPv6) whose local port is `port`,
// whatever their state, from /proc/net/tcp and /proc/net/tcp6.
[[nodiscard]] std::vector<ino_t> tcp_socket_inodes(std::uint16_t port);

// Whether the process has a descriptor open on one of the given sockets.
[[nodiscard]] bool holds_socket(pid_t pid, const std::vector<ino_t>& inodes);

} // namespace kestrun_core::proc
