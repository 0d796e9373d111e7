#include "proc.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string_view>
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

std::optional<uid_t> real_uid(const std::filesystem::path& proc_dir)
{
    const std::string status = read_file(proc_dir / "status");
    // "Uid:\t<real>\t<effective>\t<saved>\t<file system>"
    const auto line = status.find("\nUid:");
    if (line == std::string::npos)
        return std::nullopt;
    std::string_view rest = std::string_view(status).substr(line + 5);
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return std::nullopt;
    rest.remove_prefix(start);
    uid_t uid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
    if (error != std::errc() || end == rest.data())
        return std::nullopt;
    return uid;
}

std::vector<Process> own_processes(const std::function<bool(const Process&)>& wanted)
{
    std::vector<Process> found;
    const uid_t me = ::getuid();
    const pid_t self = ::getpid();
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().native();
        pid_t pid = 0;
        const auto [stop, failed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (name.empty() || failed != std::errc() || stop != name.data() + name.size() || pid == self)
            continue;
        if (real_uid(it->path()) != me)
            continue;
        Process process { pid, arguments(it->path()), read_file(it->path() / "comm") };
        process.comm.erase(std::min(process.comm.find('\n'), process.comm.size()));
        if (wanted(process))
            found.push_back(std::move(process));
    }
    return found;
}

namespace {

    // The kernel writes blanks, tabs, line breaks and backslashes in mount points as "\ooo".
    std::string decode_octal(std::string_view field)
    {
        std::string text;
        text.reserve(field.size());
        for (std::size_t i = 0; i < field.size(); ++i) {
            const auto is_octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
            if (field[i] == '\\' && i + 3 < field.size() && is_octal(i + 1) && is_octal(i + 2) && is_octal(i + 3)) {
                text.push_back(static_cast<char>(
                    ((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
                i += 3;
            } else {
                text.push_back(field[i]);
            }
        }
        return text;
    }

    std::vector<std::string_view> fields_of(std::string_view line)
    {
        std::vector<std::string_view> fields;
        std::size_t start = 0;
        while (start < line.size()) {
            const auto end = std::min(line.find(' ', start), line.size());
            if (end > start)
                fields.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        return fields;
    }

} // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text)
{
    // "id parent major:minor root mount-point options [optional fields...] - type source super-options"
    std::vector<MountEntry> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        const auto fields = fields_of(text.substr(start, end - start));
        start = end + 1;
        const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 5 || separator == fields.end() || separator - fields.begin() < 6
            || fields.end() - separator < 3)
            continue;
        entries.push_back({ std::string(fields[2]), decode_octal(fields[4]), decode_octal(*(separator + 1)),
            decode_octal(*(separator + 2)) });
    }
    return entries;
}

std::vector<MountEntry> mount_table()
{
    return parse_mountinfo(read_file("/proc/self/mountinfo"));
}

} // namespace kestrun_rclone::proc
