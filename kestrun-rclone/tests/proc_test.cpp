#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

#include "kestrun/rclone/run.hpp"
#include "proc.hpp"

namespace {

TEST(ProcFiles, ReadFailuresReadAsNothing)
{
    const auto own = kestrun_rclone::proc::arguments("/proc/self");
    ASSERT_FALSE(own.empty());
    EXPECT_NE(own.front().find("kestrun_rclone_tests"), std::string::npos);
    EXPECT_TRUE(kestrun_rclone::proc::read_file("/proc/999999999/cmdline").empty());
    // Opening succeeds and reading fails, as for a process that ends between the two: a stream
    // would throw from its buffer here.
    EXPECT_NO_THROW(EXPECT_TRUE(kestrun_rclone::proc::read_file("/proc/self").empty()));
    EXPECT_EQ(kestrun_rclone::proc::real_uid("/proc/self"), ::getuid());
    EXPECT_EQ(kestrun_rclone::proc::real_uid("/proc/999999999"), std::nullopt);
}

TEST(ProcFiles, OwnProcessesFindsAChildByItsArgumentsButNeverThisProcess)
{
    auto child = kestrun_rclone::ChildProcess::spawn({ "sleep", "31.5" });
    ASSERT_TRUE(child.has_value());
    const auto found = kestrun_rclone::proc::own_processes([](const kestrun_rclone::proc::Process& process) {
        return process.args.size() == 2 && process.args[0] == "sleep" && process.args[1] == "31.5";
    });
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found.front().pid, child->pid());
    EXPECT_EQ(found.front().comm, "sleep");
    const auto self = kestrun_rclone::proc::own_processes(
        [](const kestrun_rclone::proc::Process& process) { return process.pid == ::getpid(); });
    EXPECT_TRUE(self.empty());
}

} // namespace
