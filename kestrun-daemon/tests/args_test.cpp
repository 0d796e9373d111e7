/*
 * Tests the command-line parser inside the test process, without running any subcommand.
 * Args::parse_words takes the words after the program name and gives either Args or a ParseExit,
 * which holds an exit status and the texts for the two output streams. The helpers parsed() and
 * as() unwrap the first result and exit_status() reduces the second to a number, so most tests are
 * tables of words with the expected outcome. Together they fix the order of the subcommands, the
 * defaults, what counts as a usage error, and which values may hold bytes that are not UTF-8.
 */
#include <array>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <variant>
#include <vector>

#include "args.hpp"

using kestrun_cloud_syncd::Args;
using kestrun_cloud_syncd::Command;
using kestrun_cloud_syncd::ParseExit;

namespace {

// For words that must parse. If they do not, the failure is recorded with the parser's own message
// and an empty Args comes back, so the caller's remaining checks still run instead of std::get
// throwing.
Args parsed(const std::vector<std::string>& words)
{
    auto outcome = Args::parse_words(words);
    if (auto* exit = std::get_if<ParseExit>(&outcome)) {
        ADD_FAILURE() << "parse ended with status " << exit->status << ": " << exit->err;
        return {};
    }
    return std::get<Args>(outcome);
}

// The value -1 means that the words parsed; it cannot be confused with the statuses expected here,
// 0 for help and version and 2 for usage errors.
int exit_status(const std::vector<std::string>& words)
{
    auto outcome = Args::parse_words(words);
    if (auto* exit = std::get_if<ParseExit>(&outcome))
        return exit->status;
    return -1;
}

// Returns a copy, so it can be given the temporary that parsed() returns. T must be default
// constructible: with a missing or different subcommand the failure is recorded and an empty T is
// returned.
template <class T> T as(const Args& args)
{
    EXPECT_TRUE(args.command.has_value());
    if (!args.command || !std::holds_alternative<T>(args.command->value)) {
        ADD_FAILURE() << "unexpected subcommand";
        return T {};
    }
    return std::get<T>(args.command->value);
}

} // namespace

// The position of a subcommand in the variant is part of what is tested, so a new one placed in
// the middle shifts the numbers after it and both tables must follow.
TEST(ArgsTest, SubcommandsKeepTheirNumberAndName)
{
    static const std::array<const char*, 16> names { "serve", "list-remotes", "authorize", "mount", "unmount",
        "stats", "pin", "unpin", "list-pins", "start-mirror", "stop-mirror", "mirror-now", "list-conflicts",
        "resolve-conflict", "resolve-path", "systemd" };
    // Runs parallel to names: entry i holds options with which names[i] parses. For example, entry
    // 13 gives resolve-conflict its --id and --choice.
    static const std::array<std::vector<std::string>, 16> required { {
        {},
        {},
        { "--provider", "drive" },
        { "--remote", "r" },
        { "--path", "/p" },
        { "--rc-addr", "127.0.0.1:5572" },
        { "--account", "a" },
        { "--account", "a" },
        {},
        { "--account", "a" },
        { "--account", "a" },
        { "--account", "a" },
        {},
        { "--id", "1", "--choice", "local" },
        { "--path", "/p" },
        {},
    } };
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        std::vector<std::string> words { names[i] };
        words.insert(words.end(), required[i].begin(), required[i].end());
        const Args args = parsed(words);
        ASSERT_TRUE(args.command.has_value());
        // index() is the position of the alternative held by the variant, from 0 for serve to 15
        // for systemd.
        EXPECT_EQ(args.command->value.index(), i);
        EXPECT_STREQ(args.command->name(), names[i]);
        EXPECT_FALSE(args.check);
    }
}

// An empty command line is a valid parse and not a usage error: run_parsed takes the absent
// command as serve, unless --check was given.
TEST(ArgsTest, NoArgumentsMeansNoCommand)
{
    const Args args = parsed({});
    EXPECT_FALSE(args.command.has_value());
    EXPECT_FALSE(args.check);
    EXPECT_TRUE(parsed({ "--check" }).check);
}

