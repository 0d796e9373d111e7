/*
 * Runs real child processes, nearly all of them shell scripts, through the two ways of launching
 * one. process::run waits, collects the output and reports how the child ended, while
 * process::start returns the pid at once and leaves the child running. The tests compare what the
 * child printed or wrote with what the caller received, so a loss on either side shows as a text
 * mismatch. The sandbox fixture supplies the folder, the environment changes and the scripts.
 */
#include <array>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "kestrun/core/proc.hpp"
#include "kestrun/core/process.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
namespace process = kestrun_core::process;
using namespace std::chrono_literals;

namespace {

class ProcessTest : public kestrun_test::SandboxTest { };

std::vector<std::string> shell(const std::string& script)
{
    // The script stays one argument after -c, so its quotes and redirections are read by sh and
    // not by the runner.
    return { "/bin/sh", "-c", script };
}

} // namespace

TEST_F(ProcessTest, RunsCollectAndEndAsTheChildDid)
{
    struct Row {
        const char* name;
        const char* script;
        process::Stream out;
        process::Stream err;
        std::string want_out;
        std::string want_err;
        std::optional<int> code;
        std::optional<int> signal;
    };
    // A child that exits has a code and no signal, and a killed one the reverse. In the merged row
    // b goes to standard error, yet must land between a and c, which needs both streams to share
    // one channel.
    const std::array<Row, 6> rows { {
        { "both captured, exit code", "printf out; printf err >&2; exit 3", process::Stream::Capture,
            process::Stream::Capture, "out", "err", 3, std::nullopt },
        { "error merged in order", "printf a; printf b >&2; printf c", process::Stream::Capture,
            process::Stream::IntoOut, "abc", "", 0, std::nullopt },
        { "both on the null device", "printf out; printf err >&2", process::Stream::Null,
            process::Stream::Null, "", "", 0, std::nullopt },
        { "killed by a signal", "printf before; kill -9 $$", process::Stream::Capture,
            process::Stream::Capture, "before", "", std::nullopt, SIGKILL },
        { "standard input is empty", "cat; printf done", process::Stream::Capture, process::Stream::Capture,
            "done", "", 0, std::nullopt },
        // Far more than a pipe holds on each stream at once: neither may block the other.
        { "large outputs on both", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2",
            process::Stream::Capture, process::Stream::Capture, std::string(3000000, '\0'),
            std::string(3000000, '\0'), 0, std::nullopt },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto ran = process::run(shell(row.script), { .out = row.out, .err = row.err });
        // The lines below dereference the result, so a failed launch has to stop the test here.
        ASSERT_TRUE(ran.has_value()) << ran.error().message();
        EXPECT_EQ(ran->out, row.want_out);
        EXPECT_EQ(ran->err, row.want_err);
        EXPECT_EQ(ran->status.code, row.code);
        EXPECT_EQ(ran->status.signal, row.signal);
        // For the killed child code is nullopt, and nullopt == 0 is false, so success() must be
        // false there as well as for exit 3.
        EXPECT_EQ(ran->status.success(), row.code == 0);
        EXPECT_FALSE(ran->timed_out);
    }
}

TEST_F(ProcessTest, EnvironmentChangesSetAndRemove)
{
    // This variable is not mentioned in the run options, so the child can see it only by
    // inheriting the environment.
    set_env("QUILLMERE_PROCESS_KEPT", "kept");
    set_env("QUILLMERE_PROCESS_GONE", "present");
    // ${VAR-unset} without a colon gives "unset" only for a variable that does not exist. Setting
    // it to an empty text instead of removing it would print nothing and fail the comparison.
    const auto ran = process::run(
        shell("printf '%s %s %s' \"$QUILLMERE_PROCESS_KEPT\" \"${QUILLMERE_PROCESS_GONE-unset}\" \"$NEW\""),
        { .env = { { "QUILLMERE_PROCESS_GONE", std::nullopt }, { "NEW", "novo valor" } } });
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->out, "kept unset novo valor");
}

TEST_F(ProcessTest, ProgramLookedUpOnPathAndNeverThroughAShell)
{
    // The script prints a bar after each argument, which makes the argument boundaries visible in
    // the output.
    write_script("quillmere-echo", "#!/bin/sh\nprintf '%s|' \"$@\"\n");
    const auto ran = process::run({ "quillmere-echo", "a b", "$HOME", ";", "*" });
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    // An unquoted trip through a shell would split "a b", expand $HOME and *, and end the command
    // at the semicolon.
    EXPECT_EQ(ran->out, "a b|$HOME|;|*|");

    const auto missing = process::run({ "quillmere-no-such-program" });
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message().find("quillmere-no-such-program"), std::string::npos)
        << missing.error().message();
    // An empty argument list names no program and must come back as an error.
    EXPECT_FALSE(process::run({}).has_value());
}

