/*
 * Starts a Python script as a child and learns its port from what it prints. The constructor reads
 * a pipe until a newline, end of file or the deadline; the destructor kills and reaps the child.
 * Without a usable announcement port_ stays 0, yet a started child is still ended, since that
 * depends on pid_ alone.
 */
#include "support/python_fake.hpp"

#include "support/spawn.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrun_test {

PythonFake::PythonFake(const std::string& script_name, const std::vector<std::string>& arguments)
{
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> words = { "/usr/bin/python3", KESTRUN_TEST_SUPPORT_DIR "/" + script_name };
    words.insert(words.end(), arguments.begin(), arguments.end());
    pid_ = spawn_child({ words, std::nullopt, ChildOutput::descriptor(out_pipe[1]) });
    ::close(out_pipe[1]);
    if (pid_ < 0) {
        pid_ = -1;
        ::close(out_pipe[0]);
        return;
    }

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pollfd fd { out_pipe[0], POLLIN, 0 };
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[256];
        const ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out_pipe[0]);
    // For "PORT 40213\n" the text from index 5 is "40213\n", and stoi stops at the newline.
    if (line.rfind("PORT ", 0) == 0)
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

PythonFake::~PythonFake()
{
    // Must come before the kill: a pid of -1 would signal every process this user may signal, and
    // 0 the test's own group.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) { }
}

} // namespace kestrun_test
