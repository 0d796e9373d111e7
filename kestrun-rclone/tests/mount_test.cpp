/*
 * Exercises kestrun_rclone's mounting code mostly from the outside: a fixture builds options, asks
 * an RcloneBinary to mount a sandbox folder, and then checks the outcome through /proc, the mount
 * table, the files seen in the folder and the exact error text. The fixture records the folders it
 * hands out, so its teardown can kill leftover rclone processes and detach the folders before the
 * base class removes the sandbox. Cases that need a misbehaving rclone put a small shell script in
 * its place, while crashes and hangs are made with SIGKILL and SIGSTOP on the real one. Tests of
 * the argument list, the lookups and the table parser need no mount and run without the fixture.
 */
#include "kestrun/rclone/mount.hpp"

#include "kestrun/core/proc.hpp"
#include "kestrun/rclone/vfs.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/rclone_remote.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun_rclone::MountHandle;
using kestrun_rclone::MountOptions;
using kestrun_rclone::RcClient;
using kestrun_rclone::RcloneBinary;
using kestrun_test::read_file;
using kestrun_test::wait_for;

namespace {

// A child that has died but has not been waited for is a zombie and keeps its /proc entry. False
// therefore means the process is both dead and reaped, which is what the "was not reaped" checks
// below rely on. Pid 0 is rejected first, so an unset pid never counts as a process.
bool process_exists(std::uint32_t pid)
{
    return pid != 0 && fs::exists("/proc/" + std::to_string(pid));
}

// The content comes back in the kernel's own format: cmdline and environ separate their items with
// NUL bytes, and comm ends in a newline, so a comparison with comm has to include it.
std::string proc_file(std::uint32_t pid, const char* name)
{
    return kestrun_core::proc::read_file("/proc/" + std::to_string(pid) + "/" + name);
}

// Looks in two fixed places and not along PATH, so a fusermount3 installed elsewhere makes the
// FUSE tests skip.
bool have_fuse()
{
    return fs::exists("/dev/fuse") && (fs::exists("/usr/bin/fusermount3") || fs::exists("/bin/fusermount3"));
}

// Real `rclone mount` on FUSE against the sandbox's local remote. Every folder a test mounts is
// released in teardown, before the sandbox is removed, so no mount outlives the test.
class MountTest : public kestrun_test::RcloneRemoteTest {
protected:
    void SetUp() override
    {
        RcloneRemoteTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function. Without this check
        // the code would go on to use a remote that was never set up.
        if (HasFatalFailure())
            return;
        rclone_ = RcloneBinary { real_rclone(), "rclone" };
    }

    void TearDown() override
    {
        // Results of the release commands are dropped on purpose, because a test that passed has
        // usually released its folder already and a second attempt then fails harmlessly.
        for (const auto& folder : tmpfs_) {
            static_cast<void>(kestrun_test::run_process({ "umount", "--", folder.string() }, {}, 10s));
        }
        for (const auto& folder : mounted_) {
            // A stopped child ignores the terminate signal; the kill signal ends it all the same.
            for (const pid_t pid : kestrun_rclone::find_rclone_mount_processes(folder))
                ::kill(pid, SIGKILL);
            // The lazy flag -z detaches the folder even while something still holds it open. The
            // wait that follows keeps the sandbox in place until no rclone mount process for the
            // folder is found, or for 10 s at most.
            static_cast<void>(kestrun_test::run_process({ "fusermount3", "-uz", folder.string() }, {}, 10s));
            static_cast<void>(
                wait_for([&] { return kestrun_rclone::find_rclone_mount_processes(folder).empty(); }, 10s));
        }
        RcloneRemoteTest::TearDown();
    }

    [[nodiscard]] MountOptions options_for(const fs::path& folder, const std::string& remote = kRemote)
    {
        // The folder is recorded before any mount is tried, so teardown also covers attempts that
        // fail halfway. Calling this twice for one folder records it twice, which only repeats the
        // cleanup.
        mounted_.push_back(folder);
        MountOptions options;
        options.remote = remote;
        options.mount_path = folder;
        options.timeout_secs = 20;
        return options;
    }

