#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrun_test {

// A loopback fake written in Python (a script in tests/support run by /usr/bin/python3) that binds a
// port the system chooses and announces it as "PORT <n>" on its first line. Killed and reaped when
// destroyed.
class PythonFake {
public:
    // Starts the script with the given arguments and waits (at most 10 s) for its port.
    PythonFake(const std::string& script_name, const std::vector<std::string>& arguments);
    ~PythonFake();
    PythonFake(const PythonFake&) = delete;
    PythonFake& operator=(const PythonFake&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace kestrun_test
