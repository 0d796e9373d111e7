#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Reading other processes' entries under /proc. A process may end while it is read, and its files then
// fail with ESRCH: that must read as "nothing there", never as an exception out of a stream.
namespace kestrun_rclone::proc {

// The whole content of a small /proc file; empty when it cannot be read (or whatever came before a
// failed read).
[[nodiscard]] std::string read_file(const std::filesystem::path& file);

// A process's command line (`<proc_dir>/cmdline`) split at its NUL separators.
[[nodiscard]] std::vector<std::string> arguments(const std::filesystem::path& proc_dir);

} // namespace kestrun_rclone::proc