    // A tmpfs on a fresh folder of the sandbox, released in teardown.
    [[nodiscard]] bool mount_tmpfs(const fs::path& folder)
    {
        fs::create_directories(folder);
        // Recorded before the mount command runs, so teardown tries to release the folder whatever
        // that command reports.
        tmpfs_.push_back(folder);
        return kestrun_test::run_process(
                   { "mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", folder.string() }, {}, 10s)
                   .exit_status
            == 0;
    }

    // Tests that change its limits work on a copy, so that the change stays within one case.
    RcloneBinary rclone_;
    std::vector<fs::path> mounted_;
    std::vector<fs::path> tmpfs_;
};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, and from a helper function
// it would leave the test body running. The do/while wrapper makes it behave as one statement.
#define REQUIRE_FUSE()                                                                                       \
    do {                                                                                                     \
        if (!have_fuse())                                                                                    \
            GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";                 \
    } while (false)

} // namespace

TEST(MountCommandLine, ArgumentsInOrder)
{
    const auto flags = kestrun_rclone::browse_optimized_flags();
    // Fatal, because the indexing below reads up to flags[18], and the same 25 is used again to
    // slice the argument list. The switches at 16, 17 and 18 are neighbours, so none of them has a
    // separate value; a flag added in front of them shifts these positions.
    ASSERT_EQ(flags.size(), 25U);
    EXPECT_EQ(flags.front(), "--dir-cache-time");
    EXPECT_EQ(flags[16], "--vfs-fast-fingerprint");
    EXPECT_EQ(flags[17], "--no-checksum");
    EXPECT_EQ(flags[18], "--use-mmap");
    EXPECT_EQ(flags.back(), "10");

    struct Row {
        const char* name;
        const char* remote;
        const char* path;
        std::optional<std::string> bwlimit;
        std::vector<std::string> extra;
        std::vector<std::string> head; // the first arguments
        std::vector<std::string> tail; // the arguments after the browse flags
    };
    const std::array rows = {
        Row { "plain name gets a colon", "gdrive", "/home/u/GoogleDrive", std::nullopt, {},
            { "mount", "gdrive:", "/home/u/GoogleDrive", "--vfs-cache-mode", "writes", "--rc", "--rc-addr",
                "127.0.0.1:5572", "--allow-non-empty" },
            {} },
        Row { "colon kept, limit and extras", "onedrive:", "/home/u/OneDrive", std::string("1M"),
            { "--read-only", "-v" }, { "mount", "onedrive:", "/home/u/OneDrive" },
            { "--bwlimit", "1M", "--read-only", "-v" } },
        Row { "path that looks like an option", "r", "-weird", std::nullopt, {},
            { "mount", "r:", "./-weird" }, {} },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MountOptions options;
        options.remote = row.remote;
        options.mount_path = row.path;
        options.bandwidth_limit = row.bwlimit;
        options.extra_args = row.extra;
        const auto args = kestrun_rclone::mount_arguments(options, "127.0.0.1:5572");
        // Nine arguments come before the browse flags: mount, remote, path, the cache mode and its
        // value, --rc, --rc-addr and its value, --allow-non-empty. The flags thus fill positions 9
        // to 33 and the tail starts at 34. The second row has four tail items, so 9 + 25 + 4 = 38.
        // The check is fatal because the iterator arithmetic below would run past the end of a
        // shorter list.
        ASSERT_EQ(args.size(), 9 + 25 + row.tail.size());
        // Compares as many arguments as the row lists, so a row may give just the first three when
        // the remaining fixed ones are covered by another row.
        EXPECT_EQ(std::vector(args.begin(), args.begin() + static_cast<long>(row.head.size())), row.head);
        EXPECT_EQ(std::vector(args.begin() + 9, args.begin() + 34), flags);
        EXPECT_EQ(std::vector(args.begin() + 34, args.end()), row.tail);
    }
}

TEST_F(MountTest, BadInputFailsBeforeAnythingRuns)
{
    write_file("afile", "not a folder");
    struct Row {
        const char* name;
        std::string remote;
        fs::path path;
        const char* display; // prefix
    };
    // The last row puts the mount folder beneath a regular file, so the folder cannot be created.
    // Its text after the prefix depends on the system, which is why only prefixes are compared.
    const std::array rows = {
        Row { "empty remote", "", root() / "m1", "remote vazio" },
        Row { "empty path", kRemote, fs::path(), "mount_path vazio" },
        Row { "remote like an option", "--config=/x", root() / "m2", "nome de remoto recusado" },
        Row { "file where the folder goes", kRemote, root() / "afile" / "mnt", "falha ao executar rclone: " },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Built by hand instead of with options_for, so these paths are not recorded for teardown.
        MountOptions options;
        options.remote = row.remote;
        options.mount_path = row.path;
        const auto result = rclone_.mount(options);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().display().starts_with(row.display)) << result.error().display();
        // Selects the rows for m1 and m2, where a refused call could have left a new folder
        // directly under the root. The empty path has nothing to look for, and the parent of
        // afile/mnt is afile, not the root.
        if (!row.path.empty() && row.path.parent_path() == root()) {
            EXPECT_FALSE(fs::exists(row.path));
        }
    }
}

