/*
 * Covers the handling of remote paths, the text form of byte counts and the size of a folder on
 * disk. The path tests build on one another: first the normal form, then the checks that work on
 * it, then the joins that place a remote path below a local base. The two joins refuse a bad path
 * with an error, while pin_local_path drops the bad segments and still gives an answer. The size
 * tests create real links, pipes, closed folders and huge sparse files, so some of them skip or
 * stop early where the system does not allow that.
 */
#include <array>
#include <clocale>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrun/core/pin.hpp"
#include "support/locale.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using kestrun_core::CoreError;

TEST(RemotePath, Normalize)
{
    struct Row {
        const char* name;
        std::string_view input;
        std::string_view expected;
    };
    // The rows fix the order of steps: trim blanks, trim slashes, then turn backslashes into
    // slashes. "\a\b\" keeps its outer slashes because they are still backslashes when slashes are
    // trimmed, and "/ /" leaves a blank because blanks are not trimmed a second time. Blanks
    // follow Unicode white space, which includes U+00A0 and U+3000 but neither U+FEFF nor U+200B.
    static const std::array rows {
        Row { "slashes and blanks around two segments", "  /Docs/a.txt/ ", "Docs/a.txt" },
        Row { "only slashes inside blanks", "  ///  ", "" },
        Row { "empty", "", "" },
        Row { "blank between slashes stays", "/ /", " " },
        Row { "backslashes at both ends become slashes", "\\a\\b\\", "/a/b/" },
        Row { "interior run of slashes stays", "a//b", "a//b" },
        Row { "tab and newline", "\tDocs/x\n", "Docs/x" },
        Row { "no-break space and ideographic space", "\u00A0Docs\u3000", "Docs" },
        Row { "em space and line separator", "\u2003Docs\u2028", "Docs" },
        Row { "byte order mark is not white space", "\uFEFFDocs", "\uFEFFDocs" },
        Row { "zero width space is not white space", "\u200BDocs", "\u200BDocs" },
        Row { "blanks inside names stay", " Meus Documentos/Relatório 1.pdf ",
            "Meus Documentos/Relatório 1.pdf" },
        Row { "ill-formed byte is kept", "\xFF/a/", "\xFF/a" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrun_core::normalize_remote_path(row.input), row.expected);
    }
}

// A plain path is one the normal form surely leaves alone; anything that could change is never plain.
TEST(RemotePath, PlainPathIsItsOwnNormalForm)
{
    struct Row {
        const char* name;
        std::string_view input;
        bool plain;
    };
    // The check may say no too often but not yes. "Relatório é" is its own normal form, yet it is
    // refused because it ends in a character outside ASCII, as a wide blank would be.
    static const std::array rows {
        Row { "two segments", "Docs/a.txt", true },
        Row { "blanks and accents inside", "Meus Documentos/Relatório 1.pdf", true },
        Row { "interior run of slashes", "a//b", true },
        Row { "one character", "a", true },
        Row { "empty", "", false },
        Row { "blank at the start", " Docs", false },
        Row { "newline at the end", "Docs\n", false },
        Row { "slash at either end", "/Docs/", false },
        Row { "backslash inside", "a\\b", false },
        Row { "no-break space at the start", "\u00A0Docs", false },
        Row { "accent at the end", "Relatório é", false },
        Row { "delete character at the start", "\177Docs", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrun_core::is_plain_remote_path(row.input), row.plain);
        // Only this direction is promised, so rows that are not plain make no claim about their
        // normal form.
        if (row.plain) {
            EXPECT_EQ(kestrun_core::normalize_remote_path(row.input), row.input);
        }
    }
}

