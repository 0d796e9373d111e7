#include "kestrun/rclone/run.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "kestrun/core/log.hpp"
#include "kestrun/core/proc.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/core/thread.hpp"

extern char** environ;

namespace kestrun_rclone {

using kestrun_core::UniqueFd;

namespace {

    // Once the direct child has exited, a descendant may still hold our pipes open; this is how long we
    // keep reading before giving up on it.
    constexpr auto kStragglerGrace = std::chrono::seconds(1);
    constexpr std::size_t kCaptureTail = std::size_t { 1024 } * 1024;
    // rclone writes its listing one entry per write: a larger pipe lets the pieces gather while we are
    // busy, and one read takes whatever has gathered.
    constexpr int kPipeSize = 1024 * 1024;
    constexpr std::size_t kReadChunk = std::size_t { 1024 } * 1024;
    // After a read that found only a little, we wait this long before waiting in poll again. A writer
    // whose reader sleeps in poll wakes it on every write, and rclone's listing is one write per entry:
    // at 100,000 entries that waking made the listing itself about a quarter slower than into a file.
    // Meanwhile the writes gather in the pipe and the next read takes them at once.
    constexpr auto kGatherPause = std::chrono::milliseconds(1);
    constexpr std::size_t kSmallRead = std::size_t { 64 } * 1024;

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

    struct Pipe {
        UniqueFd read;
        UniqueFd write;
    };

    std::expected<Pipe, std::error_code> make_pipe()
    {
        std::array<int, 2> fds {};
        if (::pipe2(fds.data(), O_CLOEXEC) != 0)
            return std::unexpected(errno_code(errno));
        return Pipe { UniqueFd(fds[0]), UniqueFd(fds[1]) };
    }

    // What one of the child's standard descriptors becomes.
    struct StdTarget {
        enum class Kind { Null, Fd };
        Kind kind = Kind::Null;
        int fd = -1;
    };

    // Everything the child needs between fork and exec, built before the fork: the child may only make
    // async-signal-safe calls, so it allocates nothing and formats nothing but its own number.
    struct ChildPlan {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::vector<char*> arg_pointers;
        std::vector<char*> env_pointers;
        // "QUILLMERE_CHILD=<child>:<owner>:<tag>", the child's own number written in by the child.
        std::vector<char> marker;
        std::size_t marker_slot = 0;
        std::string rest_of_marker; // ":<owner>:<tag>"
        std::optional<std::filesystem::path> working_dir;
        StdTarget out;
        StdTarget err;
        int death_signal = SIGKILL;
        pid_t parent = 0;
        bool whole_group = true;
        ChildKind kind = ChildKind::Run;
        std::string remote;
    };

    constexpr std::string_view kMarkerName = "QUILLMERE_CHILD=";

    // The children that are running, for ending them all at a stop. The slots are what a signal handler
    // reads (lock-free, fixed size): a positive number ends its whole process group, a negative one the
    // child alone. A child that finds no free slot is still ended by the kernel when we die.
    constexpr std::size_t kSlots = 512;
    std::array<std::atomic<pid_t>, kSlots> g_slots {};

    struct LiveChild {
        pid_t pid = 0;
        bool whole_group = true;
        ChildKind kind = ChildKind::Run;
        std::vector<std::string> args;
        std::string remote;
    };

    struct Registry {
        std::mutex mutex;
        std::vector<LiveChild> children;
        std::string owner_tag;
    };

    using kestrun_core::Immortal;

    std::shared_ptr<Registry> registry()
    {
        static const Immortal<std::shared_ptr<Registry>> state(std::make_shared<Registry>());
        return state.value;
    }

    void note_child(const ChildPlan& plan, pid_t pid)
    {
        const auto state = registry();
        const std::lock_guard lock(state->mutex);
        state->children.push_back({ pid, plan.whole_group, plan.kind, plan.args, plan.remote });
        const pid_t encoded = plan.whole_group ? pid : -pid;
        for (auto& slot : g_slots) {
            pid_t empty = 0;
            if (slot.compare_exchange_strong(empty, encoded))
                break;
        }
    }

    // Forgets the child and reaps it, once it has ended (a zombie), under the registry's lock: no stop
    // ever signals a number the system has handed to another process.
    int forget_and_reap(pid_t pid)
    {
        const auto state = registry();
        const std::lock_guard lock(state->mutex);
        std::erase_if(state->children, [&](const LiveChild& child) { return child.pid == pid; });
        for (auto& slot : g_slots) {
            pid_t seen = slot.load();
            if (seen == pid || seen == -pid)
                slot.compare_exchange_strong(seen, 0);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR)
                return 0;
        }
        return status;
    }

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

