/*
 * Drives the rclone configuration, token and Microsoft Graph helpers through their public
 * functions, then compares return values, error texts, file contents and file modes. Tests on the
 * RcloneConfigTest fixture work on a sandboxed rclone.conf or on environment variables they set
 * first, so that setup has to come before the call under test. Drive lookups talk to a local fake
 * HTTP server whose address is passed in through GraphSettings, and the server's request log is
 * checked afterwards. Remote listings run either the installed rclone or a small shell script that
 * takes its place. Table-driven tests put each row's name in a trace, so a failure says which case
 * broke.
 */
#include "kestrun/rclone/config_cmd.hpp"
#include "kestrun/rclone/graph.hpp"
#include "kestrun/rclone/signin.hpp"

#include <array>
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/http_fake.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using kestrun_rclone::RcloneBinary;
using kestrun_test::HttpFake;
using kestrun_test::read_file;

namespace {

// Adds no state of its own. The helpers called without a qualifier in the tests (set_env,
// write_file, write_script, root, bin_dir, rclone_config) come from the base class.
class RcloneConfigTest : public kestrun_test::SandboxTest { };

// Wraps the error in the core error type before reading its text. The expected strings are written
// for that wrapped form, so command failures are compared with "rclone retornou erro: " in front.
std::string shown(const kestrun_rclone::RcloneError& error)
{
    return kestrun_core::Error(error).message();
}

// Uses stat, which follows links, so a linked rclone.conf reports the mode of its target. A path
// that cannot be examined gives 0, which makes a comparison with 0600 or 0700 fail instead of
// stopping the test.
unsigned mode_of(const fs::path& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky: a regular
    // file at 0100600 becomes 0600. An unexpected special bit would still show up as a mismatch.
    return info.st_mode & 07777;
}

const std::string kDriveSection = "[new]\ntype = drive\nscope = drive\ntoken = {}\n";

} // namespace

