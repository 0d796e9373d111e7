/*
 * Checks where the program keeps its folders and what happens when they are created. Each test
 * shapes the sandbox's environment and home folder first and then calls resolve, because the paths
 * are worked out from the environment at that point. ensure_dirs is then judged by what it leaves
 * on disk: private modes, a warning or an error, and old folders under Kestrun moved or removed.
 * The last two tests cover how a path is recognised as a cloud folder and which folder is
 * preferred.
 */
#include <array>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrun/core/paths.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using kestrun_core::AppPaths;

namespace {

class PathsTest : public kestrun_test::SandboxTest {
protected:
    // Call this after the last set_env of a test, since later changes do not reach the returned
    // paths. The check is an EXPECT because gtest's fatal macros only work in functions that
    // return void.
    AppPaths resolve()
    {
        auto paths = AppPaths::resolve();
        EXPECT_TRUE(paths.has_value());
        return *paths;
    }
};

unsigned mode_of(const fs::path& path)
{
    // Zeroed, so that a failed stat yields mode 0, which no test here expects, rather than
    // leftover memory.
    struct stat info { };
    ::stat(path.c_str(), &info);
    // The mask drops the file type bits, which would otherwise make a folder's mode differ from
    // 0700.
    return info.st_mode & 0777;
}

} // namespace

TEST_F(PathsTest, ResolveFromEnvironment)
{
    // The three variables cover three cases: set, set but empty, and not set at all. Only the last
    // one falls back to the default below home.
    set_env("XDG_CONFIG_HOME", root().string() + "/cfg");
    set_env("XDG_DATA_HOME", "");
    set_env("XDG_CACHE_HOME", std::nullopt);
    const AppPaths paths = resolve();
    EXPECT_EQ(paths.home(), home());
    EXPECT_EQ(paths.config_dir(), root() / "cfg/kestrun-cloud-sync");
    EXPECT_EQ(paths.data_dir(), fs::path("kestrun-cloud-sync")); // set but empty: relative
    EXPECT_EQ(paths.cache_dir(), home() / ".cache/kestrun-cloud-sync");
    EXPECT_EQ(paths.logs_dir(), fs::path("kestrun-cloud-sync/logs"));
    // The Kestrun folder and the two mounts hang off home directly and take no notice of the XDG
    // variables.
    EXPECT_EQ(paths.app_root(), home() / "Kestrun");
    EXPECT_EQ(paths.config_file(), root() / "cfg/kestrun-cloud-sync/config.toml");
    EXPECT_EQ(paths.state_file(), fs::path("kestrun-cloud-sync/state.db"));
    EXPECT_EQ(paths.google_drive_mount(), home() / "GoogleDrive");
    EXPECT_EQ(paths.onedrive_mount(), home() / "OneDrive");
    EXPECT_EQ(paths.mirror_root(), home() / "Kestrun/Mirror");
    EXPECT_EQ(paths.offline_root(), home() / "Kestrun/Offline");
}

TEST_F(PathsTest, EmptyHomeFallsBackToUserDatabase)
{
    set_env("HOME", "");
    // Removed so that the configuration folder has to be derived from the home found in the user
    // database.
    set_env("XDG_CONFIG_HOME", std::nullopt);
    const passwd* entry = ::getpwuid(::getuid());
    // The entry is read through a pointer below, so a user without a database record must stop the
    // test here.
    ASSERT_NE(entry, nullptr);
    const AppPaths paths = resolve();
    EXPECT_EQ(paths.home(), fs::path(entry->pw_dir));
    EXPECT_EQ(paths.config_dir(), fs::path(entry->pw_dir) / ".config/kestrun-cloud-sync");
}

TEST_F(PathsTest, EnsureDirsCreatesPrivateFolders)
{
    const AppPaths paths = resolve();
    ASSERT_TRUE(paths.ensure_dirs().has_value());
    // All four folders must exist, but only the configuration and data folders are checked for
    // mode 0700 below.
    for (const auto& dir : { paths.config_dir(), paths.data_dir(), paths.cache_dir(), paths.logs_dir() })
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(mode_of(paths.config_dir()), 0700U);
    EXPECT_EQ(mode_of(paths.data_dir()), 0700U);
    // A second call on existing folders is no error.
    EXPECT_TRUE(paths.ensure_dirs().has_value());
}