TEST_F(MountTest, MountsServesAndUnmounts)
{
    REQUIRE_FUSE();
    write_file(cloud() / "docs" / "a.txt", "conteúdo remoto");
    const fs::path folder = home() / "GoogleDrive";
    // Placed in the folder before the mount: it makes the folder non-empty, is hidden while the
    // mount covers it, and must be readable again at the end.
    write_file(folder / "already-here.txt", "local");

    auto mounted = rclone_.mount(options_for(folder));
    ASSERT_TRUE(mounted.has_value()) << mounted.error().display();
    // unmount() is called on an rvalue and uses the handle up, so whatever is needed afterwards
    // has to be copied out first, as the pid is further down.
    MountHandle handle = std::move(*mounted);
    EXPECT_EQ(handle.remote(), kRemote);
    EXPECT_EQ(handle.mount_path(), folder);
    EXPECT_TRUE(handle.rc_addr().starts_with("127.0.0.1:")) << handle.rc_addr();
    ASSERT_TRUE(process_exists(handle.pid()));
    EXPECT_TRUE(handle.is_running());
    EXPECT_TRUE(kestrun_rclone::is_mountpoint(folder));
    EXPECT_EQ(read_file(folder / "docs" / "a.txt"), "conteúdo remoto");

    // The credentials travel in the environment, never on the command line.
    const auto client = handle.rc_client();
    const std::string cmdline = proc_file(handle.pid(), "cmdline");
    const std::string environment = proc_file(handle.pid(), "environ");
    EXPECT_NE(cmdline.find(handle.rc_addr()), std::string::npos);
    EXPECT_EQ(cmdline.find("rc-pass"), std::string::npos);
    EXPECT_EQ(cmdline.find("rc-user"), std::string::npos);
    EXPECT_NE(environment.find("RCLONE_RC_PASS="), std::string::npos);

    EXPECT_TRUE(client.is_alive());
    // Built from the address alone. The 401 it gets shows that the server is reachable but demands
    // the credentials that the handle's own client carries.
    const RcClient anonymous(handle.rc_addr());
    EXPECT_FALSE(anonymous.is_alive());
    const auto refused = anonymous.post_json("/core/stats", nlohmann::json::object());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().display().starts_with("API RC: 401 Unauthorized: "))
        << refused.error().display();

    const auto snapshot = client.snapshot_stats();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
    EXPECT_EQ(snapshot->core.errors, 0U);
    EXPECT_TRUE(snapshot->vfs.is_object()) << snapshot->vfs.dump();

    const auto pid = handle.pid();
    ASSERT_TRUE(std::move(handle).unmount().has_value());
    EXPECT_FALSE(kestrun_rclone::is_mountpoint(folder));
    EXPECT_TRUE(wait_for([&] { return !process_exists(pid); }, 5s)) << "the child was not reaped";
    EXPECT_EQ(read_file(folder / "already-here.txt"), "local");
}

TEST_F(MountTest, ChildThatExitsAtOnceFailsAtOnceWithItsOutput)
{
    // The script writes to stderr and exits with 3; both must turn up in the error text, so the
    // cause of a failed start is not lost.
    const auto quitter
        = write_script("quick-exit-rclone", "#!/bin/sh\necho 'Error: unknown flag: --bogus' >&2\nexit 3\n");
    const RcloneBinary broken { quitter, "fake" };
    MountOptions options = options_for(home() / "OneDrive");
    options.timeout_secs = 600; // never waited out

    const auto started = std::chrono::steady_clock::now();
    const auto result = broken.mount(options);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
        "rclone mount encerrou antes de montar a pasta (código 3): Error: unknown flag: --bogus");
    // With a limit of 600 s, finishing within 5 s is possible only if the wait notices the child's
    // exit instead of just polling for readiness.
    EXPECT_LT(elapsed, 5s);
    EXPECT_TRUE(fs::is_directory(home() / "OneDrive"));
}

