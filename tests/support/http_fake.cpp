/*
 * Passes a route table to a Python HTTP server through a JSON file and reads back the requests
 * from its log, one JSON object per line. The table and an empty log are in place before the
 * server starts, and requests() parses the log anew on each call.
 */
#include "support/http_fake.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

namespace kestrun_test {

namespace {

    const char* hang_name(HttpFake::Hang hang)
    {
        switch (hang) {
        case HttpFake::Hang::BeforeAnswer:
            return "before";
        case HttpFake::Hang::InBody:
            return "body";
        case HttpFake::Hang::Endless:
            return "endless";
        case HttpFake::Hang::None:
            break;
        }
        return "none";
    }

} // namespace

HttpFake::HttpFake(const std::vector<Route>& routes, const std::filesystem::path& work_dir, std::string host)
    : log_path_(work_dir / "http-fake-requests.jsonl")
    , host_(std::move(host))
{
    std::filesystem::create_directories(work_dir);
    nlohmann::json table = nlohmann::json::object();
    for (const auto& route : routes) {
        nlohmann::json entry = { { "status", route.status }, { "body", route.body },
            { "content_type", route.content_type }, { "hang", hang_name(route.hang) } };
        if (!route.basic_auth.empty())
            entry["basic_auth"] = route.basic_auth;
        if (!route.location.empty())
            entry["location"] = route.location;
        // Keyed by path, so of two routes with the same path the later one replaces the earlier.
        table[route.path] = entry;
    }
    const auto routes_path = work_dir / "http-fake-routes.json";
    std::ofstream(routes_path) << table.dump();
    // Truncating drops requests left by an earlier run in the same folder, which requests() would
    // otherwise report.
    std::ofstream(log_path_, std::ios::trunc).flush();
    server_ = std::make_unique<PythonFake>(
        "http_fake.py", std::vector<std::string> { routes_path.string(), log_path_.string(), host_ });
}

std::string HttpFake::address() const
{
    return host_ + ":" + std::to_string(port());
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
        // With exceptions off, a line that is not complete JSON, such as one still being written,
        // comes back discarded and is skipped.
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded() || !entry.is_object())
            continue;
        Recorded recorded;
        recorded.method = entry.value("method", "");
        recorded.path = entry.value("path", "");
        recorded.body = entry.value("body", "");
        const auto headers = entry.value("headers", nlohmann::json::object());
        // The lookup is case-sensitive and needs lower-case names in the log; an absent header
        // gives an empty string.
        recorded.authorization = headers.value("authorization", "");
        recorded.content_type = headers.value("content-type", "");
        result.push_back(std::move(recorded));
    }
    return result;
}

} // namespace kestrun_test
