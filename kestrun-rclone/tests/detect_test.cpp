/*
 * Exercises the search for the rclone program and the short commands run with it, largely through
 * small shell scripts that print, flood, hang or fail on cue. A search takes a path, an
 * application configuration or nothing (then PATH decides), and yields the program's path with its
 * version text, or an error whose kind and wording are pinned. Version answers are kept in a cache
 * between searches, so the tests that count runs or vary the answer depend on what was asked
 * before. Time limits are checked against a real clock, with bounds above the limit and below the
 * script's sleep.
 */
#include "kestrun/rclone/detect.hpp"

#include <array>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "kestrun/rclone/config_cmd.hpp"
#include "kestrun/rclone/run.hpp"
#include "support/rclone_remote.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun_rclone::find_rclone;
using kestrun_rclone::RcloneError;

namespace {

class FindRcloneTest : public kestrun_test::RcloneRemoteTest { };

} // namespace

TEST_F(FindRcloneTest, FindsRcloneOnPathAndReadsItsVersion)
{
    // The wrapper's folder comes first on PATH, before the real program's.
    const auto found = find_rclone(std::nullopt);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->path, wrapper());
    // Checked by its prefix, since the rest depends on the rclone that is installed.
    EXPECT_TRUE(found->version.starts_with("rclone v1.")) << found->version;
}

// `rclone version` is pointed at a system folder of ours holding an empty lsb-release, so that it reads
// that instead of starting lsb_release; the version line is the same.
TEST_F(FindRcloneTest, TheVersionQueryFindsItsSystemAnswerReady)
{
    // The script leaves this marker when $HOST_ETC/lsb-release is a regular file of zero length.
    // Its existence therefore proves what environment the query set up, which the returned version
    // alone would not show.
    const auto seen = root() / "seen.txt";
    const auto program = write_script("probing-rclone",
        "#!/bin/sh\nif [ -f \"$HOST_ETC/lsb-release\" ] && [ ! -s \"$HOST_ETC/lsb-release\" ]; then echo "
        "ready > \""
            + seen.string() + "\"; fi\necho 'rclone v1.60.1'\n");
    const auto found = find_rclone(program);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->version, "rclone v1.60.1");
    EXPECT_TRUE(fs::exists(seen));

    // The real program tells the same first line with and without it.
    const auto real = kestrun_rclone::run_captured({ real_rclone().string(), "version" }, { .timeout = 60s });
    ASSERT_TRUE(real.has_value());
    const auto quick = find_rclone(real_rclone());
    ASSERT_TRUE(quick.has_value()) << quick.error().display();
    // If the output had no line feed, find gives npos and substr takes all of it.
    EXPECT_EQ(quick->version, real->out.substr(0, real->out.find('\n')));
}

TEST_F(FindRcloneTest, ConfiguredPathIsUsedWithoutSearching)
{
    // The wrapper comes first on PATH: a search would have found it.
    const auto found = find_rclone(real_rclone());
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->path, real_rclone());

    // The overload that takes the application's configuration must honour rclone_path in the same
    // way.
    kestrun_core::AppConfig config;
    config.rclone_path = real_rclone();
    const auto from_config = find_rclone(config);
    ASSERT_TRUE(from_config.has_value()) << from_config.error().display();
    EXPECT_EQ(from_config->path, real_rclone());

    // Nothing is created at this path, while the wrapper is still on PATH. NotFound thus also
    // proves that a configured path that does not exist is not replaced by a search.
    const auto missing = root() / "opt" / "rclone";
    const auto failed = find_rclone(missing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), RcloneError::Kind::NotFound);
    EXPECT_EQ(failed.error().display(), "rclone não encontrado: " + missing.string());
}

TEST_F(FindRcloneTest, ConfiguredFileThatCannotRunFailsAtTheVersionQuery)
{
    // The file exists but lacks the execute bit, so the search does not report NotFound; the
    // failure comes from starting the program and has kind Io.
    const auto plain = write_file("plain-rclone", "not a program\n");
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    const auto failed = find_rclone(plain);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), RcloneError::Kind::Io);
    EXPECT_TRUE(failed.error().display().starts_with("falha ao executar rclone: "))
        << failed.error().display();
}

TEST_F(FindRcloneTest, NotOnPathIsNotFoundWithTheInstallHint)
{
    // PATH holds other programs, a folder named rclone and a file named rclone that may not run.
    const auto tools = root() / "tools";
    // Folders normally carry execute permission too, so a check of name and permission bits alone
    // would take tools/rclone for the program.
    fs::create_directories(tools / "rclone");
    write_file(tools / "which", "#!/bin/sh\nexit 1\n");
    fs::permissions(tools / "which", fs::perms::owner_all);
    const auto plain = root() / "plain";
    write_file(plain / "rclone", "not a program\n");
    fs::permissions(plain / "rclone", fs::perms::owner_read | fs::perms::owner_write);
    // root() / "empty" is not created by this test, so the last pass covers a PATH entry with
    // nothing behind it.
    for (const fs::path& folders : { tools, plain, root() / "empty" }) {
        SCOPED_TRACE(folders.string());
        set_env("PATH", folders.string());
        const auto failed = find_rclone(std::nullopt);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind(), RcloneError::Kind::NotFound);
        EXPECT_EQ(failed.error().display(),
            "rclone não encontrado: rclone não está no PATH. Instale com: sudo apt install rclone");
    }
}

