/*
 * Checks what is read from Linux's /proc: the mount table, and the program and arguments of a
 * running process. The parser is first given lines as text, then a table file, then the process's
 * own table. The last test starts a real child from a private copy of sleep and deletes that copy
 * while it runs, to see that the child is still named by its file.
 */
#include "kestrun/core/proc.hpp"

#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>

#include "support/sandbox.hpp"
#include "support/spawn.hpp"

namespace fs = std::filesystem;
using kestrun_core::proc::MountEntry;

namespace {

class ProcTest : public kestrun_test::SandboxTest { };

TEST(MountInfo, FieldsAreReadAndTheirEscapesDecoded)
{
    struct Row {
        const char* name;
        const char* line;
        MountEntry entry; // device, mount point, type, source
    };
    // The third field is the device and the fifth the mount point; the type and source follow the
    // lone "-", because the number of optional fields before it varies. A backslash with three
    // octal digits is one byte: \040 is 32, a blank, and \134 the backslash itself. "\08" and
    // "\04" have too few octal digits and stay as written.
    const std::array rows = {
        Row { "plain", "22 1 0:21 / /proc rw,nosuid - proc proc rw", { "0:21", "/proc", "proc", "proc" } },
        Row { "blank inside", "45 27 0:40 / /home/u/My\\040Drive rw shared:7 - fuse.rclone gd: rw",
            { "0:40", "/home/u/My Drive", "fuse.rclone", "gd:" } },
        Row { "trailing blank", "46 27 0:41 / /mnt/a\\040 rw - tmpfs tmpfs rw",
            { "0:41", "/mnt/a ", "tmpfs", "tmpfs" } },
        Row { "tab, line break, backslash", "47 27 0:42 / /mnt/t\\011n\\012b\\134 rw - tmpfs tmpfs rw",
            { "0:42", "/mnt/t\tn\nb\\", "tmpfs", "tmpfs" } },
        Row { "backslash without three octal digits", "48 27 0:43 / /mnt/x\\08\\04 rw - tmpfs tmpfs rw",
            { "0:43", "/mnt/x\\08\\04", "tmpfs", "tmpfs" } },
        Row { "several optional fields, escaped source",
            "49 27 0:44 / /m rw shared:1 master:2 - fuse.sshfs u@h:/my\\040files rw",
            { "0:44", "/m", "fuse.sshfs", "u@h:/my files" } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto entries = kestrun_core::proc::parse_mountinfo(row.line);
        // Must be fatal, since the next lines read the first element.
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries[0].device, row.entry.device);
        EXPECT_EQ(entries[0].mount_point, row.entry.mount_point);
        EXPECT_EQ(entries[0].fs_type, row.entry.fs_type);
        EXPECT_EQ(entries[0].source, row.entry.source);
    }

    // Lines without the table's shape are left out; the others keep the kernel's order.
    const auto entries = kestrun_core::proc::parse_mountinfo("garbage line\n"
                                                             "\n"
                                                             "50 27 0:45 / /no/separator rw tmpfs tmpfs rw\n"
                                                             "51 27 0:46 / /short - tmpfs\n"
                                                             "52 27 0:47 / /a rw - tmpfs tmpfs rw\n"
                                                             "53 52 0:48 / /a rw - fuse.rclone gd: rw");
    // The first four lines are dropped: one is garbage, one empty, one has no separator, and one
    // ends after the type without a source. Both mounts on /a are kept, the later one second, so a
    // caller can tell which covers the other.
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].device, "0:47");
    EXPECT_EQ(entries[1].device, "0:48");
}

TEST_F(ProcTest, AMountTableFileIsReadOrReportedMissing)
{
    const fs::path table = root() / "mountinfo";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the table is read.
    std::ofstream(table)
        << "22 1 0:21 / /proc rw - proc proc rw\n45 27 0:40 / /My\\040Drive rw - tmpfs t rw\n";
    const auto entries = kestrun_core::proc::read_mount_table(table);
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 2U);
    EXPECT_EQ(entries->back().mount_point, "/My Drive");
    // A missing file gives no value, which a caller can tell apart from a table without entries.
    EXPECT_FALSE(kestrun_core::proc::read_mount_table(root() / "missing").has_value());

    // This process's own table always holds its root.
    const auto own = kestrun_core::proc::read_mount_table();
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(std::any_of(
        own->begin(), own->end(), [](const MountEntry& entry) { return entry.mount_point == "/"; }));
}

TEST_F(ProcTest, AReplacedProgramIsStillNamedByItsFile)
{
    // The service is told by its program file, which an update may have replaced while it runs.
    const fs::path program = fs::canonical(root()) / "quill-sleeper";
    // A private copy can be deleted later without touching the system's own program. Its path was
    // made canonical because the kernel reports the resolved path, which would differ if the
    // sandbox were reached through a link.
    fs::copy_file("/bin/sleep", program);
    const pid_t pid = kestrun_test::spawn_child({ { program.native(), "30" } });
    // Must be fatal: kill with 0 or -1 below would signal the test's own process group or every
    // process it may reach.
    ASSERT_GT(pid, 0);
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    // The spawn returns once the program is loaded, a moment before its command line is in place.
    std::vector<std::string> args;
    // Waits up to 400 times 5 ms, about two seconds, and stops as soon as arguments appear.
    for (int tries = 0; tries < 400 && args.empty(); ++tries) {
        args = kestrun_core::proc::arguments(dir);
        if (args.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(args, (std::vector<std::string> { program.native(), "30" }));
    EXPECT_EQ(kestrun_core::proc::executable(dir), program);
    // Once the file is gone, Linux adds " (deleted)" to the target of the exe link, yet the answer
    // must remain the plain path.
    fs::remove(program);
    EXPECT_EQ(kestrun_core::proc::executable(dir), program);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    // The number is above Linux's highest process id, so no such folder exists and the result is
    // an empty path.
    EXPECT_TRUE(kestrun_core::proc::executable("/proc/999999999").empty());
}

} // namespace
