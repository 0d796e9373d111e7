#include "support/http_fake.hpp"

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
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestrun_test {

namespace {

    const char* hang_name(HttpFake::Hang hang)
    {
        switch (hang) {
        case HttpFake::Hang::BeforeAnswer:
            return "before";
        case HttpFake::Hang::InBody:
            return "body";
        case HttpFake::Hang::None:
            break;
        }
        return "none";
    }

} // namespace

HttpFake::HttpFake(const std::vector<Route>& routes, const std::filesystem::path& work_dir)
    : log_path_(work_dir / "http-fake-requests.jsonl")
{
    std::filesystem::create_directories(work_dir);
    nlohmann::json table = nlohmann::json::object();
    for (const auto& route : routes) {
        nlohmann::json entry = { { "status", route.status }, { "body", route.body },
            { "content_type", route.content_type }, { "hang", hang_name(route.hang) } };
        if (!route.basic_auth.empty())
            entry["basic_auth"] = route.basic_auth;
        table[route.path] = entry;
    }
    const auto routes_path = work_dir / "http-fake-routes.json";
    std::ofstream(routes_path) << table.dump();
    std::ofstream(log_path_, std::ios::trunc).flush();

    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return;
    std::string python = "/usr/bin/python3";
    std::string script = KESTRUN_TEST_SUPPORT_DIR "/http_fake.py";
    std::string routes_text = routes_path.string();
    std::string log_text = log_path_.string();
    std::array<char*, 5> argv
        = { python.data(), script.data(), routes_text.data(), log_text.data(), nullptr };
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

HttpFake::~HttpFake()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) { }
}

std::string HttpFake::address() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

std::string HttpFake::base_url() const
{
    return "http://" + address();
}

std::vector<HttpFake::Recorded> HttpFake::requests() const
{
    std::vector<Recorded> result;
    std::ifstream log(log_path_);
    std::string line;
    while (std::getline(log, line)) {
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded() || !entry.is_object())
            continue;
        Recorded recorded;
        recorded.method = entry.value("method", "");
        recorded.path = entry.value("path", "");
        recorded.body = entry.value("body", "");
        const auto headers = entry.value("headers", nlohmann::json::object());
        recorded.authorization = headers.value("authorization", "");
        recorded.content_type = headers.value("content-type", "");
        result.push_back(std::move(recorded));
    }
    return result;
}

} // namespace kestrun_test
