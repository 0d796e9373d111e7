/*
 * Sends JSON requests to rclone's remote control server over HTTP and turns the answers into
 * values or errors. Requests go through post, which takes a session from the shared pool, adds the
 * credentials if there are some and parses the body whatever the status. On top of it post_json
 * makes an unsuccessful status an error, and the liveness probe and the statistics snapshot are
 * built on that. The pool's mutex guards only the list of idle sessions, so requests can run at
 * the same time.
 */
#include "kestrun/rclone/rc.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/random.h>
#include <vector>

#include "json_answer.hpp"
#include "kestrun/core/http.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/rclone/rc_answer.hpp"
#include "kestrun/rclone/vfs.hpp"

namespace kestrun_rclone {

namespace http = kestrun_core::http;

namespace {

    constexpr const char* kTarget = "kestrun_rclone::rc";

    // Gives two lower-case digits for each byte, so 8 bytes make 16 characters. A request for more
    // than 64 bytes is cut to the buffer's 64. Nothing is returned when the system gives no random
    // bytes.
    std::optional<std::string> random_hex(std::size_t bytes)
    {
        std::array<unsigned char, 64> buffer {};
        bytes = std::min(bytes, buffer.size());
        std::size_t filled = 0;
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from what is already filled. Errors other than EINTR end it.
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

    // Empty text counts as blank too, because all_of is true for an empty range; post relies on
    // this for answers without a body.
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
    // Half a pair is useless for authentication, so one failed draw discards both.
    if (!user || !password)
        return std::nullopt;
    return RcCredentials { "kestrun-" + *user, std::move(*password) };
}

std::optional<RcCredentials> RcCredentials::from_environment()
{
    const char* user = std::getenv(kRcUserVariable);
    const char* password = std::getenv(kRcPasswordVariable);
    // Both variables must be set; one that is set but empty still counts as set.
    if (user == nullptr || password == nullptr)
        return std::nullopt;
    return RcCredentials { user, password };
}

// The idle connections of a client: a request takes one (or makes one) and gives it back when done, so
// that as many connections stay open as requests ran at the same time.
struct RcClient::Sessions {
    // More idle connections than this are closed: no cycle runs this many transfers at once.
    static constexpr std::size_t kMostIdle = 16;

    std::mutex mutex;
    std::vector<http::Session> idle;

    // An empty pool gives a new session rather than waiting. Otherwise the session given back last
    // is reused first, and it leaves the list, so two requests never share one.
    http::Session take()
    {
        const std::lock_guard lock(mutex);
        if (idle.empty())
            return {};
        http::Session session = std::move(idle.back());
        idle.pop_back();
        return session;
    }

    void give_back(http::Session session)
    {
        const std::lock_guard lock(mutex);
        if (idle.size() < kMostIdle)
            idle.push_back(std::move(session));
    }
};

RcClient::RcClient(std::string_view address, std::optional<RcCredentials> credentials)
    : credentials_(std::move(credentials))
    , sessions_(std::make_shared<Sessions>())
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
    // An IPv6 address contains colons itself, so it ends at the bracket and not at the first
    // colon: "[::1]:80" gives "[::1]".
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

RcloneResult<RcClient::Answer> RcClient::post(
    std::string_view path, const nlohmann::json& body, std::chrono::milliseconds limit) const
{
    const std::string url = base_url_ + std::string(path);
    kestrun_core::log::debug(kTarget, "rclone RC POST", { { "url", kestrun_core::log::display(url) } });

    // By default dump throws on a string that is not valid UTF-8; the replace handler puts a
    // substitute character there instead, so an odd file name can't abort the request.
    auto request
        = http::Request::post_json(url, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    request.connect_timeout = limit;
    request.total_timeout = limit;
    if (credentials_)
        request.auth = http::BasicAuth { credentials_->user, credentials_->password };

    http::Session session = sessions_->take();
    auto response = session.send(request);
    if (!response)
        return std::unexpected(RcloneError::http(response.error().message()));
    // A connection that failed is dropped with its session; only one that answered is kept.
    sessions_->give_back(std::move(session));
    std::string text = kestrun_core::to_valid_utf8(response->body);
    // A blank body becomes JSON null and keeps its status, so the caller still decides whether the
    // request succeeded.
    if (is_blank(text))
        return Answer { response->status, nlohmann::json(nullptr), std::move(text) };
    auto parsed = parse_json(text);
    // An error page need not be JSON. With a failing status, the status line and text say more
    // than the parser's complaint, which is reported only when the status was a success.
    if (!parsed) {
        if (!response->success())
            return std::unexpected(RcloneError::rc(http::status_line(response->status) + ": " + text));
        return std::unexpected(RcloneError::rc(parsed.error()));
    }
    return Answer { response->status, std::move(*parsed), std::move(text) };
}

RcloneResult<nlohmann::json> RcClient::post_json(
    std::string_view path, const nlohmann::json& body, std::chrono::milliseconds limit) const
{
    auto answer = KR_TRY(post(path, body, limit));
    if (!answer.success())
        return std::unexpected(RcloneError::rc(http::status_line(answer.status) + ": " + answer.text));
    return std::move(answer.body);
}

bool RcClient::is_alive() const
{
    // A refused connection, a timeout, an error status and an unreadable answer all count as not
    // alive.
    return post_json("/rc/noop", nlohmann::json::object(), kProbeLimit).has_value();
}

RcloneResult<StatsSnapshot> RcClient::snapshot_stats() const
{
    // One deadline spans both requests: if the limit were 1000 ms and the first took 300, the
    // second would get about 700.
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
    // Core statistics are required and are asked for first, with the full time. These are
    // optional: a failure here leaves null in the snapshot instead of failing it.
    auto vfs = post_json("/vfs/stats", nlohmann::json::object(), left());
    return StatsSnapshot { std::move(*core), vfs ? std::move(*vfs) : nlohmann::json(nullptr) };
}

} // namespace kestrun_rclone