TEST_F(ProcessTest, ReportsThePidFirstAndTheOutputAsItArrives)
{
    // The child prints its pid, then goes on only once the caller has seen that first piece (or after a
    // bounded wait): a runner that handed the output over at the end would give one piece, after the end.
    const fs::path seen = root() / "first-piece-seen";
    pid_t started = 0;
    std::vector<std::string> pieces;
    bool pid_known_at_first_piece = false;
    bool child_running_at_first_piece = false;
    const std::string script = "echo $$; i=0; while [ ! -e \"$1\" ] && [ $i -lt 400 ]; do sleep 0.05; "
                               "i=$((i+1)); done; echo second";
    // After -c and the script, "sh" becomes $0 and the path becomes $1, the file the loop looks
    // for. The loop gives up after 400 sleeps of 0.05 s, about 20 s.
    const auto ran = process::run({ "/bin/sh", "-c", script, "sh", seen.string() },
        { .on_start = [&](pid_t pid) { started = pid; },
            .on_out =
                [&](std::string_view piece) {
                    // The child's state is sampled before the file is written, because that file
                    // lets the child go on and end.
                    if (pieces.empty()) {
                        pid_known_at_first_piece = started > 0;
                        child_running_at_first_piece = started > 0 && kestrun_core::proc::is_running(started);
                        write_file(seen, "");
                    }
                    pieces.emplace_back(piece);
                } });
    ASSERT_TRUE(ran.has_value());
    EXPECT_TRUE(pid_known_at_first_piece);
    EXPECT_TRUE(child_running_at_first_piece) << "the first piece came after the child had ended";
    ASSERT_GE(pieces.size(), 2U) << "the output came in one piece";
    // The launched shell prints its own $$, so this ties the pid given to on_start to the process
    // that produced the output.
    EXPECT_EQ(pieces.front(), std::to_string(started) + "\n");
    EXPECT_EQ(ran->out, std::to_string(started) + "\nsecond\n");
    std::string joined;
    for (const auto& piece : pieces)
        joined += piece;
    // Handing out pieces must neither drop bytes from the collected output nor repeat them.
    EXPECT_EQ(joined, ran->out);
}

TEST_F(ProcessTest, TimeLimitKillsTheChild)
{
    const auto begun = std::chrono::steady_clock::now();
    // exec turns the shell into sleep, so the killed process is the one holding the output pipe. A
    // separate sleep could outlive its shell and keep the pipe open.
    const auto ran = process::run(shell("printf partial; exec sleep 30"), { .timeout = 300ms });
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_TRUE(ran.has_value());
    EXPECT_TRUE(ran->timed_out);
    EXPECT_EQ(ran->status.signal, SIGKILL);
    EXPECT_EQ(ran->out, "partial");
    // Far below the 30 s of the sleep, so the run cannot have waited for the child to finish.
    EXPECT_LT(took, 10s);

    // A child that ends in time is not reported as timed out, even when it closed its outputs early.
    const auto quick = process::run(shell("exec >/dev/null 2>&1; sleep 0.1; exit 4"), { .timeout = 5s });
    ASSERT_TRUE(quick.has_value());
    EXPECT_FALSE(quick->timed_out);
    // The outputs end well before the child does, so the code 4 arrives only if the runner still
    // waits for the exit.
    EXPECT_EQ(quick->status.code, 4);
}

TEST_F(ProcessTest, StartedChildRunsOnWritesWhereToldAndIsCollected)
{
    const fs::path log = root() / "child.log";
    kestrun_core::UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(out.valid());
    // A second descriptor for the same open file, numbered 3 or higher to stay clear of the
    // standard streams. Each UniqueFd then closes its own number.
    kestrun_core::UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 3));
    // Field 6 of /proc/<pid>/stat is the session.
    const auto started = process::start(
        shell("sleep 0.2; printf '%s %s ' \"$$\" \"$(cut -d' ' -f6 /proc/$$/stat)\"; printf \"$MARK\" >&2"),
        { .env = { { "MARK", "marked" } },
            .out = std::move(out),
            .err = std::move(err),
            .new_session = true });
    ASSERT_TRUE(started.has_value()) << started.error().message();
    ASSERT_GT(*started, 0);
    const std::string pid = std::to_string(*started);
    // "marked" is written last, so once it shows the whole line is there to compare.
    EXPECT_TRUE(kestrun_test::wait_for([&] { return kestrun_test::read_file(log).ends_with("marked"); }));
    // The session id equals the pid, which holds only for the leader of a new session.
    EXPECT_EQ(kestrun_test::read_file(log), pid + " " + pid + " marked");
    // Reaped in the background: no zombie stays behind.
    EXPECT_TRUE(kestrun_test::wait_for([&] { return !fs::exists("/proc/" + pid); }));

    EXPECT_FALSE(process::start({ "quillmere-no-such-program" }, {}).has_value());
}
