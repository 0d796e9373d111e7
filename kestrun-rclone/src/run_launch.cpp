#include "run_launch.hpp"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/core/thread.hpp"
#include "run_registry.hpp"

extern char** environ;

namespace kestrun_rclone::detail {

std::error_code errno_code(int error_number)
{
    return { error_number, std::system_category() };
}

std::string valid_text(std::string bytes)
{
    if (kestrun_core::is_valid_utf8(bytes))
        return bytes;
    return kestrun_core::to_valid_utf8(bytes);
}

namespace {

    // The caller's environment with the changes applied, as "NAME=value" texts.
    std::vector<std::string> child_environment(const std::vector<EnvChange>& changes)
    {
        std::vector<std::string> result;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
            result.emplace_back(*entry);
        for (const auto& change : changes) {
            const std::string prefix = change.name + "=";
            std::erase_if(result, [&](const std::string& text) { return text.starts_with(prefix); });
            if (change.value)
                result.push_back(prefix + *change.value);
        }
        return result;
    }

    std::optional<std::string> lookup_env(const std::vector<std::string>& env, std::string_view name)
    {
        for (const auto& text : env) {
            if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=')
                return text.substr(name.size() + 1);
        }
        return std::nullopt;
    }

    // PATH lookup done here rather than by posix_spawnp, so it uses the child's PATH, not ours.
    std::expected<std::string, std::error_code> resolve_program(
        const std::string& program, const std::vector<std::string>& env)
    {
        if (program.empty())
            return std::unexpected(errno_code(ENOENT));
        if (program.find('/') != std::string::npos)
            return program;
        const std::string search = lookup_env(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
        int first_error = ENOENT;
        std::size_t start = 0;
        while (start <= search.size()) {
            auto end = search.find(':', start);
            if (end == std::string::npos)
                end = search.size();
            // Built by appending: GCC 12 misreads the operator+ chain here as an overlapping copy.
            std::string candidate;
            candidate.reserve(end - start + program.size() + 2);
            if (end == start)
                candidate.push_back('.');
            else
                candidate.append(search, start, end - start);
            candidate.push_back('/');
            candidate.append(program);
            struct stat info { };
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                if (::access(candidate.c_str(), X_OK) == 0)
                    return candidate;
                first_error = EACCES;
            }
            start = end + 1;
        }
        return std::unexpected(errno_code(first_error));
    }

} // namespace

std::expected<Pipe, std::error_code> make_pipe()
{
    std::array<int, 2> fds {};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0)
        return std::unexpected(errno_code(errno));
    return Pipe { UniqueFd(fds[0]), UniqueFd(fds[1]) };
}

namespace {

    using kestrun_core::Immortal;

    // Writes the number in decimal at `out`; gives the count of digits. Async-signal-safe.
    std::size_t write_decimal(char* out, pid_t value)
    {
        char digits[24];
        std::size_t count = 0;
        auto rest = static_cast<unsigned long>(value);
        do {
            digits[count++] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest != 0 && count < sizeof digits);
        for (std::size_t i = 0; i < count; ++i)
            out[i] = digits[count - 1 - i];
        return count;
    }

    // Gives `target` the descriptor `source`, inheritable across exec.
    int move_descriptor(int source, int target)
    {
        if (source == target)
            return ::fcntl(target, F_SETFD, 0);
        return ::dup2(source, target) < 0 ? -1 : 0;
    }