TEST_F(MountTest, CancelEndsTheReadinessWaitAtOnceWhateverTheLimit)
{
    // Starts, never answers, never mounts.
    const auto silent = write_script("silent-rclone", "#!/bin/sh\nexec sleep 120\n");
    const RcloneBinary fake { silent, "fake" };
    const fs::path folder = home() / "GoogleDrive";
    // The limit set below is 9223372037 s, or 9223372037000000000 ns, slightly above the signed
    // 64-bit maximum of 9223372036854775807. Were the product to wrap round, the deadline would
    // lie in the past and the call would report a timeout instead of the cancellation expected
    // here.
    MountOptions options = options_for(folder);
    // Beyond what the clock can count in nanoseconds: it must still mean "a long time".
    options.timeout_secs = 9223372037;
    const auto started = std::chrono::steady_clock::now();
    // Turns true 1.5 s after the start, measured from the same instant as elapsed. A result before
    // 1500 ms would mean that something other than the cancellation ended the wait.
    options.cancelled = [&] { return std::chrono::steady_clock::now() - started > 1500ms; };

    const auto result = fake.mount(options);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), kestrun_rclone::kMountCancelled);
    EXPECT_GE(elapsed, 1500ms);
    EXPECT_LT(elapsed, 5s);
    EXPECT_FALSE(kestrun_rclone::mount_at(folder).has_value());
    // The child was ended, not left behind.
    EXPECT_TRUE(wait_for(
        [&] {
            return kestrun_core::proc::own_processes([&](const kestrun_core::proc::Process& process) {
                return !process.args.empty() && process.args.front() == silent.string();
            }).empty();
        },
        5s));
}

TEST_F(MountTest, RemoteControlWithoutMountFailsAndEndsTheChild)
{
    // Serves the remote control on the given address but never mounts anything.
    const auto pid_file = root() / "rcd.pid";
    // exec replaces the shell without changing its pid, so the number written by $$ is that of the
    // running rclone. The environment is inherited as well, so RC credentials passed that way
    // still reach it.
    const auto rcd_only = write_script("rcd-only",
        "#!/bin/sh\n"
        "while [ $# -gt 0 ]; do\n"
        "  if [ \"$1\" = --rc-addr ]; then addr=$2; fi\n"
        "  shift\n"
        "done\n"
        "echo $$ > "
            + pid_file.string() + "\nexec " + real_rclone().string() + " rcd --rc-addr \"$addr\"\n");
    const RcloneBinary fake { rcd_only, "fake" };
    const fs::path folder = home() / "OneDrive";

    const auto result = fake.mount(options_for(folder));
    ASSERT_FALSE(result.has_value());
    // Answering on the remote control is not enough for success: the folder must also become a
    // FUSE mount, and this error is kept distinct from that of a child that exits.
    EXPECT_EQ(result.error().display(),
        "rclone respondeu mas " + folder.string() + " não virou mount FUSE a tempo");
    const auto pid = static_cast<std::uint32_t>(std::stoul(read_file(pid_file)));
    EXPECT_TRUE(wait_for([&] { return !process_exists(pid); }, 5s)) << "the child was left running";
}

TEST_F(MountTest, DeadMountIsReleasedByUnmountPath)
{
    REQUIRE_FUSE();
    const fs::path folder = home() / "OneDrive";
    auto mounted = rclone_.mount(options_for(folder));
    ASSERT_TRUE(mounted.has_value()) << mounted.error().display();
    const auto pid = mounted->pid();
    // SIGKILL gives rclone no chance to unmount, so the kernel keeps a FUSE mount with no server
    // behind it.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return !mounted->is_running(); }, 5s));

    // Once the kernel's cached attributes (1 s) run out, the folder answers nothing but an error.
    struct stat info { };
    int error_number = 0;
    // errno is saved straight after the failing call, before anything else can overwrite it, and 0
    // stands for "still answered". The loop ends at the first error, which must be ENOTCONN.
    ASSERT_TRUE(wait_for(
        [&] {
            error_number = ::stat(folder.c_str(), &info) == 0 ? 0 : errno;
            return error_number != 0;
        },
        5s));
    EXPECT_EQ(error_number, ENOTCONN);

    kestrun_rclone::unmount_path(folder);
    // With the dead mount gone, stat reaches the plain folder underneath and succeeds again.
    EXPECT_EQ(::stat(folder.c_str(), &info), 0) << std::strerror(errno);
    EXPECT_FALSE(kestrun_rclone::is_mountpoint(folder));
    EXPECT_FALSE(process_exists(pid)) << "the killed child was not reaped";
}

