#include "kestrun/core/http.hpp"

#include <array>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http_fake.hpp"
#include "support/sandbox.hpp"

using kestrun_core::http::HttpError;
using kestrun_core::http::Request;
using kestrun_test::HttpFake;

namespace {

class HttpClientTest : public kestrun_test::SandboxTest { };

// A loopback port nobody listens on: bound, read and closed again.
std::uint16_t closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        address.sin_port = 0;
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace

TEST_F(HttpClientTest, PostsJsonWithCredentialsAndReturnsStatusAndBody)
{
    HttpFake server({ HttpFake::Route::answer("/ok", 200, R"({"a":1})"),
                        HttpFake::Route::answer("/fail", 500, R"({"error":"boom"})") },
        root());
    ASSERT_TRUE(server.started());

    auto request = Request::post_json(server.base_url() + "/ok", R"({"x":true})");
    request.auth = kestrun_core::http::BasicAuth { "quill", "s3cret" };
    request.total_timeout = std::chrono::seconds(5);
    const auto ok = kestrun_core::http::send(request);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, R"({"a":1})");
    EXPECT_TRUE(ok->success());

    auto failing = Request::get(server.base_url() + "/fail");
    failing.auth = kestrun_core::http::BearerToken { "tok-123" };
    const auto fail = kestrun_core::http::send(failing);
    ASSERT_TRUE(fail.has_value()) << fail.error().message();
    EXPECT_EQ(fail->status, 500);
    EXPECT_EQ(fail->body, R"({"error":"boom"})");
    EXPECT_FALSE(fail->success());

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, R"({"x":true})");
    EXPECT_EQ(seen[0].content_type, "application/json");
    EXPECT_EQ(seen[0].authorization, "Basic cXVpbGw6czNjcmV0");
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].body, "");
    EXPECT_EQ(seen[1].authorization, "Bearer tok-123");
}

TEST_F(HttpClientTest, StalledServersEndAtTheTimeLimit)
{
    HttpFake server({ HttpFake::Route::stalled("/silent", HttpFake::Hang::BeforeAnswer),
                        HttpFake::Route::stalled("/half", HttpFake::Hang::InBody, R"({"long":"answer"})") },
        root());
    ASSERT_TRUE(server.started());

    struct Row {
        const char* name;
        const char* path;
        bool response_started;
    };
    static const std::array rows = {
        Row { "never answers", "/silent", false },
        Row { "stops in the body", "/half", true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto request = Request::post_json(server.base_url() + row.path, "{}");
        request.connect_timeout = std::chrono::seconds(1);
        request.total_timeout = std::chrono::milliseconds(700);
        const auto started = std::chrono::steady_clock::now();
        const auto result = kestrun_core::http::send(request);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().timed_out()) << result.error().message();
        EXPECT_EQ(result.error().response_started(), row.response_started);
        EXPECT_GE(elapsed, std::chrono::milliseconds(600));
        EXPECT_LT(elapsed, std::chrono::seconds(3));
    }
}

TEST_F(HttpClientTest, AnAnswerPastTheCapIsRefusedInsteadOfFillingMemory)
{
    HttpFake server({ HttpFake::Route::stalled("/endless", HttpFake::Hang::Endless),
                        HttpFake::Route::answer("/small", 200, std::string(4096, 'x')) },
        root());
    ASSERT_TRUE(server.started());
    struct Row {
        const char* name;
        const char* path;
        std::size_t cap;
        bool refused;
    };
    static const std::array rows = {
        Row { "endless at the usual cap", "/endless", kestrun_core::http::kMaxBodyBytes, true },
        Row { "small answer at a smaller cap", "/small", 4096, false },
        Row { "one byte past a smaller cap", "/small", 4095, true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto request = Request::get(server.base_url() + row.path);
        request.total_timeout = std::chrono::seconds(60);
        request.max_body_bytes = row.cap;
        const auto result = kestrun_core::http::send(request);
        if (!row.refused) {
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_EQ(result->body.size(), 4096U);
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), HttpError::Kind::TooLarge);
        EXPECT_TRUE(result.error().response_started());
        EXPECT_NE(result.error().message().find("resposta HTTP maior que"), std::string::npos)
            << result.error().message();
    }
}

TEST_F(HttpClientTest, UnreachableOrInvalidAddressesAreTransportErrors)
{
    struct Row {
        const char* name;
        std::string url;
        HttpError::Kind kind;
    };
    const std::array rows = {
        Row { "nothing listens", "http://127.0.0.1:" + std::to_string(closed_port()) + "/rc/noop",
            HttpError::Kind::Connect },
        Row { "not a URL", "http://[::1/noop", HttpError::Kind::BadUrl },
        Row { "another scheme", "file:///etc/passwd", HttpError::Kind::BadUrl },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto request = Request::post_json(row.url, "{}");
        request.total_timeout = std::chrono::seconds(5);
        const auto result = kestrun_core::http::send(request);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), row.kind) << result.error().message();
        EXPECT_FALSE(result.error().message().empty());
    }
}

TEST(HttpStatusLine, NamesTheStandardReason)
{
    struct Row {
        long status;
        const char* line;
    };
    static const std::array rows = {
        Row { 200, "200 OK" },
        Row { 401, "401 Unauthorized" },
        Row { 404, "404 Not Found" },
        Row { 500, "500 Internal Server Error" },
        Row { 599, "599" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(kestrun_core::http::status_line(row.status), row.line);
    }
}
