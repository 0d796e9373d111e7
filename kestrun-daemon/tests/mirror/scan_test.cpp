/*
 * Runs the mirror's scan of the local folder against real trees built in a sandbox. walk_local
 * maps each listed file's path, relative to the root, to its size and time; walk_local_tree also
 * names the folders entered, and has_any_file answers for the same selection whether anything
 * would be listed. Many tests start from build_tree, which mixes files to list with entries to
 * leave out. They check the resulting keys and, where a skipped entry must be reported, the
 * captured log. The last tests cover single-file metadata, remote names and the mount table.
 */
#include "mirror/scan.hpp"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "kestrun/rclone/mount.hpp"
#include "mirror_support.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun_cloud_syncd::mirror::LocalMap;

// Sorted, so that a comparison does not depend on the map's own order. Sorting is by byte, which
// puts capitals first: expected lists must have "Fotos/c.jpg" before "top.txt".
std::vector<std::string> keys_of(const LocalMap& map)
{
    std::vector<std::string> keys;
    for (const auto& [key, file] : map)
        keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

class ScanTest : public kestrun_test::SandboxTest {
protected:
    // The base class goes first, since the log file is placed under the sandbox's root(). TearDown
    // runs the other way round and ends the capture while the sandbox still stands.
    void SetUp() override
    {
        SandboxTest::SetUp();
        log_ = std::make_unique<mirror_test::LogCapture>(root() / "scan.log");
    }
    void TearDown() override
    {
        log_.reset();
        SandboxTest::TearDown();
    }

    [[nodiscard]] fs::path mirror() const { return root() / "mirror"; }

    // A tree with every kind of entry the scan must leave out, beside the files it must list.
    void build_tree()
    {
        write_file(mirror() / "Docs/a.txt", "alpha");
        write_file(mirror() / "Docs/sub/deep/b.txt", "bravo!");
        write_file(mirror() / "top.txt", "top");
        write_file(mirror() / "Fotos/c.jpg", "c");
        // The conflict folder is planted both below Docs and in the root, as it must be left out
        // at any depth.
        write_file(mirror() / "Docs/.kestrun-conflicts/1-x/local/x.txt", "x");
        write_file(mirror() / ".kestrun-conflicts/1-a.txt/local/a.txt", "old");
        write_file(mirror() / "Docs/.DS_Store", "noise");
        // Capitals on purpose: noise files are recognised in any case.
        write_file(mirror() / "Docs/sub/THUMBS.DB", "noise");
        write_file(mirror() / "Docs/.Trash-1000/files/t.txt", "trash");
        write_file(mirror() / "Cofre Pessoal/s.txt", "vault");
        write_file(mirror() / "Docs/old.txt", "old");
        // A day before 1970. The negative time must not keep the file out of the list.
        mirror_test::set_mtime(mirror() / "Docs/old.txt", -86400);
        // The byte 0xff cannot occur in UTF-8, so this name is invalid. The escape ends at the
        // dot, which is not a hex digit.
        write_file(mirror() / std::string("Docs/bad\xff.txt"), "bad");
        write_file(root() / "outside/secret.txt", "secret");
        // Three links in all: to a file, to a folder, and one directly in the root. Following
        // either folder link would bring in secret.txt from outside the mirror.
        fs::create_symlink(mirror() / "Docs/a.txt", mirror() / "Docs/link-file");
        fs::create_directory_symlink(root() / "outside", mirror() / "Docs/link-dir");
        fs::create_directory_symlink(root() / "outside", mirror() / "Linked");
        // Opening a FIFO for reading can block until a writer comes, so a scan that opened it
        // could hang the test.
        ASSERT_EQ(::mkfifo((mirror() / "Docs/pipe").c_str(), 0600), 0);
    }

    // Held by pointer so that it can start after the sandbox is set up and end before it is torn
    // down.
    std::unique_ptr<mirror_test::LogCapture> log_;
};

TEST_F(ScanTest, ListsRegularFilesAndLeavesEverythingElseOut)
{
    build_tree();
    mirror_test::set_mtime(mirror() / "Docs/a.txt", 1'700'000'000);
    const auto map = kestrun_cloud_syncd::mirror::walk_local(mirror(), true, {});
    // Five files remain of the whole tree. Docs/old.txt, dated before 1970, is among them.
    EXPECT_EQ(keys_of(map),
        (std::vector<std::string> {
            "Docs/a.txt", "Docs/old.txt", "Docs/sub/deep/b.txt", "Fotos/c.jpg", "top.txt" }));
    const auto& alpha = map.at("Docs/a.txt");
    EXPECT_EQ(alpha.size, 5U);
    EXPECT_EQ(alpha.mtime, 1'700'000'000);

    // One line for each of the three links, the one to a regular file included.
    EXPECT_EQ(log_->count("symlink ignorado no espelho"), 3U);
    EXPECT_NE(log_->text().find("Docs/link-dir"), std::string::npos);
    EXPECT_EQ(log_->count("Cofre Pessoal ignorado no espelho"), 1U);
    EXPECT_EQ(log_->count("nome não UTF-8 ignorado no espelho"), 1U);
    EXPECT_NE(log_->text().find("kestrun_cloud_syncd::mirror"), std::string::npos);
}

// What cannot be carried to the cloud is named, not passed over in silence: a FIFO, a socket, a device
// node; none is listed, read or opened.
TEST_F(ScanTest, FifosSocketsAndDeviceNodesAreNamed)
{
    write_file(mirror() / "Docs/a.txt", "alpha");
    ASSERT_EQ(::mkfifo((mirror() / "Docs/pipe").c_str(), 0600), 0);
    // Making a device node needs a privilege (CAP_MKNOD on Linux); without it the test fails here.
    ASSERT_EQ(::mknod((mirror() / "Docs/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (mirror() / "Docs/sock").string();
    // Strictly shorter, so that at least one zero of the cleared address remains after the copied
    // path as its end.
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    // Binding alone creates the socket's entry in the folder; nothing has to listen on it.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    const auto map = kestrun_cloud_syncd::mirror::walk_local(mirror(), true, {});
    ::close(sock);
    EXPECT_EQ(keys_of(map), std::vector<std::string> { "Docs/a.txt" });
    // The three kinds share one message, so the names are looked for separately below.
    EXPECT_EQ(log_->count("arquivo especial ignorado no espelho"), 3U);
    for (const char* name : { "Docs/pipe", "Docs/null", "Docs/sock" })
        EXPECT_NE(log_->text().find(name), std::string::npos) << name;
}

TEST_F(ScanTest, FolderSelectionPicksTopLevelFoldersInAnyCase)
{
    build_tree();
    // expected must be in the byte order that keys_of produces.
    struct Row {
        const char* name;
        bool sync_all;
        std::vector<std::string> folders;
        std::vector<std::string> expected;
    };
    // Names are matched without regard to case or to slashes around them, so "DOCS" and "/Fotos/"
    // pick Docs and Fotos. With sync_all set the list has no effect: "docs" alone still leaves
    // Fotos in.
    const std::array rows {
        // A file directly in the root is in scope whatever the selection.
        Row { "one folder, other case", false, { "docs" },
            { "Docs/a.txt", "Docs/old.txt", "Docs/sub/deep/b.txt", "top.txt" } },
        Row { "two folders", false, { "DOCS", "/Fotos/" },
            { "Docs/a.txt", "Docs/old.txt", "Docs/sub/deep/b.txt", "Fotos/c.jpg", "top.txt" } },
        Row { "nothing chosen", false, {}, { "top.txt" } },
        Row { "a folder that is not there", false, { "Musica" }, { "top.txt" } },
        Row { "everything", true, { "docs" },
            { "Docs/a.txt", "Docs/old.txt", "Docs/sub/deep/b.txt", "Fotos/c.jpg", "top.txt" } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto map = kestrun_cloud_syncd::mirror::walk_local(mirror(), row.sync_all, row.folders);
        EXPECT_EQ(keys_of(map), row.expected);
        // Must agree with the walk for the same selection. As top.txt is in scope in every row,
        // the answer here is true each time.
        EXPECT_EQ(kestrun_cloud_syncd::mirror::has_any_file(mirror(), row.sync_all, row.folders),
            !row.expected.empty());
    }
}

TEST_F(ScanTest, TheTreeScanNamesTheFoldersItEntered)
{
    build_tree();
    // Folders without files: the first is chosen and must be named with its inner folder, while
    // Unchosen must not appear.
    fs::create_directories(mirror() / "Empty/inner");
    fs::create_directories(mirror() / "Unchosen/x");
    const auto tree = kestrun_cloud_syncd::mirror::walk_local_tree(mirror(), false, { "Docs", "Empty" });
    // The tree scan must list the same files as the plain walk given the same selection.
    EXPECT_EQ(keys_of(tree.files),
        keys_of(kestrun_cloud_syncd::mirror::walk_local(mirror(), false, { "Docs", "Empty" })));
    // Copied out and sorted for the same reason as in keys_of. The root itself is not among the
    // names.
    std::vector<std::string> folders(tree.folders.begin(), tree.folders.end());
    std::sort(folders.begin(), folders.end());
    // Links, hidden and unchosen folders are not entered, so not named; an empty folder is.
    EXPECT_EQ(
        folders, (std::vector<std::string> { "Docs", "Docs/sub", "Docs/sub/deep", "Empty", "Empty/inner" }));
}

TEST_F(ScanTest, ARootThatIsALinkIsNotRead)
{
    write_file(root() / "outside/secret.txt", "secret");
    // The mirror folder itself is the link, and a regular file lies behind it. Following the link
    // would make all three checks fail.
    fs::create_directory_symlink(root() / "outside", mirror());
    EXPECT_TRUE(kestrun_cloud_syncd::mirror::walk_local(mirror(), true, {}).empty());
    EXPECT_FALSE(kestrun_cloud_syncd::mirror::has_any_file(mirror(), true, {}));
    EXPECT_TRUE(kestrun_cloud_syncd::mirror::walk_local_tree(mirror(), true, {}).folders.empty());
}

TEST_F(ScanTest, MissingRootAndEmptyTreesGiveNothing)
{
    // A root that does not exist counts as empty and is no error.
    EXPECT_TRUE(kestrun_cloud_syncd::mirror::walk_local(root() / "absent", true, {}).empty());
    EXPECT_FALSE(kestrun_cloud_syncd::mirror::has_any_file(root() / "absent", true, {}));

    // Only entries the scan skips.
    write_file(mirror() / ".kestrun-conflicts/1-a/local/a.txt", "a");
    write_file(mirror() / "Docs/.directory", "noise");
    write_file(root() / "outside/secret.txt", "secret");
    fs::create_directory_symlink(root() / "outside", mirror() / "Docs/link");
    // Files do exist on disk now, but each is noise, a conflict copy or behind a link, so the tree
    // counts as empty.
    EXPECT_TRUE(kestrun_cloud_syncd::mirror::walk_local(mirror(), true, {}).empty());
    EXPECT_FALSE(kestrun_cloud_syncd::mirror::has_any_file(mirror(), true, {}));

    // A single file two folders down is enough to turn the answer, so has_any_file has to descend
    // too.
    write_file(mirror() / "Docs/deeper/new.txt", "n");
    EXPECT_TRUE(kestrun_cloud_syncd::mirror::has_any_file(mirror(), true, {}));
}

TEST_F(ScanTest, DeepTreesAreWalkedWithoutRecursion)
{
    // Built one level at a time from descriptors: the whole path is longer than most tools accept.
    fs::create_directories(mirror());
    kestrun_core::UniqueFd folder(::open(mirror().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string relative;
    for (int depth = 0; depth < 600; ++depth) {
        ASSERT_EQ(::mkdirat(folder.get(), "d", 0700), 0);
        // openat runs before reset closes the old descriptor, so the parent is still open when its
        // child is looked up. At most two folder descriptors are open at once.
        folder.reset(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Fatal, since the next round creates its folder through this descriptor.
        ASSERT_TRUE(folder.valid());
        relative += "d/";
    }
    kestrun_core::UniqueFd leaf(::openat(folder.get(), "leaf.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(leaf.valid());
    const auto map = kestrun_cloud_syncd::mirror::walk_local(mirror(), true, {});
    ASSERT_EQ(map.size(), 1U);
    // The key must come back whole: 600 times "d/" is 1200 characters, and leaf.txt adds 8.
    EXPECT_EQ(map.begin()->first, relative + "leaf.txt");
}

TEST_F(ScanTest, DoesNotEnterAnotherFileSystem)
{
    write_file(mirror() / "Docs/a.txt", "a");
    mirror_test::TmpfsMount mounted(mirror() / "Docs/mounted");
    // Mounting needs rights the test may lack, and without the mount there is no border to check.
    if (!mounted.mounted())
        GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    // Written after mounting, so the file lies on the tmpfs and not in the folder beneath it.
    write_file(mirror() / "Docs/mounted/inside.txt", "inside");
    const auto map = kestrun_cloud_syncd::mirror::walk_local(mirror(), true, {});
    EXPECT_EQ(keys_of(map), std::vector<std::string> { "Docs/a.txt" });
    EXPECT_EQ(log_->count("ponto de montagem ignorado no espelho"), 1U);
}

TEST_F(ScanTest, WalkFromASubfolderKeepsPathsRelativeToTheRoot)
{
    build_tree();
    LocalMap map;
    // The walk starts below Docs although only Fotos is chosen: the selection is not applied to a
    // start inside a subfolder. The key still begins with "Docs/", not with the start folder.
    kestrun_cloud_syncd::mirror::walk_local_rec(mirror(), mirror() / "Docs/sub", false, { "Fotos" }, map);
    EXPECT_EQ(keys_of(map), std::vector<std::string> { "Docs/sub/deep/b.txt" });
    // A start outside the root adds nothing and leaves the caller's map as it was, with its one
    // entry.
    kestrun_cloud_syncd::mirror::walk_local_rec(mirror(), root() / "outside", true, {}, map);
    EXPECT_EQ(map.size(), 1U);
}

TEST_F(ScanTest, FileMetaReadsRegularFilesOnly)
{
    write_file(root() / "f.txt", "12345");
    mirror_test::set_mtime(root() / "f.txt", 42);
    write_file(root() / "old.txt", "x");
    mirror_test::set_mtime(root() / "old.txt", -5);
    fs::create_symlink(root() / "f.txt", root() / "link");
    const auto meta = kestrun_cloud_syncd::mirror::file_meta(root() / "f.txt");
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->size, 5U);
    EXPECT_EQ(meta->mtime, 42);
    // A time before 1970 is still a time: such a file is mirrored like any other.
    const auto old = kestrun_cloud_syncd::mirror::file_meta(root() / "old.txt");
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->mtime, -5);
    // The link is not followed, though its target is a regular file. A folder and a missing path
    // give no value either.
    EXPECT_FALSE(kestrun_cloud_syncd::mirror::file_meta(root() / "link"));
    EXPECT_FALSE(kestrun_cloud_syncd::mirror::file_meta(root()));
    EXPECT_FALSE(kestrun_cloud_syncd::mirror::file_meta(root() / "absent"));
}

// The remote may be given with or without its colon; the result is the same, never "gd::a/b.txt".
TEST(MirrorNamesTest, RemoteSpecPutsOneColonBetween)
{
    EXPECT_EQ(kestrun_cloud_syncd::mirror::remote_spec("gd", "a/b.txt"), "gd:a/b.txt");
    EXPECT_EQ(kestrun_cloud_syncd::mirror::remote_spec("gd:", "a/b.txt"), "gd:a/b.txt");
}

// Apart from ScanTest because these checks need the sandbox but no captured log.
class MountPointTest : public kestrun_test::SandboxTest { };

TEST_F(MountPointTest, OnlyAMountedFolderCounts)
{
    fs::create_directories(root() / "plain");
    EXPECT_FALSE(kestrun_rclone::in_mount_table(root() / "plain"));
    {
        mirror_test::TmpfsMount mounted(root() / "mounted");
        // Where mounting is not allowed only this check drops out; the others need no mount of
        // their own.
        if (mounted.mounted()) {
            EXPECT_TRUE(kestrun_rclone::in_mount_table(root() / "mounted"));
        }
    }
    // Read from the mount table in this process: no tool on PATH is needed.
    set_env("PATH", bin_dir().string());
    EXPECT_TRUE(kestrun_rclone::in_mount_table("/"));
    // A path that does not exist gives false, not an error.
    EXPECT_FALSE(kestrun_rclone::in_mount_table(root() / "missing"));
}

} // namespace
