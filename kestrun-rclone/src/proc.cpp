/*
 * Picks out leftover child processes by reading the mark each one carries in its environment. The
 * filter given to own_processes drops a process at the first test it fails, going from its
 * arguments to its mark and last to its stat, and orphaned_children returns the pids of those that
 * remain.
 */
#include "proc.hpp"

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace kestrun_rclone::proc {

namespace {

    // The whole text must be one number that fits the type: "12" gives 12, while "", "12x" and an
    // overflowing value give nothing.
    template <class Number> std::optional<Number> number_of(std::string_view text)
    {
        Number value {};
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        return value;
    }

} // namespace

std::vector<pid_t> orphaned_children(std::string_view tag)
{
    const pid_t self = ::getpid();
    const auto found = own_processes([&](const Process& process) {
        if (process.args.size() >= 2 && process.args[1] == "mount")
            return false;
        const std::filesystem::path dir = std::filesystem::path("/proc") / std::to_string(process.pid);
        const auto mark = environment_value(dir, "QUILLMERE_CHILD");
        if (!mark)
            return false;
        // "<child>:<owner>:<tag>"
        const auto first = mark->find(':');
        // A missing first colon carries npos over, so the one test below covers both. In
        // "41:7:a:b" the tag is "a:b", since it runs to the end.
        const auto second = first == std::string::npos ? first : mark->find(':', first + 1);
        if (second == std::string::npos)
            return false;
        const auto child = number_of<pid_t>(std::string_view(*mark).substr(0, first));
        const auto owner = number_of<pid_t>(std::string_view(*mark).substr(first + 1, second - first - 1));
        if (!child || !owner || *child != process.pid || *owner == self
            || std::string_view(*mark).substr(second + 1) != tag)
            return false;
        // The process may end during the scan; without a stat it is not reported.
        const auto stat = stat_of(dir);
        return stat && stat->parent != *owner && stat->state != 'Z' && stat->state != 'X';
    });
    std::vector<pid_t> pids;
    pids.reserve(found.size());
    for (const auto& process : found)
        pids.push_back(process.pid);
    return pids;
}

} // namespace kestrun_rclone::proc