    // Starts the child with our rules: stdin on /dev/null, the given stdout/stderr, every other
    // descriptor closed, its own process group, default signal handling and an empty signal mask, and
    // the kernel's parent-death signal.
    std::expected<pid_t, SpawnError> spawn_child(const std::vector<std::string>& argv,
        const std::vector<EnvChange>& env_changes, const std::optional<std::filesystem::path>& working_dir,
        StdTarget out, StdTarget err, ChildKind kind = ChildKind::Run, bool whole_group = true,
        std::string remote = {})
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

    void kill_group(pid_t pid, int signal_number)
    {
        ::kill(-pid, signal_number);
        ::kill(pid, signal_number);
    }

    // Waits for the child to end, then forgets and reaps it.
    int wait_blocking(pid_t pid)
    {
        siginfo_t info {};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR)
                break;
        }
        return forget_and_reap(pid);
    }

    // The child's wait status when it has ended (it is then reaped); none while it runs.
    std::optional<int> reap_if_ended(pid_t pid)
    {
        siginfo_t info {};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0
            || info.si_pid != pid)
            return std::nullopt;
        return forget_and_reap(pid);
    }

    // Reads whatever is ready on the two output descriptors; closes one (and stops polling it) at end of
    // file.
    std::size_t drain_ready(std::array<pollfd, 3>& fds, std::array<UniqueFd, 2>& owners,
        std::array<std::string*, 2> sinks,
        const std::array<const std::function<void(std::string_view)>*, 2>& hears, std::vector<char>& buffer)
    {
        std::size_t total = 0;
        for (std::size_t i = 0; i < sinks.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                if (sinks[i] != nullptr)
                    sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
                if (*hears[i])
                    (*hears[i])(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
                total += static_cast<std::size_t>(got);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                owners[i].reset();
                fds[i].fd = -1;
            }
        }
        return total;
    }

    int milliseconds_until(std::chrono::steady_clock::time_point deadline, int cap)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return 0;
        return static_cast<int>(std::min<std::int64_t>(left.count(), cap));
    }

} // namespace

std::string SpawnError::message() const
{
    return fmt::format("não foi possível iniciar {}: {}", program, kestrun_core::io_text(code.value()));
}

