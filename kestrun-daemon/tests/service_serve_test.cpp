/*
 * Drives the service's mount upkeep inside the test process, without a daemon or its tick loop.
 * Each test opens a service with one account mounted through rclone, then kills or stops that
 * rclone, or leaves it alone, and calls health_check_mounts or unmount_all directly. Afterwards
 * the held mounts in memory, the mounts table and the system's mount state must agree that the
 * mount is gone. The tests are skipped where FUSE is not available.
 */
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "bus_fixture.hpp"
#include "kestrun/rclone/mount.hpp"
#include "service.hpp"
#include "support/sandbox.hpp"

namespace {

using namespace kestrun_bus_test;
using kestrun_cloud_syncd::SyncService;

class ServeOperationsTest : public BusTest {
protected:
    // Throws when opening fails, because a function that returns a value cannot use ASSERT. A
    // failed mount is only recorded as a test failure, so callers check for the mount themselves
    // before going on.
    [[nodiscard]] SyncService open_mounted_service()
    {
        write_config({ google() });
        auto opened = SyncService::open();
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().render());
        if (!opened)
            throw std::runtime_error("the service did not open");
        auto mounted = opened->mount_account(kGoogleId);
        EXPECT_TRUE(mounted.has_value()) << (mounted ? "" : mounted.error().render());
        return std::move(*opened);
    }
};

TEST_F(ServeOperationsTest, HealthCheckDropsAMountWhoseProcessDied)
{
    if (!fuse_available())
        GTEST_SKIP() << "FUSE is not available";
    auto service = open_mounted_service();
    ASSERT_TRUE(service.mounts().contains(kGoogleId));
    const fs::path folder = home() / "GoogleDrive";

    // A live mount passes both tests and stays.
    service.health_check_mounts();
    ASSERT_TRUE(service.mounts().contains(kGoogleId));
    EXPECT_FALSE(service.last_errors().contains(kGoogleId));

    const auto pid = static_cast<pid_t>(service.mounts().at(kGoogleId).pid());
    // kill with pid 0 would signal the test's own process group.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    // The service learns of the end only once its reaper has seen it, as a tick would a moment later.
    ASSERT_TRUE(kestrun_test::wait_for(
        [&] {
            service.health_check_mounts();
            return !service.mounts().contains(kGoogleId);
        },
        10s));
    EXPECT_EQ(service.last_errors().at(kGoogleId), "mount process exited unexpectedly");
    // The outer value says that the query worked, the inner one whether a row was found.
    const auto row = service.state().get_mount(kGoogleId);
    ASSERT_TRUE(row.has_value());
    EXPECT_FALSE(row->has_value()) << "the mounts row stays after a dead mount";
    EXPECT_FALSE(kestrun_rclone::is_mountpoint(folder));
    // The configuration is not touched.
    EXPECT_TRUE(service.config().account_by_id(kGoogleId)->enabled);
}

// A stopped process still exists, so a look at its pid alone would call the mount live. Only the
// folder, which no longer answers, gives it away, and that look must not block the service.
TEST_F(ServeOperationsTest, HealthCheckDropsAStoppedMountWithoutHanging)
{
    if (!fuse_available())
        GTEST_SKIP() << "FUSE is not available";
    auto service = open_mounted_service();
    ASSERT_TRUE(service.mounts().contains(kGoogleId));
    const fs::path folder = home() / "GoogleDrive";
    const auto pid = static_cast<pid_t>(service.mounts().at(kGoogleId).pid());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // Past the kernel's cached attributes: every look at the folder now waits for the stopped rclone.
    std::this_thread::sleep_for(1500ms);

    const auto started = std::chrono::steady_clock::now();
    service.health_check_mounts();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_FALSE(service.mounts().contains(kGoogleId));
    EXPECT_FALSE(kestrun_rclone::mount_at(folder).has_value());
    // Signal 0 sends nothing and fails once the pid is unused. An ended child that nobody has
    // waited for still has its pid, so this also shows that the process was reaped.
    EXPECT_TRUE(kestrun_test::wait_for([&] { return ::kill(pid, 0) != 0; }, 10s)) << "the stopped rclone was left";
    EXPECT_EQ(sql("SELECT count(*) FROM mounts"), "0");
}

TEST_F(ServeOperationsTest, UnmountAllReleasesEveryHeldMount)
{
    if (!fuse_available())
        GTEST_SKIP() << "FUSE is not available";
    auto service = open_mounted_service();
    ASSERT_TRUE(kestrun_rclone::is_mountpoint(home() / "GoogleDrive"));

    service.unmount_all();
    EXPECT_TRUE(service.mounts().empty());
    EXPECT_FALSE(kestrun_rclone::is_mountpoint(home() / "GoogleDrive"));
    EXPECT_EQ(sql("SELECT count(*) FROM mounts"), "0");
    // One event for one held mount: releasing in bulk is logged like a single unmount.
    EXPECT_EQ(sql("SELECT count(*) FROM sync_events WHERE kind = 'unmount'"), "1");
}

} // namespace
