/*
 * Starts a child process and hands back a handle to wait for it, signal it, read its captured
 * output or let it go. spawn connects stdout and stderr, then starts a detached thread that reaps
 * the child and, if a stream is captured, a second that drains the pipes. Handle and threads meet
 * in the shared State, whose mutex guards the status and the text. Destroying the handle kills the
 * child's group unless the child has been reaped or leave_running was called.
 */
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrun/core/raii.hpp"
#include "kestrun/core/thread.hpp"
#include "kestrun/rclone/run.hpp"
#include "run_launch.hpp"
#include "run_registry.hpp"

namespace kestrun_rclone {

using namespace detail;

namespace {

    constexpr std::size_t kCaptureTail = std::size_t { 1024 } * 1024;

} // namespace

// Shared between the handle, the thread that reaps the child and the thread that drains captured output,
// so whichever lives longest keeps it.
struct ChildProcess::State {
    // Set by spawn before either thread starts and not changed afterwards, so it is read without
    // the lock.
    pid_t pid = -1;
    mutable std::mutex mutex;
    std::condition_variable ended;
    std::optional<ExitStatus> status;
    bool left_running = false;
    std::string out;
    std::string err;

    // The caller must hold the mutex; otherwise the child could be reaped between the status test
    // and the kill.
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
        // WNOWAIT leaves the ended child a zombie, which keeps its number reserved. This long wait
        // runs without the lock, so that terminate and kill can still get in while the child
        // lives.
        while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR)
                break;
        }
        const std::lock_guard lock(state->mutex);
        // Reached even when waitid fails, so a status is set and waiters are woken either way.
        state->status = ExitStatus::from_wait_status(forget_and_reap(state->pid));
        state->ended.notify_all();
    }

    void append_tail(std::string& sink, const char* data, std::size_t size)
    {
        sink.append(data, size);
        // Drops the oldest bytes: 1,000,000 held plus 65,536 new is 16,960 over the limit of
        // 1,048,576, so that many go from the front.
        if (sink.size() > kCaptureTail)
            sink.erase(0, sink.size() - kCaptureTail);
    }

    void drain_captured(const std::shared_ptr<ChildProcess::State>& state, std::array<UniqueFd, 2> owners)
    {
        std::array<pollfd, 2> fds { { { owners[0].get(), POLLIN, 0 }, { owners[1].get(), POLLIN, 0 } } };
        std::array<char, 65536> buffer {};
        // Ends when both pipes reach end of file, which a descendant holding a write end can delay
        // past the child's own exit. The captured text may therefore still grow after a status is
        // set.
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
                    // poll ignores negative descriptors; the old number could by now belong to
                    // another open file.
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
            // Only the number is passed on; child_ends keeps the descriptor open until spawn_child
            // has returned.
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
    // The parent's copies of the write ends must go, or drain_captured would never see end of
    // file.
    child_ends = {};
    if (!pid)
        return std::unexpected(pid.error());

    auto state = std::make_shared<State>();
    state->pid = *pid;
    // Unreaped the child would stay a zombie, undrained it would block on a full pipe: a child that
    // gets neither thread is ended at once, and the caller hears why.
    if (!kestrun_core::start_detached_thread("quillmere-reap", [state] { reap_when_ended(state); })) {
        // No handle exists yet whose destructor would end the child, and no thread will reap it,
        // so both happen here.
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

// The source is left with a null state_, which is why the methods test for it.
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        // `old` takes over the current child and ends it when this block closes, so assigning to a
        // handle with a live child can block for up to five seconds.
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
    // An empty handle gives 0, which kill() would take as the caller's own process group. The
    // number stays the same after the child is reaped.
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
    // Returns at once if the child was already reaped. After a timeout the status is still empty,
    // just as for an empty handle.
    state_->ended.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
    return state_->status;
}

void ChildProcess::terminate()
{
    if (!state_)
        return;
    const std::lock_guard lock(state_->mutex);
    // Reaches the child alone, not its group, and does not wait; wait_for tells whether it ended.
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
    // Read only by the destructor: terminate and kill still work afterwards.
    state_->left_running = true;
}

std::string ChildProcess::captured_out() const
{
    if (!state_)
        return {};
    const std::lock_guard lock(state_->mutex);
    // Works on a copy taken under the lock, so it can be called while the child runs. Each call
    // returns the whole kept tail, not just what is new.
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