TEST_F(MountTest, HandleOfAChildThatDiedReleasesItsDeadMount)
{
    REQUIRE_FUSE();
    const fs::path folder = home() / "OneDrive";
    auto mounted = rclone_.mount(options_for(folder));
    ASSERT_TRUE(mounted.has_value()) << mounted.error().display();
    ASSERT_EQ(::kill(static_cast<pid_t>(mounted->pid()), SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return !mounted->is_running(); }, 5s));
    // At once, while the kernel may still answer from its cache for the dead mount.
    ASSERT_TRUE(std::move(*mounted).unmount().has_value());
    EXPECT_FALSE(kestrun_rclone::mount_at(folder).has_value());
}

TEST_F(MountTest, MountOverACrashedMountClearsIt)
{
    REQUIRE_FUSE();
    write_file(cloud() / "b.txt", "b");
    const fs::path folder = home() / "OneDrive";
    auto first = rclone_.mount(options_for(folder));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_EQ(::kill(static_cast<pid_t>(first->pid()), SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return !first->is_running(); }, 5s));
    struct stat info { };
    // Waits until the folder really fails, so the second mount meets a path that cannot even be
    // examined and has to clear it first. The first handle is still alive at that point.
    ASSERT_TRUE(wait_for([&] { return ::stat(folder.c_str(), &info) != 0 && errno == ENOTCONN; }, 5s));

    auto second = rclone_.mount(options_for(folder));
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(read_file(folder / "b.txt"), "b");
    ASSERT_TRUE(std::move(*second).unmount().has_value());
}

TEST_F(MountTest, ALaterMountLeavesALiveMountAloneAndReplacesADeadOne)
{
    REQUIRE_FUSE();
    write_file(cloud() / "c.txt", "c");
    const fs::path folder = home() / "GoogleDrive";
    // Declared outside the block because the handle is destroyed at its end, and the pid is all
    // that is left to follow the process.
    std::uint32_t first_pid = 0;
    {
        auto mounted = rclone_.mount(options_for(folder));
        ASSERT_TRUE(mounted.has_value()) << mounted.error().display();
        first_pid = mounted->pid();
    }
    // The dropped handle left the mount serving.
    EXPECT_TRUE(process_exists(first_pid));
    EXPECT_TRUE(kestrun_rclone::is_mountpoint(folder));

    // Its rclone still has a holder somewhere: a second mount refuses instead of ending it.
    const auto second = rclone_.mount(options_for(folder));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(),
        folder.string() + " já é servida por um rclone mount em execução (pid " + std::to_string(first_pid)
            + "); desmonte-a antes de montar de novo");
    EXPECT_TRUE(process_exists(first_pid));
    EXPECT_EQ(read_file(folder / "c.txt"), "c");

    // Once that rclone has died, what it left is stale and is cleared.
    ASSERT_EQ(::kill(static_cast<pid_t>(first_pid), SIGKILL), 0);
    // No handle remains to wait for the child, and a zombie would still be listed in /proc, so
    // this ends only if the child is collected without one.
    ASSERT_TRUE(wait_for([&] { return !process_exists(first_pid); }, 5s));
    auto third = rclone_.mount(options_for(folder));
    ASSERT_TRUE(third.has_value()) << third.error().display();
    EXPECT_EQ(read_file(folder / "c.txt"), "c");
    ASSERT_TRUE(std::move(*third).unmount().has_value());
}

