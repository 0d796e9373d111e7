/*
 * Runs real programs, many of them /bin/sh scripts, through run_captured and ChildProcess and
 * checks what comes back. run_captured starts a program, collects both outputs and returns once it
 * has ended or its time limit has passed; ChildProcess hands the running process to its holder,
 * who waits for it, signals it or lets it go. Both report a program that cannot be started as an
 * error, apart from an exit status. The tests read /proc to tell running, zombie and reaped
 * processes apart.
 */
#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/run.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun_rclone::ChildProcess;
using kestrun_rclone::OutputTarget;
using kestrun_rclone::run_captured;

namespace {

// Gone, or a zombie waiting for a parent that is not us (a grandchild handed to init).
bool process_gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    // The line reads like 812 (sleep) Z 1: number, name in brackets, state. The name may itself
    // hold brackets and spaces, so the last closing bracket is the mark to use; here it is at
    // index 10 and the state at 12. If the process ends between open and read, the line is empty
    // and the answer is false, which a polling caller corrects on its next try.
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Stricter than process_gone: a zombie keeps its /proc entry, so this holds only once the process
// has been reaped.
bool process_absent(pid_t pid)
{
    return !fs::exists("/proc/" + std::to_string(pid));
}

// Polls, because the shell's redirection creates the file before echo writes the number, so it may
// be missing or empty at first. Running out of time is recorded as a test failure.
pid_t read_pid(const fs::path& file)
{
    pid_t pid = 0;
    EXPECT_TRUE(kestrun_test::wait_for([&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid) && pid > 0;
    }));
    return pid;
}

class RunTest : public kestrun_test::SandboxTest { };

} // namespace