TEST_F(FindRcloneTest, VersionIsTheTrimmedFirstLine)
{
    // printed becomes the format of the script's printf: "\\r\\n" in C++ reaches the shell as
    // \r\n, and printf turns that into CR LF. A percent sign or a single quote in it would change
    // the script itself.
    struct Row {
        const char* name;
        const char* printed; // by `version`, with printf escapes
        const char* exit_code;
        const char* version;
    };
    // No output gives the fixed unknown-version text, while output whose first line is blank gives
    // an empty version. In the first row the text before the line feed is "  rclone v9.9.9 \r",
    // which trimming at both ends turns into "rclone v9.9.9".
    static const std::array rows {
        Row {
            "several lines with CR LF", "  rclone v9.9.9 \\r\\n- os/version: x\\r\\n", "0", "rclone v9.9.9" },
        Row { "nothing printed", "", "0", "rclone (versão desconhecida)" },
        Row { "blank first line", "\\n second\\n", "0", "" },
        Row { "failed exit still read", "rclone v1.2.3\\n", "2", "rclone v1.2.3" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one script name, so a version kept for an earlier row's contents must not
        // be given back for this one.
        const auto program = write_script("custom-rclone",
            std::string("#!/bin/sh\nprintf '") + row.printed + "'\nexit " + row.exit_code + "\n");
        const auto found = find_rclone(program);
        ASSERT_TRUE(found.has_value()) << found.error().display();
        EXPECT_EQ(found->version, row.version);
    }
}

// A program that floods its answer is ended at a small limit, and only the start of its first line is
// kept and cached.
TEST_F(FindRcloneTest, AFloodingVersionAnswerIsCutAndCachedShort)
{
    struct Row {
        const char* name;
        const char* script;
    };
    // The first row prints no line feed, so waiting for a complete first line would not end. The
    // third prints a good first line and then floods standard error, so the limit has to cover
    // that stream as well.
    static const std::array rows {
        Row { "one endless line", "#!/bin/sh\ntr '\\0' v < /dev/zero\n" },
        Row { "endless lines", "#!/bin/sh\nexec yes 'rclone v1.60.1'\n" },
        Row { "endless standard error", "#!/bin/sh\necho 'rclone v1.60.1'\nexec yes noise >&2\n" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Drops the kept versions, so that a row begins with a real run of its script.
        fs::remove_all(cache_home() / "kestrun-cloud-sync");
        // The pointer difference is the row's index, which names the scripts flood-0, flood-1 and
        // flood-2.
        const auto program
            = write_script(std::string("flood-") + std::to_string(&row - rows.data()), row.script);
        const auto found = find_rclone(program);
        ASSERT_TRUE(found.has_value()) << found.error().display();
        EXPECT_LE(found->version.size(), 210U);
        const fs::path cache = cache_home() / "kestrun-cloud-sync/rclone-version";
        // Keeping nothing is accepted too; a cache file that was written must be small.
        if (fs::exists(cache)) {
            EXPECT_LE(fs::file_size(cache), 4096U);
        }
        // Read back from the cache: the same short text.
        const auto again = find_rclone(program);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->version, found->version);
    }
}

// Asked for a kept answer only, the search never starts the program: it says the version was not asked
// until a search that may ask has kept one, and then gives that.
TEST_F(FindRcloneTest, AKeptOnlySearchNeverStartsTheProgram)
{
    // The script appends a line here at each start, which makes its runs countable: no file after
    // the first search, one "run" after all three.
    const fs::path ran = root() / "ran";
    const auto program = write_script(
        "counting-rclone", "#!/bin/sh\necho run >> \"" + ran.string() + "\"\necho 'rclone v1.60.1'\n");
    const auto unasked = find_rclone(program, {}, kestrun_rclone::VersionProbe::KeptOnly);
    ASSERT_TRUE(unasked.has_value()) << unasked.error().display();
    EXPECT_EQ(unasked->path, program);
    EXPECT_EQ(unasked->version, kestrun_rclone::kVersionNotAsked);
    EXPECT_FALSE(fs::exists(ran));

    // The default probe may start the program, and the answer it keeps is what the next search
    // returns.
    ASSERT_TRUE(find_rclone(program).has_value());
    const auto kept = find_rclone(program, {}, kestrun_rclone::VersionProbe::KeptOnly);
    ASSERT_TRUE(kept.has_value()) << kept.error().display();
    EXPECT_EQ(kept->version, "rclone v1.60.1");
    EXPECT_EQ(kestrun_test::read_file(ran), "run\n");
}

TEST_F(FindRcloneTest, RcloneOutputReturnsEveryExitAndTimesOut)
{
    // A non-zero exit is not an error at this level: the result carries code 3 and the error text,
    // and judging them is left to the caller.
    set_wrapper_behaviour({ .print_stderr = "boom", .exit_code = 3 });
    const auto failed_exit = kestrun_rclone::rclone_output(wrapper(), { "lsjson", "x:" }, 30s);
    ASSERT_TRUE(failed_exit.has_value()) << failed_exit.error().display();
    EXPECT_EQ(failed_exit->status.code, 3);
    EXPECT_EQ(failed_exit->err, "boom");

    const auto pid_file = root() / "child.pid";
    // The shell starts sleep as a child, records its pid and waits. Ending the shell alone would
    // leave sleep running for 30 seconds, so the pid lets the test see whether the child was ended
    // as well.
    const auto sleeper = write_script(
        "sleepy-rclone", "#!/bin/sh\nsleep 30 &\necho $! > \"" + pid_file.string() + "\"\nwait\n");
    const auto started = std::chrono::steady_clock::now();
    const auto timed_out = kestrun_rclone::rclone_output(sleeper, { "copy" }, 1s);
    // Ten seconds leaves a slow machine room above the 1s limit, yet stays below the 30 seconds
    // the script would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind(), RcloneError::Kind::Command);
    EXPECT_EQ(timed_out.error().display(),
        "rclone retornou erro: rclone excedeu 1s e foi encerrado (pasta inacessível / Cofre Pessoal?)");
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    // An ended process shows as a missing stat file, an unreadable line, or state Z after the
    // parenthesised command name. A zombie counts as ended because it no longer runs and merely
    // waits to be reaped.
    EXPECT_TRUE(kestrun_test::wait_for([&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        return !stat || !std::getline(stat, line) || line.find(") Z") != std::string::npos;
    }));

    // A missing program has kind Io here, whereas find_rclone reports a missing path as NotFound.
    const auto missing = kestrun_rclone::rclone_output(root() / "no-rclone", { "version" }, 5s);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), RcloneError::Kind::Io);
}

