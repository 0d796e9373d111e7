/*
 * Starts a loopback OAuth provider and supplies what a sign-in around it needs: a scripted browser
 * and checks on a port. OAuthFake hands its plan and an empty log to a Python process as files,
 * and later reads the requests back from that log. The port checks rest on hold_loopback_port:
 * loopback_port_free binds and lets go, and sign_in_port_freed repeats that for up to 30 seconds.
 */
#include "support/oauth_fake.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace kestrun_test {

OAuthFake::OAuthFake(const std::string& token_json, bool refuse, const std::filesystem::path& work_dir)
    : log_path_(work_dir / "oauth-fake-requests.jsonl")
{
    std::filesystem::create_directories(work_dir);
    // The token text is parsed so that it nests in the plan as an object, not as a quoted string.
    const nlohmann::json plan
        = { { "refuse", refuse }, { "token", nlohmann::json::parse(token_json, nullptr, false) } };
    const auto plan_path = work_dir / "oauth-fake-plan.json";
    // Both temporary streams close at the end of their statements, so the files are written before
    // the server starts. Truncating the log drops requests from an earlier run in the same folder.
    std::ofstream(plan_path) << plan.dump();
    std::ofstream(log_path_, std::ios::trunc).flush();
    server_ = std::make_unique<PythonFake>(
        "oauth_fake.py", std::vector<std::string> { plan_path.string(), log_path_.string() });
}

std::string OAuthFake::auth_url() const
{
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/auth";
}

std::string OAuthFake::token_url() const
{
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/token";
}

std::vector<std::string> OAuthFake::requests() const
{
    std::vector<std::string> result;
    std::ifstream log(log_path_);
    std::string line;
    while (std::getline(log, line)) {
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        // A line that does not parse as a JSON object, such as a half-written one, is skipped
        // without an exception.
        if (entry.is_object())
            result.push_back(entry.value("method", "") + " " + entry.value("path", ""));
    }
    return result;
}

void install_fake_browser(const std::filesystem::path& bin_dir)
{
    std::filesystem::create_directories(bin_dir);
    const auto path = bin_dir / "xdg-open";
    // The script logs the address and closes the log before opening it, so a failed request is
    // still on record.
    std::ofstream(path, std::ios::trunc) << "#!/usr/bin/python3\n"
                                            "import sys, urllib.request\n"
                                            "with open(__file__ + '.log', 'a') as log:\n"
                                            "    log.write(sys.argv[1] + '\\n')\n"
                                            "urllib.request.urlopen(sys.argv[1], timeout=30).read()\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

kestrun_core::UniqueFd hold_loopback_port(std::uint16_t port, bool listen)
{
    kestrun_core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // SO_REUSEADDR lets the bind succeed while old connections linger in TIME_WAIT; on Linux a
    // listening socket on the port still makes it fail.
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API takes a sockaddr
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    if (listen && ::listen(fd.get(), 4) != 0)
        return {};
    return fd;
}

bool loopback_port_free(std::uint16_t port)
{
    // The temporary descriptor closes on return, so the check does not keep the port.
    return hold_loopback_port(port, false).valid();
}

::testing::AssertionResult sign_in_port_freed(std::uint16_t port)
{
    static_cast<void>(end_left_sign_ins());
    if (wait_for([port] { return loopback_port_free(port); }, std::chrono::seconds(30)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the sign-in port is held by something outside this test:\n"
                                         << tcp_port_holders(port);
}

} // namespace kestrun_test