TEST_F(RunTest, CapturesBothOutputsAndTheExitStatus)
{
    struct Row {
        const char* name;
        const char* script;
        std::optional<int> code;
        std::optional<int> signal;
        const char* out;
        const char* err;
    };
    // The shell that sends itself SIGTERM has a signal and no code. cat ends at once because the
    // null device gives end of file. The bytes 0xFF and 0xC0 cannot stand in UTF-8 and become EF
    // BF BD, the replacement character; the b is a literal of its own because it would otherwise
    // be read as part of the hex escape before it.
    static const std::array rows {
        Row { "success", "echo out; echo err >&2", 0, std::nullopt, "out\n", "err\n" },
        Row { "exit code 3 is a result, not an error", "printf x; exit 3", 3, std::nullopt, "x", "" },
        Row { "death by a signal", "printf before; kill -TERM $$", std::nullopt, SIGTERM, "before", "" },
        Row { "standard input is the null device", "cat; echo end", 0, std::nullopt, "end\n", "" },
        Row { "invalid UTF-8 replaced", "printf 'a\\377b'; printf '\\300' >&2", 0, std::nullopt,
            "a\xEF\xBF\xBD"
            "b",
            "\xEF\xBF\xBD" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = run_captured({ "/bin/sh", "-c", row.script }, { .timeout = 20s });
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_FALSE(result->timed_out);
        EXPECT_EQ(result->status.code, row.code);
        EXPECT_EQ(result->status.signal, row.signal);
        // An empty code compares unequal to 0, so death by a signal is no success.
        EXPECT_EQ(result->status.success(), row.code == 0);
        EXPECT_EQ(result->out, row.out);
        EXPECT_EQ(result->err, row.err);
    }
}

TEST_F(RunTest, LargeOutputOnBothPipesDoesNotDeadlock)
{
    // Whichever pipe the child fills first, a reader that waits on the other one alone would hang.
    static const std::array scripts {
        "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o",
        "head -c 3000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e >&2",
    };
    for (const auto* script : scripts) {
        SCOPED_TRACE(script);
        const auto result = run_captured({ "/bin/sh", "-c", script }, { .timeout = 60s });
        ASSERT_TRUE(result.has_value());
        EXPECT_FALSE(result->timed_out);
        EXPECT_EQ(result->out, std::string(3000000, 'o'));
        EXPECT_EQ(result->err, std::string(3000000, 'e'));
    }
}

TEST_F(RunTest, OutputPiecesReachTheCallerWhileCollected)
{
    // 2 MB cannot pass a pipe at once: the child is still writing when the first piece is read, and it
    // leaves a mark only after its last write. A runner that handed the output over at the end would
    // give one piece, with the mark already there.
    const fs::path ended = root() / "child-ended";
    std::string streamed;
    int pieces = 0;
    bool child_ended_at_first_piece = true;
    // The sh after the script becomes $0 and the path becomes $1, so the path needs no quoting
    // inside the script text.
    const auto result
        = run_captured({ "/bin/sh", "-c", "head -c 2000000 /dev/zero | tr '\\0' s; echo e >&2; : > \"$1\"",
                           "sh", ended.string() },
            { .timeout = 60s, .on_out = [&](std::string_view piece) {
                 if (pieces == 0)
                     child_ended_at_first_piece = fs::exists(ended);
                 streamed.append(piece);
                 ++pieces;
             } });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(streamed, std::string(2000000, 's'));
    // Streaming does not consume the output: the result holds it whole as well.
    EXPECT_EQ(result->out, streamed);
    EXPECT_EQ(result->err, "e\n");
    EXPECT_GT(pieces, 1) << "the output came in one piece";
    EXPECT_FALSE(child_ended_at_first_piece) << "the first piece came after the child had ended";
    EXPECT_TRUE(fs::exists(ended));
}

TEST_F(RunTest, TimeLimitKillsTheChildAndItsDescendants)
{
    struct Row {
        const char* name;
        bool ends_group;
    };
    static constexpr std::array rows {
        Row { "the whole group", true },
        Row { "the child alone", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto pid_file = root() / (std::string(row.name) + ".pid");
        const auto started = std::chrono::steady_clock::now();
        // The shell starts a sleep in the background, writes down its number and blocks in wait,
        // so the limit strikes while both live. In the second row the sleep keeps the output pipe
        // open for 30 seconds; the bound of 10 seconds shows that the run does not wait for the
        // pipe to close.
        const auto result = run_captured(
            { "/bin/sh", "-c", "echo started; sleep 30 & echo $! > \"$1\"; wait", "sh", pid_file.string() },
            { .timeout = 1s, .timeout_ends_group = row.ends_group });
        const auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->timed_out);
        EXPECT_EQ(result->status.signal, SIGKILL);
        EXPECT_EQ(result->out, "started\n");
        EXPECT_GE(elapsed, 1s);
        EXPECT_LT(elapsed, 10s);
        const pid_t grandchild = read_pid(pid_file);
        if (row.ends_group) {
            EXPECT_TRUE(kestrun_test::wait_for([&] { return process_gone(grandchild); }));
        } else {
            // The pause gives a stray kill time to arrive before the grandchild is checked. The
            // test then ends it, so the sleep does not outlive the row.
            std::this_thread::sleep_for(200ms);
            EXPECT_FALSE(process_gone(grandchild));
            ::kill(grandchild, SIGKILL);
        }
    }
}

TEST_F(RunTest, ChildThatClosesItsOutputsStillHitsTheTimeLimit)
{
    // Both pipes reach end of file while the child sleeps on, so the end of output must not be
    // taken for the end of the child.
    const auto result = run_captured({ "/bin/sh", "-c", "exec >&- 2>&-; sleep 30" }, { .timeout = 1s });
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->timed_out);
}

TEST_F(RunTest, DescendantHoldingThePipeDoesNotStallAFinishedRun)
{
    const auto pid_file = root() / "straggler.pid";
    const auto started = std::chrono::steady_clock::now();
    const auto result = run_captured(
        { "/bin/sh", "-c", "sleep 30 & echo $! > \"$1\"; echo done", "sh", pid_file.string() });
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Killed before the checks, so a failed ASSERT cannot leave the sleep behind. It inherited the
    // output pipe, and a run that waited for end of file would take 30 seconds.
    const pid_t straggler = read_pid(pid_file);
    ::kill(straggler, SIGKILL);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->timed_out);
    EXPECT_TRUE(result->status.success());
    EXPECT_EQ(result->out, "done\n");
    EXPECT_LT(elapsed, 10s);
}

