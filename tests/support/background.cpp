/*
 * Runs a child process beside the test and follows it through waitpid. The constructor stores the
 * pid, and wait() is where an end gets recorded in ended_. Both send() and the destructor check
 * that flag, because a reaped pid may already belong to another process. Output goes to files, so
 * out() and err() can be called while the child still runs.
 */
#include "support/background.hpp"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/sandbox.hpp"
#include "support/spawn.hpp"

namespace kestrun_test {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
    const std::filesystem::path& out_file, const std::filesystem::path& err_file)
    : out_file_(out_file)
    , err_file_(err_file)
{
    pid_ = spawn_child(
        { argv, std::nullopt, ChildOutput::append_to(out_file), ChildOutput::append_to(err_file) });
}

BackgroundProcess::~BackgroundProcess()
{
    if (pid_ <= 0 || ended_)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // A signal can interrupt waitpid, so EINTR is retried; otherwise the killed child could stay a
    // zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) { }
}

std::string BackgroundProcess::out() const
{
    return read_file(out_file_);
}

std::string BackgroundProcess::err() const
{
    return read_file(err_file_);
}

void BackgroundProcess::send(int signal_number) const
{
    if (pid_ > 0 && !ended_)
        ::kill(pid_, signal_number);
}

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // WNOHANG keeps each check from blocking, so even a zero timeout looks once. After the end has
    // been seen, later calls skip the loop and return the stored code.
    while (!ended_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            ended_ = true;
            if (WIFEXITED(status))
                code_ = WEXITSTATUS(status);
            else
                signalled_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return code_;
}

} // namespace kestrun_test
