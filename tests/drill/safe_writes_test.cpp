// Fault drills of the engine's writes: the program killed during the first download, a file system that
// fills up under it, and a cloud that changes (or a listing that leaves a file out) right before an
// upload. Each ends by checking that every file on each side holds a version someone wrote whole.
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/drill.hpp"
#include "support/process.hpp"
#include "support/rclone_remote.hpp"
#include "support/sandbox.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun_test::random_bytes;

constexpr const char* kAccount = "9a7e5c31-2b4d-4e6f-8a1c-3d5b7f9e1a2c";

// Regular files below a folder (links not followed, the engine's own folder left out), relative.
std::vector<std::string> user_files(const fs::path& folder)
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string relative = fs::relative(it->path(), folder).generic_string();
        if (relative.starts_with(".kestrun-conflicts")) {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && !it->is_symlink() && relative != ".directory")
            found.push_back(relative);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Bytes of the regular files below a folder, whatever they are.
std::uint64_t bytes_below(const fs::path& folder)
{
    std::uint64_t total = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file(error) && !it->is_symlink(error))
            total += it->file_size(error);
    return total;
}

// How many regular files are below a folder (none when it does not exist).
std::size_t files_left_in(const fs::path& folder)
{
    std::size_t count = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        count += it->is_regular_file(error) && !it->is_symlink(error) ? 1 : 0;
    return count;
}

// Kills every rclone whose command line names a path below the folder (the copies of one drill; each
// runs in a process group of its own, so killing the program's group leaves them) and waits for them.
void kill_rclones_below(const fs::path& folder)
{
    std::vector<pid_t> killed;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        const std::string command = kestrun_test::read_file(entry.path() / "cmdline");
        if (command.find("rclone") == std::string::npos || command.find(folder.string()) == std::string::npos)
            continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (::kill(pid, SIGKILL) == 0)
            killed.push_back(pid);
    }
    for (const pid_t pid : killed)
        EXPECT_TRUE(kestrun_test::wait_for(
            [&] {
                const std::string state
                    = kestrun_test::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
                return state.empty() || state.find(") Z") != std::string::npos;
            },
            10s));
}