TEST_F(MountTest, AForeignMountPointIsRefusedAndKept)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const fs::path folder = home() / "OneDrive";
    ASSERT_TRUE(mount_tmpfs(folder));
    // Written after the tmpfs is mounted, so the file lives on it alone. Being able to read it at
    // the end proves that the refused call did not detach the tmpfs.
    write_file(folder / "keep.txt", "on the tmpfs");

    const auto result = rclone_.mount(options_for(folder));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
        folder.string()
            + " já é um ponto de montagem (tmpfs) que não é do rclone; desmonte-o antes de montar");
    const auto still = kestrun_rclone::mount_at(folder);
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(still->fs_type, "tmpfs");
    EXPECT_EQ(read_file(folder / "keep.txt"), "on the tmpfs");
}

TEST_F(MountTest, StoppedMountIsReleasedWithoutHanging)
{
    REQUIRE_FUSE();
    write_file(cloud() / "s.txt", "s");
    const fs::path folder = home() / "GoogleDrive";
    auto mounted = rclone_.mount(options_for(folder));
    ASSERT_TRUE(mounted.has_value()) << mounted.error().display();
    const auto pid = mounted->pid();
    // A stopped rclone differs from a dead one: its FUSE connection stays open, so requests to the
    // folder block instead of failing with ENOTCONN.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    // Past the kernel's cached attributes (1 s): from now on every look at the folder waits for rclone.
    std::this_thread::sleep_for(1500ms);

    auto started = std::chrono::steady_clock::now();
    // False here means the folder gave no answer in time, not that nothing is mounted: mount_at
    // still reports fuse.rclone just below. Code that must know whether a mount exists cannot rely
    // on this call alone.
    EXPECT_FALSE(kestrun_rclone::is_mountpoint(folder));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    started = std::chrono::steady_clock::now();
    const auto seen = kestrun_rclone::mount_at(folder);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->fs_type, "fuse.rclone");

    ASSERT_TRUE(std::move(*mounted).unmount().has_value());
    // The clock was restarted before mount_at, so the 6 s cover both the lookup and the whole
    // unmount.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    EXPECT_FALSE(kestrun_rclone::mount_at(folder).has_value());
    struct stat info { };
    EXPECT_EQ(::stat(folder.c_str(), &info), 0) << std::strerror(errno);
    EXPECT_TRUE(wait_for([&] { return !process_exists(pid); }, 5s)) << "the stopped child was left";
}