TEST_F(PathsTest, ExistingFolderWhoseModeCannotChangeIsAWarning)
{
    // An immutable folder refuses a mode change even to root; a folder of another owner would do the
    // same for a plain user.
    const AppPaths paths = resolve();
    // Both folders start at 0755 so that ensure_dirs has a mode to tighten in each; one attempt
    // will fail and the other succeed.
    for (const auto& dir : { paths.config_dir(), paths.data_dir() }) {
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0755);
    }
    // True only if chattr ran and exited with 0. Setting the flag takes privileges and file system
    // support, so a plain user normally ends up in the skip below.
    const auto immutable = [&](const char* flag) {
        return kestrun_test::run_process(
                   { "chattr", flag, paths.config_dir().string() }, {}, std::chrono::seconds(10))
                   .exit_status
            == 0;
    };
    if (!immutable("+i"))
        GTEST_SKIP() << "this file system keeps no immutable flag";
    // Declared outside the block because the result and the log text are judged only after the
    // capture has ended and the flag is cleared.
    std::optional<kestrun_core::CoreResult<void>> ensured;
    std::string logged;
    {
        const kestrun_test::LogCapture log(root() / "log.txt", "warn");
        ensured = paths.ensure_dirs();
        // The text has to be fetched while the capture is still alive.
        logged = log.text();
    }
    const unsigned config_mode = mode_of(paths.config_dir());
    // The flag comes off before any other check that can end the test, since an immutable folder
    // left behind could not be emptied or deleted by the sandbox. The mode was read first, to show
    // what ensure_dirs left.
    ASSERT_TRUE(immutable("-i"));

    ASSERT_TRUE(ensured->has_value()) << ensured->error().display();
    // The mode is untouched, which proves that the call really met the refusal it reports as a
    // warning.
    EXPECT_EQ(config_mode, 0755U);
    EXPECT_NE(logged.find("não foi possível restringir a pasta a este usuário"), std::string::npos) << logged;
    EXPECT_NE(logged.find(paths.config_dir().string()), std::string::npos) << logged;
    // The other folders are still made private.
    EXPECT_EQ(mode_of(paths.data_dir()), 0700U);
    // The logs folder shows that the work went on after the warning.
    EXPECT_TRUE(fs::is_directory(paths.logs_dir()));
}

TEST_F(PathsTest, FileInPlaceOfCacheDirStopsBeforeLogsAndMigration)
{
    // A regular file sits where the cache folder belongs, so creating that folder fails with an
    // I/O error.
    write_file(cache_home() / "kestrun-cloud-sync", "not a folder");
    // An old folder that would be moved on success; it serves to show whether the migration ran.
    fs::create_directories(home() / "Kestrun/GoogleDrive");
    const AppPaths paths = resolve();
    const auto result = paths.ensure_dirs();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), kestrun_core::CoreError::Kind::Io);
    EXPECT_TRUE(result.error().display().starts_with("falha de I/O: "));
    // Neither later step may have begun: no logs folder, and the old folder still in its old
    // place. Making the logs folder or migrating before the cache folder would break these checks.
    EXPECT_FALSE(fs::exists(paths.logs_dir()));
    EXPECT_TRUE(fs::is_directory(home() / "Kestrun/GoogleDrive"));
    EXPECT_FALSE(fs::exists(home() / "GoogleDrive"));
}

TEST_F(PathsTest, LegacyFoldersMoveAndEmptyOnesGo)
{
    // Three cases in one tree: GoogleDrive has no counterpart in home and moves, OneDrive has one
    // and stays, and the empty Mirror and Offline folders are removed.
    write_file(home() / "Kestrun/GoogleDrive/doc.txt", "hello");
    write_file(home() / "Kestrun/OneDrive/legacy.txt", "old");
    write_file(home() / "OneDrive/current.txt", "new");
    fs::create_directories(home() / "Kestrun/Mirror");
    fs::create_directories(home() / "Kestrun/Offline");
    const AppPaths paths = resolve();
    ASSERT_TRUE(paths.ensure_dirs().has_value());
    EXPECT_EQ(kestrun_test::read_file(home() / "GoogleDrive/doc.txt"), "hello");
    EXPECT_FALSE(fs::exists(home() / "Kestrun/GoogleDrive"));
    // OneDrive exists in both places: nothing moves, so the legacy folder is not empty and stays.
    EXPECT_EQ(kestrun_test::read_file(home() / "Kestrun/OneDrive/legacy.txt"), "old");
    EXPECT_EQ(kestrun_test::read_file(home() / "OneDrive/current.txt"), "new");
    EXPECT_FALSE(fs::exists(home() / "Kestrun/Mirror"));
    EXPECT_FALSE(fs::exists(home() / "Kestrun/Offline"));
    // The parent survives because the OneDrive folder that did not move is still inside it.
    EXPECT_TRUE(fs::is_directory(home() / "Kestrun"));
}

