/*
 * Checks rclone errors, the sorting of rclone's output into soft and other errors, the guard
 * arguments and the rules for remote names, against tables of inputs or fixed lists. Many expected
 * texts are compared in full, so a changed word or argument shows up here. The tests share no
 * state and can run in any order. Remote names meet two rules, one for the command line and one
 * for names to be stored, and the last test runs both on the same names to show where they part.
 */
#include "kestrun/rclone/error.hpp"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "kestrun/rclone/rules.hpp"

using kestrun_rclone::RcloneError;

TEST(RcloneErrorTest, DisplayShortFormAndCauses)
{
    struct Row {
        const char* name;
        RcloneError error;
        const char* display;
        const char* debug;
        bool has_cause;
    };
    // The io row's wording comes from the system's own message for ENOENT, so it depends on the
    // platform; the other texts are built from the strings given here.
    const std::array rows {
        Row { "not found", RcloneError::not_found("/opt/rclone"), "rclone não encontrado: /opt/rclone",
            "NotFound(\"/opt/rclone\")", false },
        Row { "io", RcloneError::io(std::error_code(ENOENT, std::system_category())),
            "falha ao executar rclone: No such file or directory", "Io(\"No such file or directory\")",
            true },
        Row { "command", RcloneError::command("x"), "rclone retornou erro: x", "Command(\"x\")", false },
        Row { "command with empty text", RcloneError::command(""), "rclone retornou erro: ", "Command(\"\")",
            false },
        Row { "rc", RcloneError::rc("bad"), "API RC: bad", "Rc(\"bad\")", false },
        Row { "http", RcloneError::http("timeout"), "HTTP RC: timeout", "Http(\"timeout\")", true },
        Row { "message", RcloneError::message("só isto"), "só isto", "Message(\"só isto\")", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.display(), row.display);
        EXPECT_EQ(row.error.debug(), row.debug);
        // Converting to the general error must keep the display text as the message. Where there
        // is a cause, it is the bare detail: for the io row, "No such file or directory" without
        // the "falha ao executar rclone: " before it.
        const kestrun_core::Error chained = row.error;
        EXPECT_EQ(chained.message(), row.display);
        EXPECT_EQ(chained.causes().size(), row.has_cause ? 1U : 0U);
        // front() on an empty list is undefined, so rows without a cause skip this check.
        if (row.has_cause) {
            EXPECT_EQ(chained.causes().front(), row.error.detail());
        }
    }
}

