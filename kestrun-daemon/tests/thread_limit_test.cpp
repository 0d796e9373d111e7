// The service at its user's process limit: a cycle that cannot get its threads (or its rclone) fails
// with a clear text, and the service goes on answering and cycling once threads can be had again.
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string_view>
#include <unistd.h>

#include "bus_fixture.hpp"

namespace {

using namespace kestrun_bus_test;

// The user nobody: the process limit binds no privileged user, and tests here run as root.
constexpr const char* kNobody = "65534";

// A session bus that lets every user connect: the service runs as nobody, the test's clients as root.
constexpr const char* kOpenBusConfig
    = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

class ThreadLimitTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        if (::geteuid() != 0)
            return; // the limit binds this user: the service runs as it is
        if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/prlimit"))
            GTEST_SKIP()
                << "setpriv or prlimit is missing: the service cannot be run as an unprivileged user, "
                   "and the process limit does not bind root";
        write_file(root() / "open-bus.conf", kOpenBusConfig);
        bus_.reset();
        bus_ = std::make_unique<kestrun_test::PrivateSessionBus>(
            std::vector<std::string> {}, (root() / "open-bus.conf").string());
        ASSERT_TRUE(bus_->started());
        set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
        as_nobody_ = true;
    }

    // The service, as nobody when the test runs as root (the sandbox is then handed to nobody).
    kestrun_test::BackgroundProcess& start_limited_service()
    {
        if (!as_nobody_)
            return start_ready_service();
        const auto owned = kestrun_test::run_process(
            { "chown", "-R", fmt::format("{}:{}", kNobody, kNobody), root().string() }, {}, 60s);
        EXPECT_EQ(owned.exit_status, 0) << owned.err;
        services_.push_back(std::make_unique<kestrun_test::BackgroundProcess>(
            std::vector<std::string> { "/usr/bin/setpriv", fmt::format("--reuid={}", kNobody),
                fmt::format("--regid={}", kNobody), "--clear-groups", "--", KESTRUN_DAEMON_BIN, "serve" },
            root() / "service.out", root() / "service.err"));
        EXPECT_TRUE(kestrun_test::wait_until_service_answers(address()))
            << services_.back()->out() << services_.back()->err();
        return *services_.back();
    }

    // Sets the service's soft process limit from outside, as its own user (no capability is needed to
    // move one's own soft limit under the hard one).
    void limit_processes(pid_t pid, const std::string& soft)
    {
        std::vector<std::string> argv;
        if (as_nobody_)
            argv = { "/usr/bin/setpriv", fmt::format("--reuid={}", kNobody),
                fmt::format("--regid={}", kNobody), "--clear-groups", "--" };
        argv.insert(
            argv.end(), { "prlimit", fmt::format("--pid={}", pid), fmt::format("--nproc={}:", soft) });
        const auto set = kestrun_test::run_process(argv, {}, 30s);
        ASSERT_EQ(set.exit_status, 0) << set.err;
    }

    // The hard process limit the service runs under, as /proc writes it ("unlimited" or a number).
    [[nodiscard]] static std::string hard_limit(pid_t pid)
    {
        std::istringstream lines(kestrun_test::read_file(fs::path("/proc") / std::to_string(pid) / "limits"));
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("Max processes"))
                continue;
            std::istringstream words(line.substr(std::string_view("Max processes").size()));
            std::string soft;
            std::string hard;
            words >> soft >> hard;
            return hard;
        }
        return "unlimited";
    }

    bool as_nobody_ = false;
};

TEST_F(ThreadLimitTest, ACycleWithoutThreadsFailsAndTheServiceGoesOn)
{
    write_config({ google() });
    write_file(cloud() / "Docs" / "a.txt", "alpha");
    auto& service = start_limited_service();
    // The cycle the service starts with comes first; threads it had are idle by then.
    ASSERT_TRUE(
        kestrun_test::wait_for([&] { return contains(service.out(), "espelho inicial concluído"); }, 60s))
        << service.out() << service.err();
    const auto first = call("RunMirrorNow", { kestrun_test::bus_text(kGoogleId) });
    ASSERT_TRUE(first.ok) << first.raw << service.err();
    ASSERT_TRUE(fs::exists(home() / "GoogleDrive" / "Docs" / "a.txt"));

    // One: more than the user has already, so not one thread or process more can be made.
    const std::string hard = hard_limit(service.pid());
    ASSERT_NO_FATAL_FAILURE(limit_processes(service.pid(), "1"));
    write_file(cloud() / "Docs" / "b.txt", "bravo");
    const auto starved = call("RunMirrorNow", { kestrun_test::bus_text(kGoogleId) });
    EXPECT_FALSE(starved.ok) << starved.raw;
    EXPECT_TRUE(contains(starved.error_message, "não foi possível")) << starved.raw;
    EXPECT_FALSE(service.wait(0ms).has_value()) << service.err();
    EXPECT_TRUE(call("GetStatus").ok);
    EXPECT_FALSE(contains(service.err(), "terminate called")) << service.err();

    ASSERT_NO_FATAL_FAILURE(limit_processes(service.pid(), hard));
    const auto again = call("RunMirrorNow", { kestrun_test::bus_text(kGoogleId) });
    EXPECT_TRUE(again.ok) << again.raw << service.err();
    EXPECT_EQ(kestrun_test::read_file(home() / "GoogleDrive" / "Docs" / "b.txt"), "bravo");
    service.send(SIGTERM);
    EXPECT_EQ(service.wait(20s), 0) << service.err();
}

} // namespace
