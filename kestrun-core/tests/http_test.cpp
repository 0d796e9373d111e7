/*
 * Drives the HTTP client against loopback servers and checks both what the caller gets back and
 * what the server saw. ScriptedServer closes connections at chosen moments to show when a Session
 * reuses, replaces or retries one; HttpFake plays fixed answers and stalls for the one-shot
 * send(). An HTTP status, 500 included, is a result with a value, while a timeout, an oversized
 * body or an unusable address is an HttpError.
 */
#include "kestrun/core/http.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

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
    // Port 0 makes the kernel pick a free port, which getsockname then reads. listen is never
    // called, so a connection to it is refused. If bind or getsockname fails, the result is 0.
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

// A loopback HTTP/1.1 server whose every connection is served in turn, each request handled as the
// script says for its connection's number and its own number on that connection (both from 0): what a
// kept-alive connection meets when the server closes it. Counts connections and requests.
class ScriptedServer {
public:
    enum class Act {
        Answer, // answers and keeps the connection open
        AnswerAndClose, // answers (without saying it will close) and closes
        CloseUnanswered, // reads the request and closes without a word
    };
    using Script = std::function<Act(int connection, int request)>;

    // The port is known and the listener ready before the thread starts, so url() is right once
    // the constructor returns. If the setup fails, port_ stays 0 and no thread runs, which the
    // destructor allows for.
    explicit ScriptedServer(Script script)
        : script_(std::move(script))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener_, 8) != 0
            || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    // The order matters: the flag ends the thread's waits, the join lets it leave, and only then
    // is the listener it polls closed.
    ~ScriptedServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
    }

    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rc/noop"; }
    [[nodiscard]] int connections() const { return connections_; }
    [[nodiscard]] int requests() const { return requests_; }

private:
    // Waits for the descriptor to be readable, looking at the stop flag every 50 ms.
    bool readable(int fd)
    {
        // A timeout or a poll error goes round again until stop_ is set. A client that hung up
        // also makes poll return above 0; the recv that follows then reports the end.
        while (!stop_) {
            pollfd wanted { fd, POLLIN, 0 };
            if (::poll(&wanted, 1, 50) > 0)
                return true;
        }
        return false;
    }

    // One request's head and body; false once the client has closed the connection.
    bool read_request(int fd)
    {
        std::string text;
        std::size_t head_end = std::string::npos;
        std::size_t body_bytes = 0;
        char buffer[4096];
        // Reads until the head is complete, then until the body is too. With the blank line found
        // at 150 and a Content-Length of 2, the loop ends at 150 + 4 + 2 = 156 bytes.
        while (head_end == std::string::npos || text.size() < head_end + 4 + body_bytes) {
            if (!readable(fd))
                return false;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return false;
            text.append(buffer, static_cast<std::size_t>(got));
            if (head_end != std::string::npos)
                continue;
            head_end = text.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                // The searched text is 16 characters long, so the number starts right after it,
                // and stoul stops at the line's end. A match past head_end lies in the body and is
                // ignored; without the header the body counts as empty.
                const auto length = text.find("Content-Length: ");
                if (length != std::string::npos && length < head_end)
                    body_bytes = std::stoul(text.substr(length + 16));
            }
        }
        return true;
    }

    void serve()
    {
        // Connections are served one at a time: a further client waits in the listen backlog until
        // the current connection is closed.
        for (int connection = 0; !stop_; ++connection) {
            if (!readable(listener_))
                return;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ++connections_;
            for (int request = 0; read_request(fd); ++request) {
                // Counted before the script decides, so a request closed without an answer counts
                // too, and a client holding an answer finds its request already in requests().
                ++requests_;
                const Act act = script_(connection, request);
                if (act == Act::CloseUnanswered)
                    break;
                // There is no Connection: close header, so under HTTP/1.1 the client may take the
                // connection for reusable even when it is about to close.
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                           "Content-Length: 2\r\n\r\n{}";
                // MSG_NOSIGNAL keeps a client that has already left from ending the test process
                // with SIGPIPE.
                static_cast<void>(::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL));
                if (act == Act::AnswerAndClose)
                    break;
            }
            ::close(fd);
        }
    }

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_ { false };
    // Atomic because the test thread reads the counts while the server thread raises them.
    std::atomic<int> connections_ { 0 };
    std::atomic<int> requests_ { 0 };
    std::thread thread_;
};

} // namespace

