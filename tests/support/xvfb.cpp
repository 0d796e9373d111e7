#include "support/xvfb.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/sandbox.hpp"
#include "support/spawn.hpp"

namespace kestrun_test {

XvfbDisplay::XvfbDisplay()
{
    // A test in namespaces of its own has a /tmp of its own too (tests/support/own_network.sh), so no
    // other server shares its display number's lock, socket or keymap files: one start is enough.
    start();
}

bool XvfbDisplay::start()
{
    int ready[2];
    if (::pipe(ready) != 0)
        return false;
    ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    // The server writes its display number on this descriptor (the write end, left inheritable) once it
    // accepts clients. Without -noreset it resets whenever its last client leaves (a test's short window
    // lookups do), and a program that connects during the reset cannot open the display.
    pid_ = spawn_child({ .argv = { "Xvfb", "-displayfd", std::to_string(ready[1]), "-nolisten", "tcp",
                             "-noreset", "-screen", "0", "1280x800x24" },
        .out = ChildOutput::null(),
        .err = ChildOutput::null() });
    ::close(ready[1]);
    if (pid_ <= 0) {
        pid_ = -1;
        ::close(ready[0]);
        return false;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd entry { ready[0], POLLIN, 0 };
        const int polled = ::poll(&entry, 1, 200);
        if (polled < 0 && errno != EINTR)
            break;
        if (polled <= 0)
            continue;
        char buffer[32];
        const ssize_t got = ::read(ready[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        number.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ready[0]);
    if (const auto end = number.find('\n'); end != std::string::npos && end > 0) {
        display_ = ":" + number.substr(0, end);
        return true;
    }
    stop();
    return false;
}

XvfbDisplay::~XvfbDisplay()
{
    stop();
}

void XvfbDisplay::stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

} // namespace kestrun_test
