#include "kestrun/rclone/run.hpp"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "kestrun/core/log.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"

extern char** environ;

namespace kestrun_rclone {

using kestrun_core::UniqueFd;

namespace {

    // Once the direct child has exited, a descendant may still hold our pipes open; this is how long we
    // keep reading before giving up on it.
    constexpr auto kStragglerGrace = std::chrono::seconds(1);
    constexpr std::size_t kCaptureTail = std::size_t { 1024 } * 1024;
    // rclone writes its listing one entry per write; waking for each would cost more than the listing.
    // A larger pipe and a short pause after a small read let the pieces gather first.
    constexpr int kPipeSize = 1024 * 1024;
    constexpr std::size_t kReadChunk = std::size_t { 1024 } * 1024;
    constexpr std::size_t kSmallRead = std::size_t { 32 } * 1024;
    constexpr auto kGatherPause = std::chrono::milliseconds(1);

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

    // The file actions and attributes of one start, destroyed whatever happens; every step's result is
    // checked, so a child never starts with a descriptor or signal setting other than the one asked for.
    class SpawnSetup {
    public:
        SpawnSetup()
        {
            actions_ready_ = ::posix_spawn_file_actions_init(&actions_) == 0;
            attributes_ready_ = ::posix_spawnattr_init(&attributes_) == 0;
        }
        SpawnSetup(const SpawnSetup&) = delete;
        SpawnSetup& operator=(const SpawnSetup&) = delete;
        ~SpawnSetup()
        {
            if (actions_ready_)
                ::posix_spawn_file_actions_destroy(&actions_);
            if (attributes_ready_)
                ::posix_spawnattr_destroy(&attributes_);
        }

        // 0, or the error number of the first step that failed.
        [[nodiscard]] int prepare(
            StdTarget out, StdTarget err, const std::optional<std::filesystem::path>& working_dir)
        {
            if (!actions_ready_ || !attributes_ready_)
                return ENOMEM;
            sigset_t empty_mask;
            sigemptyset(&empty_mask);
            sigset_t all_signals;
            sigfillset(&all_signals);
            const auto flags
                = static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
            const std::array<std::function<int()>, 9> steps {
                [&] { return ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0); },
                [&] { return route(1, out); },
                [&] { return route(2, err); },
                // Whatever another thread opened without close-on-exec (bus socket, database, log)
                // stays ours.
                [&] { return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3); },
                [&] {
                    return working_dir
                        ? ::posix_spawn_file_actions_addchdir_np(&actions_, working_dir->c_str())
                        : 0;
                },
                [&] { return ::posix_spawnattr_setsigmask(&attributes_, &empty_mask); },
                [&] { return ::posix_spawnattr_setsigdefault(&attributes_, &all_signals); },
                [&] { return ::posix_spawnattr_setpgroup(&attributes_, 0); },
                [&] { return ::posix_spawnattr_setflags(&attributes_, flags); },
            };
            for (const auto& step : steps) {
                if (const int failed = step(); failed != 0)
                    return failed;
            }
            return 0;
        }

        [[nodiscard]] const posix_spawn_file_actions_t* actions() const { return &actions_; }
        [[nodiscard]] const posix_spawnattr_t* attributes() const { return &attributes_; }

    private:
        int route(int target_fd, StdTarget target)
        {
            if (target.kind == StdTarget::Kind::Fd)
                return ::posix_spawn_file_actions_adddup2(&actions_, target.fd, target_fd);
            return ::posix_spawn_file_actions_addopen(&actions_, target_fd, "/dev/null", O_WRONLY, 0);
        }

        posix_spawn_file_actions_t actions_ {};
        posix_spawnattr_t attributes_ {};
        bool actions_ready_ = false;
        bool attributes_ready_ = false;
    };

    // posix_spawn with our rules: stdin on /dev/null, the given stdout/stderr, every other descriptor
    // closed, its own process group, default signal handling and an empty signal mask.
    std::expected<pid_t, SpawnError> spawn_child(const std::vector<std::string>& argv,
        const std::vector<EnvChange>& env_changes, const std::optional<std::filesystem::path>& working_dir,
        StdTarget out, StdTarget err)
    {
        const std::string program = argv.empty() ? std::string() : argv.front();
        if (argv.empty())
            return std::unexpected(SpawnError { program, errno_code(EINVAL) });
        std::vector<std::string> env = child_environment(env_changes);
        auto resolved = resolve_program(program, env);
        if (!resolved)
            return std::unexpected(SpawnError { program, resolved.error() });

        std::vector<std::string> args = argv;
        std::vector<char*> arg_pointers;
        arg_pointers.reserve(args.size() + 1);
        for (auto& text : args)
            arg_pointers.push_back(text.data());
        arg_pointers.push_back(nullptr);
        std::vector<char*> env_pointers;
        env_pointers.reserve(env.size() + 1);
        for (auto& text : env)
            env_pointers.push_back(text.data());
        env_pointers.push_back(nullptr);

        SpawnSetup setup;
        if (const int failed = setup.prepare(out, err, working_dir); failed != 0)
            return std::unexpected(SpawnError { program, errno_code(failed) });

        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, resolved->c_str(), setup.actions(), setup.attributes(),
            arg_pointers.data(), env_pointers.data());
        if (spawned != 0)
            return std::unexpected(SpawnError { program, errno_code(spawned) });
        return pid;
    }

    void kill_group(pid_t pid, int signal_number)
    {
        ::kill(-pid, signal_number);
        ::kill(pid, signal_number);
    }

    int wait_blocking(pid_t pid)
    {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR)
                return 0;
        }
        return status;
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

std::string ExitStatus::describe() const
{
    if (code)
        return fmt::format("código {}", *code);
    if (signal)
        return fmt::format("sinal {}", *signal);
    return "estado desconhecido";
}

ExitStatus ExitStatus::from_wait_status(int status)
{
    ExitStatus result;
    if (WIFEXITED(status))
        result.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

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

    const auto pid = spawn_child(argv, options.env, options.working_dir,
        { StdTarget::Kind::Fd, out_pipe->write.get() }, { StdTarget::Kind::Fd, err_pipe->write.get() });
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
        if (ready > 0) {
            const std::size_t got = drain_ready(
                fds, outputs, { &output.out, &output.err }, { &options.on_out, &options.on_err }, buffer);
            if (got > 0 && got < kSmallRead)
                std::this_thread::sleep_for(kGatherPause);
        }
        if (!wait_status) {
            int status = 0;
            if (::waitpid(*pid, &status, WNOHANG) == *pid) {
                wait_status = status;
                exited_at = std::chrono::steady_clock::now();
            }
        }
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
        state->status = ExitStatus::from_wait_status(wait_blocking(state->pid));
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

    const auto pid = spawn_child(argv, options.env, options.working_dir, targets[0], targets[1]);
    child_ends = {};
    if (!pid)
        return std::unexpected(pid.error());

    auto state = std::make_shared<State>();
    state->pid = *pid;
    std::thread([state] { reap_when_ended(state); }).detach();
    if (parent_ends[0].valid() || parent_ends[1].valid()) {
        std::thread([state, owners = std::move(parent_ends)]() mutable {
            drain_captured(state, std::move(owners));
        }).detach();
    }
    return ChildProcess(std::move(state));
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
