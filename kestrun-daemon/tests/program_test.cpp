/*
 * Runs the built daemon as a child process and checks its exit status, stdout and stderr. The
 * sandbox supplies the home folder and a bus address that cannot work, and run() puts the
 * program's path before the given words. The tests follow the start of the program: the parser
 * leaves with 0 or 2 before touching a file, then configuration and state database are opened,
 * then the startup lines appear, then the command runs. A failure in the later stages gives status
 * 1 and a text beginning with "Error: ". Which lines are present or absent tells how far a run
 * came.
 */
#include <array>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/paths.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;

namespace {

// Stops before the account count, so it fits a run with any number of accounts.
constexpr const char* kStartupLine
    = "INFO kestrun_cloud_syncd: daemon/CLI app=\"Quillmere\" version=\"0.2.8\"";

constexpr const char* kServeLine
    = "INFO kestrun_cloud_syncd: modo serve (D-Bus com.kestrun.CloudSync.Daemon)";
// The address every run gets, so that serving ends at once instead of reaching a real bus.
constexpr const char* kNoBusError
    = "Error: Unknown or unsupported transport “no-such-transport” for address “no-such-transport:”\n";

class ProgramTest : public kestrun_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        set_env("DBUS_SESSION_BUS_ADDRESS", "no-such-transport:");
    }

    kestrun_test::ProcessResult run(std::vector<std::string> words)
    {
        // The vector is taken by value, so adding the program's path does not alter the caller's
        // row.
        words.insert(words.begin(), KESTRUN_DAEMON_BIN);
        auto result = kestrun_test::run_process(words, {}, std::chrono::seconds(30));
        // A hanging child is reported as such here, apart from whatever its exit status then looks
        // like.
        EXPECT_FALSE(result.timed_out);
        return result;
    }
};

// An empty part is found at position 0, which is why "" in a row requires nothing.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

