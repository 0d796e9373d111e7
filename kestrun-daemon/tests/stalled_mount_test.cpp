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
        fs::create_directories(folder());
        fs::create_directories(root() / "served");
        server_ = std::make_unique<kestrun_test::BackgroundProcess>(
            std::vector<std::string> { real_rclone().string(), "mount", (root() / "served").string(),
                folder().string(), "--config", "/dev/null" },
            root() / "mount.out", root() / "mount.err");
        if (!kestrun_test::wait_for([&] { return mounted(); }, 30s))
            GTEST_SKIP() << "rclone mount did not come up here (FUSE refused?): " << server_->err();
        // From now on anything that looks at the folder waits until the server runs again.
        server_->send(SIGSTOP);
    }

    void TearDown() override
    {
        if (server_) {
            static_cast<void>(
                kestrun_test::run_process({ "fusermount3", "-uz", folder().string() }, {}, 10s));
            server_->send(SIGCONT);
            server_->send(SIGTERM);
            static_cast<void>(server_->wait(10s));
            server_.reset();
        }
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

} // namespace