std::expected<CaptureOutput, SpawnError> run_captured(
    const std::vector<std::string>& argv, const CaptureOptions& options)
{
    const std::string program = argv.empty() ? std::string() : argv.front();
    const auto started = std::chrono::steady_clock::now();
    auto out_pipe = make_pipe();
    if (!out_pipe)
        return std::unexpected(SpawnError { program, out_pipe.error() });
    auto err_pipe = make_pipe();
    if (!err_pipe)
        return std::unexpected(SpawnError { program, err_pipe.error() });
    // Best effort: the system may cap the size lower.
    ::fcntl(out_pipe->write.get(), F_SETPIPE_SZ, kPipeSize);

    const auto pid
        = spawn_child(argv, options.env, options.working_dir, { StdTarget::Kind::Fd, out_pipe->write.get() },
            { StdTarget::Kind::Fd, err_pipe->write.get() }, ChildKind::Run, options.timeout_ends_group);
    out_pipe->write.reset();
    err_pipe->write.reset();
    if (!pid)
        return std::unexpected(pid.error());

    CaptureOutput output;
    // A process descriptor tells us the moment the child exits, even while a descendant keeps a pipe
    // open; without one (old kernels) we look every few milliseconds.
    UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    std::array<UniqueFd, 2> outputs { std::move(out_pipe->read), std::move(err_pipe->read) };
    std::array<pollfd, 3> fds { { { outputs[0].get(), POLLIN, 0 }, { outputs[1].get(), POLLIN, 0 },
        { exit_fd.get(), POLLIN, 0 } } };
    const std::optional<std::chrono::steady_clock::time_point> deadline
        = options.timeout ? std::optional(started + *options.timeout) : std::nullopt;
    // A pause to gather output never runs into the time limit.
    const auto pause_limit
        = options.timeout ? started + *options.timeout : std::chrono::steady_clock::time_point::max();
    std::optional<int> wait_status;
    std::optional<std::chrono::steady_clock::time_point> exited_at;
    std::vector<char> buffer(kReadChunk);

    while (true) {
        const bool pipes_open = fds[0].fd >= 0 || fds[1].fd >= 0;
        if (wait_status && !pipes_open)
            break;
        const auto now = std::chrono::steady_clock::now();
        if (deadline && now >= *deadline) {
            if (!wait_status) {
                output.timed_out = true;
                if (options.timeout_ends_group)
                    kill_group(*pid, SIGKILL);
                else
                    ::kill(*pid, SIGKILL);
            }
            break;
        }
        if (exited_at && now - *exited_at >= kStragglerGrace)
            break;
        int wait_ms = -1;
        if (!exit_fd.valid() && !wait_status)
            wait_ms = 10;
        else if (exited_at)
            wait_ms = 100;
        if (deadline)
            wait_ms = milliseconds_until(*deadline, wait_ms < 0 ? 60000 : wait_ms);
        if (wait_status)
            fds[2].fd = -1;
        const int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0 && errno != EINTR) {
            const int poll_error = errno;
            kill_group(*pid, SIGKILL);
            outputs = {};
            if (!wait_status)
                wait_blocking(*pid);
            return std::unexpected(SpawnError { program, errno_code(poll_error) });
        }
        std::size_t got = 0;
        if (ready > 0)
            got = drain_ready(fds, outputs, { options.collect_out ? &output.out : nullptr, &output.err },
                { &options.on_out, &options.on_err }, buffer);
        if (options.max_collected > 0
            && (output.out.size() > options.max_collected || output.err.size() > options.max_collected)) {
            output.too_large = true;
            output.out.resize(std::min(output.out.size(), options.max_collected));
            output.err.resize(std::min(output.err.size(), options.max_collected));
            if (!wait_status) {
                if (options.timeout_ends_group)
                    kill_group(*pid, SIGKILL);
                else
                    ::kill(*pid, SIGKILL);
            }
            break;
        }
        // With a process descriptor the child is asked about only once it says it has exited.
        const bool may_have_exited = !exit_fd.valid() || fds[2].revents != 0;
        if (!wait_status && may_have_exited) {
            if (const auto status = reap_if_ended(*pid)) {
                // NOLINTNEXTLINE(bugprone-optional-value-conversion): GCC's flow analysis wants the value.
                wait_status = *status;
                exited_at = std::chrono::steady_clock::now();
            }
        }
        if (got > 0 && got < kSmallRead && !wait_status
            && std::chrono::steady_clock::now() + kGatherPause < pause_limit)
            std::this_thread::sleep_for(kGatherPause);
    }
    outputs = {};
    if (!wait_status)
        wait_status = wait_blocking(*pid);
    output.status = ExitStatus::from_wait_status(*wait_status);
    output.out = valid_text(std::move(output.out));
    output.err = valid_text(std::move(output.err));
    return output;
}

// Shared between the handle, the thread that reaps the child and the thread that drains captured output,
// so whichever lives longest keeps it.
struct ChildProcess::State {
    pid_t pid = -1;
    mutable std::mutex mutex;
    std::condition_variable ended;
    std::optional<ExitStatus> status;
    bool left_running = false;
    std::string out;
    std::string err;

    void signal_locked(int signal_number, bool whole_group) const
    {
        if (status)
            return; // reaped: the number may belong to someone else now
        if (whole_group)
            kill_group(pid, signal_number);
        else
            ::kill(pid, signal_number);
    }
};

namespace {

    // Waits for the child without reaping it, then reaps it under the lock, so no signal can ever be
    // sent to a number the system has already handed to another process.
    void reap_when_ended(const std::shared_ptr<ChildProcess::State>& state)
    {
        siginfo_t info {};
        while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR)
                break;
        }
        const std::lock_guard lock(state->mutex);
        state->status = ExitStatus::from_wait_status(forget_and_reap(state->pid));
        state->ended.notify_all();
    }

    void append_tail(std::string& sink, const char* data, std::size_t size)
    {
        sink.append(data, size);
        if (sink.size() > kCaptureTail)
            sink.erase(0, sink.size() - kCaptureTail);
    }

    void drain_captured(const std::shared_ptr<ChildProcess::State>& state, std::array<UniqueFd, 2> owners)
    {
        std::array<pollfd, 2> fds { { { owners[0].get(), POLLIN, 0 }, { owners[1].get(), POLLIN, 0 } } };
        std::array<char, 65536> buffer {};
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;
                const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
                if (got > 0) {
                    const std::lock_guard lock(state->mutex);
                    append_tail(
                        i == 0 ? state->out : state->err, buffer.data(), static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    owners[i].reset();
                    fds[i].fd = -1;
                }
            }
        }
    }

    std::expected<UniqueFd, std::error_code> open_output_file(const std::filesystem::path& path)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return std::unexpected(errno_code(errno));
        return UniqueFd(fd);
    }

} // namespace