TEST(RemotePath, SafeRelativePath)
{
    struct Row {
        const char* name;
        // A string_view with the sv suffix carries the length, so a NUL inside the text reaches
        // the function; a plain C string would end there and the row would test just "a".
        std::string_view input;
        bool safe;
    };
    // The check runs on the normal form, which explains the less obvious rows: " /Docs/a.txt/ "
    // loses its outer slashes and passes, while "\a" becomes "/a", whose first segment is empty,
    // and fails. Any colon or NUL is refused, as is a segment that is exactly "." or ".."; "..."
    // and "a..b" are ordinary names.
    static const std::array rows {
        Row { "empty", "", false },
        Row { "root", "/", false },
        Row { "dot", ".", false },
        Row { "dot dot", "..", false },
        Row { "blanks only", "   ", false },
        Row { "empty interior segment", "a//b", false },
        Row { "dot dot through backslash", "..\\x", false },
        Row { "dot dot in the middle through backslashes", "a\\..\\b", false },
        Row { "dot dot at the end", "a/..", false },
        Row { "dot segment", "a/./b", false },
        Row { "leading backslash gives an empty segment", "\\a", false },
        Row { "drive letter", "c:d", false },
        Row { "colon in a deeper segment", "a/b:c/d", false },
        Row { "NUL", "a\0b"sv, false },
        Row { "plain two segments with spaces", "Meus Documentos/Plano de aula.txt", true },
        Row { "surrounding slashes and blanks", " /Docs/a.txt/ ", true },
        Row { "three dots is a name", "...", true },
        Row { "dots inside a name", "a..b/c.", true },
        Row { "accented name", "Relatórios/Março.pdf", true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrun_core::is_safe_relative_path(row.input), row.safe);
    }
}

TEST(RemotePath, ConfinedJoin)
{
    const fs::path base = "/home/ana/GoogleDrive";
    struct Row {
        const char* name;
        std::string_view input;
        const char* expected; // nullptr: refused
    };
    // An absolute-looking path is not refused: "/etc/passwd" has the normal form "etc/passwd" and
    // lands below the base. A path with ".." is refused even where the climb might end inside the
    // base.
    static const std::array rows {
        Row { "normal form appended", " /Docs/a.txt/ ", "/home/ana/GoogleDrive/Docs/a.txt" },
        Row { "backslashes become folders", "Docs\\b.txt", "/home/ana/GoogleDrive/Docs/b.txt" },
        Row { "absolute-looking path stays below", "/etc/passwd", "/home/ana/GoogleDrive/etc/passwd" },
        Row { "climbing out", "../etc", nullptr },
        Row { "climbing out in the middle", "Docs/../../etc", nullptr },
        Row { "climbing out through backslashes", "..\\..\\etc", nullptr },
        Row { "empty", "", nullptr },
        Row { "root only", "/", nullptr },
        Row { "colon", "C:/Windows", nullptr },
        Row { "NUL", "a\0/etc"sv, nullptr },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto joined = kestrun_core::confined_join(base, row.input);
        if (row.expected == nullptr) {
            ASSERT_FALSE(joined.has_value());
            EXPECT_EQ(joined.error().kind(), CoreError::Kind::Message);
            // The message repeats the input as it was given, not its normal form, and includes any
            // NUL because it is compared as a std::string.
            EXPECT_EQ(
                joined.error().display(), "caminho remoto recusado (travessia): " + std::string(row.input));
            // A refused row has no path to look at, so the checks below must not be reached.
            continue;
        }
        ASSERT_TRUE(joined.has_value()) << joined.error().display();
        EXPECT_EQ(*joined, fs::path(row.expected));
        // Strictly below: the base is a proper prefix and nothing after it climbs.
        const fs::path relative = joined->lexically_relative(base);
        EXPECT_FALSE(relative.empty());
        EXPECT_NE(*relative.begin(), "..");
        // The result is already in its simplest form, with no "." or ".." left for the file system
        // to interpret later.
        EXPECT_EQ(joined->lexically_normal(), *joined);
    }
}