// Covers the lookup order for the configuration file. RCLONE_CONFIG is a complete file path, while
// the other two variables name folders to which the rest of the path is added.
TEST_F(RcloneConfigTest, ConfigPathFollowsTheEnvironment)
{
    // In the three variable fields, nullopt stands for a variable that is absent and "" for one
    // that is present but empty. The two give different results, so they must not be merged.
    struct Row {
        const char* name;
        std::optional<std::string> rclone_config;
        std::optional<std::string> xdg_config_home;
        std::optional<std::string> home;
        std::string expected;
    };
    // Each row removes the winner of the row above or weakens it. With XDG_CONFIG_HOME empty, HOME
    // is not used as a fallback: joining an empty path with "rclone/rclone.conf" adds no separator
    // and leaves a relative path.
    const std::array rows {
        Row { "RCLONE_CONFIG wins", "/x/my.conf", "/xdg", "/home/u", "/x/my.conf" },
        Row { "XDG folder", std::nullopt, "/xdg", "/home/u", "/xdg/rclone/rclone.conf" },
        Row { "empty XDG is used as set", std::nullopt, "", "/home/u", "rclone/rclone.conf" },
        Row { "home folder", std::nullopt, std::nullopt, "/home/u", "/home/u/.config/rclone/rclone.conf" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // All three variables are set for each row, including the absent ones, so a value from the
        // row before cannot decide the result.
        set_env("RCLONE_CONFIG", row.rclone_config);
        set_env("XDG_CONFIG_HOME", row.xdg_config_home);
        set_env("HOME", row.home);
        EXPECT_EQ(kestrun_rclone::rclone_config_path(), fs::path(row.expected));
    }
}

TEST_F(RcloneConfigTest, WritableCheckCreatesFolderAndFileAndKeepsContent)
{
    // Makes sure the sandbox starts without the file, otherwise the next call would not prove that
    // it creates one.
    ASSERT_FALSE(fs::exists(rclone_config()));
    ASSERT_TRUE(kestrun_rclone::ensure_rclone_config_writable().has_value());
    EXPECT_TRUE(fs::is_regular_file(rclone_config()));
    EXPECT_EQ(mode_of(rclone_config()), 0600U);

    write_file(rclone_config(), "[keep]\ntype = local\n");
    ::chmod(rclone_config().c_str(), 0644);
    // The second call meets an existing file at 0644. It has to narrow the mode to 0600 without
    // truncating, since opening the file for writing in the wrong mode would wipe the stored
    // remotes.
    ASSERT_TRUE(kestrun_rclone::ensure_rclone_config_writable().has_value());
    EXPECT_EQ(read_file(rclone_config()), "[keep]\ntype = local\n");
    EXPECT_EQ(mode_of(rclone_config()), 0600U);
}

// The umask is taken out of the mode asked for at creation, so mkdir alone cannot promise 0700.
// With 0277, a request for 0700 gives 0700 & ~0277 = 0500, a folder its owner cannot write to.
// With 0000, a request for 0777 would stay open to everyone. Both entry points must end at exactly
// 0700.
TEST_F(RcloneConfigTest, RclonesFolderIsCreatedPrivateWhateverTheUmask)
{
    struct Row {
        const char* name;
        mode_t umask;
        bool by_upsert; // else by the writable check
    };
    const std::array<Row, 4> rows { {
        { "open umask, writable check", 0000, false },
        { "open umask, first remote written", 0000, true },
        { "umask without owner rights, writable check", 0277, false },
        { "umask without owner rights, first remote written", 0277, true },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path folder = root() / row.name / "rclone";
        // The parent is made before the umask changes, so only the rclone folder itself is created
        // under the row's mask.
        fs::create_directories(folder.parent_path());
        set_env("RCLONE_CONFIG", (folder / "rclone.conf").string());
        // The umask belongs to the whole process. It is put back straight after the call and
        // before the ASSERT, because a failing ASSERT returns from the test and would leave the
        // mask in force for the tests that follow.
        const mode_t before = ::umask(row.umask);
        // Either function may be the first to touch a new configuration folder, so the rows run
        // both against the same expectation.
        const auto done = row.by_upsert ? kestrun_rclone::upsert_rclone_section("gd", "[gd]\ntype = local\n")
                                        : kestrun_rclone::ensure_rclone_config_writable();
        ::umask(before);
        ASSERT_TRUE(done.has_value()) << shown(done.error());
        EXPECT_EQ(mode_of(folder), 0700U);
    }
    // A folder that exists keeps the mode its owner gave it.
    const fs::path shared = root() / "shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0755);
    set_env("RCLONE_CONFIG", (shared / "rclone.conf").string());
    ASSERT_TRUE(kestrun_rclone::ensure_rclone_config_writable().has_value());
    EXPECT_EQ(mode_of(shared), 0755U);
}

// The deciding bits are write permission for group or others, 0022. 0777 and 0770 contain at least
// one of them and become 0700, while 0755 & 0022 is 0, so a folder that is merely readable keeps
// its mode.
TEST_F(RcloneConfigTest, AnExistingFolderOthersCanWriteToIsMadePrivateBeforeTokensGoIn)
{
    struct Row {
        const char* name;
        mode_t mode;
        bool by_upsert;
        mode_t expected;
    };
    const std::array<Row, 4> rows { {
        { "left open by umask 000, writable check", 0777, false, 0700 },
        { "left open by umask 000, first remote written", 0777, true, 0700 },
        { "writable by the group", 0770, true, 0700 },
        { "readable by others only", 0755, true, 0755 },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path folder = root() / row.name / "rclone";
        // Folder creation is subject to the umask, so the chmod after it is what gives the folder
        // exactly the row's mode.
        fs::create_directories(folder);
        ::chmod(folder.c_str(), row.mode);
        set_env("RCLONE_CONFIG", (folder / "rclone.conf").string());
        // With no umask to help, the 0600 expected on the new rclone.conf further down has to come
        // from the code that creates it.
        const mode_t before = ::umask(0);
        const auto done = row.by_upsert ? kestrun_rclone::upsert_rclone_section("gd", "[gd]\ntype = local\n")
                                        : kestrun_rclone::ensure_rclone_config_writable();
        ::umask(before);
        ASSERT_TRUE(done.has_value()) << shown(done.error());
        EXPECT_EQ(mode_of(folder), row.expected);
        EXPECT_EQ(mode_of(folder / "rclone.conf"), 0600U);
    }
}

// Three different obstacles, each with its own message. Where a change of owner could help, the
// message also carries a command the user can paste into a terminal.
TEST_F(RcloneConfigTest, WritableCheckExplainsEachFailure)
{
    // The suggested chown commands contain the user name, so USER is fixed here to make the full
    // texts predictable.
    set_env("USER", "ana");
    // A file where the folder should be.
    write_file("blocker", "x");
    // "blocker" is a regular file, so no folder can be created beneath it. The expected text stops
    // after the colon because the rest is the system's own wording.
    set_env("RCLONE_CONFIG", (root() / "blocker/rclone/rclone.conf").string());
    auto result = kestrun_rclone::ensure_rclone_config_writable();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(shown(result.error())
                    .starts_with("rclone retornou erro: Não foi possível criar "
                        + (root() / "blocker/rclone").string() + ": "))
        << shown(result.error());

    // A folder without any write bit (checked on the mode, so it holds for root too).
    const fs::path locked = root() / "locked";
    // Mode 0555 has no write bit for anyone. The message suggests a recursive chown, as the
    // problem is the folder and not one file in it.
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0555);
    set_env("RCLONE_CONFIG", (locked / "rclone.conf").string());
    result = kestrun_rclone::ensure_rclone_config_writable();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(shown(result.error()),
        "rclone retornou erro: Pasta do rclone sem permissão de escrita: " + locked.string()
            + "\nNo Terminal: sudo chown -R \"ana\" \"" + locked.string() + "\"");

    // A folder where the file should be.
    const fs::path folder = root() / "conf-is-folder";
    // Opening a folder for writing fails with EISDIR, whose system text is "Is a directory". The
    // suggested command has no -R here, unlike the one for a locked folder.
    fs::create_directories(folder);
    set_env("RCLONE_CONFIG", folder.string());
    result = kestrun_rclone::ensure_rclone_config_writable();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(shown(result.error()),
        "rclone retornou erro: Não foi possível gravar " + folder.string()
            + " (Is a directory).\nNo Terminal: sudo chown \"ana\" \"" + folder.string() + "\"");
}

// An upsert cuts out the named section, if there is one, and adds the new text at the end of the
// file, so a replaced section moves to the bottom. The rows fix the result byte for byte, blank
// lines included.
TEST_F(RcloneConfigTest, UpsertReplacesOrAppendsOneSectionAtomically)
{
    // Sections are separated by one blank line, which lets the rows show what happens to the
    // separators. Replacing a leaves the blank line that followed it as an empty first line.
    // Replacing b removes the blank lines on both sides, so [c] comes directly after "x = 1".
    const std::string three = "[a]\nx = 1\n\n[b]\ny = 2\n\n[c]\nz = 3\n";
    struct Row {
        const char* name;
        std::optional<std::string> before; // none: no file
        const char* remote;
        std::string expected;
    };
    // A header counts only when it fills its own line. "note = see [b] there" and "note = x[b]"
    // are values and stay, and [bb] is not [b]. A file without a final line feed, such as "[a]\nx
    // = 1", gets one before the new header, or the header would be glued to the last value.
    const std::array rows {
        Row { "new file", std::nullopt, "b", "[b]\nnew = 1\n" },
        Row { "empty file", "", "b", "[b]\nnew = 1\n" },
        Row { "first of three", three, "a", "\n[b]\ny = 2\n\n[c]\nz = 3\n[a]\nnew = 1\n" },
        Row { "middle of three", three, "b", "[a]\nx = 1\n[c]\nz = 3\n[b]\nnew = 1\n" },
        Row { "last of three", three, "c", "[a]\nx = 1\n\n[b]\ny = 2\n[c]\nnew = 1\n" },
        Row { "absent name appended after a line feed", "[a]\nx = 1", "b", "[a]\nx = 1\n[b]\nnew = 1\n" },
        Row { "header inside a value is not a section", "[a]\nnote = see [b] there\n", "b",
            "[a]\nnote = see [b] there\n[b]\nnew = 1\n" },
        Row { "header inside a value before the real one", "[a]\nnote = x[b]\n\n[b]\nold = 1\n", "b",
            "[a]\nnote = x[b]\n[b]\nnew = 1\n" },
        Row { "longer name with the same start kept", "[bb]\nq = 1\n", "b", "[bb]\nq = 1\n[b]\nnew = 1\n" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the result of the previous row, so that a row without earlier content really
        // starts with no file.
        fs::remove(rclone_config());
        if (row.before)
            write_file(rclone_config(), *row.before);
        // The section text carries its own header line. The remote name passed beside it says
        // which existing section is to be replaced.
        const std::string section = std::string("[") + row.remote + "]\nnew = 1\n";
        const auto result = kestrun_rclone::upsert_rclone_section(row.remote, section);
        ASSERT_TRUE(result.has_value()) << shown(result.error());
        EXPECT_EQ(read_file(rclone_config()), row.expected);
        EXPECT_EQ(mode_of(rclone_config()), 0600U);
        // This check knows just one temporary name. The count of folder entries after it catches a
        // leftover under any other name, since rclone.conf must be the single entry.
        EXPECT_FALSE(fs::exists(rclone_config().string() + ".tmp"));
        EXPECT_EQ(
            std::distance(fs::directory_iterator(rclone_config().parent_path()), fs::directory_iterator()),
            1);
    }
}

TEST_F(RcloneConfigTest, UpsertWritesAPrivateFilePastAStaleTemporaryOne)
{
    // A temporary file left by an interrupted write (of this or an older version) is never written
    // through: the new file is a fresh private one, and the leftover is not taken for it.
    write_file(rclone_config(), "[a]\nx = 1\n");
    const fs::path temporary = rclone_config().string() + ".tmp";
    write_file(temporary, "half written");
    ::chmod(temporary.c_str(), 0644);
    // Content, mode and the untouched leftover together show that the result was built elsewhere.
    // Writing through or renaming the leftover would change at least one of them.
    ASSERT_TRUE(kestrun_rclone::upsert_rclone_section("b", "[b]\ny = 2\n").has_value());
    EXPECT_EQ(read_file(rclone_config()), "[a]\nx = 1\n[b]\ny = 2\n");
    EXPECT_EQ(mode_of(rclone_config()), 0600U);
    EXPECT_EQ(read_file(temporary), "half written");
    // Two entries are expected, rclone.conf and the old leftover. A third would be a temporary
    // file this write failed to clear away.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(rclone_config().parent_path()), fs::directory_iterator()), 2);
}

// Renaming a new file onto the link's own path would replace the link with a regular file and
// leave the dotfiles copy out of date. The write therefore has to land on the file the link points
// to.
TEST_F(RcloneConfigTest, UpsertThroughALinkKeepsTheLink)
{
    // rclone.conf kept in a dotfiles folder, linked from rclone's own folder.
    const fs::path real = root() / "dotfiles/rclone.conf";
    write_file(real, "[a]\nx = 1\n");
    fs::create_directories(rclone_config().parent_path());
    fs::create_symlink(real, rclone_config());
    ASSERT_TRUE(kestrun_rclone::upsert_rclone_section("b", "[b]\ny = 2\n").has_value());
    EXPECT_TRUE(fs::is_symlink(rclone_config()));
    EXPECT_EQ(read_file(real), "[a]\nx = 1\n[b]\ny = 2\n");
    // The mode is read on the real file, because the permissions of the target are the ones that
    // protect the tokens.
    EXPECT_EQ(mode_of(real), 0600U);
    // Looks in the target's folder, where a temporary file placed next to the real file would have
    // been left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
}

// A refusal must come before any change to the disk: an existing file keeps its bytes, and a
// missing one is not created.
TEST_F(RcloneConfigTest, UpsertRefusesWhatItCannotWriteSafely)
{
    // The marker line RCLONE_ENCRYPT_V0: is what rclone puts at the top of a password-protected
    // configuration. Plain text added after the encrypted data would spoil the file, so the upsert
    // has to refuse it.
    const std::string encrypted
        = "# Encrypted rclone configuration File\n\nRCLONE_ENCRYPT_V0:\nAbCdEf0123==\n";
    struct Row {
        const char* name;
        std::optional<std::string> before;
        std::string remote;
        std::string message_start;
    };
    // Remote names end up inside a "[...]" header, so length and characters are both limited. The
    // rows refuse an empty name, a blank, a dot, a slash and 65 characters. The last row is not
    // about the name: b is acceptable there and the content of the file is the obstacle.
    const std::array rows {
        Row { "65 characters", "[a]\n", std::string(65, 'n'),
            "nome de remote inválido: " + std::string(65, 'n') },
        Row { "space", "[a]\n", "my remote", "nome de remote inválido: my remote" },
        Row { "dot", "[a]\n", "my.remote", "nome de remote inválido: my.remote" },
        Row { "empty", std::nullopt, "", "nome de remote inválido: " },
        Row { "slash", std::nullopt, "a/b", "nome de remote inválido: a/b" },
        Row { "encrypted configuration", encrypted, "b",
            "A configuração do rclone em " + rclone_config().string() + " está protegida por senha" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(rclone_config());
        if (row.before)
            write_file(rclone_config(), *row.before);
        const auto result
            = kestrun_rclone::upsert_rclone_section(row.remote, "[" + row.remote + "]\nnew = 1\n");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), kestrun_rclone::RcloneError::Kind::Command);
        EXPECT_TRUE(shown(result.error()).starts_with("rclone retornou erro: " + row.message_start))
            << shown(result.error());
        if (row.before) {
            // The comparison is for the whole content, so even an added line feed or a rewritten
            // header would be noticed.
            EXPECT_EQ(read_file(rclone_config()), *row.before);
        } else {
            EXPECT_FALSE(fs::exists(rclone_config()));
        }
    }
    // Exactly 64 characters is still a name.
    fs::remove(rclone_config());
    // Together with the 65-character row this pins the limit at 64. The header [x] differs from
    // the name, and the call still succeeds, so the two are not required to match.
    EXPECT_TRUE(kestrun_rclone::upsert_rclone_section(std::string(64, 'n'), "[x]\n").has_value());
}

TEST_F(RcloneConfigTest, UpsertNeverOverwritesAFileItCouldNotRead)
{
    // A folder in the file's place cannot be read; treating it as empty would lose every remote.
    fs::create_directories(rclone_config());
    // The message starts with "ler", which places the failure in the read step. The checks after
    // it confirm that the folder is still there and that no temporary file was begun.
    const auto result = kestrun_rclone::upsert_rclone_section("b", "[b]\n");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(
        shown(result.error()).starts_with("rclone retornou erro: ler " + rclone_config().string() + ": "))
        << shown(result.error());
    EXPECT_TRUE(fs::is_directory(rclone_config()));
    EXPECT_FALSE(fs::exists(rclone_config().string() + ".tmp"));
}

// Writes two remotes into the same file and compares the complete result, so the order of the
// keys, the spacing and the order of the sections are all fixed.
TEST_F(RcloneConfigTest, SectionWritersUseTheFixedLayout)
{
    // The line breaks, the tab and the carriage return sit between JSON elements and must
    // disappear, since the token has to fit on a single "token = " line of the file.
    ASSERT_TRUE(kestrun_rclone::write_drive_remote("gd", "{\n  \"access_token\": \"A B\",\n\t\"x\": 1\r\n}")
                    .has_value());
    // The drive remote written before must survive, and the new section goes after it.
    ASSERT_TRUE(kestrun_rclone::write_onedrive_remote("od", "{\"access_token\":\"T\"}", "abc!123", "business")
                    .has_value());
    EXPECT_EQ(read_file(rclone_config()),
        // The blank inside the value is part of the token.
        "[gd]\ntype = drive\nscope = drive\ntoken = {\"access_token\":\"A B\",\"x\":1}\n"
        "[od]\ntype = onedrive\ntoken = {\"access_token\":\"T\"}\ndrive_id = abc!123\ndrive_type = "
        "business\n");

    // A drive id from the network that would start a line of its own is refused.
    const auto injected = kestrun_rclone::write_onedrive_remote(
        "od", "{\"access_token\":\"T\"}", "x\n[evil]\ntype = local", "personal");
    // If the call were accepted, the id "x\n[evil]\ntype = local" would end its own line and open
    // a new section. The refusal has to happen before the file is rewritten.
    ASSERT_FALSE(injected.has_value());
    EXPECT_EQ(read_file(rclone_config()).find("evil"), std::string::npos);
}

// The token is a JSON object buried in text meant for people, and it may be on either output
// stream. Both are handed over, and the object is expected back exactly as printed, without the
// arrows around it.
TEST(OAuthTokenTest, ExtractsTheTokenFromEitherOutput)
{
    const std::string printed
        = "Paste the following into your remote machine --->\n"
          "{\"access_token\":\"ya29\",\"token_type\":\"Bearer\",\"refresh_token\":\"1//r\"}\n"
          "<---End paste\n";
    struct Row {
        const char* name;
        std::string out;
        std::string err;
        std::optional<std::string> expected;
    };
    // An object counts only if it mentions an access or refresh token, so {"error":"denied"} and
    // {"code":1} give nothing. In "} access_token {" the opening brace is at index 15 and the
    // closing one at 0, so taking the text from first "{" to last "}" without comparing the
    // positions would give a negative length.
    const std::array rows {
        Row { "standard output", printed, "NOTICE: Got code\n",
            "{\"access_token\":\"ya29\",\"token_type\":\"Bearer\",\"refresh_token\":\"1//r\"}" },
        Row { "standard error only", "", printed,
            "{\"access_token\":\"ya29\",\"token_type\":\"Bearer\",\"refresh_token\":\"1//r\"}" },
        Row { "refresh token alone", "{\"refresh_token\":\"r\"}", "", "{\"refresh_token\":\"r\"}" },
        Row { "braces without a token", "{\"error\":\"denied\"}", "{\"code\":1}", std::nullopt },
        Row { "nothing", "", "", std::nullopt },
        Row { "closing brace before the opening one", "} access_token {", "", std::nullopt },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrun_rclone::extract_oauth_token(row.out, row.err), row.expected);
    }
}

// Vertical tab and form feed are not white space in JSON, so this input is not valid JSON. The
// blanks must still go, which means that compacting cannot depend on a successful parse.
TEST(OAuthTokenTest, CompactRemovesEveryWhiteSpace)
{
    EXPECT_EQ(kestrun_rclone::compact_token("{\n  \"access_token\" : \"a\",\r\n\t\"expiry\":\v\"b\"\f}\n"),
        "{\"access_token\":\"a\",\"expiry\":\"b\"}");
    // Empty input stays empty and does not become a JSON null or an empty object.
    EXPECT_EQ(kestrun_rclone::compact_token(""), "");
}

// Checks that compacting changes only the layout: values keep their blanks, and the result is
// always free of raw line breaks, as a one-line configuration value needs.
TEST(OAuthTokenTest, CompactKeepsTheValuesAndFitsOnOneLine)
{
    struct Row {
        const char* name;
        std::string token;
        std::string expected;
    };
    const std::vector<Row> rows {
        { "blanks inside values stay", "{\n  \"access_token\": \"a b\",\n  \"token_type\": \"Bearer\"\n}\n",
            R"({"access_token":"a b","token_type":"Bearer"})" },
        { "a tab and a line break inside a value come out escaped",
            "{\"access_token\":\"a\\tb\\nc\", \"expires_in\": 3599}",
            R"({"access_token":"a\tb\nc","expires_in":3599})" },
        { "escaped quotes and non-ASCII text", R"({ "x" : "say \"hi\" \u00e9" })",
            "{\"x\":\"say \\\"hi\\\" \xC3\xA9\"}" },
        { "keys keep rclone's order", "{ \"token_type\": \"Bearer\", \"access_token\": \"a\" }",
            R"({"token_type":"Bearer","access_token":"a"})" },
        { "not JSON: only the blanks outside the quotes go", "{ \"a\" :\v\"b c\"\f}", R"({"a":"b c"})" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string compact = kestrun_rclone::compact_token(row.token);
        EXPECT_EQ(compact, row.expected);
        // Holds for the input that is not JSON too, where the text is stripped without being
        // parsed.
        EXPECT_EQ(compact.find('\n'), std::string::npos);
    }
}