TEST(ArgsTest, OptionValuesAndDefaults)
{
    const auto authorize = as<Command::Authorize>(parsed({ "authorize", "--provider=onedrive_personal" }));
    EXPECT_EQ(authorize.provider, "onedrive_personal");
    EXPECT_FALSE(authorize.name.has_value());
    EXPECT_TRUE(authorize.save_account);

    // An empty name that was given stays distinct from no name: the optional holds "" here and is
    // empty in the case above.
    const auto named = as<Command::Authorize>(parsed({ "authorize", "--name", "", "--provider", "gdrive" }));
    EXPECT_EQ(named.name, std::optional<std::string>(""));

    const auto mount = as<Command::Mount>(parsed({ "mount", "--remote", "kestrun-gdrive" }));
    EXPECT_EQ(mount.remote, "kestrun-gdrive");
    EXPECT_FALSE(mount.path.has_value());
    // Already true without the flag, so --foreground is accepted but is not needed to get it.
    EXPECT_TRUE(mount.foreground);
    const auto mount_at
        = as<Command::Mount>(parsed({ "mount", "--path=/a=b c", "--remote=x", "--foreground" }));
    // Only the first "=" separates the option from its value, so "--path=/a=b c" keeps the second
    // one in the path.
    EXPECT_EQ(mount_at.path, std::optional<std::filesystem::path>("/a=b c"));

    const auto pin = as<Command::Pin>(parsed({ "pin", "--account", "" }));
    EXPECT_EQ(pin.account, "");
    EXPECT_EQ(pin.path, "");
    // A lone "-" counts as a value, although a word such as "--foreground" in the same place would
    // be taken as the next option.
    const auto pin_path = as<Command::Pin>(parsed({ "pin", "--path", "-", "--account", "a" }));
    EXPECT_EQ(pin_path.path, "-");

    // Local deletion is the default, and the flag merely states it; the two command lines give the
    // same result.
    const auto unpin = as<Command::Unpin>(parsed({ "unpin", "--account", "a" }));
    const auto unpin_flag = as<Command::Unpin>(parsed({ "unpin", "--delete-local", "--account", "a" }));
    EXPECT_TRUE(unpin.delete_local);
    EXPECT_TRUE(unpin_flag.delete_local);

    EXPECT_FALSE(as<Command::ListPins>(parsed({ "list-pins" })).account.has_value());
    EXPECT_EQ(as<Command::ListPins>(parsed({ "list-pins", "--account", "x" })).account, "x");

    // A negative number has to be attached with "=". As a separate word, "-5" looks like an option
    // and is refused with status 2.
    const auto negative
        = as<Command::ResolveConflict>(parsed({ "resolve-conflict", "--id=-5", "--choice", "x" }));
    EXPECT_EQ(negative.id, -5);
    // The parser takes any text as the choice, even an empty one as in the next case; it does not
    // check it against a list.
    EXPECT_EQ(negative.choice, "x");
    const auto largest = as<Command::ResolveConflict>(
        parsed({ "resolve-conflict", "--id", "9223372036854775807", "--choice=" }));
    // This is the largest signed 64-bit value. One more, 9223372036854775808, is refused as out of
    // range in the table of usage errors.
    EXPECT_EQ(largest.id, 9223372036854775807LL);

    EXPECT_EQ(as<Command::Stats>(parsed({ "stats", "--rc-addr", "localhost:1" })).rc_addr, "localhost:1");
    // The tilde is not expanded and the path is not made absolute, unlike a relative path given to
    // mount.
    EXPECT_EQ(as<Command::ResolvePath>(parsed({ "resolve-path", "--path", "~/x" })).path, "~/x");
}

// The flag belongs to the whole program, so it may stand before the subcommand, right after it or
// after its options, and the subcommand is still parsed in full.
TEST(ArgsTest, CheckBeforeOrAfterTheSubcommand)
{
    static const std::array<std::vector<std::string>, 3> rows { {
        { "--check", "pin", "--account", "a" },
        { "pin", "--check", "--account", "a" },
        { "pin", "--account", "a", "--check" },
    } };
    for (const auto& words : rows) {
        // The first two words are enough to tell the three rows apart.
        SCOPED_TRACE(words.front() + " " + words[1]);
        const Args args = parsed(words);
        EXPECT_TRUE(args.check);
        EXPECT_EQ(as<Command::Pin>(args).account, "a");
    }
}