    // The child between fork and exec: only async-signal-safe calls. On any failure the error number goes
    // back through the report pipe, which exec closes on success.
    [[noreturn]] void become_child(ChildPlan& plan, int report_fd)
    {
        const auto fail = [report_fd](int error_number) {
            static_cast<void>(::write(report_fd, &error_number, sizeof error_number));
            ::_exit(127);
        };
        // The kernel ends the child when the thread that started it (the launcher, which lives as long as
        // the process) goes, however the process ends; a parent already gone means nobody to serve.
        if (plan.death_signal != 0 && ::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0)
            fail(errno);
        if (plan.death_signal != 0 && ::getppid() != plan.parent)
            ::_exit(127);
        if (::setpgid(0, 0) != 0)
            fail(errno);
        struct sigaction default_action { };
        default_action.sa_handler = SIG_DFL;
        sigemptyset(&default_action.sa_mask);
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
            if (signal_number != SIGKILL && signal_number != SIGSTOP)
                ::sigaction(signal_number, &default_action, nullptr);
        }
        const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_in < 0 || move_descriptor(null_in, 0) != 0)
            fail(errno);
        const std::array<StdTarget, 2> targets { plan.out, plan.err };
        for (int index = 0; index < 2; ++index) {
            const StdTarget& target = targets[static_cast<std::size_t>(index)];
            int source = target.fd;
            if (target.kind == StdTarget::Kind::Null)
                source = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (source < 0 || move_descriptor(source, index + 1) != 0)
                fail(errno);
        }
        if (plan.working_dir && ::chdir(plan.working_dir->c_str()) != 0)
            fail(errno);
        // Whatever another thread opened without close-on-exec (bus socket, database, log) stays ours.
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            fail(errno);
        char* marker = plan.marker.data();
        std::size_t at = kMarkerName.size();
        at += write_decimal(marker + at, ::getpid());
        for (const char c : plan.rest_of_marker)
            marker[at++] = c;
        marker[at] = '\0';
        plan.env_pointers[plan.marker_slot] = marker;
        sigset_t empty_mask;
        sigemptyset(&empty_mask);
        ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
        ::execve(plan.program.c_str(), plan.arg_pointers.data(), plan.env_pointers.data());
        fail(errno);
        ::_exit(127);
    }

    std::expected<pid_t, int> fork_child(ChildPlan& plan)
    {
        std::array<int, 2> report {};
        if (::pipe2(report.data(), O_CLOEXEC) != 0)
            return std::unexpected(errno);
        UniqueFd report_read(report[0]);
        UniqueFd report_write(report[1]);
        plan.parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0)
            become_child(plan, report_write.get());
        if (pid < 0)
            return std::unexpected(errno);
        report_write.reset();
        note_child(plan, pid);
        int child_error = 0;
        ssize_t got = 0;
        do {
            got = ::read(report_read.get(), &child_error, sizeof child_error);
        } while (got < 0 && errno == EINTR);
        if (got == static_cast<ssize_t>(sizeof child_error)) {
            forget_and_reap(pid);
            return std::unexpected(child_error);
        }
        return pid;
    }

    // Every child is forked by one thread that lives as long as the process, so that the kernel's
    // parent-death signal fires when the process ends, not when a short-lived worker thread does. The
    // thread blocks every signal: none can run a handler of ours in a child before its exec.
    struct Launcher {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable done;
        std::deque<ChildPlan*> requests;
        std::map<ChildPlan*, std::expected<pid_t, int>> results;
        bool running = false;
    };

    void run_launcher(const std::shared_ptr<Launcher>& launcher)
    {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        ::pthread_setname_np(::pthread_self(), "quillmere-spawn");
        std::unique_lock lock(launcher->mutex);
        for (;;) {
            launcher->wake.wait(lock, [&] { return !launcher->requests.empty(); });
            ChildPlan* plan = launcher->requests.front();
            launcher->requests.pop_front();
            lock.unlock();
            auto result = fork_child(*plan);
            lock.lock();
            launcher->results.insert_or_assign(plan, result);
            launcher->done.notify_all();
        }
    }

    std::shared_ptr<Launcher> launcher()
    {
        static const Immortal<std::shared_ptr<Launcher>> state([] {
            auto made = std::make_shared<Launcher>();
            // No thread: children are forked by their callers, still ended when the process ends
            // unless that caller's thread ends first.
            made->running = kestrun_core::start_detached_thread("quillmere-spawn", [made] {
                run_launcher(made);
            }).has_value();
            return made;
        }());
        return state.value;
    }

    std::expected<pid_t, int> launch(ChildPlan& plan)
    {
        const auto state = launcher();
        if (!state->running) {
            sigset_t all;
            sigset_t previous;
            sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, &previous);
            auto result = fork_child(plan);
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            return result;
        }
        std::unique_lock lock(state->mutex);
        state->requests.push_back(&plan);
        state->wake.notify_one();
        state->done.wait(lock, [&] { return state->results.contains(&plan); });
        auto node = state->results.extract(&plan);
        return node.mapped();
    }

} // namespace

std::expected<pid_t, SpawnError> spawn_child(const std::vector<std::string>& argv,
    const std::vector<EnvChange>& env_changes, const std::optional<std::filesystem::path>& working_dir,
    StdTarget out, StdTarget err, ChildKind kind, bool whole_group, std::string remote)
{
    const std::string program = argv.empty() ? std::string() : argv.front();
    if (argv.empty())
        return std::unexpected(SpawnError { program, errno_code(EINVAL) });
    ChildPlan plan;
    plan.env = child_environment(env_changes);
    std::erase_if(plan.env, [](const std::string& text) { return text.starts_with(kMarkerName); });
    auto resolved = resolve_program(program, plan.env);
    if (!resolved)
        return std::unexpected(SpawnError { program, resolved.error() });
    plan.program = std::move(*resolved);
    plan.args = argv;
    plan.arg_pointers.reserve(plan.args.size() + 1);
    for (auto& text : plan.args)
        plan.arg_pointers.push_back(text.data());
    plan.arg_pointers.push_back(nullptr);
    plan.rest_of_marker = fmt::format(":{}:{}", ::getpid(), child_owner_tag());
    plan.marker.assign(kMarkerName.begin(), kMarkerName.end());
    plan.marker.resize(kMarkerName.size() + 24 + plan.rest_of_marker.size() + 1, '\0');
    plan.env_pointers.reserve(plan.env.size() + 2);
    for (auto& text : plan.env)
        plan.env_pointers.push_back(text.data());
    plan.marker_slot = plan.env_pointers.size();
    plan.env_pointers.push_back(plan.marker.data());
    plan.env_pointers.push_back(nullptr);
    plan.working_dir = working_dir;
    plan.out = out;
    plan.err = err;
    plan.kind = kind;
    plan.whole_group = whole_group;
    plan.remote = std::move(remote);
    // A run is killed with us. A mount is not: signalled, rclone leaves a dead FUSE mount on the
    // folder, while a live one is found and released by the next mirror preparation or unmount.
    plan.death_signal = kind == ChildKind::Serve ? 0 : SIGKILL;
    auto pid = launch(plan);
    if (!pid)
        return std::unexpected(SpawnError { program, errno_code(pid.error()) });
    return *pid;
}

} // namespace kestrun_rclone::detail