TEST_F(MountTest, UnmountWaitsForTheUploadsOfFilesJustWritten)
{
    REQUIRE_FUSE();
    struct Row {
        const char* name;
        std::vector<std::string> extra; // rclone's own upload delay
        std::chrono::seconds limit;
        bool uploaded;
    };
    // In the first row rclone uploads after 3 s, well within 60 s, so unmounting has to wait and
    // the file arrives. In the second the delay is an hour against a limit of 1 s, so unmounting
    // gives up, logs one pending upload and goes ahead. The 8 s of slack make the bounds 68 s and
    // 9 s.
    const std::array rows = {
        Row { "delay shorter than the limit", { "--vfs-write-back", "3s" }, 60s, true },
        Row { "limit runs out first", { "--vfs-write-back", "1h" }, 1s, false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path folder = home() / "GoogleDrive";
        // The names differ, new-a.txt and new-b.txt, because both rows share one cloud folder and
        // the second asserts that its file is absent there.
        const std::string name = std::string("new-") + (row.uploaded ? "a" : "b") + ".txt";
        const kestrun_test::LogCapture log(root() / (name + ".log"), "warn");
        RcloneBinary rclone = rclone_;
        rclone.limits.mount_uploads = row.limit;
        MountOptions options = options_for(folder);
        options.extra_args = row.extra;
        auto mounted = rclone.mount(options);
        ASSERT_TRUE(mounted.has_value()) << mounted.error().display();
        {
            std::ofstream file(folder / name);
            file << "escrito pela montagem";
        }
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(std::move(*mounted).unmount().has_value());
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(kestrun_rclone::mount_at(folder).has_value());
        EXPECT_LT(elapsed, row.limit + 8s);
        if (row.uploaded) {
            EXPECT_EQ(read_file(cloud() / name), "escrito pela montagem");
            EXPECT_EQ(log.text().find("envios pendentes"), std::string::npos) << log.text();
        } else {
            EXPECT_FALSE(fs::exists(cloud() / name));
            EXPECT_NE(log.text().find("envios pendentes não terminaram a tempo; desmontando assim mesmo"),
                std::string::npos)
                << log.text();
            EXPECT_NE(log.text().find("pending=1"), std::string::npos) << log.text();
        }
    }
}

TEST_F(MountTest, SweepSparesASiblingFoldersMount)
{
    REQUIRE_FUSE();
    add_alias_remote("work", root() / "work-cloud");
    fs::create_directories(root() / "work-cloud");
    write_file(root() / "work-cloud" / "w.txt", "w");
    const fs::path personal = home() / "OneDrive";
    const fs::path work = home() / "OneDrive-Work";

    auto personal_mount = rclone_.mount(options_for(personal));
    ASSERT_TRUE(personal_mount.has_value()) << personal_mount.error().display();
    auto work_mount = rclone_.mount(options_for(work, "work"));
    ASSERT_TRUE(work_mount.has_value()) << work_mount.error().display();

    // The first folder's path is a prefix of the second's. A sweep that matched on the beginning
    // of the path would end both processes.
    kestrun_rclone::kill_stale_rclone_mount(personal);
    EXPECT_TRUE(wait_for([&] { return !personal_mount->is_running(); }, 10s));
    EXPECT_TRUE(work_mount->is_running());
    EXPECT_TRUE(kestrun_rclone::is_mountpoint(work));
    EXPECT_EQ(read_file(work / "w.txt"), "w");
    // Releases whatever the ended process may have left on the folder.
    kestrun_rclone::unmount_path(personal);
    ASSERT_TRUE(std::move(*work_mount).unmount().has_value());
}

TEST_F(MountTest, SweepMatchesExactlyTheFolder)
{
    // Stand-ins whose process name is rclone and whose arguments are those of a mount.
    const auto fake_dir = root() / "fake";
    fs::create_directories(fake_dir);
    // The shell runs sleep as a child instead of replacing itself, so the process named rclone
    // stays alive with the mount arguments.
    write_file(fake_dir / "rclone", "#!/bin/sh\nsleep 60\n");
    fs::permissions(fake_dir / "rclone", fs::perms::owner_all);
    // The names are chosen to catch matching by prefix or by pattern. Read as a regular
    // expression, "One.rive" also matches "OneDrive" and "Onexrive", while "A(b)+" does not match
    // its own text. The order matters, since children[i] belongs to folders[i].
    const std::array<fs::path, 5> folders = { home() / "OneDrive", home() / "OneDrive-Work",
        home() / "One.rive", home() / "A(b)+", home() / "Onexrive" };
    std::vector<kestrun_rclone::ChildProcess> children;
    for (const auto& folder : folders) {
        auto child = kestrun_rclone::ChildProcess::spawn(
            { (fake_dir / "rclone").string(), "mount", "r:", folder.string(), "--rc" });
        ASSERT_TRUE(child.has_value());
        children.push_back(std::move(*child));
    }
    // Not rclone, though its arguments read like a mount of the first folder.
    auto plain = kestrun_rclone::ChildProcess::spawn(
        { "sh", "-c", "sleep 60", "rclone", "mount", folders[0].string() });
    ASSERT_TRUE(plain.has_value());
    // Until its exec a new child still carries the name of the process that started it, so a
    // search made too early could miss it. The child started last is the one checked.
    ASSERT_TRUE(wait_for(
        [&] { return proc_file(static_cast<std::uint32_t>(children.back().pid()), "comm") == "rclone\n"; },
        5s));

    for (std::size_t i = 0; i < folders.size(); ++i) {
        SCOPED_TRACE(folders[i].string());
        const auto found = kestrun_rclone::find_rclone_mount_processes(folders[i]);
        ASSERT_EQ(found.size(), 1U);
        EXPECT_EQ(found.front(), children[i].pid());
    }
    // A trailing slash must not change which processes are found.
    EXPECT_EQ(kestrun_rclone::find_rclone_mount_processes(fs::path(home() / "OneDrive/")).size(), 1U);

    kestrun_rclone::kill_stale_rclone_mount(home() / "One.rive");
    // Index 2 is "One.rive", the folder being swept, and index 4 is "Onexrive", which a pattern
    // match would have ended too. An empty try_wait means the process is still running.
    EXPECT_TRUE(children[2].wait_for(5s).has_value());
    EXPECT_FALSE(children[4].try_wait().has_value());
    EXPECT_FALSE(plain->try_wait().has_value());
}

TEST_F(MountTest, SystemToolsGetAbsolutePathsAfterTheOptions)
{
    // Tools on PATH that record their arguments and release nothing.
    const auto calls = root() / "tool-calls";
    // Exiting with 1 makes every tool look as if it failed, so each fallback is tried in turn and
    // the log shows the full sequence.
    for (const char* tool : { "fusermount3", "fusermount", "umount", "mountpoint" })
        write_script(tool, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + calls.string() + "\nexit 1\n");

    // For a folder that does not exist no tool is started at all, so the log file is never
    // created.
    kestrun_rclone::unmount_path(home() / "missing" / "folder");
    EXPECT_FALSE(fs::exists(calls));

    // A relative name that reads like an option ("-a" made `umount -l -a` detach everything).
    fs::create_directories(root() / "-a");
    fs::create_directories(home() / "plain");
    struct Row {
        const char* name;
        fs::path given;
        fs::path seen;
    };
    const std::array rows = {
        Row { "absolute", home() / "plain", home() / "plain" },
        Row { "trailing separator", home() / "plain/", home() / "plain" },
        Row { "relative, like an option", "-a", root() / "-a" },
    };
    const fs::path previous = fs::current_path();
    // The relative name "-a" has to resolve to the folder made under the root. The working
    // directory belongs to the whole process, so it is put back after the loop for the tests that
    // follow.
    fs::current_path(root());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(calls);
        kestrun_rclone::unmount_path(row.given);
        EXPECT_FALSE(kestrun_rclone::is_mountpoint(row.given));
        const std::string path = row.seen.string();
        // Compares the whole log, so an extra, missing or reordered call fails. "-a" must arrive
        // as an absolute path after "--", which keeps the tools from reading it as an option.
        EXPECT_EQ(read_file(calls),
            fmt::format(
                "fusermount3 -uz -- {0}\nfusermount -uz -- {0}\numount -l -- {0}\nmountpoint -q -- {0}\n",
                path));
    }
    fs::current_path(previous);
}