TEST_F(RunTest, SpawnFailureIsAnErrorOfItsOwn)
{
    const auto not_executable = write_file("plain.txt", "#!/bin/sh\necho hi\n");
    struct Row {
        const char* name;
        std::string program;
        int error_number;
    };
    // A lookup through PATH and a direct path fail alike with ENOENT; a file without the execute
    // bit gives EACCES.
    const std::array rows {
        Row { "missing name on PATH", "kestrun-no-such-program", ENOENT },
        Row { "missing path", (root() / "nothing-here").string(), ENOENT },
        Row { "not executable", not_executable.string(), EACCES },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = run_captured({ row.program, "--version" });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code.value(), row.error_number);
        EXPECT_EQ(result.error().program, row.program);
        EXPECT_NE(result.error().message().find(row.program), std::string::npos);
    }
}

TEST_F(RunTest, ProgramIsFoundOnTheChildsPath)
{
    const auto tools = root() / "tools";
    fs::create_directories(tools);
    write_file(tools / "kestrun-probe", "#!/bin/sh\necho probe \"$KESTRUN_PROBE\" \"${HOME-unset}\"\n");
    fs::permissions(tools / "kestrun-probe", fs::perms::owner_all);
    // The name has no slash and tools is on the PATH given to the child, so the lookup has to use
    // that PATH, not the test's own. The empty HOME entry removes the variable: ${HOME-unset}
    // prints unset when HOME is missing, but nothing when it is set to an empty value.
    const auto result = run_captured({ "kestrun-probe" },
        { .env
            = { { "PATH", tools.string() + ":/usr/bin:/bin" }, { "KESTRUN_PROBE", "value" }, { "HOME", {} } },
            .working_dir = tools });
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->out, "probe value unset\n");

    const auto cwd = run_captured({ "/bin/pwd" }, { .working_dir = tools });
    ASSERT_TRUE(cwd.has_value());
    EXPECT_EQ(cwd->out, fs::canonical(tools).string() + "\n");
}

TEST_F(RunTest, NoDescriptorOfOursReachesTheChild)
{
    const auto file = write_file("open.txt", "x");
    // Opened without close-on-exec, as a careless library might.
    const int fd = ::open(file.c_str(), O_RDONLY);
    // Numbers 0 to 2 are the child's own input and outputs, so a file there could not show a leak.
    ASSERT_GE(fd, 3);
    const auto script = "test -e /proc/$$/fd/" + std::to_string(fd) + " && echo leaked || echo clean";
    const auto result = run_captured({ "/bin/sh", "-c", script });
    auto long_running = ChildProcess::spawn(
        { "/bin/sh", "-c", script }, { .out = OutputTarget::capture(), .err = OutputTarget::null() });
    ::close(fd);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->out, "clean\n");
    ASSERT_TRUE(long_running.has_value());
    ASSERT_TRUE(long_running->wait_for(10s).has_value());
    EXPECT_TRUE(kestrun_test::wait_for([&] { return long_running->captured_out() == "clean\n"; }));
}

TEST_F(RunTest, TimeLimitsHaveTheirDefaults)
{
    // The limits are not given here, so these are the values a caller gets without setting any;
    // for copy, 21600 s is six hours.
    const kestrun_rclone::RcloneBinary rclone { "/usr/bin/rclone", "rclone v1" };
    const auto& defaults = rclone.limits;
    EXPECT_EQ(defaults.top_level_listing, 90s);
    EXPECT_EQ(defaults.folder_listing, 240s);
    EXPECT_EQ(defaults.whole_listing, 900s);
    EXPECT_EQ(defaults.copy, 21600s);
    EXPECT_EQ(defaults.copyto, 600s);
    EXPECT_EQ(defaults.deletefile, 120s);
    EXPECT_EQ(defaults.authorize, 300s);
}

