#include "kestrun/rclone/mount.hpp"

#include "proc.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

bool process_exists(std::uint32_t pid)
{
    return pid != 0 && fs::exists("/proc/" + std::to_string(pid));
}

std::string proc_file(std::uint32_t pid, const char* name)
{
    return kestrun_rclone::proc::read_file("/proc/" + std::to_string(pid) + "/" + name);
}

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
        if (HasFatalFailure())
            return;
        rclone_ = RcloneBinary { real_rclone(), "rclone" };
    }

    void TearDown() override
    {
        for (const auto& folder : mounted_) {
            kestrun_rclone::kill_stale_rclone_mount(folder);
            static_cast<void>(kestrun_test::run_process({ "fusermount3", "-uz", folder.string() }, {}, 10s));
            static_cast<void>(
                wait_for([&] { return kestrun_rclone::find_rclone_mount_processes(folder).empty(); }, 10s));
        }
        RcloneRemoteTest::TearDown();
    }

    [[nodiscard]] MountOptions options_for(const fs::path& folder, const std::string& remote = kRemote)
    {
        mounted_.push_back(folder);
        MountOptions options;
        options.remote = remote;
        options.mount_path = folder;
        options.timeout_secs = 20;
        return options;
    }

    RcloneBinary rclone_;
    std::vector<fs::path> mounted_;
};

#define REQUIRE_FUSE()                                                                                       \
    do {                                                                                                     \
        if (!have_fuse())                                                                                    \
            GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";                 \
    } while (false)

} // namespace

TEST(MountCommandLine, ArgumentsInOrder)
{
    const auto flags = kestrun_rclone::browse_optimized_flags();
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
        ASSERT_EQ(args.size(), 9 + 25 + row.tail.size());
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
    const std::array rows = {
        Row { "empty remote", "", root() / "m1", "remote vazio" },
        Row { "empty path", kRemote, fs::path(), "mount_path vazio" },
        Row { "remote like an option", "--config=/x", root() / "m2", "nome de remoto recusado" },
        Row { "file where the folder goes", kRemote, root() / "afile" / "mnt", "falha ao executar rclone: " },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MountOptions options;
        options.remote = row.remote;
        options.mount_path = row.path;
        const auto result = rclone_.mount(options);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().display().starts_with(row.display)) << result.error().display();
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
    write_file(folder / "already-here.txt", "local");

    auto mounted = rclone_.mount(options_for(folder));
    ASSERT_TRUE(mounted.has_value()) << mounted.error().display();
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

TEST_F(MountTest, ChildThatExitsAtOnceEndsInTheRemoteControlTimeout)
{
    const auto quitter = write_script("quick-exit-rclone", "#!/bin/sh\nexit 3\n");
    const RcloneBinary broken { quitter, "fake" };
    const auto port = kestrun_rclone::free_port();
    ASSERT_TRUE(port.has_value());
    MountOptions options = options_for(home() / "OneDrive");
    options.timeout_secs = 0; // below the floor of 5 s
    options.rc_addr = "127.0.0.1:" + std::to_string(*port);

    const auto started = std::chrono::steady_clock::now();
    const auto result = broken.mount(options);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "timeout aguardando RC em " + *options.rc_addr);
    EXPECT_GE(elapsed, 5s);
    EXPECT_LT(elapsed, 12s);
    EXPECT_TRUE(fs::is_directory(home() / "OneDrive"));
}

TEST_F(MountTest, RemoteControlWithoutMountFailsAndEndsTheChild)
{
    // Serves the remote control on the given address but never mounts anything.
    const auto pid_file = root() / "rcd.pid";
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
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return !mounted->is_running(); }, 5s));

    // Once the kernel's cached attributes (1 s) run out, the folder answers nothing but an error.
    struct stat info { };
    int error_number = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            error_number = ::stat(folder.c_str(), &info) == 0 ? 0 : errno;
            return error_number != 0;
        },
        5s));
    EXPECT_EQ(error_number, ENOTCONN);

    kestrun_rclone::unmount_path(folder);
    EXPECT_EQ(::stat(folder.c_str(), &info), 0) << std::strerror(errno);
    EXPECT_FALSE(kestrun_rclone::is_mountpoint(folder));
    EXPECT_FALSE(process_exists(pid)) << "the killed child was not reaped";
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
    ASSERT_TRUE(wait_for([&] { return ::stat(folder.c_str(), &info) != 0 && errno == ENOTCONN; }, 5s));

    auto second = rclone_.mount(options_for(folder));
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(read_file(folder / "b.txt"), "b");
    ASSERT_TRUE(std::move(*second).unmount().has_value());
}

