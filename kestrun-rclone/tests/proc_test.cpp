/*
 * Checks the /proc readers in kestrun_core::proc against live processes and sockets rather than
 * made-up files. The tests take this process, a spawned sleep or a listening socket, whose facts
 * they know from system calls such as getuid, getpid and getsockname, and compare them with what
 * the readers report. Process number 999999999 stands for one that does not exist, since Linux
 * process numbers stay far below it.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrun/core/proc.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/rclone/run.hpp"

namespace {

TEST(ProcFiles, ReadFailuresReadAsNothing)
{
    const auto own = kestrun_core::proc::arguments("/proc/self");
    // front() on an empty list would be undefined, hence the ASSERT before it is used.
    ASSERT_FALSE(own.empty());
    EXPECT_NE(own.front().find("kestrun_rclone_tests"), std::string::npos);
    EXPECT_TRUE(kestrun_core::proc::read_file("/proc/999999999/cmdline").empty());
    // Opening succeeds and reading fails, as for a process that ends between the two: a stream
    // would throw from its buffer here.
    EXPECT_NO_THROW(EXPECT_TRUE(kestrun_core::proc::read_file("/proc/self").empty()));
    EXPECT_EQ(kestrun_core::proc::real_uid("/proc/self"), ::getuid());
    EXPECT_EQ(kestrun_core::proc::real_uid("/proc/999999999"), std::nullopt);
}

TEST(ProcFiles, OwnProcessesFindsAChildByItsArgumentsButNeverThisProcess)
{
    // The odd duration makes the argument list unlike that of other sleeps, such as the 30 second
    // one below, so the search can expect exactly one match.
    auto child = kestrun_rclone::ChildProcess::spawn({ "sleep", "31.5" });
    ASSERT_TRUE(child.has_value());
    const auto found = kestrun_core::proc::own_processes([](const kestrun_core::proc::Process& process) {
        return process.args.size() == 2 && process.args[0] == "sleep" && process.args[1] == "31.5";
    });
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found.front().pid, child->pid());
    EXPECT_EQ(found.front().comm, "sleep");
    EXPECT_EQ(kestrun_core::proc::parent_of(child->pid()), ::getpid());
    const auto children = kestrun_core::proc::children_of(::getpid());
    EXPECT_NE(std::find(children.begin(), children.end(), child->pid()), children.end());
    EXPECT_TRUE(kestrun_core::proc::children_of(child->pid()).empty());
    EXPECT_EQ(kestrun_core::proc::parent_of(999999999), std::nullopt);
    // The filter accepts exactly this process, so an empty result shows that own_processes leaves
    // the caller out by itself.
    const auto self = kestrun_core::proc::own_processes(
        [](const kestrun_core::proc::Process& process) { return process.pid == ::getpid(); });
    EXPECT_TRUE(self.empty());
}

TEST(ProcFiles, SocketsOnAPortAreFoundWithTheirHolder)
{
    using kestrun_core::UniqueFd;
    // Listening sockets, as a sign-in holds its port (the system's tables list listening and connected
    // sockets, not ones that are only bound).
    struct Row {
        const char* name;
        int family;
    };
    static constexpr std::array rows {
        Row { "IPv4", AF_INET },
        Row { "IPv6", AF_INET6 },
    };
    // Started before the sockets below exist, so it cannot have inherited one; it is the
    // counterexample for holds_socket.
    auto other = kestrun_rclone::ChildProcess::spawn({ "sleep", "30" });
    ASSERT_TRUE(other.has_value());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const UniqueFd fd(::socket(row.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(fd.valid());
        // Zeroed storage leaves the port at 0, which makes bind pick a free one; getsockname then
        // reads back which.
        sockaddr_storage address {};
        socklen_t size = 0;
        if (row.family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(address);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof in;
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            size = sizeof in6;
        }
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        // GTEST_SKIP leaves the whole test, not just this row. IPv4 comes first, so a host without
        // an IPv6 loopback address has had its IPv4 row checked by then.
        if (::bind(fd.get(), raw, size) != 0) {
            GTEST_SKIP() << "no loopback address of this family";
        }
        ASSERT_EQ(::getsockname(fd.get(), raw, &size), 0);
        ASSERT_EQ(::listen(fd.get(), 1), 0);
        const auto port = ntohs(row.family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                                      : reinterpret_cast<sockaddr_in6&>(address).sin6_port);

        const auto inodes = kestrun_core::proc::tcp_socket_inodes(port);
        ASSERT_EQ(inodes.size(), 1U);
        EXPECT_TRUE(kestrun_core::proc::holds_socket(::getpid(), inodes));
        EXPECT_FALSE(kestrun_core::proc::holds_socket(other->pid(), inodes));
    }
}

} // namespace