std::expected<ChildProcess, SpawnError> ChildProcess::spawn(
    const std::vector<std::string>& argv, const SpawnOptions& options)
{
    const std::string program = argv.empty() ? std::string() : argv.front();
    std::array<UniqueFd, 2> parent_ends; // capture pipes' read ends
    std::array<UniqueFd, 2> child_ends; // what the child gets as stdout and stderr
    std::array<StdTarget, 2> targets {};
    const std::array<const OutputTarget*, 2> wanted { &options.out, &options.err };
    for (std::size_t i = 0; i < 2; ++i) {
        switch (wanted[i]->kind) {
        case OutputTarget::Kind::Null:
            break;
        case OutputTarget::Kind::File: {
            auto fd = open_output_file(wanted[i]->file);
            if (!fd)
                return std::unexpected(SpawnError { program, fd.error() });
            child_ends[i] = std::move(*fd);
            targets[i] = { StdTarget::Kind::Fd, child_ends[i].get() };
            break;
        }
        case OutputTarget::Kind::Capture: {
            auto pipe = make_pipe();
            if (!pipe)
                return std::unexpected(SpawnError { program, pipe.error() });
            parent_ends[i] = std::move(pipe->read);
            child_ends[i] = std::move(pipe->write);
            targets[i] = { StdTarget::Kind::Fd, child_ends[i].get() };
            break;
        }
        }
    }

    const auto pid = spawn_child(
        argv, options.env, options.working_dir, targets[0], targets[1], options.kind, true, options.remote);
    child_ends = {};
    if (!pid)
        return std::unexpected(pid.error());

    auto state = std::make_shared<State>();
    state->pid = *pid;
    // Unreaped the child would stay a zombie, undrained it would block on a full pipe: a child that
    // gets neither thread is ended at once, and the caller hears why.
    if (!kestrun_core::start_detached_thread("quillmere-reap", [state] { reap_when_ended(state); })) {
        kill_group(*pid, SIGKILL);
        wait_blocking(*pid);
        return std::unexpected(SpawnError { program, errno_code(EAGAIN) });
    }
    ChildProcess child(std::move(state));
    if (parent_ends[0].valid() || parent_ends[1].valid()) {
        if (!kestrun_core::start_detached_thread(
                "quillmere-drain", [state = child.state_, owners = std::move(parent_ends)]() mutable {
                    drain_captured(state, std::move(owners));
                }))
            return std::unexpected(SpawnError { program, errno_code(EAGAIN) }); // `child` ends it
    }
    return child;
}

ChildProcess::ChildProcess(std::shared_ptr<State> state)
    : state_(std::move(state))
{
}

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        ChildProcess old(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    if (!state_)
        return;
    std::unique_lock lock(state_->mutex);
    if (state_->left_running || state_->status)
        return;
    state_->signal_locked(SIGKILL, true);
    // A child stuck in the kernel (a hung FUSE request) may not die at once; the reaper thread still
    // collects it later, so the wait here is bounded.
    state_->ended.wait_for(lock, std::chrono::seconds(5), [&] { return state_->status.has_value(); });
}

pid_t ChildProcess::pid() const
{
    return state_ ? state_->pid : 0;
}

std::optional<ExitStatus> ChildProcess::try_wait()
{
    if (!state_)
        return std::nullopt;
    const std::lock_guard lock(state_->mutex);
    return state_->status;
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout)
{
    if (!state_)
        return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->ended.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
    return state_->status;
}

void ChildProcess::terminate()
{
    if (!state_)
        return;
    const std::lock_guard lock(state_->mutex);
    state_->signal_locked(SIGTERM, false);
}

void ChildProcess::kill()
{
    if (!state_)
        return;
    const std::lock_guard lock(state_->mutex);
    state_->signal_locked(SIGKILL, true);
}

void ChildProcess::leave_running()
{
    if (!state_)
        return;
    const std::lock_guard lock(state_->mutex);
    state_->left_running = true;
}

std::string ChildProcess::captured_out() const
{
    if (!state_)
        return {};
    const std::lock_guard lock(state_->mutex);
    return valid_text(state_->out);
}

std::string ChildProcess::captured_err() const
{
    if (!state_)
        return {};
    const std::lock_guard lock(state_->mutex);
    return valid_text(state_->err);
}

} // namespace kestrun_rclone

namespace kestrun_rclone {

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

void set_child_owner_tag(std::string tag)
{
    const auto state = registry();
    const std::lock_guard lock(state->mutex);
    state->owner_tag = std::move(tag);
}

std::string child_owner_tag()
{
    const auto state = registry();
    const std::lock_guard lock(state->mutex);
    return state->owner_tag;
}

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