// The access token is sent to this address, so plain http is accepted only where it does not leave
// the machine: 127.x.x.x, localhost and [::1].
TEST(GraphAddressTest, AcceptsHttpsOrLoopbackHttpOnly)
{
    struct Row {
        const char* url;
        std::optional<std::string> expected;
    };
    const std::array rows {
        Row { "https://graph.microsoft.com", "https://graph.microsoft.com" },
        Row { "https://graph.example.org/", "https://graph.example.org" },
        Row { "http://127.0.0.1:8080", "http://127.0.0.1:8080" },
        Row { "http://127.5.6.7:1/base/", "http://127.5.6.7:1/base" },
        Row { "http://localhost:9", "http://localhost:9" },
        Row { "http://[::1]:9", "http://[::1]:9" },
        Row { "http://graph.microsoft.com", std::nullopt },
        Row { "http://127.0.0.1.example.com", std::nullopt },
        Row { "http://localhost@evil.example", std::nullopt },
        Row { "ftp://127.0.0.1", std::nullopt },
        Row { "graph.microsoft.com", std::nullopt },
        Row { "https://", std::nullopt },
        Row { "https://a b", std::nullopt },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        const auto checked = kestrun_rclone::checked_graph_base_url(row.url);
        if (row.expected) {
            ASSERT_TRUE(checked.has_value()) << shown(checked.error());
            EXPECT_EQ(*checked, *row.expected);
        } else {
            // Prints the address that was wrongly accepted, which the row's own text might not
            // show after normalising.
            ASSERT_FALSE(checked.has_value()) << *checked;
            EXPECT_TRUE(
                shown(checked.error()).find("endereço do Microsoft Graph recusado") != std::string::npos);
        }
    }
}

