#include "support/oauth_fake.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrun_test {

OAuthFake::OAuthFake(const std::string& token_json, bool refuse, const std::filesystem::path& work_dir)
    : log_path_(work_dir / "oauth-fake-requests.jsonl")
{
    std::filesystem::create_directories(work_dir);
    const nlohmann::json plan
        = { { "refuse", refuse }, { "token", nlohmann::json::parse(token_json, nullptr, false) } };
    const auto plan_path = work_dir / "oauth-fake-plan.json";
    std::ofstream(plan_path) << plan.dump();
    std::ofstream(log_path_, std::ios::trunc).flush();

    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return;
    std::string python = "/usr/bin/python3";
    std::string script = KESTRUN_TEST_SUPPORT_DIR "/oauth_fake.py";
    std::string plan_text = plan_path.string();
    std::string log_text = log_path_.string();
    std::array<char*, 5> argv = { python.data(), script.data(), plan_text.data(), log_text.data(), nullptr };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    const int spawned = ::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    if (spawned != 0) {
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
    if (line.rfind("PORT ", 0) == 0)
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

OAuthFake::~OAuthFake()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) { }
}

std::string OAuthFake::auth_url() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/auth";
}

std::string OAuthFake::token_url() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/token";
}

std::vector<std::string> OAuthFake::requests() const
{
    std::vector<std::string> result;
    std::ifstream log(log_path_);
    std::string line;
    while (std::getline(log, line)) {
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_object())
            result.push_back(entry.value("method", "") + " " + entry.value("path", ""));
    }
    return result;
}

void install_fake_browser(const std::filesystem::path& bin_dir)
{
    std::filesystem::create_directories(bin_dir);
    const auto path = bin_dir / "xdg-open";
    std::ofstream(path, std::ios::trunc) << "#!/usr/bin/python3\n"
                                            "import sys, urllib.request\n"
                                            "with open(__file__ + '.log', 'a') as log:\n"
                                            "    log.write(sys.argv[1] + '\\n')\n"
                                            "urllib.request.urlopen(sys.argv[1], timeout=30).read()\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

} // namespace kestrun_test
