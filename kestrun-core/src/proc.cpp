/*
 * Reads processes, mounts and TCP sockets out of /proc. The per-process readers take a process
 * folder, which dir_of builds from an id, and pick their fields from the text read_file returns;
 * the listings go through all_pids and ask those readers about each id. A process can end between
 * two reads, so an unreadable file becomes an empty string or none instead of an exception. To
 * find who holds a port, tcp_socket_inodes comes first, and holds_socket then compares its inodes
 * with the descriptors of a process.
 */
#include "kestrun/core/proc.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <unistd.h>

#include "kestrun/core/raii.hpp"

namespace kestrun_core::proc {

namespace {

    // The process id a /proc entry's name gives, or none for the entries that are not processes.
    std::optional<pid_t> pid_named(const std::string& name)
    {
        pid_t pid = 0;
        // The number must use up the whole name: "1234" gives 1234, while "self" and "12a" give
        // none.
        const auto [stop, failed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (name.empty() || failed != std::errc() || stop != name.data() + name.size())
            return std::nullopt;
        return pid;
    }

} // namespace

std::filesystem::path dir_of(pid_t pid)
{
    return std::filesystem::path("/proc") / std::to_string(pid);
}

std::string read_file(const std::filesystem::path& file)
{
    // An unreadable file and an empty one look the same here; try_read_file keeps them apart.
    return try_read_file(file).value_or(std::string());
}

std::optional<std::string> try_read_file(const std::filesystem::path& file)
{
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::nullopt;
    std::string content;
    char buffer[4096];
    // Files under /proc commonly report a size of 0, so the content is read until nothing more
    // comes instead of being sized first.
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0) {
            content.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        // An interrupted read is repeated. Any other error ends the loop like the end of the file
        // and returns what was read so far, so none means only that the open failed.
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
    // A NUL ends each argument, so "a\0\0b\0" gives "a", "" and "b". A last argument without its
    // NUL is still taken, and an empty file gives no arguments.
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
    // The text searched for is 5 characters long, and its line break ties the match to the start
    // of a line. Parsing stops at the tab after the first number, so "\t1000\t1001" gives 1000.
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

std::filesystem::path executable(const std::filesystem::path& proc_dir)
{
    constexpr std::string_view kDeleted = " (deleted)";
    std::error_code error;
    // With an error code, a link that cannot be read, as for a process of another user, gives an
    // empty path instead of throwing.
    std::string target = std::filesystem::read_symlink(proc_dir / "exe", error).native();
    // Linux adds this suffix once the file of a running program has been unlinked, as an update
    // does: "/usr/bin/x (deleted)" gives "/usr/bin/x".
    if (target.ends_with(kDeleted))
        target.resize(target.size() - kDeleted.size());
    return target;
}

std::filesystem::path own_executable()
{
    return executable("/proc/self");
}

std::vector<pid_t> all_pids()
{
    std::vector<pid_t> pids;
    std::error_code error;
    // The constructor and increment both report through error, so a failure ends the walk with the
    // ids found so far. The list is a snapshot, and an id in it may be gone by the time it is
    // used.
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
         it.increment(error)) {
        if (const auto pid = pid_named(it->path().filename().native()))
            pids.push_back(*pid);
    }
    return pids;
}

std::vector<Process> own_processes(const std::function<bool(const Process&)>& wanted)
{
    std::vector<Process> found;
    const uid_t me = ::getuid();
    const pid_t self = ::getpid();
    for (const pid_t pid : all_pids()) {
        if (pid == self)
            continue;
        const std::filesystem::path dir = dir_of(pid);
        // A process that has just ended has no uid, and none differs from any uid, so it is
        // skipped too. Testing this first spares reading the other files of foreign processes.
        if (real_uid(dir) != me)
            continue;
        Process process { pid, arguments(dir), read_file(dir / "comm") };
        // The kernel ends the name with a line break. Without one, find gives npos, which min
        // turns into the size so that erase removes nothing; erase would throw on npos itself.
        process.comm.erase(std::min(process.comm.find('\n'), process.comm.size()));
        if (wanted(process))
            found.push_back(std::move(process));
    }
    return found;
}

std::optional<ProcessStat> stat_of(const std::filesystem::path& proc_dir)
{
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so read after the last ')'.
    const std::string text = read_file(proc_dir / "stat");
    const auto close = text.rfind(')');
    // The state stands 2 places after the ")" and the parent id starts 4 places after it: "7 (a)
    // b) S 1" gives 'S' and 1. A shorter text is refused before it is indexed.
    if (close == std::string::npos || close + 4 >= text.size())
        return std::nullopt;
    ProcessStat result;
    result.state = text[close + 2];
    const std::string_view rest = std::string_view(text).substr(close + 4);
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), result.parent);
    if (error != std::errc() || end == rest.data())
        return std::nullopt;
    return result;
}

std::optional<pid_t> parent_of(pid_t pid)
{
    const auto stat = stat_of(dir_of(pid));
    if (!stat)
        return std::nullopt;
    return stat->parent;
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> found;
    // Only direct children are found, and each call reads the stat file of every listed process.
    for (const pid_t pid : all_pids()) {
        const auto stat = stat_of(dir_of(pid));
        if (stat && stat->parent == parent)
            found.push_back(pid);
    }
    return found;
}

bool is_running(pid_t pid)
{
    const auto stat = stat_of(dir_of(pid));
    // A zombie ('Z') keeps its /proc folder until its parent collects it, so the folder alone does
    // not prove that it runs. An id without a readable stat file counts as not running.
    return stat && stat->state != 'Z' && stat->state != 'X';
}

