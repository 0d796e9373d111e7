/*
 * Runs the fake service program on a private bus with the caller's script, saved to a file with
 * the log path added, and reads back what the program appended. Both readers reopen their file on
 * each call, so they return only what was written by then.
 */
#include "support/fake_service.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/sandbox.hpp"

namespace kestrun_test {

FakeService::FakeService(const std::filesystem::path& dir, const std::string& script)
    : log_(dir / "fake-service-calls.log")
{
    std::filesystem::create_directories(dir);
    auto whole = script.empty() ? nlohmann::json::object() : nlohmann::json::parse(script);
    whole["log"] = log_.string();
    const auto script_path = dir / "fake-service-script.json";
    std::ofstream(script_path) << whole.dump();
    bus_ = std::make_unique<PrivateSessionBus>(std::vector<std::string> {
        "env", "KESTRUN_FAKE_SCRIPT=" + script_path.string(), KESTRUN_FAKE_SERVICE_BIN });
    started_ = bus_->wait_for_name("com.kestrun.CloudSync.Daemon");
}

std::vector<std::string> FakeService::calls() const
{
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::pair<std::string, std::size_t>> FakeService::delayed_answers() const
{
    std::vector<std::pair<std::string, std::size_t>> answers;
    std::ifstream in(log_.string() + ".answers");
    std::string member;
    std::size_t before = 0;
    // A line "GetStatus 3" becomes {"GetStatus", 3}; a missing file ends the loop at once and
    // gives an empty list.
    while (in >> member >> before)
        answers.emplace_back(member, before);
    return answers;
}

} // namespace kestrun_test
