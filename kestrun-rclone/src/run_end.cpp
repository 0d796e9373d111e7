#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>
#include <unistd.h>

#include "kestrun/core/log.hpp"
#include "kestrun/core/proc.hpp"
#include "kestrun/rclone/run.hpp"
#include "run_launch.hpp"
#include "run_registry.hpp"

namespace kestrun_rclone {

using namespace detail;

namespace {

    // Signals each registered child that the test accepts: its group (or itself alone), with the signal
    // its kind is ended by. Under the registry's lock, so no child is reaped meanwhile.
    std::size_t end_children_where(const std::function<bool(const LiveChild&)>& wanted)
    {
        const auto state = registry();
        const std::lock_guard lock(state->mutex);
        std::size_t ended = 0;
        for (const LiveChild& child : state->children) {
            if (!wanted(child))
                continue;
            const int signal_number = child.kind == ChildKind::Serve ? SIGTERM : SIGKILL;
            if (child.whole_group)
                ::kill(-child.pid, signal_number);
            ::kill(child.pid, signal_number);
            if (signal_number == SIGTERM)
                ::kill(child.pid, SIGCONT);
            ++ended;
        }
        return ended;
    }

    extern "C" void end_children_then_die(int signal_number)
    {
        end_all_children_from_signal();
        // The handler was reset on entry: raising again takes the default course (the process ends with
        // that signal, as the caller expects of it).
        ::raise(signal_number);
    }

} // namespace

std::size_t end_all_children()
{
    return end_children_where([](const LiveChild&) { return true; });
}

std::size_t end_run_children()
{
    return end_children_where([](const LiveChild& child) { return child.kind == ChildKind::Run; });
}

std::size_t end_runs_of(const std::filesystem::path& program)
{
    return end_children_where([&](const LiveChild& child) {
        return child.kind == ChildKind::Run && !child.args.empty() && child.args.front() == program.native();
    });
}

std::size_t end_children_using_remote(std::string_view remote)
{
    if (remote.empty())
        return 0;
    const std::string prefix
        = std::string(remote.ends_with(':') ? remote.substr(0, remote.size() - 1) : remote) + ":";
    return end_children_where([&](const LiveChild& child) {
        if (child.kind != ChildKind::Run)
            return false;
        if (child.remote == prefix || child.remote.starts_with(prefix))
            return true;
        return std::any_of(
            child.args.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(1, child.args.size())),
            child.args.end(), [&](const std::string& arg) { return arg.starts_with(prefix); });
    });
}

void end_all_children_from_signal() noexcept
{
    for (auto& slot : g_slots) {
        const pid_t encoded = slot.load();
        if (encoded > 0) {
            ::kill(-encoded, SIGKILL);
            ::kill(encoded, SIGKILL);
        } else if (encoded < 0) {
            ::kill(-encoded, SIGKILL);
        }
    }
}

void end_children_on_fatal_signals()
{
    struct sigaction action { };
    action.sa_handler = end_children_then_die;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    for (const int signal_number : { SIGINT, SIGTERM, SIGHUP, SIGQUIT })
        ::sigaction(signal_number, &action, nullptr);
}

namespace {

    template <class Number> std::optional<Number> number_of(std::string_view text)
    {
        Number value {};
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        return value;
    }

    // The children of an instance with this owner tag whose owner is gone: this user's processes whose
    // mark names themselves (not a descendant that inherited it) and the tag, whose parent is no longer
    // the owner, that are not zombies and are not `rclone mount`.
    std::vector<pid_t> orphaned_children(std::string_view tag)
    {
        namespace proc = kestrun_core::proc;
        const pid_t self = ::getpid();
        const std::string_view variable = kMarkerName.substr(0, kMarkerName.size() - 1);
        const uid_t me = ::getuid();
        std::vector<pid_t> pids;
        // The mark is read first: it rules out nearly every process with one read, where the user, the
        // command line and the state would cost three more on every start of a cycle.
        for (const pid_t pid : proc::all_pids()) {
            if (pid == self)
                continue;
            const std::filesystem::path dir = proc::dir_of(pid);
            const auto mark = proc::environment_value(dir, variable);
            if (!mark)
                continue;
            // "<child>:<owner>:<tag>"
            const auto first = mark->find(':');
            const auto second = first == std::string::npos ? first : mark->find(':', first + 1);
            if (second == std::string::npos)
                continue;
            const auto child = number_of<pid_t>(std::string_view(*mark).substr(0, first));
            const auto owner
                = number_of<pid_t>(std::string_view(*mark).substr(first + 1, second - first - 1));
            if (!child || !owner || *child != pid || *owner == self
                || std::string_view(*mark).substr(second + 1) != tag)
                continue;
            if (proc::real_uid(dir) != me)
                continue;
            const std::vector<std::string> args = proc::arguments(dir);
            if (args.size() >= 2 && args[1] == "mount")
                continue;
            const auto stat = proc::stat_of(dir);
            if (stat && stat->parent != *owner && stat->state != 'Z' && stat->state != 'X')
                pids.push_back(pid);
        }
        return pids;
    }

} // namespace

std::size_t end_orphaned_children()
{
    const std::string tag = child_owner_tag();
    const std::vector<pid_t> orphans = orphaned_children(tag);
    for (const pid_t pid : orphans) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    // Gone (or a zombie nobody reaps yet) before the caller touches what they were writing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (const pid_t pid : orphans) {
        while (kestrun_core::proc::is_running(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!orphans.empty())
        kestrun_core::log::warn("kestrun_rclone::run",
            "processos deixados por uma instância encerrada foram finalizados",
            { { "count", orphans.size() } });
    return orphans.size();
}

} // namespace kestrun_rclone
