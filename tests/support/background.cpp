#include "support/background.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/sandbox.hpp"

extern char** environ;

namespace kestrun_test {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
    const std::filesystem::path& out_file, const std::filesystem::path& err_file)
    : out_file_(out_file)
    , err_file_(err_file)
{
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& text : args)
        argp.push_back(text.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argp[0], &actions, &attributes, argp.data(), environ) == 0)
        pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
}

BackgroundProcess::~BackgroundProcess()
{
    if (pid_ <= 0 || ended_)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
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
