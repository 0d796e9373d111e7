#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// The one HTTP client of both programs: a small blocking client over libcurl, one request per call, each
// with its own time limits. Certificates are always verified, redirects are never followed (a caller
// that follows them checks each hop itself), nothing is printed, and no proxy is used for loopback
// addresses.
namespace kestrun_core::http {

enum class Method { Get, Post };

// The longest answer body read; a longer one fails the request (no answer we expect comes near it).
inline constexpr std::size_t kMaxBodyBytes = std::size_t { 16 } << 20U;
// A body cap that never stops a read.
inline constexpr std::size_t kNoBodyCap = std::numeric_limits<std::size_t>::max();

struct BasicAuth {
    std::string user;
    std::string password;
};

struct BearerToken {
    std::string token;
};

using Auth = std::variant<std::monostate, BasicAuth, BearerToken>;

struct Request {
    Method method = Method::Get;
    std::string url;
    // Extra header lines as (name, value). Credentials belong in `auth`, never here.
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent as-is for POST; an empty body is sent as an empty POST.
    std::string body;
    // The Content-Type of a POST body; empty sends none.
    std::string content_type;
    Auth auth;
    // The User-Agent header; empty sends none.
    std::string user_agent;
    // Zero means no limit of that kind.
    std::chrono::milliseconds connect_timeout { 0 };
    std::chrono::milliseconds total_timeout { 0 };
    std::size_t max_body_bytes = kMaxBodyBytes;

    // A POST of a JSON text with the JSON content type.
    [[nodiscard]] static Request post_json(std::string url, std::string json_text);
    [[nodiscard]] static Request get(std::string url);
};

struct Response {
    long status = 0;
    std::string body; // raw bytes as received
    // For a 3xx answer with a Location, the address it names (made absolute); none otherwise.
    std::optional<std::string> redirect_url;
    [[nodiscard]] bool success() const { return status >= 200 && status <= 299; }
};

// A request that could not be completed: bad URL, connection refused, TLS failure, time limit.
class HttpError {
public:
    enum class Kind { BadUrl, Connect, TimedOut, Tls, Transfer, Setup, TooLarge };

    HttpError(Kind kind, std::string message, bool response_started, long status = 0)
        : kind_(kind)
        , message_(std::move(message))
        , response_started_(response_started)
        , status_(status)
    {
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The HTTP library's own text ("Operation timed out after 2000 milliseconds with 0 bytes received").
    [[nodiscard]] const std::string& message() const { return message_; }
    // True when the status line had already arrived, so the failure happened while reading the body.
    [[nodiscard]] bool response_started() const { return response_started_; }
    // The answer's status when its status line had arrived before the failure; 0 otherwise.
    [[nodiscard]] long status() const { return status_; }
    [[nodiscard]] bool timed_out() const { return kind_ == Kind::TimedOut; }

private:
    Kind kind_;
    std::string message_;
    bool response_started_;
    long status_;
};

template <class T> using HttpResult = std::expected<T, HttpError>;

// Sends the request and waits for the whole answer (bounded by the request's limits).
[[nodiscard]] HttpResult<Response> send(const Request& request);

// Requests one after another over the same connections: a connection the last answer left open is used
// again by the next request to the same host, instead of a new one for each. A kept connection the
// server closed meanwhile is replaced by a new one; a request that got no answer at all on a kept
// connection is sent once more on a new one, never on a new connection's failure. One thread at a time.
class Session {
public:
    Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    // As the free send(), over the session's connections.
    [[nodiscard]] HttpResult<Response> send(const Request& request);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

// The standard reason phrase of a status ("Internal Server Error"); empty for an unknown code.
[[nodiscard]] std::string reason_phrase(long status);
// The status as "500 Internal Server Error" (just the number when the code has no standard phrase).
[[nodiscard]] std::string status_line(long status);

} // namespace kestrun_core::http
