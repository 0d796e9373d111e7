// A stopped FUSE server on the cloud folder: every start of the program returns all the same, since
// start-up learns from the mount table that the folder is mounted and never looks inside it.
#include <array>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

#include "bus_fixture.hpp"
#include "kestrun/core/proc.hpp"

namespace {

using namespace kestrun_bus_test;

class StalledMountTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        if (!fuse_available())
            GTEST_SKIP() << "no FUSE here (/dev/fuse or fusermount3 missing): no stalled mount can be made";
        fs::create_directories(root() / "served");
        stall();
    }

    // Mounts the folder again when something released it, and stops its server: from then on anything
    // that looks at the folder waits until the server runs again.
    void stall()
    {
        if (server_ && mounted())
            return;
        release();
        fs::create_directories(folder());
        server_ = std::make_unique<kestrun_test::BackgroundProcess>(
            std::vector<std::string> { real_rclone().string(), "mount", (root() / "served").string(),
                folder().string(), "--config", "/dev/null" },
            root() / "mount.out", root() / "mount.err");
        if (!kestrun_test::wait_for([&] { return mounted(); }, 30s))
            GTEST_SKIP() << "rclone mount did not come up here (FUSE refused?): " << server_->err();
        server_->send(SIGSTOP);
    }

    // Never leaves a stopped server behind, whatever the test did.
    void release()
    {
        if (!server_)
            return;
        static_cast<void>(kestrun_test::run_process({ "fusermount3", "-uz", folder().string() }, {}, 10s));
        server_->send(SIGCONT);
        server_->send(SIGTERM);
        static_cast<void>(server_->wait(10s));
        server_.reset();
    }

    void TearDown() override
    {
        release();
        BusTest::TearDown();
    }

    [[nodiscard]] fs::path folder() const { return home() / "GoogleDrive"; }

    [[nodiscard]] bool mounted() const
    {
        for (const auto& entry : kestrun_core::proc::mount_table())
            if (entry.mount_point == folder().string())
                return true;
        return false;
    }

    std::unique_ptr<kestrun_test::BackgroundProcess> server_;
};

TEST_F(StalledMountTest, EveryStartReturns)
{
    write_config({});
    {
        SCOPED_TRACE("serve");
        auto& service = start_service();
        EXPECT_TRUE(kestrun_test::wait_until_service_answers(address(), 30s))
            << service.out() << service.err();
        service.send(SIGTERM);
        EXPECT_EQ(service.wait(30s), 0) << service.out() << service.err();
    }
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
    };
    // The unmount comes last: it releases the folder.
    const std::array<Row, 3> rows { {
        { "--check", { "--check" } },
        { "systemd", { "systemd" } },
        { "unmount", { "unmount", "--path", folder().string() } },
    } };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> argv { KESTRUN_DAEMON_BIN };
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        const auto run = kestrun_test::run_process(argv, {}, 30s);
        EXPECT_FALSE(run.timed_out) << run.out << run.err;
        EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    }
    EXPECT_FALSE(mounted());
}

// An enabled account whose folder is the stalled mount: the service claims its name and stops on a
// signal, and every command that opens the service returns (done or failed, never stuck).
TEST_F(StalledMountTest, AnEnabledAccountOnTheStalledFolderBlocksNothing)
{
    write_config({ google() });
    for (const int signal : { SIGINT, SIGTERM }) {
        SCOPED_TRACE(fmt::format("serve, stopped by signal {}", signal));
        stall();
        auto& service = start_service();
        EXPECT_TRUE(kestrun_test::wait_until_service_answers(address(), 30s))
            << service.out() << service.err();
        service.send(signal);
        EXPECT_EQ(service.wait(30s), 0) << service.out() << service.err();
    }
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
    };
    const std::string id = kGoogleId;
    const std::array<Row, 9> rows { {
        { "list-pins", { "list-pins" } },
        { "list-conflicts", { "list-conflicts" } },
        { "resolve-path", { "resolve-path", "--path", (folder() / "Docs").string() } },
        { "resolve-conflict", { "resolve-conflict", "--id", "1", "--choice", "local" } },
        { "pin", { "pin", "--account", id, "--path", "Docs" } },
        { "unpin", { "unpin", "--account", id, "--path", "Docs" } },
        { "stop-mirror", { "stop-mirror", "--account", id } },
        { "start-mirror", { "start-mirror", "--account", id } },
        { "mirror-now", { "mirror-now", "--account", id } },
    } };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        stall();
        std::vector<std::string> argv { KESTRUN_DAEMON_BIN };
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        const auto run = kestrun_test::run_process(argv, {}, 30s);
        EXPECT_FALSE(run.timed_out) << run.out << run.err;
        EXPECT_TRUE(run.exit_status == 0 || run.exit_status == 1) << run.exit_status << run.out << run.err;
        if (row.arguments.front() == "resolve-path") {
            EXPECT_TRUE(contains(run.out, id) && contains(run.out, "\"Docs\"")) << run.out;
        }
    }
}

} // namespace