TEST_F(PathsTest, EmptyLegacyTreeDisappearsInOneCall)
{
    fs::create_directories(home() / "Kestrun/Mirror");
    fs::create_directories(home() / "Kestrun/Offline");
    ASSERT_TRUE(resolve().ensure_dirs().has_value());
    // The parent can only go once its children are gone, so the removal has to work from the
    // inside out within the single call.
    EXPECT_FALSE(fs::exists(home() / "Kestrun"));
}

TEST_F(PathsTest, ManagedCloudFolderComparesWholeComponents)
{
    fs::create_directories(home() / "GoogleDrive/Docs");
    fs::create_directories(home() / "OneDrive");
    // Its text begins with the whole of the managed path, so a plain prefix comparison would
    // wrongly accept it.
    fs::create_directories(home() / "GoogleDrive2");
    fs::create_symlink(home() / "OneDrive", home() / "link-to-onedrive");
    const AppPaths paths = resolve();
    struct Row {
        const char* name;
        fs::path path;
        bool managed;
    };
    // Only the two cloud folders themselves count, not what lies inside them, however the path is
    // spelled and also through a link. In the last row, cancelling "missing/.." as text would give
    // GoogleDrive, but "missing" is not on disk, so the answer is no.
    const std::array rows {
        Row { "google drive", home() / "GoogleDrive", true },
        Row { "trailing slash", fs::path(home().string() + "/GoogleDrive/"), true },
        Row { "doubled slash", fs::path(home().string() + "//GoogleDrive"), true },
        Row { "symlink to onedrive", home() / "link-to-onedrive", true },
        Row { "missing onedrive spelled with dot", fs::path(home().string() + "/./OneDrive"), true },
        Row { "sibling with suffix", home() / "GoogleDrive2", false },
        Row { "folder inside", home() / "GoogleDrive/Docs", false },
        Row { "home itself", home(), false },
        Row { "dot-dot out of a missing folder", home() / "GoogleDrive/missing/..", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(paths.is_managed_cloud_folder(row.path), row.managed);
    }
}

TEST_F(PathsTest, PreferredFolderIsTheFirstCloudFolderOnDisk)
{
    struct Row {
        const char* name;
        bool google_folder;
        bool google_file;
        bool onedrive_folder;
        bool onedrive_link;
        const char* expected; // relative to home, "" for home itself
    };
    // GoogleDrive wins when both exist. A regular file of that name is passed over, a link to a
    // folder is as good as a folder, and with neither the answer is home.
    static constexpr std::array rows {
        Row { "both folders", true, false, true, false, "GoogleDrive" },
        Row { "only onedrive", false, false, true, false, "OneDrive" },
        Row { "a file named GoogleDrive", false, true, false, false, "" },
        Row { "a file named GoogleDrive and onedrive as a link", false, true, false, true, "OneDrive" },
        Row { "neither", false, false, false, false, "" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty slate, since the rows share one home. remove_all deletes a
        // link itself and not the folder it points to, so "elsewhere" is removed separately.
        fs::remove_all(home() / "GoogleDrive");
        fs::remove_all(home() / "OneDrive");
        fs::remove_all(home() / "elsewhere");
        if (row.google_folder)
            fs::create_directories(home() / "GoogleDrive");
        if (row.google_file)
            write_file(home() / "GoogleDrive", "not a folder");
        if (row.onedrive_folder)
            fs::create_directories(home() / "OneDrive");
        if (row.onedrive_link) {
            fs::create_directories(home() / "elsewhere");
            fs::create_directory_symlink(home() / "elsewhere", home() / "OneDrive");
        }
        // Joining an empty name would add a trailing slash, and that path compares unequal to
        // home, so the empty case is handled apart.
        const fs::path expected = *row.expected == '\0' ? home() : home() / row.expected;
        EXPECT_EQ(resolve().preferred_folder(), expected);
        // Asking for the preferred folder must not create one: GoogleDrive may exist only if this
        // row made it.
        EXPECT_FALSE(fs::exists(home() / "GoogleDrive") && !row.google_folder && !row.google_file);
    }
}
