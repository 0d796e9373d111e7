/*
 * Exercises RcClient against HttpFake, a local server that answers from a list of routes, and on
 * plain strings where no server is needed. Requests go out through post_json, is_alive or
 * snapshot_stats, and the tests compare the JSON or the RcloneError that comes back. Errors split
 * into two kinds: Rc when the server answered with something unusable, Http when no complete
 * answer arrived. Time limits are measured with steady_clock, so a change of the wall clock cannot
 * disturb them.
 */
#include "kestrun/rclone/rc.hpp"

#include <array>
#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrun/rclone/vfs.hpp"

#include "support/http_fake.hpp"
#include "support/sandbox.hpp"

using kestrun_rclone::RcClient;
using kestrun_rclone::RcCredentials;
using kestrun_rclone::RcloneError;
using kestrun_test::HttpFake;
using nlohmann::json;

namespace {

class RcClientTest : public kestrun_test::SandboxTest { };

} // namespace

TEST(RcClientAddress, OnlyThisComputerIsALoopbackAddress)
{
    struct Row {
        const char* address;
        bool loopback;
    };
    static constexpr std::array rows {
        Row { "127.0.0.1:5572", true },
        Row { "http://127.4.5.6:5572/", true },
        Row { "localhost:5572", true },
        Row { "https://LocalHost", true },
        Row { "[::1]:5572", true },
        Row { "192.0.2.2:5572", false },
        Row { "128.0.0.1:5572", false },
        Row { "localhost.example.com:5572", false },
        Row { "127.0.0.1.example.com:5572", false },
        Row { "http://127.0.0.1@evil.example:5572", false },
        Row { "http://evil.example/127.0.0.1", false },
        Row { "[::1", false },
        Row { "", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(kestrun_rclone::RcClient::is_loopback_address(row.address), row.loopback);
    }
}

TEST(RcClientAddress, SchemeAndTrailingSlashRules)
{
    struct Row {
        const char* address;
        const char* base_url;
    };
    static const std::array rows = {
        Row { "127.0.0.1:5572", "http://127.0.0.1:5572" },
        Row { "127.0.0.1:5572/", "http://127.0.0.1:5572/" },
        Row { "localhost:5572//", "http://localhost:5572//" },
        Row { "http://127.0.0.1:5572", "http://127.0.0.1:5572" },
        Row { "http://127.0.0.1:5572///", "http://127.0.0.1:5572" },
        Row { "https://rc.example:443/", "https://rc.example:443" },
        Row { "https://rc.example/base/", "https://rc.example/base" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(RcClient(row.address).base_url(), row.base_url);
    }
}

TEST_F(RcClientTest, AnswersBecomeJsonOrRcErrors)
{
    HttpFake server(
        { HttpFake::Route::answer("/empty", 200, ""), HttpFake::Route::answer("/blank", 200, "  \n\t \r\n"),
            HttpFake::Route::answer("/json", 200, R"({"ok": [1, 2]})"),
            HttpFake::Route::answer("/fail", 500, R"({"error":"x","status":500})"),
            HttpFake::Route::answer("/garbage", 200, "not json {"),
            HttpFake::Route::answer("/created", 201, "true") },
        root());
    ASSERT_TRUE(server.started());
    const RcClient client(server.address());

    struct Row {
        const char* path;
        bool ok;
        const char* value; // JSON text of the result when ok
        RcloneError::Kind kind; // when not ok
        const char* display_prefix;
    };
    // An empty or blank body on success reads as JSON null, and 201 counts as success like 200. A
    // 200 whose body does not parse is an Rc error, the same kind as a 500 or 404. No route exists
    // for /missing, so the fake gives its own 404. The ok rows set kind just to fill the field.
    static const std::array rows = {
        Row { "/empty", true, "null", RcloneError::Kind::Rc, "" },
        Row { "/blank", true, "null", RcloneError::Kind::Rc, "" },
        Row { "/json", true, R"({"ok":[1,2]})", RcloneError::Kind::Rc, "" },
        Row { "/created", true, "true", RcloneError::Kind::Rc, "" },
        Row { "/fail", false, "", RcloneError::Kind::Rc,
            R"(API RC: 500 Internal Server Error: {"error":"x","status":500})" },
        Row { "/garbage", false, "", RcloneError::Kind::Rc, "API RC: [json.exception.parse_error" },
        Row { "/missing", false, "", RcloneError::Kind::Rc, "API RC: 404 Not Found: not found" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const auto result = client.post_json(row.path, json { { "a", 1 } });
        if (row.ok) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(result->dump(), row.value);
        } else {
            ASSERT_FALSE(result.has_value()) << result->dump();
            EXPECT_EQ(result.error().kind(), row.kind);
            EXPECT_TRUE(result.error().display().starts_with(row.display_prefix)) << result.error().display();
        }
    }
    const auto seen = server.requests();
    ASSERT_FALSE(seen.empty());
    // The first request is the one for /empty. It also shows that a client built without
    // credentials adds no Authorization header.
    EXPECT_EQ(seen.front().method, "POST");
    EXPECT_EQ(seen.front().content_type, "application/json");
    EXPECT_EQ(seen.front().body, R"({"a":1})");
    EXPECT_EQ(seen.front().authorization, "");
}

TEST_F(RcClientTest, TrailingSlashWithoutSchemeDoublesTheSlash)
{
    // The request path starts with a slash and the base URL keeps its own, so the client asks for
    // //rc/noop. The fake has just that route, which is why the client without the extra slash
    // counts as not alive.
    HttpFake server({ HttpFake::Route::answer("//rc/noop", 200, "{}") }, root());
    ASSERT_TRUE(server.started());
    EXPECT_TRUE(RcClient(server.address() + "/").is_alive());
    EXPECT_FALSE(RcClient(server.address()).is_alive());
}

TEST_F(RcClientTest, CredentialsAreSentAsBasicAuthentication)
{
    auto noop = HttpFake::Route::answer("/rc/noop", 200, "{}");
    // The fake takes the expected pair as user:password and refuses a request that lacks it or
    // brings another.
    noop.basic_auth = "kestrun-user:pa55";
    HttpFake server({ noop }, root());
    ASSERT_TRUE(server.started());

    EXPECT_TRUE(RcClient(server.address(), RcCredentials { "kestrun-user", "pa55" }).is_alive());
    EXPECT_FALSE(RcClient(server.address()).is_alive());
    EXPECT_FALSE(RcClient(server.address(), RcCredentials { "kestrun-user", "wrong" }).is_alive());
    const auto refused = RcClient(server.address()).post_json("/rc/noop", json::object());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "API RC: 401 Unauthorized: unauthorized");
}

TEST_F(RcClientTest, SilentOrAbsentServersFailWithinTheLimit)
{
    // One route stays silent; the other begins its answer and stalls inside the body. The second
    // shows that the limit covers reading the body too, not just the wait for the first byte.
    HttpFake server({ HttpFake::Route::stalled("/rc/noop", HttpFake::Hang::BeforeAnswer),
                        HttpFake::Route::stalled("/core/stats", HttpFake::Hang::InBody, R"({"bytes": 1})") },
        root());
    ASSERT_TRUE(server.started());
    const RcClient client(server.address());

    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.is_alive());
    auto elapsed = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the probe waited for its limit: a refused connection would also
    // give false, but at once.
    EXPECT_GE(elapsed, RcClient::kProbeLimit - std::chrono::milliseconds(100));
    EXPECT_LT(elapsed, RcClient::kProbeLimit + std::chrono::seconds(2));

    started = std::chrono::steady_clock::now();
    const auto stalled = client.post_json("/core/stats", json::object(), std::chrono::milliseconds(500));
    elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(stalled.has_value());
    EXPECT_EQ(stalled.error().kind(), RcloneError::Kind::Http);
    EXPECT_TRUE(stalled.error().display().starts_with("HTTP RC: ")) << stalled.error().display();
    EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST_F(RcClientTest, NothingListeningIsAnHttpError)
{
    std::string address;
    {
        // The server lives just for this block. Afterwards its address has no listener, so
        // connecting fails and the error is Http, not Rc.
        HttpFake server({}, root());
        ASSERT_TRUE(server.started());
        address = server.address();
    }
    const RcClient client(address);
    EXPECT_FALSE(client.is_alive());
    const auto refused = client.post_json("/rc/noop", json::object());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), RcloneError::Kind::Http);
    EXPECT_TRUE(refused.error().display().starts_with("HTTP RC: ")) << refused.error().display();
}