TEST(RemotePath, ExactJoinKeepsListedNamesByteForByte)
{
    const fs::path base = "/home/ana/GoogleDrive";
    struct Row {
        const char* name;
        std::string_view input;
        const char* expected; // nullptr: refused
    };
    // Here nothing is trimmed or converted, so names with outer blanks, colons or backslashes come
    // through unchanged. What the normal form would have repaired, such as an outer slash, is
    // refused instead.
    static const std::array rows {
        Row { "trailing blank", "report.txt ", "/home/ana/GoogleDrive/report.txt " },
        Row { "leading blank in a folder", " Docs/a.txt", "/home/ana/GoogleDrive/ Docs/a.txt" },
        Row { "colon", "Meeting 10:30.txt", "/home/ana/GoogleDrive/Meeting 10:30.txt" },
        Row { "backslash is part of a name", "back\\slash.txt", "/home/ana/GoogleDrive/back\\slash.txt" },
        Row { "leading slash", "/etc/passwd", nullptr },
        Row { "trailing slash", "Docs/", nullptr },
        Row { "climbing out", "Docs/../../etc", nullptr },
        Row { "dot", "./a", nullptr },
        Row { "empty segment", "a//b", nullptr },
        Row { "empty", "", nullptr },
        Row { "NUL", "a\0b"sv, nullptr },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The check and the join must agree on every row: whatever one accepts the other joins.
        EXPECT_EQ(kestrun_core::is_exact_relative_path(row.input), row.expected != nullptr);
        const auto joined = kestrun_core::confined_join_exact(base, row.input);
        if (row.expected == nullptr) {
            ASSERT_FALSE(joined.has_value());
            EXPECT_EQ(
                joined.error().display(), "caminho remoto recusado (travessia): " + std::string(row.input));
            continue;
        }
        ASSERT_TRUE(joined.has_value()) << joined.error().display();
        // Compared as raw text, because path equality works by components and would not notice a
        // doubled slash.
        EXPECT_EQ(joined->native(), row.expected);
    }
}

TEST(RemotePath, PinLocalPath)
{
    const fs::path base = "/home/ana/OneDrive";
    struct Row {
        const char* name;
        std::string_view input;
        const char* expected;
    };
    // Bad segments are left out, not acted on: "Docs/../a.txt" gives Docs/a.txt, where resolving
    // the ".." would give a.txt. A segment with a colon or NUL goes as a whole, so "a/b\0c/d"
    // becomes a/d. If nothing is left, the result is the base itself, which callers must be ready
    // for.
    static const std::array rows {
        Row { "dot dot in the middle dropped", "Docs/../a.txt", "/home/ana/OneDrive/Docs/a.txt" },
        Row { "empty gives the base", "", "/home/ana/OneDrive" },
        Row { "only climbing gives the base", "../..", "/home/ana/OneDrive" },
        Row { "backslash climbing dropped", "..\\..\\etc", "/home/ana/OneDrive/etc" },
        Row { "dot, empty and colon segments dropped", "./x//c:d/y", "/home/ana/OneDrive/x/y" },
        Row { "NUL segment dropped", "a/b\0c/d"sv, "/home/ana/OneDrive/a/d" },
        Row { "normal form used", "  /Fotos/2024/ ", "/home/ana/OneDrive/Fotos/2024" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrun_core::pin_local_path(base, row.input), fs::path(row.expected));
    }
}