TEST(MountTools, FreePortAndMountpoint)
{
    const auto port = kestrun_rclone::free_port();
    ASSERT_TRUE(port.has_value());
    EXPECT_GT(*port, 0);
    EXPECT_TRUE(kestrun_rclone::is_mountpoint("/proc"));
    // A directory that exists inside a mounted file system but is not its root does not count as a
    // mount point.
    EXPECT_FALSE(kestrun_rclone::is_mountpoint("/proc/self"));
    EXPECT_FALSE(kestrun_rclone::is_mountpoint("/no/such/path"));
}

TEST(MountTools, MountTableLookups)
{
    const auto proc_mount = kestrun_rclone::mount_at("/proc");
    ASSERT_TRUE(proc_mount.has_value());
    EXPECT_EQ(proc_mount->fs_type, "proc");
    // Lookups ignore a trailing slash, although the mount table lists the path without one.
    EXPECT_TRUE(kestrun_rclone::mount_at("/proc/").has_value());
    EXPECT_FALSE(kestrun_rclone::mount_at("/proc/self").has_value());
    EXPECT_FALSE(kestrun_rclone::mount_at("/no/such/path").has_value());

    // The optional fields before the " - " vary: the first line has none and the second has
    // shared:7, so the type and source must be found from that separator and not from a fixed
    // column. Spaces and backslashes in paths are written in octal, so \040 becomes a space and
    // \134 a backslash.
    const std::string table = "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
                              "45 27 0:40 / /home/u/My\\040Drive rw,relatime shared:7 - fuse.rclone gd: rw\n"
                              "garbage line\n"
                              "46 45 0:41 / /home/u/a\\134b rw - tmpfs tmpfs rw\n";
    const auto entries = kestrun_core::proc::parse_mountinfo(table);
    // Four lines give three entries: the malformed one is skipped without stopping the parse, so
    // entries[2] comes from the fourth line.
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[0].mount_point, "/proc");
    EXPECT_EQ(entries[0].device, "0:21");
    EXPECT_EQ(entries[1].mount_point, "/home/u/My Drive");
    EXPECT_EQ(entries[1].fs_type, "fuse.rclone");
    EXPECT_EQ(entries[1].source, "gd:");
    EXPECT_EQ(entries[2].mount_point, "/home/u/a\\b");
}