TEST_F(RcClientTest, SnapshotReadsCoreStatsAndToleratesVfsFailures)
{
    const char* with_transfers = R"({"bytes": 10, "speed": 3, "bytesPerSec": 2.5,
        "transferring": [{"name": "a.bin", "size": 100, "bytes": 10, "percentage": 10, "speed": 1.5}]})";
    const char* without_transfers = R"({"bytes": 0, "bytesPerSec": null, "elapsedTime": 4})";
    struct Row {
        const char* name;
        const char* core;
        int vfs_status;
        const char* vfs_body;
        bool ok;
        const char* vfs_json;
        std::size_t transfers; // SIZE_MAX: no list
    };
    // Core statistics are required, VFS statistics are optional. A 404 or a body that is not JSON
    // from /vfs/stats leaves vfs null and the snapshot valid, while a missing /core/stats or a
    // negative byte count there fails the call with an Rc error. In the second and third rows
    // bytesPerSec is null and transferring is absent, and both read as empty optionals.
    static const std::array rows = {
        Row { "transfers and vfs", with_transfers, 200, R"({"diskCache": {"files": 2}})", true,
            R"({"diskCache":{"files":2}})", 1 },
        Row { "no transfers, vfs 404", without_transfers, 404, "", true, "null", SIZE_MAX },
        Row { "vfs not json", without_transfers, 200, "<html>", true, "null", SIZE_MAX },
        Row { "core stats wrong shape", R"({"bytes": -3})", 200, "{}", false, "", 0 },
        Row { "core stats fails", nullptr, 200, "{}", false, "", 0 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<HttpFake::Route> routes;
        // A row without core text registers no route, so the request gets the fake's 404; a VFS
        // status of 404 works the same way.
        if (row.core != nullptr)
            routes.push_back(HttpFake::Route::answer("/core/stats", 200, row.core));
        if (row.vfs_status != 404)
            routes.push_back(HttpFake::Route::answer("/vfs/stats", row.vfs_status, row.vfs_body));
        HttpFake server(routes, root() / row.name);
        ASSERT_TRUE(server.started());
        const auto snapshot = RcClient(server.address()).snapshot_stats();
        if (!row.ok) {
            ASSERT_FALSE(snapshot.has_value());
            EXPECT_EQ(snapshot.error().kind(), RcloneError::Kind::Rc) << snapshot.error().display();
            continue;
        }
        ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
        EXPECT_EQ(snapshot->vfs.dump(), row.vfs_json);
        if (row.transfers == SIZE_MAX) {
            EXPECT_FALSE(snapshot->core.transferring.has_value());
            EXPECT_FALSE(snapshot->core.bytes_per_sec.has_value());
        } else {
            ASSERT_TRUE(snapshot->core.transferring.has_value());
            EXPECT_EQ(snapshot->core.transferring->size(), row.transfers);
            EXPECT_EQ(snapshot->core.transferring->front().name, "a.bin");
            EXPECT_DOUBLE_EQ(snapshot->core.speed, 3.0);
        }
    }
}

