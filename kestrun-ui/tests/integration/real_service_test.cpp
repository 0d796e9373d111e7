// The desktop program's client and supervision against the built service on a private session bus, with
// a local folder standing in for the cloud.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbus_client.hpp"
#include "kestrun/core/status_read.hpp"
#include "supervisor.hpp"
#include "support/background.hpp"
#include "support/desktop_program.hpp"
#include "support/private_bus.hpp"
#include "support/rclone_remote.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using kestrun_cloud_sync::DaemonClient;
using kestrun_test::read_file;
using kestrun_test::wait_for;

namespace {

using namespace std::chrono_literals;

// Written into the configuration and passed in the calls, so both must use this one constant for
// the service to find the account.
constexpr const char* kAccountId = "11111111-1111-4111-8111-111111111111";

// Prepares a private bus, a configuration with one disabled account and one file in the cloud
// folder, but starts no service. Each test brings the service up in its own way.
class RealServiceTest : public kestrun_test::RcloneRemoteTest {
protected:
    void SetUp() override
    {
        // Comes first, as the base's TearDown comes last, so the sandbox is there for as long as
        // the bus and the service are in use.
        RcloneRemoteTest::SetUp();
        set_env("NO_COLOR", "1");
        set_env("QUILLMERE_LOG", "info");
        bus_ = std::make_unique<kestrun_test::PrivateSessionBus>();
        ASSERT_TRUE(bus_->started());
        // Processes started from here on inherit the address, so client and service meet on the
        // private bus and not on the user's session.
        set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
        // The account starts with enabled = false and sync_mode = "online_only"; the round trip
        // test relies on the first and sees both change.
        write_file(config_home() / "kestrun-cloud-sync/config.toml",
            fmt::format("\n[[accounts]]\nid = \"{}\"\nprovider = \"google_drive\"\nrclone_remote = \"{}\"\n"
                        "label = \"Google Drive\"\nmount_path = \"{}\"\nsync_mode = \"online_only\"\n"
                        "enabled = false\n",
                kAccountId, kRemote, (home() / "GoogleDrive").string()));
        // The file that should turn up under the mount path once the account is enabled.
        write_file(cloud() / "Docs/a.txt", "conteúdo");
    }

    void TearDown() override
    {
        // Whatever this test started on its bus goes with it.
        kestrun_cloud_sync::supervisor::reclaim_bus();
        // The log is printed only for a failed test, and may be absent if the test failed before a
        // service wrote one.
        if (HasFailure() && fs::exists(service_log()))
            std::cerr << "--- service log ---\n" << read_file(service_log());
        // The service goes before the bus it is connected to.
        service_.reset();
        bus_.reset();
        RcloneRemoteTest::TearDown();
    }

    [[nodiscard]] fs::path service_log() const { return data_home() / "kestrun-cloud-sync/logs/daemon.log"; }

    std::unique_ptr<kestrun_test::PrivateSessionBus> bus_;
    // Stays null in the cold start test, where the client starts the service itself.
    std::unique_ptr<kestrun_test::BackgroundProcess> service_;
};

} // namespace

TEST_F(RealServiceTest, TheClientsCallsRoundTripWithTheService)
{
    // Started directly by the test, so supervision plays no part and only the client's calls are
    // under test.
    service_ = std::make_unique<kestrun_test::BackgroundProcess>(
        std::vector<std::string> { KESTRUN_DAEMON_BIN, "serve" }, root() / "service.out",
        root() / "service.err");
    // Polls for up to 30 seconds, because the process exists well before its interface answers.
    ASSERT_TRUE(wait_for([] { return kestrun_cloud_sync::interface_ready(); }, 30s))
        << service_->out() << service_->err();

    auto proxy = DaemonClient::connect_proxy();
    ASSERT_TRUE(proxy) << proxy.error().message();
    const DaemonClient client(std::move(*proxy));

    const auto before = client.accounts();
    ASSERT_TRUE(before) << before.error().message();
    // Has to stop the test here, since front() on an empty list is undefined.
    ASSERT_EQ(before->size(), 1U);
    EXPECT_EQ(before->front().id, kAccountId);
    EXPECT_EQ(before->front().provider.text(), "google_drive");
    EXPECT_FALSE(before->front().enabled);

    // Read strictly here: the client itself would turn an unreadable reply into an empty list.
    const auto progress_text = client.proxy().call_text("GetSyncProgress");
    ASSERT_TRUE(progress_text) << progress_text.error().message();
    const auto progress = kestrun_core::read_sync_progress(*progress_text);
    EXPECT_TRUE(progress) << progress.error().message() << "\n" << *progress_text;

    // The member exists with this signature (a mismatch would be refused with InvalidArgs, a missing
    // member would read as the restart text): the service either switches the account on or answers
    // with its own failure, passed through as such.
    const auto enabled = client.set_account_enabled(kAccountId, true);
    // Both outcomes are accepted. A failure must be the service's own words, so it may contain no
    // bus error name and may not be the restart text.
    if (!enabled) {
        EXPECT_EQ(enabled.error().message().find("org.freedesktop.DBus"), std::string::npos)
            << enabled.error().message();
        EXPECT_NE(enabled.error().message(), kestrun_cloud_sync::kRestartEngineText);
    } else {
        const auto after = client.accounts();
        ASSERT_TRUE(after) << after.error().message();
        ASSERT_EQ(after->size(), 1U);
        EXPECT_TRUE(after->front().enabled);
        // The configuration said "online_only", so this value shows that enabling changed the mode
        // as well.
        EXPECT_EQ(after->front().sync_mode.text(), "mirrored");
        EXPECT_TRUE(wait_for([&] { return fs::exists(home() / "GoogleDrive/Docs/a.txt"); }, 60s));
    }

    // An unknown account must be refused with a message that names the id, again without a bus
    // error name in it.
    const auto unknown = client.set_account_enabled("nobody", true);
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().message().find("nobody"), std::string::npos) << unknown.error().message();
    EXPECT_EQ(unknown.error().message().find("org.freedesktop.DBus"), std::string::npos)
        << unknown.error().message();
}

TEST_F(RealServiceTest, AColdStartFromNothingLeavesOneServiceAnswering)
{
    // Points supervision at a bundle that holds the built service, which is where it will find the
    // program to start.
    set_env("QUILLMERE_DIR", kestrun_test::bundle_with_service(root(), KESTRUN_DAEMON_BIN).string());
    // Makes sure that an answer further down comes from a service started by connect().
    ASSERT_FALSE(kestrun_cloud_sync::interface_ready());

    // Unlike connect_proxy(), this call starts the service when none is answering.
    const auto client = DaemonClient::connect();
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_TRUE(kestrun_cloud_sync::interface_ready());
    // A start that was repeated without ending the earlier process would show up here as 2.
    EXPECT_EQ(kestrun_cloud_sync::supervisor::find_serving_instances().size(), 1U);
    const auto accounts = client->accounts();
    ASSERT_TRUE(accounts) << accounts.error().message();
    // The one account from SetUp, which shows that the started service read the sandbox's
    // configuration.
    EXPECT_EQ(accounts->size(), 1U);
    EXPECT_TRUE(fs::exists(service_log()));
}