TEST(RemotePath, MirrorNoise)
{
    struct Row {
        const char* name;
        std::string_view input;
        bool noise;
    };
    // Only the last segment is judged, so a file inside a .directory folder is no noise. Case is
    // ignored for Thumbs.db and desktop.ini but not for .DS_Store and .directory. Of the two trash
    // names only .Trash-1000 counts.
    static const std::array rows {
        Row { "DS_Store in a folder", "Fotos/.DS_Store", true },
        Row { "Thumbs.db in capitals", "Fotos/THUMBS.DB", true },
        Row { "desktop.ini with a trailing slash", "Docs/desktop.ini/", true },
        Row { "Desktop.INI at the root", "Desktop.INI", true },
        Row { "own trash folder", ".Trash-1000", true },
        Row { "folder branding file", "a/b/.directory", true },
        Row { "DS_Store in lower case", "Fotos/.ds_store", false },
        Row { "another user's trash", ".Trash-1001", false },
        Row { "file inside a .directory folder", ".directory/notes.txt", false },
        Row { "branding file in capitals", ".Directory", false },
        Row { "empty", "", false },
        Row { "plain file", "Docs/a.txt", false },
        Row { "name with a suffix", "Thumbs.db.bak", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrun_core::is_mirror_noise_path(row.input), row.noise);
    }
}

TEST(RemotePath, NoiseExcludeArguments)
{
    // Each pattern needs its own flag in front, and the order is part of the comparison. The trash
    // folder that counts as noise above has no pattern in this list.
    const std::vector<std::string> expected { "--exclude", "**/.directory", "--exclude", "**/.DS_Store",
        "--exclude", "**/Thumbs.db", "--exclude", "**/desktop.ini" };
    EXPECT_EQ(kestrun_core::rclone_mirror_noise_exclude_args(), expected);
}

