#include "kestrun/rclone/rc.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdlib>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/random.h>

#include "json_answer.hpp"
#include "kestrun/core/http.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_rclone {

namespace http = kestrun_core::http;

namespace {

    constexpr const char* kTarget = "kestrun_rclone::rc";

    std::optional<std::string> random_hex(std::size_t bytes)
    {
        std::array<unsigned char, 64> buffer {};
        bytes = std::min(bytes, buffer.size());
        std::size_t filled = 0;
        while (filled < bytes) {
            const ssize_t got = ::getrandom(buffer.data() + filled, bytes - filled, 0);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return std::nullopt;
            }
            filled += static_cast<std::size_t>(got);
        }
        std::string text;
        text.reserve(bytes * 2);
        for (std::size_t i = 0; i < bytes; ++i)
            text += fmt::format("{:02x}", buffer[i]);
        return text;
    }

    bool is_blank(std::string_view text)
    {
        return std::all_of(text.begin(), text.end(),
            [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
    }

    // The parser's message, or nothing when the text is JSON (nested within the limit).
    std::expected<nlohmann::json, std::string> parse_json(const std::string& text)
    {
        return detail::parse_json_answer(text);
    }

} // namespace

std::optional<RcCredentials> RcCredentials::generate()
{
    auto user = random_hex(8);
    auto password = random_hex(24);
    if (!user || !password)
        return std::nullopt;
    return RcCredentials { "kestrun-" + *user, std::move(*password) };
}

std::optional<RcCredentials> RcCredentials::from_environment()
{
    const char* user = std::getenv(kRcUserVariable);
    const char* password = std::getenv(kRcPasswordVariable);
    if (user == nullptr || password == nullptr)
        return std::nullopt;
    return RcCredentials { user, password };
}

RcClient::RcClient(std::string_view address, std::optional<RcCredentials> credentials)
    : credentials_(std::move(credentials))
{
    if (address.starts_with("http://") || address.starts_with("https://")) {
        while (address.ends_with('/'))
            address.remove_suffix(1);
        base_url_ = std::string(address);
    } else {
        base_url_ = "http://" + std::string(address);
    }
}

bool RcClient::is_loopback_address(std::string_view address)
{
    if (address.starts_with("http://"))
        address.remove_prefix(7);
    else if (address.starts_with("https://"))
        address.remove_prefix(8);
    const std::string_view authority = address.substr(0, address.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos)
        return false;
    std::string_view host = authority;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (host == "[::1]" || kestrun_core::ascii_equal_ignoring_case(host, "localhost"))
        return true;
    in_addr parsed {};
    const std::string text(host);
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24U) == 127U;
}

RcloneResult<nlohmann::json> RcClient::post_json(
    std::string_view path, const nlohmann::json& body, std::chrono::milliseconds limit) const
{
    const std::string url = base_url_ + std::string(path);
    kestrun_core::log::debug(kTarget, "rclone RC POST", { { "url", kestrun_core::log::display(url) } });

    auto request
        = http::Request::post_json(url, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    request.connect_timeout = limit;
    request.total_timeout = limit;
    if (credentials_)
        request.auth = http::BasicAuth { credentials_->user, credentials_->password };

    auto response = http::send(request);
    if (!response)
        return std::unexpected(RcloneError::http(response.error().message()));
    const std::string text = kestrun_core::to_valid_utf8(response->body);
    if (!response->success())
        return std::unexpected(RcloneError::rc(http::status_line(response->status) + ": " + text));
    if (is_blank(text))
        return nlohmann::json(nullptr);
    auto parsed = parse_json(text);
    if (!parsed)
        return std::unexpected(RcloneError::rc(parsed.error()));
    return std::move(*parsed);
}

bool RcClient::is_alive() const
{
    return post_json("/rc/noop", nlohmann::json::object(), kProbeLimit).has_value();
}

RcloneResult<StatsSnapshot> RcClient::snapshot_stats() const
{
    const auto deadline = std::chrono::steady_clock::now() + kSnapshotLimit;
    auto left = [&deadline] {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Zero would mean "no limit" to the HTTP client.
        return std::max(remaining, std::chrono::milliseconds(1));
    };

    auto core_value = KR_TRY(post_json("/core/stats", nlohmann::json::object(), left()));
    auto core = read_core_stats(core_value);
    if (!core)
        return std::unexpected(RcloneError::rc(core.error()));
    auto vfs = post_json("/vfs/stats", nlohmann::json::object(), left());
    return StatsSnapshot { std::move(*core), vfs ? std::move(*vfs) : nlohmann::json(nullptr) };
}

} // namespace kestrun_rclone