TEST(RcCredentialsTest, GeneratedCredentialsAreFreshAndLong)
{
    const auto first = RcCredentials::generate();
    const auto second = RcCredentials::generate();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->password, second->password);
    EXPECT_NE(first->user, second->user);
    EXPECT_GE(first->password.size(), 32U);
    // Basic authentication joins user and password with a colon and splits at the first one, so a
    // colon in the user name would push the rest of it into the password.
    EXPECT_EQ(first->user.find(':'), std::string::npos);
}

TEST_F(RcClientTest, SnapshotIsBoundedAsAWhole)
{
    // Core statistics come at once and the VFS request hangs. The call as a whole ends at
    // kSnapshotLimit, keeps bytes as 7 and leaves vfs null instead of failing.
    HttpFake server({ HttpFake::Route::answer("/core/stats", 200, R"({"bytes": 7})"),
                        HttpFake::Route::stalled("/vfs/stats", HttpFake::Hang::BeforeAnswer) },
        root());
    ASSERT_TRUE(server.started());
    const auto started = std::chrono::steady_clock::now();
    const auto snapshot = RcClient(server.address()).snapshot_stats();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
    EXPECT_EQ(snapshot->core.bytes, 7U);
    EXPECT_TRUE(snapshot->vfs.is_null());
    EXPECT_GE(elapsed, RcClient::kSnapshotLimit - std::chrono::milliseconds(200));
    EXPECT_LT(elapsed, RcClient::kSnapshotLimit + std::chrono::seconds(2));
}

TEST_F(RcClientTest, CredentialsFromTheEnvironmentNeedBothVariables)
{
    set_env("RCLONE_RC_USER", "alice");
    set_env("RCLONE_RC_PASS", std::nullopt);
    // A user name alone gives no credentials; the pair is not completed with an empty password.
    EXPECT_FALSE(RcCredentials::from_environment().has_value());
    set_env("RCLONE_RC_PASS", "pw");
    const auto credentials = RcCredentials::from_environment();
    ASSERT_TRUE(credentials.has_value());
    EXPECT_EQ(credentials->user, "alice");
    EXPECT_EQ(credentials->password, "pw");
}