TEST_F(MountTest, DroppedHandleLeavesTheMountAndALaterMountReplacesIt)
{
    REQUIRE_FUSE();
    write_file(cloud() / "c.txt", "c");
    const fs::path folder = home() / "GoogleDrive";
    std::uint32_t first_pid = 0;
    {
        auto mounted = rclone_.mount(options_for(folder));
        ASSERT_TRUE(mounted.has_value()) << mounted.error().display();
        first_pid = mounted->pid();
    }
    EXPECT_TRUE(process_exists(first_pid));
    EXPECT_TRUE(kestrun_rclone::is_mountpoint(folder));
    EXPECT_EQ(read_file(folder / "c.txt"), "c");

    auto second = rclone_.mount(options_for(folder));
    ASSERT_TRUE(second.has_value()) << second.error().display();
    // The first child was ended by the sweep and reaped in the background: no zombie is left.
    EXPECT_TRUE(wait_for([&] { return !process_exists(first_pid); }, 5s));
    EXPECT_NE(second->pid(), first_pid);
    EXPECT_EQ(read_file(folder / "c.txt"), "c");
    ASSERT_TRUE(std::move(*second).unmount().has_value());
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

    kestrun_rclone::kill_stale_rclone_mount(personal);
    EXPECT_TRUE(wait_for([&] { return !personal_mount->is_running(); }, 10s));
    EXPECT_TRUE(work_mount->is_running());
    EXPECT_TRUE(kestrun_rclone::is_mountpoint(work));
    EXPECT_EQ(read_file(work / "w.txt"), "w");
    kestrun_rclone::unmount_path(personal);
    ASSERT_TRUE(std::move(*work_mount).unmount().has_value());
}

TEST_F(MountTest, SweepMatchesExactlyTheFolder)
{
    // Stand-ins whose process name is rclone and whose arguments are those of a mount.
    const auto fake_dir = root() / "fake";
    fs::create_directories(fake_dir);
    write_file(fake_dir / "rclone", "#!/bin/sh\nsleep 60\n");
    fs::permissions(fake_dir / "rclone", fs::perms::owner_all);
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
    ASSERT_TRUE(wait_for(
        [&] { return proc_file(static_cast<std::uint32_t>(children.back().pid()), "comm") == "rclone\n"; },
        5s));

    for (std::size_t i = 0; i < folders.size(); ++i) {
        SCOPED_TRACE(folders[i].string());
        const auto found = kestrun_rclone::find_rclone_mount_processes(folders[i]);
        ASSERT_EQ(found.size(), 1U);
        EXPECT_EQ(found.front(), children[i].pid());
    }
    EXPECT_EQ(kestrun_rclone::find_rclone_mount_processes(fs::path(home() / "OneDrive/")).size(), 1U);

    kestrun_rclone::kill_stale_rclone_mount(home() / "One.rive");
    EXPECT_TRUE(children[2].wait_for(5s).has_value());
    EXPECT_FALSE(children[4].try_wait().has_value());
    EXPECT_FALSE(plain->try_wait().has_value());
}

TEST_F(MountTest, UnmountPathSkipsOnlyMissingPaths)
{
    // Tools on PATH that record their arguments and release nothing.
    const auto calls = root() / "tool-calls";
    for (const char* tool : { "fusermount3", "fusermount", "umount" })
        write_script(tool, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + calls.string() + "\nexit 1\n");

    kestrun_rclone::unmount_path(home() / "missing" / "folder");
    EXPECT_FALSE(fs::exists(calls));

    const fs::path folder = home() / "plain";
    fs::create_directories(folder);
    kestrun_rclone::unmount_path(folder);
    EXPECT_EQ(read_file(calls),
        "fusermount3 -uz " + folder.string() + "\nfusermount -uz " + folder.string() + "\numount -l "
            + folder.string() + "\n");
}

TEST(MountTools, FreePortAndMountpoint)
{
    const auto port = kestrun_rclone::free_port();
    ASSERT_TRUE(port.has_value());
    EXPECT_GT(*port, 0);
    EXPECT_TRUE(kestrun_rclone::is_mountpoint("/proc"));
    EXPECT_FALSE(kestrun_rclone::is_mountpoint("/proc/self"));
    EXPECT_FALSE(kestrun_rclone::is_mountpoint("/no/such/path"));
}
