#include "proc.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "kestrun/core/raii.hpp"

namespace kestrun_rclone::proc {

std::string read_file(const std::filesystem::path& file)
{
    const kestrun_core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::string content;
    if (!fd.valid())
        return content;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0) {
            content.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return content;
    }
}

std::vector<std::string> arguments(const std::filesystem::path& proc_dir)
{
    const std::string bytes = read_file(proc_dir / "cmdline");
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < bytes.size()) {
        auto end = bytes.find('\0', start);
        if (end == std::string::npos)
            end = bytes.size();
        args.emplace_back(bytes, start, end - start);
        start = end + 1;
    }
    return args;
}

} // namespace kestrun_rclone::proc