TEST(ArgsTest, UsageErrorsHelpAndVersion)
{
    struct Row {
        const char* name;
        std::vector<std::string> words;
        int status;
    };
    // The size must match the number of rows. With one row too few, the last entry would be an
    // empty Row: its empty word list parses and gives -1, while its status is 0, so the test would
    // fail without a name to go by.
    static const std::array<Row, 30> rows { {
        { "version", { "--version" }, 0 },
        { "short version", { "-V" }, 0 },
        { "version only at the top", { "pin", "--account", "a", "-V" }, 2 },
        { "long version only at the top", { "systemd", "--version" }, 2 },
        { "help", { "--help" }, 0 },
        { "help of a subcommand without its required option", { "pin", "-h" }, 0 },
        { "help subcommand", { "help", "pin" }, 0 },
        { "help subcommand alone", { "help" }, 0 },
        { "help of an unknown subcommand", { "help", "nope" }, 2 },
        { "unknown subcommand", { "frobnicate" }, 2 },
        { "unknown option", { "--foo" }, 2 },
        { "short option", { "-x" }, 2 },
        { "positional word", { "pin", "--account", "a", "extra" }, 2 },
        { "option of another subcommand", { "pin", "--account", "a", "--remote", "r" }, 2 },
        { "option before its subcommand", { "--account", "a", "pin" }, 2 },
        { "missing required option", { "pin", "--check" }, 2 },
        { "missing value at the end", { "stats", "--rc-addr" }, 2 },
        { "next option is no value", { "mount", "--remote", "--foreground" }, 2 },
        { "flag with equals true", { "mount", "--remote", "r", "--foreground=true" }, 2 },
        { "save-account with a value", { "authorize", "--provider", "drive", "--save-account=true" }, 2 },
        { "delete-local with an empty value", { "unpin", "--account", "a", "--delete-local=" }, 2 },
        { "check with a value", { "--check=true" }, 2 },
        { "flag twice", { "mount", "--remote", "r", "--foreground", "--foreground" }, 2 },
        { "option twice", { "pin", "--account", "a", "--account", "b" }, 2 },
        { "check twice", { "--check", "systemd", "--check" }, 2 },
        { "empty path attached", { "unmount", "--path=" }, 2 },
        { "empty path separate", { "resolve-path", "--path", "" }, 2 },
        { "negative id as its own word", { "resolve-conflict", "--id", "-5", "--choice", "local" }, 2 },
        { "non-numeric id", { "resolve-conflict", "--id", "12a", "--choice", "local" }, 2 },
        { "id out of range", { "resolve-conflict", "--id=9223372036854775808", "--choice", "local" }, 2 },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(exit_status(row.words), row.status);
    }
    // The byte 0xff occurs nowhere in UTF-8, and the 0xc3 of the next case opens a two-byte
    // sequence that never ends; one is an option value, the other stands where the subcommand
    // would.
    EXPECT_EQ(exit_status({ "pin", "--account", "\xff\xfe" }), 2);
    EXPECT_EQ(exit_status({ "\xc3" }), 2);
}

// A local path on Linux may hold any bytes but NUL, so those options take the value as it is. The
// --path of pin is different: it names a remote path, is kept as text and must be valid UTF-8.
TEST(ArgsTest, PathOptionsAreBytesAndEveryOtherWordIsText)
{
    struct Row {
        const char* name;
        std::vector<std::string> words;
        int status; // -1: parsed
    };
    // A hexadecimal escape takes in every hex digit that follows it, so these literals work
    // because the next character is not one, such as the "t" in "n\xf3ta". In the mount row, 0xc3
    // needs a continuation byte and "(" is not one.
    static const std::array<Row, 8> rows { {
        { "path value as its own word", { "resolve-path", "--path", "/tmp/n\xf3ta" }, -1 },
        { "path value attached", { "unmount", "--path=/mnt/\xff" }, -1 },
        { "mount path", { "mount", "--remote", "r", "--path", "/mnt/\xc3(" }, -1 },
        { "text value", { "pin", "--account", "a", "--path", "Docs/\xff" }, 2 },
        { "text value attached", { "stats", "--rc-addr=\xff" }, 2 },
        { "option name", { "pin", "--acc\xffount", "a" }, 2 },
        { "unknown option with a value", { "pin", "--account", "a", "--x=\xff" }, 2 },
        { "subcommand", { "resolve-pat\xff", "--path", "/p" }, 2 },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(exit_status(row.words), row.status);
    }
    // A status of -1 shows only that the words were accepted; these two checks show that the bytes
    // arrive unchanged, both as a separate word and attached.
    EXPECT_EQ(as<Command::ResolvePath>(parsed({ "resolve-path", "--path", "/tmp/n\xf3ta" })).path,
        std::filesystem::path("/tmp/n\xf3ta"));
    EXPECT_EQ(as<Command::Unmount>(parsed({ "unmount", "--path=/mnt/\xff" })).path,
        std::filesystem::path("/mnt/\xff"));
}

TEST(ArgsTest, ARelativeMountPathIsMadeAbsolute)
{
    // The expected paths are built from the directory the test runs in, so the result does not
    // depend on where it is started.
    const auto cwd = std::filesystem::current_path();
    struct Row {
        const char* name;
        std::string given;
        std::filesystem::path stored;
    };
    // The current directory is put in front without tidying the result: "." becomes the directory
    // followed by "/.", which std::filesystem::path does not treat as equal to the directory
    // alone.
    const std::array<Row, 3> rows { {
        { "relative", "mnt/drive", cwd / "mnt/drive" },
        { "dot", ".", cwd / "." },
        { "absolute kept", "/srv/drive", "/srv/drive" },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto mount = as<Command::Mount>(parsed({ "mount", "--remote", "r", "--path", row.given }));
        // Ends the test before the lines below dereference an empty optional.
        ASSERT_TRUE(mount.path.has_value());
        EXPECT_TRUE(mount.path->is_absolute()) << *mount.path;
        EXPECT_EQ(*mount.path, row.stored);
    }
}

TEST(ArgsTest, HelpAndErrorTexts)
{
    // Gives the whole ParseExit, because this test needs the texts and not just the status.
    // GoogleTest's ASSERT macros need a function returning void, so a wrong outcome is recorded
    // with EXPECT and an empty ParseExit is returned.
    auto exit_of = [](const std::vector<std::string>& words) {
        auto outcome = Args::parse_words(words);
        EXPECT_TRUE(std::holds_alternative<ParseExit>(outcome));
        return std::holds_alternative<ParseExit>(outcome) ? std::get<ParseExit>(outcome) : ParseExit {};
    };
    // The whole text is compared, version included, so this literal has to change together with
    // the program's version.
    EXPECT_EQ(exit_of({ "-V" }).out, "kestrun-cloud-syncd 0.2.8\n");

    const auto top = exit_of({ "--help" });
    // Help that was asked for is meant for standard output and leaves err empty; the usage error
    // at the end of this test does the reverse.
    EXPECT_TRUE(top.err.empty());
    EXPECT_NE(top.out.find("Daemon / CLI do Kestrun Cloud Sync"), std::string::npos);
    EXPECT_NE(top.out.find("Apenas valida config/state e encerra"), std::string::npos);
    // The listing follows the subcommand order.
    EXPECT_LT(top.out.find("serve "), top.out.find("list-remotes "));
    EXPECT_LT(top.out.find("resolve-path "), top.out.find("systemd "));
    EXPECT_NE(top.out.find("Resolve caminho local sob ~/Kestrun → conta/remote (JSON)"), std::string::npos);

    const auto pin = exit_of({ "help", "pin" });
    EXPECT_NE(pin.out.find("--account <ACCOUNT>"), std::string::npos);
    EXPECT_NE(pin.out.find("Caminho remoto (vazio = raiz da conta)"), std::string::npos);

    // The required --id is missing. The message must name that option and show the usage line of
    // resolve-conflict, not the general one.
    const auto error = exit_of({ "resolve-conflict", "--choice", "x" });
    EXPECT_TRUE(error.out.empty());
    EXPECT_NE(error.err.find("--id <ID>"), std::string::npos);
    EXPECT_NE(error.err.find("Usage: kestrun-cloud-syncd resolve-conflict"), std::string::npos);
}