TEST_F(RcloneConfigTest, GraphSettingsComeFromTheEnvironment)
{
    // The variable is cleared first, so that a value from the developer's own shell cannot replace
    // the defaults checked next.
    set_env(kestrun_rclone::kGraphUrlVariable, std::nullopt);
    auto settings = kestrun_rclone::GraphSettings::from_environment();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->base_url, "https://graph.microsoft.com");
    EXPECT_EQ(settings->request_timeout, std::chrono::seconds(30));

    // The value passes through the same normalising as a checked address, hence the missing slash
    // in the expected result.
    set_env(kestrun_rclone::kGraphUrlVariable, "http://127.0.0.1:4444/");
    settings = kestrun_rclone::GraphSettings::from_environment();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->base_url, "http://127.0.0.1:4444");

    // A refused address makes the whole call fail. Falling back quietly to the default would send
    // the token to a server the user did not choose.
    set_env(kestrun_rclone::kGraphUrlVariable, "http://collector.example.net");
    EXPECT_FALSE(kestrun_rclone::GraphSettings::from_environment().has_value());
}

// The lookup asks /me/drive first. A 200 settles the matter there, for better or worse, while a
// refusal (401, 403 or 404 in the rows) leads to one more request, to /me/drives, whose first
// entry is taken. The recorded paths prove which way was followed.
TEST_F(RcloneConfigTest, DriveLookupAsksGraphWithTheAccessToken)
{
    using Route = HttpFake::Route;
    // The second entry has no driveType, so the expected "business" can only come from the first.
    const std::string drives_two = R"({"value":[{"id":"first","driveType":"business"},{"id":"second"}]})";
    // A refusal whose body never arrives whole: it counts with an empty body.
    Route refused_unread = Route::stalled("/v1.0/me/drive", HttpFake::Hang::InBody, "denied, and more");
    // Being unable to read the body must not turn this refusal into a connection failure. The rows
    // that use it still expect the second request, and their message ends right after
    // "Unauthorized): ".
    refused_unread.status = 401;
    struct Row {
        const char* name;
        std::vector<Route> routes;
        std::optional<kestrun_rclone::OneDriveDrive> expected;
        std::string error; // the start of the message when it fails
        std::vector<std::string> paths; // the requests made, in order
    };
    // When the list gives no drive either, because it is empty or answers 500, the message is
    // about the first refusal, which tells the user more. A list that is not JSON, or an entry
    // without an id, reports its own problem instead. A missing or non-text driveType counts as
    // "personal", but a missing or empty id is an error.
    const std::vector<Row> rows {
        Row { "default drive with its type",
            { Route::answer("/v1.0/me/drive", 200, R"({"id":"abc","driveType":"business","name":"x"})") },
            kestrun_rclone::OneDriveDrive { "abc", "business" }, "", { "/v1.0/me/drive" } },
        Row { "type missing gives personal", { Route::answer("/v1.0/me/drive", 200, R"({"id":"abc"})") },
            kestrun_rclone::OneDriveDrive { "abc", "personal" }, "", { "/v1.0/me/drive" } },
        Row { "type not a text gives personal",
            { Route::answer("/v1.0/me/drive", 200, R"({"id":"abc","driveType":7})") },
            kestrun_rclone::OneDriveDrive { "abc", "personal" }, "", { "/v1.0/me/drive" } },
        Row { "empty id is final",
            { Route::answer("/v1.0/me/drive", 200, R"({"id":"","driveType":"personal"})"),
                Route::answer("/v1.0/me/drives", 200, drives_two) },
            std::nullopt, "resposta Graph sem drive id", { "/v1.0/me/drive" } },
        Row { "first answer not JSON", { Route::answer("/v1.0/me/drive", 200, "<html>") }, std::nullopt,
            "JSON /me/drive: ", { "/v1.0/me/drive" } },
        Row { "401 then the drives list",
            { Route::answer("/v1.0/me/drive", 401, "denied"),
                Route::answer("/v1.0/me/drives", 200, drives_two) },
            kestrun_rclone::OneDriveDrive { "first", "business" }, "",
            { "/v1.0/me/drive", "/v1.0/me/drives" } },
        Row { "401 then an empty list",
            { Route::answer("/v1.0/me/drive", 401, " denied "),
                Route::answer("/v1.0/me/drives", 200, R"({"value":[]})") },
            std::nullopt, "Microsoft Graph recusou acesso ao OneDrive (401 Unauthorized): denied",
            { "/v1.0/me/drive", "/v1.0/me/drives" } },
        Row { "403 then 500",
            { Route::answer("/v1.0/me/drive", 403, "nope\n"), Route::answer("/v1.0/me/drives", 500, "x") },
            std::nullopt, "Microsoft Graph recusou acesso ao OneDrive (403 Forbidden): nope",
            { "/v1.0/me/drive", "/v1.0/me/drives" } },
        Row { "second answer not JSON",
            { Route::answer("/v1.0/me/drive", 404, ""), Route::answer("/v1.0/me/drives", 200, "[") },
            std::nullopt, "JSON drives OneDrive: ", { "/v1.0/me/drive", "/v1.0/me/drives" } },
        Row { "listed drive without id",
            { Route::answer("/v1.0/me/drive", 404, ""),
                Route::answer("/v1.0/me/drives", 200, R"({"value":[{}]})") },
            std::nullopt, "resposta Graph sem drive id", { "/v1.0/me/drive", "/v1.0/me/drives" } },
        Row { "server stalls before answering",
            { Route::stalled("/v1.0/me/drive", HttpFake::Hang::BeforeAnswer) }, std::nullopt,
            "Falha ao consultar o OneDrive na Microsoft: ", { "/v1.0/me/drive" } },
        Row { "401 whose body stalls, then the drives list",
            { refused_unread, Route::answer("/v1.0/me/drives", 200, drives_two) },
            kestrun_rclone::OneDriveDrive { "first", "business" }, "",
            { "/v1.0/me/drive", "/v1.0/me/drives" } },
        Row { "401 whose body stalls, then an empty list",
            { refused_unread, Route::answer("/v1.0/me/drives", 200, R"({"value":[]})") }, std::nullopt,
            "Microsoft Graph recusou acesso ao OneDrive (401 Unauthorized): ",
            { "/v1.0/me/drive", "/v1.0/me/drives" } },
        Row { "server stalls in the body",
            { Route::stalled(
                "/v1.0/me/drive", HttpFake::Hang::InBody, R"({"id":"abc","driveType":"personal"})") },
            std::nullopt, "JSON /me/drive: ", { "/v1.0/me/drive" } },
    };
    // The refresh token is included so that the header check below would notice if anything beyond
    // the access token were sent.
    const std::string token = R"({"access_token":"AT-secret","token_type":"Bearer","refresh_token":"RT"})";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new server for each row means its request log starts empty and can be compared with
        // the row's paths from index 0.
        HttpFake graph(row.routes, root() / row.name);
        ASSERT_TRUE(graph.started());
        kestrun_rclone::GraphSettings settings;
        settings.base_url = graph.base_url();
        // Keeps the rows with a stalled server short. Each of them has one stalled request, so it
        // should take about a second, well within the five seconds allowed below.
        settings.request_timeout = std::chrono::seconds(1);
        const auto started = std::chrono::steady_clock::now();
        const auto drive = kestrun_rclone::resolve_onedrive_drive(token, settings);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        if (row.expected) {
            ASSERT_TRUE(drive.has_value()) << shown(drive.error());
            EXPECT_EQ(*drive, *row.expected);
        } else {
            ASSERT_FALSE(drive.has_value());
            EXPECT_EQ(drive.error().kind(), kestrun_rclone::RcloneError::Kind::Command);
            const std::string message = shown(drive.error());
            EXPECT_TRUE(message.starts_with("rclone retornou erro: " + row.error)) << message;
            // A prefix check would also pass with untrimmed text or a stray body behind it. These
            // rows therefore compare the full message: " denied " must arrive as "denied",
            // "nope\n" as "nope", and an unread body as nothing.
            if (row.error.ends_with(": denied") || row.error.ends_with(": nope")
                || row.error.ends_with("Unauthorized): ")) {
                EXPECT_EQ(message, "rclone retornou erro: " + row.error);
            }
        }
        const auto requests = graph.requests();
        // The sizes must agree before the loop, which uses one index for both lists. An extra
        // request, such as a lookup of the list after a 200, already fails here.
        ASSERT_EQ(requests.size(), row.paths.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].method, "GET");
            EXPECT_EQ(requests[i].path, row.paths[i]);
            EXPECT_EQ(requests[i].authorization, "Bearer AT-secret");
        }
    }
}