TEST_F(FindRcloneTest, EveryShortQuestionToAHungProgramEnds)
{
    // Hangs on the one question named in $HUNG, answers the others as rclone would.
    const fs::path hung = write_script("hung-rclone",
        "#!/bin/sh\ncase \"$1\" in\n  \"$HUNG\") exec sleep 60 ;;\n  version) echo 'rclone v1.60.1' ;;\n"
        "  listremotes) echo 'gd:' ;;\n  config) echo 'type = drive' ;;\nesac\n");
    // The limits reach find_rclone as an argument, and list_remotes and remote_type through the
    // binary they are given.
    kestrun_rclone::TimeLimits limits;
    limits.query = 1s;
    const kestrun_rclone::RcloneBinary binary { hung, "rclone v1.60.1", limits };
    struct Row {
        const char* name;
        std::function<std::optional<std::string>()> ask; // the error text, none when it answered
        std::string error;
    };
    // Generic because the questions return results of different types. Success becomes nullopt, so
    // the rows can share one signature.
    const auto error_of
        = [](const auto& result) { return result ? std::nullopt : std::optional(result.error().display()); };
    const std::array<Row, 3> rows { {
        { "version", [&] { return error_of(find_rclone(hung, limits)); },
            "rclone version não respondeu em 1s e foi encerrado" },
        { "listremotes", [&] { return error_of(kestrun_rclone::list_remotes(binary)); },
            "rclone listremotes não respondeu em 1s e foi encerrado" },
        { "config", [&] { return error_of(kestrun_rclone::remote_type(binary, "gd")); },
            "rclone config show não respondeu em 1s e foi encerrado" },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A row's name doubles as the subcommand to hang on, since the script compares $HUNG with
        // its first argument. The row "config" therefore also catches `config show`.
        set_env("HUNG", row.name);
        const auto started = std::chrono::steady_clock::now();
        const auto error = row.ask();
        // Well above the 1s limit and well below the script's 60 seconds of sleep.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find(row.error), std::string::npos) << *error;
    }
    // Nothing hung: the same program answers every question.
    set_env("HUNG", "none");
    EXPECT_TRUE(find_rclone(hung, limits).has_value());
    EXPECT_TRUE(kestrun_rclone::list_remotes(binary).has_value());
    // The script answers "type = drive", and remote_type must return just the value after the
    // equals sign.
    EXPECT_EQ(kestrun_rclone::remote_type(binary, "gd").value_or(""), "drive");
}