TEST(FormatBytes, Table)
{
    struct Row {
        std::uint64_t bytes;
        std::string_view expected;
    };
    // Kilobytes show no decimals, megabytes one and gigabytes two, and no larger unit follows. The
    // unit is chosen before rounding: 1048575 is still below 1048576, so it is shown in KB, and
    // 1023.999 rounds up to "1024 KB". Ties go to the even digit, so 1310720 / 1048576 = 1.25
    // becomes 1.2 while 1.75 becomes 1.8.
    static const std::array rows {
        Row { 0, "0 B" },
        Row { 1023, "1023 B" },
        Row { 1024, "1 KB" },
        Row { 1536, "2 KB" }, // 1.5: tie to even
        Row { 2560, "2 KB" }, // 2.5: tie to even
        Row { 3584, "4 KB" }, // 3.5: tie to even
        Row { 1048575, "1024 KB" },
        Row { 1048576, "1.0 MB" },
        Row { 1310720, "1.2 MB" }, // 1.25: tie to even
        Row { 1835008, "1.8 MB" }, // 1.75: tie to even
        Row { 1572864, "1.5 MB" },
        Row { 1073741823, "1024.0 MB" },
        Row { 1073741824, "1.00 GB" },
        Row { 123456789012, "114.98 GB" },
        Row { std::numeric_limits<std::uint64_t>::max(), "17179869184.00 GB" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(kestrun_core::format_bytes(row.bytes), row.expected);
    }
}

class FormatBytesLocaleTest : public kestrun_test::SandboxTest { };

TEST_F(FormatBytesLocaleTest, IgnoresCommaDecimalLocale)
{
    const fs::path locales = root() / "locale";
    const auto name = kestrun_test::compile_locale(locales, "pt_BR");
    if (!name)
        GTEST_SKIP() << "localedef cannot build pt_BR here";
    // Has to be set before the locale is switched on, since glibc reads it to find the compiled
    // files.
    set_env("LOCPATH", locales.string());
    // The desktop program sets every category from the environment at start.
    const kestrun_test::ScopedLocale locale(LC_ALL, *name);
    ASSERT_TRUE(locale.active());
    // Proves that the comma is really in force; otherwise the dots expected below would show
    // nothing.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    EXPECT_EQ(kestrun_core::format_bytes(1536), "2 KB");
    EXPECT_EQ(kestrun_core::format_bytes(1572864), "1.5 MB");
    EXPECT_EQ(kestrun_core::format_bytes(1073741824), "1.00 GB");
    EXPECT_EQ(kestrun_core::format_bytes(123456789012), "114.98 GB");
    EXPECT_EQ(kestrun_core::format_bytes(1023), "1023 B");
}

class DirSizeTest : public kestrun_test::SandboxTest { };

TEST_F(DirSizeTest, CountsRegularFilesWithoutFollowingLinks)
{
    const fs::path folder = root() / "pin";
    write_file(folder / "a.bin", std::string(10, 'a'));
    write_file(folder / "sub/b.bin", std::string(5, 'b'));
    // Lies outside the measured folder. If either link were followed, its 4096 bytes would be
    // added to the expected 10 + 5 = 15.
    const fs::path large = write_file(root() / "large.bin", std::string(4096, 'x'));
    fs::create_directory_symlink(root(), folder / "to-root");
    fs::create_symlink(large, folder / "to-large");
    // A walk that followed folder links would go round here and count the same files again.
    fs::create_directory_symlink("..", folder / "sub/loop"); // a loop back to the folder
    fs::create_symlink("missing", folder / "dangling");
    // A pipe is neither a folder nor a regular file, so it must add nothing.
    ASSERT_EQ(::mkfifo((folder / "sub/pipe").c_str(), 0600), 0);
    EXPECT_EQ(kestrun_core::dir_size_bytes(folder), 15U);

    // The folder given may itself be reached through a link; what lies below it still is not followed.
    fs::create_directory_symlink(folder, root() / "pin-link");
    EXPECT_EQ(kestrun_core::dir_size_bytes(root() / "pin-link"), 15U);
}

TEST_F(DirSizeTest, UnreadableOrMissingCountsZero)
{
    EXPECT_EQ(kestrun_core::dir_size_bytes(root() / "missing"), 0U);
    const fs::path file = write_file(root() / "plain.txt", "12345");
    // The argument has to be a folder: a regular file counts 0, not its own 5 bytes.
    EXPECT_EQ(kestrun_core::dir_size_bytes(file), 0U);
    EXPECT_EQ(kestrun_core::dir_size_bytes(file / "below"), 0U);
    // Mode 0 does not keep root out, so the last check would see 12 bytes instead of 7.
    if (::geteuid() == 0)
        return; // root reads any folder
    const fs::path folder = root() / "pin";
    write_file(folder / "a.bin", std::string(7, 'a'));
    write_file(folder / "closed/b.bin", std::string(5, 'b'));
    ::chmod((folder / "closed").c_str(), 0);
    // The closed folder adds nothing, but it does not stop the walk or spoil the 7 bytes found
    // beside it.
    EXPECT_EQ(kestrun_core::dir_size_bytes(folder), 7U);
}

TEST(DirSize, SaturatesInsteadOfWrapping)
{
    // Sparse files on tmpfs can claim sizes near the largest file offset without using space.
    std::string pattern = "/dev/shm/quillmere-size-XXXXXX";
    // mkdtemp writes the final name over the X characters, which is why the string is not const
    // and the path is built from it afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        GTEST_SKIP() << "no /dev/shm here";
    const fs::path folder = pattern;
    bool created = true;
    // Three files are needed. With a 64-bit off_t each claims 2^63 - 1 bytes, so two add up to
    // 2^64 - 2, which still fits; only the third goes past the limit.
    for (const char* name : { "a", "b", "c" }) {
        const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        // Any failure is remembered instead of ending the test at once, so that the cleanup below
        // still runs.
        created = created && fd >= 0 && ::ftruncate(fd, std::numeric_limits<off_t>::max()) == 0;
        if (fd >= 0)
            ::close(fd);
    }
    const std::uint64_t total = kestrun_core::dir_size_bytes(folder);
    std::error_code ignored;
    // Removed before the skip and the check, so no outcome leaves the folder behind. The
    // error_code form keeps a failed cleanup from throwing.
    fs::remove_all(folder, ignored);
    if (!created)
        GTEST_SKIP() << "this file system refuses huge sparse files";
    EXPECT_EQ(total, std::numeric_limits<std::uint64_t>::max());
}
