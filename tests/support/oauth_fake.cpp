#include "support/oauth_fake.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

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
