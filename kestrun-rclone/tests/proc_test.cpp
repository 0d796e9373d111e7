#include <gtest/gtest.h>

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
}

} // namespace