TEST_F(RunTest, LongRunningChildCanBeWaitedSignalledAndKilled)
{
    struct Row {
        const char* name;
        bool terminate;
        int signal;
    };
    static const std::array rows { Row { "terminate", true, SIGTERM }, Row { "kill", false, SIGKILL } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto child = ChildProcess::spawn({ "sleep", "30" });
        ASSERT_TRUE(child.has_value()) << child.error().message();
        EXPECT_GT(child->pid(), 0);
        // Both calls come back empty while the child runs; wait_for gives up after its time and
        // leaves the child alone.
        EXPECT_FALSE(child->try_wait().has_value());
        EXPECT_FALSE(child->wait_for(50ms).has_value());
        if (row.terminate)
            child->terminate();
        else
            child->kill();
        const auto status = child->wait_for(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->signal, row.signal);
        // The status is kept after the reap, so asking again gives the same answer.
        EXPECT_EQ(child->try_wait()->signal, row.signal);
        // Signals after the reap go nowhere (the number may belong to another process by now).
        child->kill();
    }
}

TEST_F(RunTest, LongRunningChildWritesToFileOrCapture)
{
    const auto log = root() / "logs" / "child.log";
    fs::create_directories(log.parent_path());
    // Both targets name one file, and the two lines must come out in order with neither
    // overwriting the other.
    auto to_file = ChildProcess::spawn({ "/bin/sh", "-c", "echo one; echo two >&2; exit 4" },
        { .out = OutputTarget::to_file(log), .err = OutputTarget::to_file(log) });
    ASSERT_TRUE(to_file.has_value());
    const auto status = to_file->wait_for(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 4);
    EXPECT_EQ(kestrun_test::read_file(log), "one\ntwo\n");
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto captured = ChildProcess::spawn({ "/bin/sh", "-c", "echo visible; printf 'bad\\377' >&2" },
        { .out = OutputTarget::capture(), .err = OutputTarget::capture() });
    ASSERT_TRUE(captured.has_value());
    ASSERT_TRUE(captured->wait_for(10s).has_value());
    // Polled, since the collected text may still be on its way when the child has ended.
    EXPECT_TRUE(kestrun_test::wait_for([&] {
        return captured->captured_out() == "visible\n" && captured->captured_err() == "bad\xEF\xBF\xBD";
    }));

    const auto missing = ChildProcess::spawn({ "kestrun-no-such-program" });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code.value(), ENOENT);
}

TEST_F(RunTest, DroppedChildIsKilledAndReapedUnlessLeftRunning)
{
    pid_t killed = 0;
    {
        auto child = ChildProcess::spawn({ "sleep", "30" });
        ASSERT_TRUE(child.has_value());
        killed = child->pid();
    }
    // No polling here: the child must be reaped by the time the destructor returns, or its entry
    // would still be there.
    EXPECT_TRUE(process_absent(killed));

    pid_t left = 0;
    const auto marker = root() / "still-ran";
    {
        // The half second keeps the child busy past the end of this block, and the marker shows
        // that it finished its work instead of being killed.
        auto child
            = ChildProcess::spawn({ "/bin/sh", "-c", "sleep 0.5; touch \"$1\"", "sh", marker.string() });
        ASSERT_TRUE(child.has_value());
        left = child->pid();
        child->leave_running();
    }
    EXPECT_FALSE(process_gone(left));
    // It finishes its work and is reaped: no zombie stays behind.
    EXPECT_TRUE(kestrun_test::wait_for([&] { return fs::exists(marker) && process_absent(left); }, 10s));
}

TEST_F(RunTest, MovedChildKeepsOwnership)
{
    auto first = ChildProcess::spawn({ "sleep", "30" });
    ASSERT_TRUE(first.has_value());
    const pid_t pid = first->pid();
    ChildProcess moved = std::move(*first);
    EXPECT_EQ(moved.pid(), pid);
    // Still running: the move must hand the child over without ending it.
    EXPECT_FALSE(moved.try_wait().has_value());
    auto other = ChildProcess::spawn({ "sleep", "30" });
    ASSERT_TRUE(other.has_value());
    const pid_t replaced = other->pid();
    *other = std::move(moved); // the child it held is killed and reaped
    EXPECT_TRUE(process_absent(replaced));
    EXPECT_EQ(other->pid(), pid);
    other->kill();
    EXPECT_TRUE(other->wait_for(10s).has_value());
}