// The program started in a process group of its own, so that the whole group can be killed at once.
class GroupProcess {
public:
    GroupProcess(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    GroupProcess(const GroupProcess&) = delete;
    GroupProcess& operator=(const GroupProcess&) = delete;
    ~GroupProcess()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] bool running()
    {
        if (reaped_)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = status;
        }
        return !reaped_;
    }
    void kill_group()
    {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// A tmpfs mounted for as long as it lives; `mounted()` is false where mounting is not allowed.
class Tmpfs {
public:
    Tmpfs(fs::path folder, const std::string& size)
        : folder_(std::move(folder))
    {
        fs::create_directories(folder_);
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    ~Tmpfs()
    {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
    }
    [[nodiscard]] bool mounted() const { return mounted_; }

private:
    fs::path folder_;
    bool mounted_ = false;
};

class SafeWritesDrill : public kestrun_test::RcloneRemoteTest {
protected:
    void SetUp() override
    {
        RcloneRemoteTest::SetUp();
        mirror_ = home() / "GoogleDrive";
    }

    [[nodiscard]] const fs::path& mirror() const { return mirror_; }
    [[nodiscard]] fs::path state_file() const { return data_home() / "kestrun-cloud-sync/state.db"; }
    [[nodiscard]] fs::path config_file() const { return config_home() / "kestrun-cloud-sync/config.toml"; }

    void write_config(bool initial_done, const std::optional<std::string>& bandwidth = std::nullopt)
    {
        write_file(config_file(),
            fmt::format("{}[[accounts]]\nid = \"{}\"\nprovider = \"google_drive\"\nrclone_remote = \"{}\"\n"
                        "label = \"Drive\"\nmount_path = \"{}\"\nsync_mode = \"mirrored\"\nenabled = true\n"
                        "sync_all = true\nsync_folders = []\ninitial_mirror_done = {}\n",
                bandwidth ? fmt::format("bandwidth_limit = \"{}\"\n", *bandwidth) : std::string(), kAccount,
                kRemote, mirror_.string(), initial_done ? "true" : "false"));
    }

    [[nodiscard]] bool initial_done() const
    {
        return kestrun_test::read_file(config_file()).find("initial_mirror_done = true") != std::string::npos;
    }

    kestrun_test::ProcessResult cycle()
    {
        auto result = kestrun_test::run_process({ KESTRUN_DAEMON_BIN, "mirror-now", "--account", kAccount },
            { { "QUILLMERE_LOG", "warn" } }, 180s);
        EXPECT_FALSE(result.timed_out);
        return result;
    }

    [[nodiscard]] std::string sql(const std::string& query) const
    {
        auto result = kestrun_test::run_process({ "sqlite3", state_file().string(), query }, {}, 30s);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        while (!result.out.empty() && result.out.back() == '\n')
            result.out.pop_back();
        return result.out;
    }

    // Every file under its real name locally is byte for byte the cloud's file of that name.
    void expect_only_whole_copies() const
    {
        for (const std::string& name : user_files(mirror_)) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(fs::exists(cloud() / name));
            EXPECT_TRUE(kestrun_test::read_file(mirror_ / name) == kestrun_test::read_file(cloud() / name));
        }
    }

    // Replaces the recording wrapper with a stand-in script that runs `before` (shell) when its
    // arguments hold `when`, then hands over to the real rclone.
    void stand_in(const std::string& when, const std::string& before, const std::string& filter = "")
    {
        write_script("rclone",
            fmt::format("#!/bin/sh\nhit=0\nfor arg in \"$@\"; do [ \"$arg\" = \"{}\" ] && hit=1; done\n"
                        "if [ \"$hit\" = 1 ]; then :; {}\nfi\n{}",
                when, before,
                filter.empty() ? fmt::format("exec \"{}\" \"$@\"\n", real_rclone().string())
                               : fmt::format("if [ \"$hit\" = 1 ]; then \"{0}\" \"$@\" | {1}; exit 0; fi\n"
                                             "exec \"{0}\" \"$@\"\n",
                                   real_rclone().string(), filter)));
    }

    fs::path mirror_;
};

// The moments of a first download at which the whole program (rclone included) is killed.
struct KillMoment {
    const char* name;
    // Killed once the staging folder holds this many bytes.
    std::uint64_t staged_bytes;
    // Only rclone is killed; the program goes on and must notice the damage.
    bool rclone_only;
};

TEST_F(SafeWritesDrill, AKilledFirstDownloadNeverLeavesAPartFileUnderItsName)
{
    static constexpr std::array<KillMoment, 4> kMoments { {
        { "as the first bytes arrive", std::uint64_t { 64 } * 1024, false },
        { "halfway", std::uint64_t { 8 } * 1024 * 1024, false },
        { "near the end", std::uint64_t { 14 } * 1024 * 1024, false },
        { "rclone alone, halfway", std::uint64_t { 8 } * 1024 * 1024, true },
    } };
    constexpr std::size_t kFileSize = std::size_t { 4 } * 1024 * 1024;
    for (unsigned i = 0; i < 4; ++i)
        write_file(cloud() / fmt::format("big/file-{}.bin", i), random_bytes(kFileSize, i + 1));
    write_file(cloud() / "small.txt", "small");

    for (const KillMoment& moment : kMoments) {
        SCOPED_TRACE(moment.name);
        fs::remove_all(mirror());
        fs::remove(state_file());
        write_config(false, "4M");
        GroupProcess program({ KESTRUN_DAEMON_BIN, "mirror-now", "--account", kAccount }, root() / "kill.out",
            root() / "kill.err");
        ASSERT_GT(program.pid(), 0);
        const fs::path staging = mirror() / ".kestrun-conflicts/.staging";
        const bool reached = kestrun_test::wait_for(
            [&] { return bytes_below(staging) >= moment.staged_bytes || !program.running(); }, 60s, 5ms);
        ASSERT_TRUE(reached);
        ASSERT_TRUE(program.running()) << "the download ended before the moment came";
        if (moment.rclone_only) {
            kill_rclones_below(mirror());
            ASSERT_TRUE(kestrun_test::wait_for([&] { return !program.running(); }, 60s));
        } else {
            program.kill_group();
            kill_rclones_below(mirror());
        }
        expect_only_whole_copies();
        EXPECT_FALSE(initial_done());

        // The next start, without the limit, brings everything. A killed program indexed nothing, so the
        // next start is a first download again, marked done once everything is in; a program that
        // outlived its rclone indexed what arrived whole, and its next cycle fetches the rest.
        write_config(false);
        const auto next = cycle();
        ASSERT_EQ(next.exit_status, 0) << next.err << next.out;
        expect_only_whole_copies();
        EXPECT_EQ(user_files(mirror()), user_files(cloud()));
        EXPECT_EQ(initial_done(), !moment.rclone_only);
        EXPECT_EQ(sql("SELECT count(*) FROM mirror_index"), "5");
        EXPECT_EQ(files_left_in(staging), 0U);
    }
}

TEST_F(SafeWritesDrill, AFileSystemThatFillsUpLeavesNoPartFileAndNothingDone)
{
    Tmpfs small(root() / "small", "6m");
    if (!small.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root and mount rights)";
    mirror_ = root() / "small/GoogleDrive";
    for (unsigned i = 0; i < 4; ++i)
        write_file(
            cloud() / fmt::format("file-{}.bin", i), random_bytes(std::size_t { 2 } * 1024 * 1024, i + 7));
    write_config(false);

    const auto run = cycle();
    EXPECT_NE(run.exit_status, 0) << run.out;
    EXPECT_NE(run.err.find("sem espaço em disco"), std::string::npos) << run.err;
    expect_only_whole_copies();
    const auto arrived = user_files(mirror());
    EXPECT_LT(arrived.size(), 4U);
    EXPECT_FALSE(initial_done());
    // Only what arrived whole is indexed.
    EXPECT_EQ(sql("SELECT count(*) FROM mirror_index"), std::to_string(arrived.size()));
    EXPECT_EQ(files_left_in(mirror() / ".kestrun-conflicts/.staging"), 0U);
}

TEST_F(SafeWritesDrill, ACloudEditRightBeforeTheUploadBecomesAConflict)
{
    write_file(cloud() / "doc.txt", "first version");
    write_config(false);
    ASSERT_EQ(cycle().exit_status, 0);
    ASSERT_EQ(sql("SELECT count(*) FROM mirror_index"), "1");

    write_file(mirror() / "doc.txt", "edited here, and longer");
    // The edit lands after the cycle's listing, as the upload's own check runs.
    const fs::path marker = root() / "edited";
    stand_in("--files-from-raw",
        fmt::format("if [ ! -e '{0}' ]; then touch '{0}'; printf 'edited in the cloud meanwhile' > '{1}'; fi",
            marker.string(), (cloud() / "doc.txt").string()));
    const auto run = cycle();
    ASSERT_EQ(run.exit_status, 0) << run.err;
    ASSERT_TRUE(fs::exists(marker));

    EXPECT_EQ(kestrun_test::read_file(cloud() / "doc.txt"), "edited in the cloud meanwhile");
    EXPECT_EQ(kestrun_test::read_file(mirror() / "doc.txt"), "edited here, and longer");
    EXPECT_EQ(sql("SELECT relative_path || ':' || resolved FROM conflicts"), "doc.txt:0");
    const std::string copies = sql("SELECT local_copy || '|' || remote_copy FROM conflicts");
    const auto bar = copies.find('|');
    EXPECT_EQ(kestrun_test::read_file(copies.substr(0, bar)), "edited here, and longer");
    EXPECT_EQ(kestrun_test::read_file(copies.substr(bar + 1)), "edited in the cloud meanwhile");
}

TEST_F(SafeWritesDrill, AListingThatLeavesAFileOutNeverLetsAnUploadReplaceIt)
{
    write_file(cloud() / "a-dropped.txt", "the cloud's own version");
    write_file(cloud() / "z.txt", "z");
    write_file(mirror() / "a-dropped.txt", "a different local file");
    write_file(mirror() / "z.txt", "z");
    fs::last_write_time(mirror() / "z.txt", fs::last_write_time(cloud() / "z.txt"));
    write_config(true);
    // The cycle's listing exits 0 without the file; the upload's own check sees it.
    stand_in("--ignore-case", "", "grep -v '\"Path\":\"a-dropped.txt\"'");
    const auto run = cycle();
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(kestrun_test::read_file(cloud() / "a-dropped.txt"), "the cloud's own version");
    EXPECT_EQ(kestrun_test::read_file(mirror() / "a-dropped.txt"), "a different local file");

    // With a whole listing the next cycle compares the two and keeps both.
    stand_in("--never", "");
    ASSERT_EQ(cycle().exit_status, 0);
    EXPECT_EQ(kestrun_test::read_file(cloud() / "a-dropped.txt"), "the cloud's own version");
    EXPECT_EQ(kestrun_test::read_file(mirror() / "a-dropped.txt"), "a different local file");
    EXPECT_EQ(sql("SELECT relative_path FROM conflicts WHERE resolved = 0"), "a-dropped.txt");
}

} // namespace