std::optional<std::string> environment_value(const std::filesystem::path& proc_dir, std::string_view name)
{
    const std::string bytes = read_file(proc_dir / "environ");
    std::size_t start = 0;
    while (start < bytes.size()) {
        auto end = bytes.find('\0', start);
        if (end == std::string::npos)
            end = bytes.size();
        const std::string_view entry = std::string_view(bytes).substr(start, end - start);
        // The "=" test keeps "HOME" from matching "HOMEPATH=x", and the size test makes that index
        // valid. "HOME=" gives an empty string, which is not the same as none.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return std::string(entry.substr(name.size() + 1));
        start = end + 1;
    }
    return std::nullopt;
}

namespace {

    // The kernel writes blanks, tabs, line breaks and backslashes in mount points as "\ooo".
    std::string decode_octal(std::string_view field)
    {
        std::string text;
        text.reserve(field.size());
        for (std::size_t i = 0; i < field.size(); ++i) {
            const auto is_octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
            // "\040" is 0*64 + 4*8 + 0 = 32, a blank. A backslash without three octal digits after
            // it is copied as it is.
            if (field[i] == '\\' && i + 3 < field.size() && is_octal(i + 1) && is_octal(i + 2)
                && is_octal(i + 3)) {
                text.push_back(static_cast<char>(
                    ((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
                // The loop's own increment steps over the fourth character.
                i += 3;
            } else {
                text.push_back(field[i]);
            }
        }
        return text;
    }

    std::vector<std::string_view> fields_of(std::string_view line)
    {
        // Runs of blanks give no empty fields. The views point into line, whose storage must
        // outlive them.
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

    // A whole field read as a number in the given base; none when it is not one.
    template <class Number> std::optional<Number> number_field(std::string_view text, int base)
    {
        Number value {};
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
        if (error != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        return value;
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
        // The optional fields vary in number, so type and source are located from the "-" and not
        // by a fixed index. Six fixed fields must come before it and at least two after it; other
        // lines are skipped.
        const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 5 || separator == fields.end() || separator - fields.begin() < 6
            || fields.end() - separator < 3)
            continue;
        // "36 35 98:0 / /mnt/a\040b rw - ext4 /dev/sdb1 rw" gives "98:0", "/mnt/a b", "ext4" and
        // "/dev/sdb1".
        entries.push_back({ std::string(fields[2]), decode_octal(fields[4]), decode_octal(*(separator + 1)),
            decode_octal(*(separator + 2)) });
    }
    return entries;
}

std::optional<std::vector<MountEntry>> read_mount_table(const std::filesystem::path& file)
{
    const auto text = try_read_file(file);
    // None tells a file that could not be opened from a table without entries; mount_table drops
    // that difference.
    if (!text)
        return std::nullopt;
    return parse_mountinfo(*text);
}

std::vector<MountEntry> mount_table()
{
    return read_mount_table().value_or(std::vector<MountEntry> {});
}

std::vector<ino_t> tcp_socket_inodes(std::uint16_t port)
{
    std::vector<ino_t> inodes;
    // A socket that serves IPv4 through IPv6 is listed only in tcp6, so both tables are needed.
    for (const char* table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        const std::string text = read_file(table);
        std::string_view rest = text;
        // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...", one socket a line
        // after the heading; the local address ends in ":" and the port in hexadecimal.
        for (bool heading = true; !rest.empty(); heading = false) {
            const auto end = std::min(rest.find('\n'), rest.size());
            const std::string_view line = rest.substr(0, end);
            // The last line may lack its line break; then end is already the size, and min keeps
            // remove_prefix in range.
            rest.remove_prefix(std::min(end + 1, rest.size()));
            if (heading)
                continue;
            std::vector<std::string_view> fields;
            for (std::size_t at = 0; at < line.size();) {
                at = line.find_first_not_of(' ', at);
                if (at == std::string_view::npos)
                    break;
                const auto stop = std::min(line.find(' ', at), line.size());
                fields.push_back(line.substr(at, stop - at));
                at = stop;
            }
            if (fields.size() < 10)
                continue;
            // The address is hexadecimal without separators of its own: "0100007F:1F90" leaves
            // "1F90", which is port 8080.
            const auto colon = fields[1].rfind(':');
            if (colon == std::string_view::npos)
                continue;
            const auto local_port = number_field<std::uint16_t>(fields[1].substr(colon + 1), 16);
            const auto inode = number_field<ino_t>(fields[9], 10);
            // A socket on its way out (TIME_WAIT) has no inode and no holder.
            if (local_port == port && inode && *inode != 0)
                inodes.push_back(*inode);
        }
    }
    return inodes;
}

bool holds_socket(pid_t pid, const std::vector<ino_t>& inodes)
{
    if (inodes.empty())
        return false;
    std::error_code error;
    const std::filesystem::path fds = dir_of(pid) / "fd";
    // A folder that cannot be listed, as for a process of another user, sets error at once and the
    // answer is false.
    for (std::filesystem::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
        // This code is separate from error, because a descriptor closed during the walk must skip
        // one entry and not end the loop.
        std::error_code unread;
        const std::string target = std::filesystem::read_symlink(it->path(), unread).native();
        // "socket:[inode]"
        if (unread || !target.starts_with("socket:[") || !target.ends_with(']'))
            continue;
        // The prefix has 8 characters and the bracket 1: "socket:[12345]" has 14, so 5 are taken
        // from position 8.
        const auto inode = number_field<ino_t>(std::string_view(target).substr(8, target.size() - 9), 10);
        if (inode && std::find(inodes.begin(), inodes.end(), *inode) != inodes.end())
            return true;
    }
    return false;
}

} // namespace kestrun_core::proc