TEST(RcloneErrorTest, SoftOneDriveMarkersAreCaseSensitiveSubstrings)
{
    struct Row {
        const char* text;
        bool soft;
    };
    // A marker counts wherever it stands in the text, and its case decides: "accessDenied" is
    // soft, "AccessDenied" is not. An empty text holds no marker, so it is not soft.
    static const std::array rows {
        Row { "ERROR : x: invalidResourceId", true },
        Row { "ObjectHandle is Invalid", true },
        Row { "pasta Cofre Pessoal", true },
        Row { "inside Personal Vault/", true },
        Row { "activityLimitReached: slow down", true },
        Row { "error: accessDenied", true },
        Row { "rclone excedeu 120s", true },
        Row { "ERROR : : error listing: directory not found", true },
        Row { "error: AccessDenied", false },
        Row { "personal vault", false },
        Row { "ERROR : x: quota exceeded", false },
        Row { "", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(kestrun_rclone::is_soft_onedrive_error(row.text), row.soft);
    }
}

TEST(RcloneErrorTest, GuardListsInTheirOrder)
{
    // The lists are compared element by element, so a value has to stay directly behind its
    // option.
    const std::vector<std::string> transfer { "--retries", "1", "--low-level-retries", "2", "--contimeout",
        "30s", "--timeout", "5m", "--disable", "ListR", "--tpslimit", "8", "--tpslimit-burst", "4" };
    // A listing gets the shorter timeout, 2m against 5m, and goes without the two tpslimit
    // options; the rest equals the transfer list.
    const std::vector<std::string> listing { "--retries", "1", "--low-level-retries", "2", "--contimeout",
        "30s", "--timeout", "2m", "--disable", "ListR" };
    EXPECT_EQ(kestrun_rclone::hang_guard_args(), transfer);
    EXPECT_EQ(kestrun_rclone::list_hang_guard_args(), listing);
}

// A name stored for an account passes the command line's rule and more; each refusal names its fault,
// the length first, since the other texts show the name.
// Names rclone itself refuses, or stores under another name (it drops blanks at either end), never
// become an account's remote.
TEST(RcloneErrorTest, StoredRemoteNamesFollowRclonesOwnRule)
{
    struct Row {
        const char* name;
        std::string remote;
        bool accepted;
    };
    // The C1 character is U+009B, two bytes in UTF-8 (C2 9B), so a check for bytes below 0x20
    // would miss it. Its literal is split because a "b" right after \x9B would be read as one more
    // hexadecimal digit.
    const std::vector<Row> rows {
        { "dots, underscores and dashes", "my_drive.2-b", true },
        { "a blank inside", "my drive", true },
        { "a dash at the end", "drive-", true },
        { "letters of another script", "diário", true },
        { "plus and at, as newer rclone takes them", "a+b@c", true },
        { "a star", "a*b", false },
        { "only a star", "*", false },
        { "a blank at the start", " drive", false },
        { "a blank at the end", "drive ", false },
        { "a line break", "drive\nx", false },
        { "a tab", "a\tb", false },
        { "a C1 control character",
            "a\xC2\x9B"
            "b",
            false },
        { "a question mark", "a?b", false },
        { "a quote", "a'b", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto stored = kestrun_rclone::check_stored_remote_name(row.remote);
        EXPECT_EQ(stored.has_value(), row.accepted);
        // The refusals in this table share one opening; what follows the colon is left open.
        if (!stored) {
            EXPECT_TRUE(
                stored.error().display().starts_with("nome de remote inválido (o rclone não o aceita): "))
                << stored.error().display();
        }
    }
}

TEST(RcloneErrorTest, StoredRemoteNamesAreStricterThanCommandLineNames)
{
    struct Row {
        const char* name;
        std::string remote;
        bool command_line_refused;
        std::string stored_error; // empty: accepted
    };
    // Built from kRemoteNameMax, while the expected message spells out 255 bytes, so changing the
    // constant means revisiting the text here too.
    const std::string longest(kestrun_rclone::kRemoteNameMax, 'r');
    const std::string too_long = "nome de remote longo demais (mais de 255 bytes)";
    // "gdrive:Fotos" shows the gap between the two rules: it passes on the command line but is
    // refused as a stored name. The last row is one byte over the maximum and also starts with a
    // dash, and the length is what gets reported.
    const std::vector<Row> rows {
        { "plain", "kestrun-gdrive", false, "" },
        { "empty", "", true, "nome de remote vazio" },
        { "like an option", "--config=/x", true, "nome de remote inválido (começa com \"-\"): --config=/x" },
        { "remote with a path", "gdrive:Fotos", false,
            "nome de remote inválido (contém \":\" ou \"/\"): gdrive:Fotos" },
        { "slash", "a/b", false, "nome de remote inválido (contém \":\" ou \"/\"): a/b" },
        { "longest", longest, false, "" },
        { "one byte too long", longest + "r", false, too_long },
        { "too long and like an option", "-" + longest, true, too_long },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Comparing the refusal with the table covers both directions: a name wrongly accepted
        // fails as surely as one wrongly refused.
        const auto command_line = kestrun_rclone::check_remote_name(row.remote);
        EXPECT_EQ(!command_line, row.command_line_refused);
        if (!command_line) {
            EXPECT_NE(command_line.error().display().find("nome de remoto recusado"), std::string::npos);
        }
        const auto stored = kestrun_rclone::check_stored_remote_name(row.remote);
        // Acceptance is mapped to an empty string, the table's own mark for it, so one comparison
        // covers both outcomes.
        EXPECT_EQ(stored ? std::string() : stored.error().display(), row.stored_error);
    }
}