TEST_F(HttpClientTest, ASessionKeepsItsConnectionAndReplacesOneTheServerClosed)
{
    using Act = ScriptedServer::Act;
    struct Row {
        const char* name;
        ScriptedServer::Script script;
        bool succeeds;
        int connections;
        int requests_seen;
    };
    // In the third row, post 1 is answered on connection 0; post 2 meets its close and is repeated
    // on connection 1; post 3 meets that close and is repeated on connection 2: 3 connections and
    // 2 + 2 + 1 = 5 requests. In the last row post 2 fails on the new connection 1, which ends the
    // loop at 2 and 2.
    const std::array rows = {
        Row { "kept open: one connection for all", [](int, int) { return Act::Answer; }, true, 1, 3 },
        Row { "closed after each answer: a new one each time", [](int, int) { return Act::AnswerAndClose; },
            true, 3, 3 },
        // The request met a kept connection closing: sent once more, on a new connection.
        Row { "a kept connection closes on the next request: retried once on a new one",
            [](int, int request) { return request == 0 ? Act::Answer : Act::CloseUnanswered; }, true, 3, 5 },
        // A new connection that ends unanswered is the server's failure: never sent again.
        Row { "a new connection closes unanswered: failed, not retried",
            [](int connection, int) { return connection == 0 ? Act::AnswerAndClose : Act::CloseUnanswered; },
            false, 2, 2 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server(row.script);
        // The posts of a row share one session, which gives a kept connection the chance to be
        // reused. Server and session are new for each row, so the counts start at 0.
        kestrun_core::http::Session session;
        bool all_succeeded = true;
        for (int i = 0; i < 3 && all_succeeded; ++i) {
            auto request = Request::post_json(server.url(), "{}");
            request.total_timeout = std::chrono::seconds(10);
            const auto answer = session.send(request);
            all_succeeded = answer.has_value() && answer->status == 200 && answer->body == "{}";
        }
        EXPECT_EQ(all_succeeded, row.succeeds);
        EXPECT_EQ(server.connections(), row.connections);
        EXPECT_EQ(server.requests(), row.requests_seen);
    }
}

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
    // A 500 is still an answer: the result has a value, and success() is what tells it from the
    // 200.
    ASSERT_TRUE(fail.has_value()) << fail.error().message();
    EXPECT_EQ(fail->status, 500);
    EXPECT_EQ(fail->body, R"({"error":"boom"})");
    EXPECT_FALSE(fail->success());

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, R"({"x":true})");
    EXPECT_EQ(seen[0].content_type, "application/json");
    // The Basic scheme sends the base64 form of user:password, so this text must change with the
    // credentials set above.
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
    // response_started tells the two stalls apart: false while nothing has come, true once the
    // answer has begun, even if its body never ends.
    static const std::array rows = {
        Row { "never answers", "/silent", false },
        Row { "stops in the body", "/half", true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto request = Request::post_json(server.base_url() + row.path, "{}");
        // The connect limit is longer than the total one, so the 700 ms total is what must end the
        // request.
        request.connect_timeout = std::chrono::seconds(1);
        request.total_timeout = std::chrono::milliseconds(700);
        const auto started = std::chrono::steady_clock::now();
        const auto result = kestrun_core::http::send(request);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().timed_out()) << result.error().message();
        EXPECT_EQ(result.error().response_started(), row.response_started);
        // The lower bound allows 100 ms of timer slack under the limit; the upper one shows that
        // the client gave up, with room for a slow machine.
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
    // The cap is inclusive: a body of 4096 bytes passes at a cap of 4096 and is refused at 4095.
    // The endless answer has to reach its cap within the 60 s limit, or the error would be a
    // timeout instead of TooLarge.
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
        // Holds its own string, since the first row's address is put together at run time and a
        // bare pointer to it would dangle.
        std::string url;
        HttpError::Kind kind;
    };
    // The rows fail for different reasons: the port refuses the connection, the bracket in the
    // address is never closed, and file: is not an accepted scheme, so no local file comes back as
    // an answer.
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
    // 599 has no standard reason phrase, so its line is the number alone, with no blank after it.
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