// The whole grammar on the built program: the exit status, and a piece that stdout and stderr must hold
// (empty: nothing required).
TEST_F(ProgramTest, GrammarOnTheBuiltProgram)
{
    struct Row {
        const char* name;
        std::vector<std::string> words;
        int status;
        const char* out;
        const char* err;
    };
    // Status 2 is a refusal by the parser, 1 a failure after it. Near pairs mark the border:
    // "--id=-5" is parsed and fails later, while "--id -5" is refused because "-5" is not taken as
    // a value; an empty --path is refused by unmount but accepted by pin, which then fails on the
    // account. --check replaces the subcommand, so "pin --account a --check" succeeds although no
    // such account exists, yet the subcommand's required options must still be given.
    static const std::array<Row, 27> rows { {
        { "no arguments serves", {}, 1, kServeLine, kNoBusError },
        { "serve", { "serve" }, 1, kServeLine, kNoBusError },
        { "version", { "--version" }, 0, "kestrun-cloud-syncd 0.2.8\n", "" },
        { "help", { "-h" }, 0, "Usage: kestrun-cloud-syncd", "" },
        { "help subcommand", { "help", "resolve-conflict" }, 0, "--choice <CHOICE>", "" },
        { "check before", { "--check", "pin", "--account", "a" }, 0, "--check: configuração e state válidos",
            "" },
        { "check after", { "pin", "--account", "a", "--check" }, 0, "kestrun-cloud-syncd.service\n", "" },
        { "pin check without account", { "pin", "--check" }, 2, "", "--account <ACCOUNT>" },
        { "save-account=true", { "authorize", "--provider", "drive", "--save-account=true" }, 2, "",
            "error:" },
        { "foreground=true", { "mount", "--remote", "r", "--foreground=true" }, 2, "", "error:" },
        { "delete-local=true", { "unpin", "--account", "a", "--delete-local=true" }, 2, "", "error:" },
        { "duplicate option", { "stats", "--rc-addr", "a", "--rc-addr", "b" }, 2, "", "multiple times" },
        { "duplicate flag", { "unpin", "--account", "a", "--delete-local", "--delete-local" }, 2, "",
            "error:" },
        { "empty path", { "unmount", "--path", "" }, 2, "", "--path <PATH>" },
        { "empty pin path parses", { "pin", "--account", "", "--path", "" }, 1, kStartupLine,
            "Error: conta não encontrada: \n" },
        { "negative id attached", { "resolve-conflict", "--id=-5", "--choice", "local" }, 1, kStartupLine,
            "Error: " },
        { "negative id separate", { "resolve-conflict", "--id", "-5", "--choice", "local" }, 2, "",
            "--id <ID>" },
        { "non-numeric id", { "resolve-conflict", "--id", "cinco", "--choice", "local" }, 2, "", "cinco" },
        { "unknown subcommand", { "sync" }, 2, "", "'sync'" },
        { "non-UTF-8 value", { "pin", "--account", "\xff" }, 2, "", "UTF-8" },
        { "version inside a subcommand", { "systemd", "-V" }, 2, "", "'-V'" },
        { "systemd", { "systemd" }, 0, "# unit esperada em: ", "" },
        { "provider words are case-sensitive", { "authorize", "--provider", "OneDrive" }, 1, kStartupLine,
            "Error: provedor inválido: OneDrive\n" },
        { "choice words are case-sensitive", { "resolve-conflict", "--id", "3", "--choice", "Local" }, 1,
            kStartupLine, "Error: choice inválido: Local\n" },
        { "mirror not available", { "start-mirror", "--account", "a" }, 1, kStartupLine,
            "Error: o subcomando start-mirror ainda não está disponível\n" },
        { "no conflicts", { "list-conflicts" }, 0, "[]\n", "" },
        { "check instead of systemd", { "--check", "systemd" }, 0, "--check: configuração e state válidos",
            "" },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = run(row.words);
        EXPECT_EQ(result.exit_status, row.status) << result.out << result.err;
        EXPECT_TRUE(contains(result.out, row.out)) << result.out;
        EXPECT_TRUE(contains(result.err, row.err)) << result.err;
        // Refused command lines keep stdout empty and put the usage text on stderr, so a script
        // reading stdout gets nothing by mistake.
        if (row.status == 2) {
            EXPECT_TRUE(result.out.empty()) << result.out;
            EXPECT_TRUE(contains(result.err, "Usage: kestrun-cloud-syncd")) << result.err;
        }
        if (row.status == 1) {
            EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
        }
    }
}

TEST_F(ProgramTest, ParserExitsWriteNothing)
{
    // Three rows leave with status 0 and the last with 2, for its missing --account; none may
    // reach the stage that creates files.
    static const std::array<std::vector<std::string>, 4> rows { {
        { "--version" },
        { "--help" },
        { "help", "pin" },
        { "pin", "--check" },
    } };
    for (const auto& words : rows) {
        SCOPED_TRACE(words.front());
        const auto result = run(words);
        EXPECT_NE(result.exit_status, 1);
        EXPECT_TRUE(fs::is_empty(home())) << "the parser left files in HOME";
        EXPECT_FALSE(contains(result.out, "INFO")) << result.out;
    }
}

TEST_F(ProgramTest, StartupLinesComeFirstAndFollowTheFilter)
{
    const auto shown = run({ "systemd" });
    ASSERT_EQ(shown.exit_status, 0);
    const auto config_line = shown.out.find("INFO kestrun_cloud_syncd: config config=");
    const auto state_line = shown.out.find("INFO kestrun_cloud_syncd: state state=");
    // A line that is not found gives npos, the largest value. Each of the three log lines stands
    // on the left of one comparison, so a missing one fails there.
    EXPECT_LT(shown.out.find(kStartupLine), config_line);
    EXPECT_LT(config_line, state_line);
    EXPECT_LT(state_line, shown.out.find("systemctl --user daemon-reload"));
    // The newline ties the path to the end of its line, so a longer path would not match.
    EXPECT_TRUE(contains(shown.out, (home() / ".config/kestrun-cloud-sync/config.toml").string() + "\n"));
    EXPECT_TRUE(contains(shown.out, (home() / ".local/share/kestrun-cloud-sync/state.db").string() + "\n"));
    // Every run past the parser leaves its state database in place; loading the configuration writes none.
    EXPECT_TRUE(fs::is_regular_file(data_home() / "kestrun-cloud-sync/state.db"));
    EXPECT_FALSE(fs::exists(config_home() / "kestrun-cloud-sync/config.toml"));

    // At this level the INFO lines disappear, and what is left must be the command's own output
    // from the first byte on.
    set_env("QUILLMERE_LOG", "warn");
    const auto quiet = run({ "systemd" });
    ASSERT_EQ(quiet.exit_status, 0);
    EXPECT_TRUE(quiet.out.starts_with("systemctl --user daemon-reload\n")) << quiet.out;
    EXPECT_TRUE(quiet.out.ends_with("kestrun-cloud-syncd.service\n")) << quiet.out;
}

TEST_F(ProgramTest, StartupFailureIsStatusOne)
{
    // A file where the configuration folder must go.
    write_file(home() / ".config", "not a folder");
    const auto result = run({ "--check" });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
    // The startup line is written only after configuration and state are ready, so its absence
    // shows that the run stopped earlier.
    EXPECT_FALSE(contains(result.out, "daemon/CLI")) << result.out;
}

TEST_F(ProgramTest, UnreadableConfigurationIsStatusOne)
{
    // Unclosed brackets make this invalid TOML. The file must stop the run, not be replaced by
    // defaults.
    write_file(config_home() / "kestrun-cloud-sync/config.toml", "accounts = [[[\n");
    const auto result = run({ "systemd" });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
    EXPECT_FALSE(contains(result.out, "daemon/CLI")) << result.out;
    EXPECT_FALSE(contains(result.out, "systemctl")) << result.out;
}

TEST_F(ProgramTest, StartupLineCountsTheAccounts)
{
    // Resolved in the test process, under the same sandbox environment as the child, so the saved
    // file is the one the child loads.
    auto paths = kestrun_core::AppPaths::resolve();
    ASSERT_TRUE(paths.has_value());
    kestrun_core::AppConfig config;
    config.accounts.push_back(
        kestrun_core::AccountConfig::create(kestrun_core::Provider::OneDrive, home() / "OneDrive"));
    config.accounts.push_back(
        kestrun_core::AccountConfig::create(kestrun_core::Provider::GoogleDrive, home() / "GoogleDrive"));
    ASSERT_TRUE(config.save(*paths).has_value());
    const auto result = run({ "systemd" });
    EXPECT_EQ(result.exit_status, 0);
    // The newline after the 2 closes the count, so 20 or more accounts would not match.
    EXPECT_TRUE(contains(result.out, "daemon/CLI app=\"Quillmere\" version=\"0.2.8\" accounts=2\n"))
        << result.out;
}

TEST_F(ProgramTest, CheckWithAndWithoutRclone)
{
    // Needs a real rclone on the machine. The slash after "rclone=" requires an absolute path.
    const auto found = run({ "--check" });
    EXPECT_EQ(found.exit_status, 0) << found.err;
    EXPECT_TRUE(contains(found.out, "INFO kestrun_cloud_syncd: rclone ok rclone=/")) << found.out;
    EXPECT_TRUE(contains(found.out, " version=rclone v")) << found.out;
    EXPECT_FALSE(contains(found.out, "WARN")) << found.out;

    // Nothing on PATH: no rclone, no way to look for one.
    set_env("PATH", bin_dir().string());
    const auto missing = run({ "list-remotes", "--check" });
    // A missing rclone is a warning, not a failure: the check goes on, reports the state as valid
    // and exits with 0.
    EXPECT_EQ(missing.exit_status, 0) << missing.err;
    const auto warning = missing.out.find("WARN kestrun_cloud_syncd: rclone indisponível error=");
    const auto valid = missing.out.find("INFO kestrun_cloud_syncd: --check: configuração e state válidos\n");
    ASSERT_NE(warning, std::string::npos) << missing.out;
    ASSERT_NE(valid, std::string::npos) << missing.out;
    EXPECT_LT(warning, valid);
    EXPECT_TRUE(missing.out.ends_with("# unit esperada em: "
        + (config_home() / "systemd/user/kestrun-cloud-syncd.service").string() + "\n"))
        << missing.out;
    // The warning belongs to the log, which goes to stdout; stderr is kept for errors that end the
    // run.
    EXPECT_TRUE(missing.err.empty()) << missing.err;
}

TEST_F(ProgramTest, CheckFailsWhenTheMountsCannotBeRead)
{
    // A database whose mounts table lacks the columns every reader needs: it opens, but cannot be read.
    const fs::path state = data_home() / "kestrun-cloud-sync/state.db";
    fs::create_directories(state.parent_path());
    // The sqlite3 tool creates the file with a one-column table before the daemon first sees it.
    const auto made
        = kestrun_test::run_process({ "sqlite3", state.string(), "CREATE TABLE mounts(account_id TEXT);" });
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const auto result = run({ "--check" });
    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
    // This line shows that opening succeeded, so the failure comes from reading the mounts, and
    // the missing lines below show that the check stopped there.
    EXPECT_TRUE(contains(result.out, "INFO kestrun_cloud_syncd: state state=")) << result.out;
    EXPECT_FALSE(contains(result.out, "--check: configuração e state válidos")) << result.out;
    EXPECT_FALSE(contains(result.out, "systemctl")) << result.out;
}

TEST_F(ProgramTest, StateDatabaseThatCannotOpenIsStatusOne)
{
    fs::create_directories(data_home() / "kestrun-cloud-sync/state.db"); // a folder where the file goes
    const auto result = run({ "systemd" });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
    // Unlike the unreadable table above, this failure comes while opening, so not even the startup
    // line is written.
    EXPECT_FALSE(contains(result.out, "daemon/CLI")) << result.out;
}
