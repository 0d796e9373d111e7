// Two sign-ins on rclone's one sign-in port, with the real `rclone authorize` and a browser that never
// comes back: the one running keeps its port, the second is refused in words the user can act on, and
// the address to open by hand reaches whoever waits. Shares the port's resource lock (CMake).
#include <array>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "kestrun/rclone/run.hpp"
#include "kestrun/rclone/signin.hpp"
#include "support/oauth_fake.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using kestrun_core::Provider;
using kestrun_rclone::RcloneBinary;
using namespace std::chrono_literals;

namespace {

bool sign_in_port_free()
{
    return kestrun_test::loopback_port_free(kestrun_rclone::kOAuthPort);
}

class ConcurrentSignInTest : public kestrun_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // The user's browser, which opens the page and then never signs in.
        write_script("xdg-open", "#!/bin/sh\necho \"$1\" >> '" + (root() / "browser.log").string() + "'\n");
        static_cast<void>(kestrun_rclone::free_oauth_port());
        ASSERT_TRUE(kestrun_test::wait_for(sign_in_port_free, 30s))
            << kestrun_test::tcp_port_holders(kestrun_rclone::kOAuthPort);
    }

    const RcloneBinary rclone_ { "/usr/bin/rclone", "rclone v1.60.1" };
};

} // namespace

TEST_F(ConcurrentSignInTest, ARunningSignInKeepsItsPortAndASecondOneIsRefused)
{
    // The service program's sign-in, waiting for its browser: a script of its name that runs rclone's
    // and stays its parent.
    const fs::path owner_script = write_script("kestrun-cloud-syncd",
        "#!/bin/sh\n/usr/bin/rclone authorize drive --auth-no-open-browser\nstatus=$?\nexit $status\n");
    auto owner = kestrun_rclone::ChildProcess::spawn(
        { "/bin/sh", owner_script.string(), "authorize", "--provider", "google_drive" });
    ASSERT_TRUE(owner.has_value()) << owner.error().message();
    ASSERT_TRUE(kestrun_test::wait_for([] { return !sign_in_port_free(); }, 15s));
    EXPECT_TRUE(kestrun_rclone::sign_in_running());

    // The clean-up of a new sign-in leaves it alone, and the new one says why it cannot start.
    EXPECT_FALSE(kestrun_rclone::free_oauth_port());
    const auto second = kestrun_rclone::create_remote(rclone_, "gd", Provider::GoogleDrive);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(kestrun_core::Error(second.error()).message(),
        "rclone retornou erro: " + std::string(kestrun_rclone::kSignInRunningText));
    EXPECT_FALSE(sign_in_port_free()) << "the running sign-in lost its port";

    // Once its owner is gone the rclone left behind is a leftover, and the clean-up ends it.
    // Only the owner: its rclone shares its process group.
    ::kill(owner->pid(), SIGKILL);
    ASSERT_TRUE(owner->wait_for(10s).has_value());
    ASSERT_TRUE(kestrun_test::wait_for([] { return !kestrun_rclone::sign_in_running(); }, 10s));
    EXPECT_TRUE(kestrun_rclone::free_oauth_port());
    EXPECT_TRUE(sign_in_port_free());
}

TEST_F(ConcurrentSignInTest, TheAddressToOpenByHandIsToldWhileRcloneWaits)
{
    RcloneBinary impatient = rclone_;
    impatient.limits.authorize = 4s;
    std::vector<std::string> told;
    const auto result = kestrun_rclone::create_remote(impatient, "gd", Provider::GoogleDrive,
        [&](std::string_view address) { told.emplace_back(address); });
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(told.size(), 1U);
    EXPECT_TRUE(
        std::regex_match(told.front(), std::regex(R"(http://127\.0\.0\.1:53682/auth\?state=[-_A-Za-z0-9]+)")))
        << told.front();
    EXPECT_TRUE(sign_in_port_free());
}

TEST(SignInAddress, IsFoundInRclonesLinesAndNothingElse)
{
    struct Row {
        const char* name;
        const char* text;
        std::optional<std::string> address;
    };
    const std::array rows {
        Row { "rclone's notice",
            "2026/12/16 22:01:39 NOTICE: Please go to the following link: "
            "http://127.0.0.1:53682/auth?state=P3rrEz1w-GgMflVsHsdCIw\n2026/12/16 NOTICE: Log in",
            "http://127.0.0.1:53682/auth?state=P3rrEz1w-GgMflVsHsdCIw" },
        Row { "cut before the state's value", "link: http://127.0.0.1:53682/auth?state=", std::nullopt },
        Row {
            "another address", "http://127.0.0.1:53682/ and http://example.test/auth?state=x", std::nullopt },
        Row { "nothing", "Waiting for code...", std::nullopt },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrun_rclone::find_sign_in_address(row.text), row.address);
    }
}
