#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrun_test {

// A program left running while the test goes on: the test's environment, stdin on /dev/null, standard
// output and error appended to two files. Killed and reaped when destroyed if it is still running.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& out_file,
        const std::filesystem::path& err_file);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] std::string out() const;
    [[nodiscard]] std::string err() const;

    void send(int signal_number) const;
    // The exit code once the program has ended by itself within the time; none when it is still
    // running, or ended by a signal (then `signalled` is set).
    [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds timeout);
    [[nodiscard]] bool ended() const { return ended_; }
    [[nodiscard]] bool signalled() const { return signalled_; }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    bool signalled_ = false;
    std::optional<int> code_;
    std::filesystem::path out_file_;
    std::filesystem::path err_file_;
};

} // namespace kestrun_test
