/*
 * Runs child programs for the tests and ends rclone sign-ins that tests left behind. run_process
 * merges the environment, has spawn_child start the program with a pipe on each output, drains
 * both pipes until end of file or a deadline, and then reaps the child. tcp_port_holders is one
 * such run of ss. end_left_sign_ins does not use run_process: it walks /proc, chooses processes by
 * command line and HOME, kills them and polls until they have gone or become zombies.
 */
#include "support/process.hpp"

#include "support/spawn.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestrun_test {

ProcessResult run_process(const std::vector<std::string>& argv,
    const std::map<std::string, std::optional<std::string>>& env, std::chrono::milliseconds timeout)
{
    ProcessResult result;
    // Keyed by name so that an entry in env replaces the inherited one instead of appearing twice
    // in the child's environment.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Splits at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c".
        // Entries without one are dropped.
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : env) {
        if (value)
            merged[name] = *value;
        else
            merged.erase(name);
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : merged)
        env_text.push_back(std::string(name).append("=").append(value));

    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the pipe ends out of programs started elsewhere in this process; a stray
    // copy of a write end would hold back the end of file that the loop below waits for.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return result;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return result;
    }
    // The last argument gives the child its own process group, which the kill of -pid on timeout
    // relies on to reach its descendants too. Both write ends must be closed here straight after
    // the start, or the reads would never see end of file.
    const pid_t pid = spawn_child({ argv, std::move(env_text), ChildOutput::descriptor(out_pipe[1]),
        ChildOutput::descriptor(err_pipe[1]), true });
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (pid < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        result.err = "spawn failed";
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = { { out_pipe[0], POLLIN, 0 }, { err_pipe[0], POLLIN, 0 } };
    int open_count = 2;
    char buffer[65536];
    // Both pipes are served in one loop because a child that fills one pipe blocks until it is
    // read; draining the outputs one after the other could leave both sides waiting.
    while (open_count > 0) {
        // Recomputed each round, so output arriving in small pieces cannot stretch the total time.
        // A remainder under one millisecond truncates to 0 and counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the
            // read that returns 0 is what closes the descriptor.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips entries with a negative descriptor, so the other pipe can go on being
                // served from the same array.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0)
            ::close(fd.fd);
    }
    int status = 0;
    // Reaps the child after a timeout kill as well, so no zombie stays behind; an interrupted wait
    // is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // A child ended by a signal fails WIFEXITED, so exit_status keeps its initial -1.
    if (!result.timed_out && WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    return result;
}

std::string tcp_port_holders(std::uint16_t port)
{
    // The filter is a single argument, for example "sport = :8080", since no shell is there to
    // split or quote it.
    const auto shown
        = run_process({ "ss", "-tanp", "sport = :" + std::to_string(port) }, {}, std::chrono::seconds(10));
    return shown.exit_status == 0 ? shown.out : "(ss failed: " + shown.err + ")";
}

namespace {

    // The NUL-separated strings of a /proc file (a command line, an environment).
    std::vector<std::string> proc_strings(const std::filesystem::path& file)
    {
        // Read through to the end of the stream, because files in /proc commonly report a size of
        // 0. A file that cannot be opened gives an empty list.
        std::ifstream in(file, std::ios::binary);
        const std::string text { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
        std::vector<std::string> strings;
        std::size_t start = 0;
        while (start < text.size()) {
            // The clamp covers a last string without a closing NUL. "rclone\0authorize\0" gives
            // two strings, and an empty argument in the middle is kept as an empty string.
            const auto end = std::min(text.find('\0', start), text.size());
            strings.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return strings;
    }

    // Whether a HOME belongs to this test or to a test that has ended: a sandbox's "home" folder, in
    // a sandbox folder (named as SandboxTest names them) that is this test's or is gone.
    bool left_by_a_test(const std::string& home)
    {
        namespace fs = std::filesystem;
        const fs::path path(home);
        // The path must have the sandbox shape: "/tmp/quillmere-test-Ab12Cd/home" goes on to the
        // next check, while "/home/user" is refused here, which spares a person's own sign-in.
        if (path.filename() != "home"
            || !path.parent_path().filename().string().starts_with("quillmere-test-"))
            return false;
        const char* own_home = std::getenv("HOME");
        return (own_home != nullptr && home == own_home) || !fs::exists(path.parent_path());
    }

} // namespace

bool end_left_sign_ins()
{
    namespace fs = std::filesystem;
    std::vector<pid_t> ended;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Process folders in /proc are named by pid, so names with anything but digits are passed
        // over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto args = proc_strings(entry.path() / "cmdline");
        // Compares just the file name of argv[0], so rclone matches whatever folder it was started
        // from. The size check must come first, as args[0] and args[1] are read after it.
        if (args.size() < 2 || fs::path(args[0]).filename() != "rclone" || args[1] != "authorize")
            continue;
        for (const std::string& variable : proc_strings(entry.path() / "environ")) {
            if (variable.starts_with("HOME=") && left_by_a_test(variable.substr(5))) {
                const auto pid = static_cast<pid_t>(std::stol(name));
                if (::kill(pid, SIGKILL) == 0)
                    ended.push_back(pid);
            }
        }
    }
    // One deadline is shared by all the killed processes, so the wait does not grow with their
    // number.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const pid_t pid : ended) {
        // Signal 0 delivers nothing and only tests that the pid exists. It also succeeds for a
        // zombie, hence the look at the state below.
        while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
            // A zombie holds nothing any more.
            std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
            std::string line;
            std::getline(stat, line);
            // The command name may itself contain parentheses, so the last one is searched for. In
            // "812 (rclone) Z 1" the state letter stands two characters after it.
            const auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
    }
    return true;
}

} // namespace kestrun_test
