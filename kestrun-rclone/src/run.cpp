#include "kestrun/rclone/run.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"
#include "run_launch.hpp"
#include "run_registry.hpp"

namespace kestrun_rclone {

using namespace detail;

namespace {

    // Once the direct child has exited, a descendant may still hold our pipes open; this is how long we
    // keep reading before giving up on it.
    constexpr auto kStragglerGrace = std::chrono::seconds(1);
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
            got = drain_ready(fds, outputs,
                { options.collect_out ? &output.out : nullptr, options.collect_err ? &output.err : nullptr },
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

} // namespace kestrun_rclone
