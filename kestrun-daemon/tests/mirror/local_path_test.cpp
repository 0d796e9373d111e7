/*
 * Runs safe_local_path against a real folder tree in a sandbox and checks both what it answers and
 * what it leaves on disk. The fixture gives each test an existing root, mirror(), and a sibling
 * folder, outside(), holding one known file. The refusal tests look at the tree again after the
 * calls, because a refusal that had already created or changed something would still be a failure.
 * The success tests use the returned folder descriptor and name the way a writer would, and check
 * the created folders through the ordinary path.
 */
#include "mirror/local_path.hpp"

#include <array>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "mirror_support.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun_cloud_syncd::mirror::MissingFolders;
using kestrun_cloud_syncd::mirror::safe_local_path;
using kestrun_cloud_syncd::mirror::TargetKind;

class LocalPathTest : public kestrun_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        fs::create_directories(mirror());
        write_file(outside() / "secret.txt", "secret");
    }

    [[nodiscard]] fs::path mirror() const { return root() / "mirror"; }
    [[nodiscard]] fs::path outside() const { return root() / "outside"; }
};

TEST_F(LocalPathTest, RefusesEveryWayOutOfTheRoot)
{
    // Both folder links lead to a folder that exists, so following one would work and leave its
    // trace in outside(). A dangling link could fail for the wrong reason.
    fs::create_directory_symlink(outside(), mirror() / "Docs");
    write_file(mirror() / "Real/file.txt", "x");
    fs::create_directory_symlink(outside(), mirror() / "Real/Inner");
    fs::create_symlink(outside() / "secret.txt", mirror() / "Real/link.txt");
    fs::create_directories(mirror() / "Real/folder.txt");
    // Has to outlive the loop and the last check of this test, since its destructor takes the
    // mount away. Without the right to mount, the folder stays an ordinary one and the rows on it
    // are passed over.
    mirror_test::TmpfsMount mounted(mirror() / "Mounted");

    struct Row {
        const char* name;
        const char* relative;
        TargetKind kind;
        const char* message;
    };
    static constexpr std::array kRows {
        Row { "symlinked parent", "Docs/new.txt", TargetKind::File, "recusando seguir symlink no caminho: " },
        Row { "symlinked folder deeper down", "Real/Inner/C/d.txt", TargetKind::File,
            "recusando seguir symlink no caminho: " },
        Row { "symlinked target", "Real/link.txt", TargetKind::File, "recusando gravar sobre symlink: " },
        Row {
            "symlinked folder target", "Docs", TargetKind::Folder, "recusando seguir symlink no caminho: " },
        Row { "target is a folder", "Real/folder.txt", TargetKind::File,
            "recusando gravar sobre algo que não é um arquivo comum: " },
        Row { "a file on the way", "Real/file.txt/x.txt", TargetKind::File, "não é uma pasta: " },
        Row { "dot-dot", "../escape.txt", TargetKind::File, "caminho remoto recusado (travessia): " },
        Row { "dot-dot deeper", "Real/../../escape.txt", TargetKind::File,
            "caminho remoto recusado (travessia): " },
        Row { "empty segment", "Real//x.txt", TargetKind::File, "caminho remoto recusado (travessia): " },
        Row { "leading slash", "/Real/x.txt", TargetKind::File, "caminho remoto recusado (travessia): " },
        Row { "mount point on the way", "Mounted/x.txt", TargetKind::File,
            "recusando atravessar ponto de montagem: " },
        Row { "mount point as folder", "Mounted", TargetKind::Folder,
            "recusando atravessar ponto de montagem: " },
    };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        if (std::string_view(row.relative).starts_with("Mounted") && !mounted.mounted())
            continue;
        // Create is the more permissive setting, so a refusal here comes from the path itself and
        // not from a folder that may not be made.
        const auto result = safe_local_path(mirror(), row.relative, row.kind, MissingFolders::Create);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().message().starts_with(row.message)) << result.error().message();
    }
    // The rows share one tree, so one look after the loop covers them together. Both dot-dot rows
    // would land on the same file: mirror/../escape.txt and mirror/Real/../../escape.txt are each
    // root/escape.txt.
    EXPECT_EQ(mirror_test::files_below(outside()), std::vector<std::string> { "secret.txt" });
    EXPECT_EQ(kestrun_test::read_file(outside() / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(root() / "escape.txt"));
    if (mounted.mounted()) {
        EXPECT_TRUE(fs::is_empty(mirror() / "Mounted"));
    }
}

TEST_F(LocalPathTest, CreatesMissingFoldersAndHandsBackTheParent)
{
    auto made = safe_local_path(mirror(), "a/b/c/new.txt", TargetKind::File, MissingFolders::Create);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_EQ(made->path, mirror() / "a/b/c/new.txt");
    EXPECT_EQ(made->name, "new.txt");
    EXPECT_FALSE(made->exists);
    EXPECT_TRUE(fs::is_directory(mirror() / "a/b/c"));
    // Opening relative to the returned descriptor shows that it stands for a/b/c. O_EXCL makes the
    // open fail if the lookup had already created the file itself.
    const kestrun_core::UniqueFd file(
        ::openat(made->folder.get(), made->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    EXPECT_TRUE(fs::is_regular_file(mirror() / "a/b/c/new.txt"));

    // Refuse is enough now that a/b/c exists: it forbids making folders, not using them.
    const auto again = safe_local_path(mirror(), "a/b/c/new.txt", TargetKind::File, MissingFolders::Refuse);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_TRUE(again->exists);

    // Names are used as listed: blanks at either end, ":" and "\\" stay where they are.
    const auto exact = safe_local_path(mirror(), " a:b /c\\d.txt ", TargetKind::File, MissingFolders::Create);
    ASSERT_TRUE(exact.has_value()) << exact.error().message();
    EXPECT_EQ(exact->path, mirror() / " a:b " / "c\\d.txt ");
    EXPECT_EQ(exact->name, "c\\d.txt ");
    EXPECT_TRUE(fs::is_directory(mirror() / " a:b "));

    // For a folder target the last segment is created as well, and no name is left over to open
    // inside it.
    const auto folder = safe_local_path(mirror(), "x/y", TargetKind::Folder, MissingFolders::Create);
    ASSERT_TRUE(folder.has_value()) << folder.error().message();
    EXPECT_TRUE(fs::is_directory(mirror() / "x/y"));
    EXPECT_TRUE(folder->name.empty());
}

TEST_F(LocalPathTest, RefusesToCreateWhenNotAllowed)
{
    // Neither missing level may appear, so the check on "new" also covers "new/deeper".
    const auto result
        = safe_local_path(mirror(), "new/deeper/f.txt", TargetKind::File, MissingFolders::Refuse);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(fs::exists(mirror() / "new"));
    const auto no_root
        = safe_local_path(root() / "absent", "f.txt", TargetKind::File, MissingFolders::Refuse);
    EXPECT_FALSE(no_root.has_value());
    EXPECT_FALSE(fs::exists(root() / "absent"));
}

TEST_F(LocalPathTest, TheRootItselfMayBeALink)
{
    // Links are refused below the root only; the root is taken as given, and d is made in the
    // folder the link leads to.
    fs::create_directory_symlink(mirror(), root() / "link-to-mirror");
    const auto result
        = safe_local_path(root() / "link-to-mirror", "d/f.txt", TargetKind::File, MissingFolders::Create);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(fs::is_directory(mirror() / "d"));
}

} // namespace