// A token that cannot be used is turned down before any request is made, and the message must not
// reveal part of it, as error texts are shown to the user.
TEST_F(RcloneConfigTest, DriveLookupRefusesABadTokenWithoutEchoingIt)
{
    // The server would answer with a valid drive, so a failure in any row has to come from the
    // check of the token.
    HttpFake graph({ HttpFake::Route::answer("/v1.0/me/drive", 200, R"({"id":"abc"})") }, root());
    ASSERT_TRUE(graph.started());
    kestrun_rclone::GraphSettings settings;
    settings.base_url = graph.base_url();
    struct Row {
        const char* name;
        const char* token;
        const char* message_start;
    };
    // The line break and the control character are written as JSON escapes and become real
    // characters only once parsed. The check therefore has to look at the decoded value, because a
    // raw CR LF in the Authorization header would begin a second header.
    const std::array rows {
        Row { "not JSON", "{\"access_token\":\"SECRET-PART", "token OneDrive inválido: " },
        Row { "no access token", R"({"refresh_token":"SECRET-PART"})", "token OneDrive sem access_token" },
        Row { "empty access token", R"({"access_token":""})", "token OneDrive sem access_token" },
        Row { "access token not a text", R"({"access_token":5})", "token OneDrive sem access_token" },
        Row { "not an object", R"(["SECRET-PART"])", "token OneDrive sem access_token" },
        Row { "a line break that would add a header", "{\"access_token\":\"SECRET-PART\\r\\nX-Evil: 1\"}",
            "token OneDrive inválido" },
        Row { "another control character", "{\"access_token\":\"SECRET-PART\\u0001\"}",
            "token OneDrive inválido" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto drive = kestrun_rclone::resolve_onedrive_drive(row.token, settings);
        ASSERT_FALSE(drive.has_value());
        const std::string message = shown(drive.error());
        EXPECT_TRUE(message.starts_with(std::string("rclone retornou erro: ") + row.message_start))
            << message;
        // The first row matters here: a parser's error message may quote the input it stopped at,
        // which would be the token itself.
        EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    }
    // Checked once after all the rows, since they share one server.
    EXPECT_TRUE(graph.requests().empty());
}

// The id and type go into rclone.conf as plain lines, so the answer is checked against a narrow
// form even though it comes from Graph.
TEST_F(RcloneConfigTest, DriveLookupAcceptsOnlyGraphsOwnFormOfIdsAndTypes)
{
    struct Row {
        const char* name;
        std::string id;
        std::string type;
        bool accepted;
    };
    // Accepted ids use letters, digits, "!", "-" and "_". An id of 256 characters passes and one
    // of 100000 does not; the rows do not fix the exact limit in between. The type is held to a
    // similar rule, as a line break in it would add a line to the section.
    const std::vector<Row> rows {
        { "business id", "b!Xy-z_9AbC", "business", true },
        { "personal hex id", "8a0f13c2d4e6b801", "personal", true },
        { "longest accepted", std::string(256, 'a'), "documentLibrary", true },
        { "a path", "../../etc/passwd", "personal", false },
        { "shell text", "abc;rm -rf ~", "personal", false },
        { "a blank", "abc def", "personal", false },
        { "far too long", std::string(100000, 'a'), "personal", false },
        { "type with a line break", "abc", "personal\nx = 1", false },
        { "type with a path", "abc", "../x", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Building the body with the JSON library escapes the line break in the type, so it
        // reaches the lookup as valid JSON and is refused for its decoded value, not for a parse
        // error.
        const std::string body = nlohmann::json { { "id", row.id }, { "driveType", row.type } }.dump();
        HttpFake graph({ HttpFake::Route::answer("/v1.0/me/drive", 200, body) }, root());
        ASSERT_TRUE(graph.started());
        kestrun_rclone::GraphSettings settings;
        settings.base_url = graph.base_url();
        const auto drive = kestrun_rclone::resolve_onedrive_drive(R"({"access_token":"A"})", settings);
        EXPECT_EQ(drive.has_value(), row.accepted);
        // Follows the actual result, not the expected one, so a row with the wrong outcome is
        // reported without reading a value or an error that is not there.
        if (drive) {
            EXPECT_EQ(drive->drive_id, row.id);
            EXPECT_EQ(drive->drive_type, row.type);
        } else {
            EXPECT_NE(shown(drive.error()).find("resposta Graph com"), std::string::npos)
                << shown(drive.error());
        }
    }
}

TEST_F(RcloneConfigTest, DriveLookupReportsAnUnreachableGraph)
{
    kestrun_rclone::GraphSettings settings;
    // Port 9 (discard) on loopback: nothing listens there in the sandbox.
    settings.base_url = "http://127.0.0.1:9";
    // With no HTTP answer at all there is no refusal to fall back from. The message starts like
    // the one for a server that stalls before answering.
    const auto drive = kestrun_rclone::resolve_onedrive_drive(R"({"access_token":"A"})", settings);
    ASSERT_FALSE(drive.has_value());
    EXPECT_TRUE(shown(drive.error())
                    .starts_with("rclone retornou erro: Falha ao consultar o OneDrive na Microsoft: "))
        << shown(drive.error());
}

// Needs rclone installed at /usr/bin/rclone, because the point is to agree with its real output
// and not with an imitation.
TEST_F(RcloneConfigTest, ListsRemotesWithTheirTypesFromTheRealRclone)
{
    // The order in the file is gd, od, plain, notype, which differs from the sorted order expected
    // below. The section without a type checks that such a remote is still listed.
    write_file(rclone_config(),
        "[gd]\ntype = drive\nscope = drive\n\n[od]\ntype = onedrive\ndrive_id = x\n\n[plain]\ntype = local\n"
        "\n[notype]\nfoo = bar\n");
    const RcloneBinary rclone { "/usr/bin/rclone", "rclone v1.60.1" };
    const auto names = kestrun_rclone::list_remotes(rclone);
    ASSERT_TRUE(names.has_value()) << shown(names.error());
    // rclone lists its remotes sorted by name; that order is kept.
    EXPECT_EQ(*names, (std::vector<std::string> { "gd", "notype", "od", "plain" }));

    const auto type = kestrun_rclone::remote_type(rclone, "gd");
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(*type, "drive");
    // An unknown remote is not an error: it gives a success with an empty type, the same value
    // that a remote without a type line has in the detailed list.
    const auto missing = kestrun_rclone::remote_type(rclone, "absent");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, "");

    const auto detailed = kestrun_rclone::list_remotes_detailed(rclone);
    ASSERT_TRUE(detailed.has_value()) << shown(detailed.error());
    EXPECT_EQ(*detailed,
        (std::vector<kestrun_rclone::RemoteInfo> {
            { "gd", "drive" }, { "notype", "" }, { "od", "onedrive" }, { "plain", "local" } }));
}

// Every remote and its type come from one run of rclone, however many remotes the file holds.
TEST_F(RcloneConfigTest, ManyRemotesAreListedWithTheirTypesInOneRun)
{
    constexpr int kRemotes = 300;
    std::string text;
    std::vector<kestrun_rclone::RemoteInfo> expected;
    for (int i = 0; i < kRemotes; ++i) {
        // Padding to three digits makes the order of creation equal the sorted order that rclone
        // returns; without it, r10 would come before r2. The blank in each name checks that names
        // are not cut at the first space.
        const std::string name = fmt::format("r{:03} {}", i, i % 2 == 0 ? "gd" : "od");
        const std::string type = i % 2 == 0 ? "drive" : "onedrive";
        text += fmt::format("[{}]\ntype = {}\n\n", name, type);
        expected.push_back({ name, type });
    }
    write_file(rclone_config(), text);
    const fs::path calls = root() / "calls";
    // The script notes the first argument of each run and then becomes the real rclone through
    // exec, so output and exit status pass through unchanged while the runs can be counted.
    write_script("rclone-counted",
        fmt::format("#!/bin/sh\necho \"$1\" >> '{}'\nexec /usr/bin/rclone \"$@\"\n", calls.string()));
    const RcloneBinary rclone { bin_dir() / "rclone-counted", "rclone v1.60.1" };
    const auto detailed = kestrun_rclone::list_remotes_detailed(rclone);
    ASSERT_TRUE(detailed.has_value()) << shown(detailed.error());
    EXPECT_EQ(*detailed, expected);
    // One line means one run. Asking for each type separately would add 300 lines here.
    EXPECT_EQ(kestrun_test::read_file(calls), "listremotes\n");
}

// A password-protected file cannot be read without its password, which nobody is there to type: the
// listing says so, not rclone's prompt.
TEST_F(RcloneConfigTest, APasswordProtectedFileIsNamedAsSuch)
{
    write_file(
        rclone_config(), "# Encrypted rclone configuration File\n\nRCLONE_ENCRYPT_V0:\nAbCdEf0123456789\n");
    const RcloneBinary rclone { "/usr/bin/rclone", "rclone v1.60.1" };
    const auto names = kestrun_rclone::list_remotes(rclone);
    ASSERT_FALSE(names.has_value());
    const std::string text = shown(names.error());
    EXPECT_NE(text.find("está protegida por senha"), std::string::npos) << text;
    // The path is part of the message, so the user knows which file is protected.
    EXPECT_NE(text.find(rclone_config().string()), std::string::npos) << text;
    const auto detailed = kestrun_rclone::list_remotes_detailed(rclone);
    ASSERT_FALSE(detailed.has_value());
    // Both listings must explain the problem in the same words, whichever one the caller happens
    // to use.
    EXPECT_EQ(shown(detailed.error()), text);
}

TEST_F(RcloneConfigTest, ListingReadsRcloneOutputLineByLine)
{
    // The backslashes are doubled so that the shell's printf receives the escapes and produces the
    // carriage return and line breaks itself. The script answers by subcommand, and $3 is the
    // remote name in "config show NAME".
    write_script("rclone-fake",
        "#!/bin/sh\n"
        "case \"$1\" in\n"
        "listremotes) printf 'gd:\\r\\n  od::  \\n\\n:\\n' ;;\n"
        "config) printf '[%s]\\ntype=odd\\n type = no\\ntype = drive  \\n' \"$3\"; exit 1 ;;\n"
        "esac\n");
    const RcloneBinary fake { bin_dir() / "rclone-fake", "fake" };
    const auto names = kestrun_rclone::list_remotes(fake);
    ASSERT_TRUE(names.has_value()) << shown(names.error());
    // From the four lines, "gd:\r" gives gd and "  od::  " gives od, with blanks and both colons
    // removed. The empty line and the lone ":" leave no name and are skipped.
    EXPECT_EQ(*names, (std::vector<std::string> { "gd", "od" }));
    // The exit status of `config show` is not looked at.
    const auto type = kestrun_rclone::remote_type(fake, "gd");
    ASSERT_TRUE(type.has_value());
    // Neither "type=odd", without blanks around the sign, nor the indented " type = no" is taken.
    // The third line is, with its trailing blanks removed.
    EXPECT_EQ(*type, "drive");
    // A name that rclone would read as an option never reaches it.
    EXPECT_FALSE(kestrun_rclone::remote_type(fake, "--help").has_value());
}

TEST_F(RcloneConfigTest, AFloodingRcloneIsEndedAtTheOutputLimit)
{
    // Endless output with no line break, as a broken or hostile program would print.
    write_script("rclone-flood", "#!/bin/sh\nexec yes remote\n");
    // exec replaces the shell with yes, so the process that gets ended is the one that writes.
    // Without a limit the call would never return, as the program does not stop by itself.
    const RcloneBinary flood { bin_dir() / "rclone-flood", "fake" };
    const auto names = kestrun_rclone::list_remotes(flood);
    ASSERT_FALSE(names.has_value());
    EXPECT_NE(shown(names.error()).find("rclone listremotes escreveu mais de 1024 KiB e foi encerrado"),
        std::string::npos)
        << shown(names.error());
    // Showing one remote has a smaller allowance, 256 KiB against 1024 KiB for the list. Unlike
    // the exit status, going over the limit is an error here.
    const auto type = kestrun_rclone::remote_type(flood, "gd");
    ASSERT_FALSE(type.has_value());
    EXPECT_NE(shown(type.error()).find("rclone config show escreveu mais de 256 KiB"), std::string::npos)
        << shown(type.error());
    // The same limit for what a child writes to its standard error.
    write_script("rclone-flood-err", "#!/bin/sh\nexec yes remote >&2\n");
    const RcloneBinary loud { bin_dir() / "rclone-flood-err", "fake" };
    EXPECT_FALSE(kestrun_rclone::list_remotes(loud).has_value());
}

// Tells apart an rclone that ran and reported a failure from one that could not be started, which
// carries the kind Io.
TEST_F(RcloneConfigTest, ListingFailuresKeepTheirKind)
{
    write_script("rclone-fail", "#!/bin/sh\necho 'boom: bad config' >&2\nexit 1\n");
    const RcloneBinary failing { bin_dir() / "rclone-fail", "fake" };
    const auto names = kestrun_rclone::list_remotes(failing);
    ASSERT_FALSE(names.has_value());
    // What the program wrote to standard error is passed on unchanged, including the final line
    // feed.
    EXPECT_EQ(shown(names.error()), "rclone retornou erro: listremotes falhou: boom: bad config\n");
    EXPECT_FALSE(kestrun_rclone::list_remotes_detailed(failing).has_value());

    const RcloneBinary missing { root() / "no-such-rclone", "fake" };
    const auto not_started = kestrun_rclone::list_remotes(missing);
    ASSERT_FALSE(not_started.has_value());
    EXPECT_EQ(not_started.error().kind(), kestrun_rclone::RcloneError::Kind::Io);
    // remote_type overlooks a bad exit status, but a program that never started must not look like
    // a remote with an empty type.
    const auto type = kestrun_rclone::remote_type(missing, "gd");
    ASSERT_FALSE(type.has_value());
    EXPECT_EQ(type.error().kind(), kestrun_rclone::RcloneError::Kind::Io);
}
