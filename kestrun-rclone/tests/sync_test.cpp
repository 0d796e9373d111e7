/*
 * Runs RcloneBinary's copy, copyto and deletefile against a test remote and checks what they do,
 * what they pass to rclone and how they report failure. Calls go through the fixture's wrapper,
 * which runs the real rclone until set_wrapper_behaviour() makes it print, sleep or exit as a test
 * wants. Outcomes are read from the files under local() and cloud(), from the argument lists in
 * recorded_calls(), and from the text caught by LogCapture. A few tests build their own
 * RcloneBinary on another script, or on a path with no program, to reach failures of the process
 * itself.
 */
#include "kestrun/rclone/sync.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kestrun/rclone/detect.hpp"
#include "support/log_capture.hpp"
#include "support/rclone_remote.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun_rclone::RcloneBinary;
using kestrun_rclone::RcloneError;
using kestrun_rclone::SyncOptions;
using kestrun_test::LogCapture;

namespace {

class SyncTest : public kestrun_test::RcloneRemoteTest {
protected:
    // gtest builds a new fixture for each test, so rclone_ starts afresh here and a setting
    // changed in one test does not reach the next.
    void SetUp() override
    {
        RcloneRemoteTest::SetUp();
        rclone_ = { wrapper(), "test" };
    }

    [[nodiscard]] static std::string remote(const std::string& path)
    {
        return kestrun_rclone::remote_spec(kRemote, path);
    }

    // Builds the full expected command line: the command and its locations first, then the 14
    // guard arguments, then the optional flags. For { "deletefile", "gd:old.txt" } and an empty
    // tail this gives 2 + 14 = 16 arguments.
    [[nodiscard]] static std::vector<std::string> guarded(
        std::vector<std::string> head, const std::vector<std::string>& tail)
    {
        // Written out: a wrong guard list must fail here, not be copied from the code under test.
        for (const char* arg : { "--retries", "1", "--low-level-retries", "2", "--contimeout", "30s",
                 "--timeout", "5m", "--disable", "ListR", "--tpslimit", "8", "--tpslimit-burst", "4" })
            head.emplace_back(arg);
        // The tail comes last, so a test that expects caller options before the guards, or mixed
        // in with them, fails.
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    }

    RcloneBinary rclone_;
};

// Sets a value for each flag the command line tests look for. That way a flag which one operation
// leaves out shows up as a difference between copy and copyto.
const SyncOptions kAllOptions {
    .dry_run = true, .bwlimit = "1M", .checkers = 8, .transfers = 4, .extra_args = { "--ignore-errors" }
};

} // namespace

TEST_F(SyncTest, CopiesAndDeletesBothWays)
{
    write_file(local() / "up" / "one.txt", "1");
    write_file(local() / "up" / "deep" / "two.txt", "22");
    // copy works on the contents of a folder: "one.txt" lands directly in "Uploaded", not in
    // "Uploaded/up", and the subfolder "deep" is carried along.
    ASSERT_TRUE(rclone_.copy((local() / "up").string(), remote("Uploaded"), {}).has_value());
    EXPECT_EQ(kestrun_test::read_file(cloud() / "Uploaded" / "one.txt"), "1");
    EXPECT_EQ(kestrun_test::read_file(cloud() / "Uploaded" / "deep" / "two.txt"), "22");

    write_file(cloud() / "Remote" / "r.txt", "remote");
    ASSERT_TRUE(rclone_.copy(remote("Remote"), (local() / "down").string(), {}).has_value());
    EXPECT_EQ(kestrun_test::read_file(local() / "down" / "r.txt"), "remote");

    // Unlike copy, copyto takes the full name of the target file, so the file can be renamed on
    // the way. The folder "single" does not exist beforehand.
    ASSERT_TRUE(
        rclone_.copyto((local() / "up" / "one.txt").string(), remote("single/renamed.txt"), {}).has_value());
    EXPECT_EQ(kestrun_test::read_file(cloud() / "single" / "renamed.txt"), "1");
    ASSERT_TRUE(rclone_.copyto(remote("Remote/r.txt"), (local() / "copy-of-r.txt").string(), {}).has_value());
    EXPECT_EQ(kestrun_test::read_file(local() / "copy-of-r.txt"), "remote");

    ASSERT_TRUE(rclone_.deletefile(remote("single/renamed.txt")).has_value());
    EXPECT_FALSE(fs::exists(cloud() / "single" / "renamed.txt"));

    // A dry run changes nothing.
    write_file(local() / "dry.txt", "d");
    // The call must still report success. Only the absence of the file in the cloud folder tells a
    // dry run from a real one.
    ASSERT_TRUE(
        rclone_.copyto((local() / "dry.txt").string(), remote("dry.txt"), { .dry_run = true }).has_value());
    EXPECT_FALSE(fs::exists(cloud() / "dry.txt"));
}

TEST_F(SyncTest, CommandLinesInTheirExactOrder)
{
    // With a fixed exit code the wrapper answers by itself, so made-up locations such as "src" and
    // "gd:dst" need not exist and only the arguments matter.
    set_wrapper_behaviour({ .exit_code = 0 });
    ASSERT_TRUE(rclone_.copy("src", "gd:dst", kAllOptions).has_value());
    ASSERT_TRUE(rclone_.copyto("src.txt", "gd:dst.txt", kAllOptions).has_value());
    ASSERT_TRUE(rclone_.deletefile("gd:old.txt").has_value());
    ASSERT_TRUE(rclone_.copy("a", "b", {}).has_value());
    // checkers and transfers are set here although copyto passes neither on; calls[4] below
    // expects the bare guards.
    ASSERT_TRUE(rclone_.copyto("a", "b", { .checkers = 2, .transfers = 3 }).has_value());

    const auto calls = recorded_calls();
    // An assertion rather than an expectation, because the indexing below would read past the end
    // if a call were missing.
    ASSERT_EQ(calls.size(), 5U);
    EXPECT_EQ(calls[0],
        guarded({ "copy", "src", "gd:dst" },
            { "--dry-run", "--bwlimit", "1M", "--checkers", "8", "--transfers", "4", "--ignore-errors" }));
    // The same options as for calls[0], but without "--checkers 8" and "--transfers 4": copyto
    // leaves those two out and keeps the dry run, the bandwidth limit and the extra arguments.
    EXPECT_EQ(calls[1],
        guarded(
            { "copyto", "src.txt", "gd:dst.txt" }, { "--dry-run", "--bwlimit", "1M", "--ignore-errors" }));
    EXPECT_EQ(calls[2], guarded({ "deletefile", "gd:old.txt" }, {}));
    EXPECT_EQ(calls[3], guarded({ "copy", "a", "b" }, {}));
    EXPECT_EQ(calls[4], guarded({ "copyto", "a", "b" }, {}));
    // A second guard on guarded() itself: 2 arguments of the command plus 14 guards. Adding a
    // guard both to the code and to the list above still fails here until this number is changed
    // on purpose.
    EXPECT_EQ(calls[2].size(), 16U);
}

// At debug level the log shows every argument a transfer ran with, each quoted, and never the value
// of an option that names a secret; above it, no such line at all.
TEST_F(SyncTest, DebugLogShowsTheWholeArgumentListWithoutSecrets)
{
    set_wrapper_behaviour({ .exit_code = 0 });
    // The secrets come in both forms rclone accepts: as the argument after the option, and joined
    // to it with "=". The last entry holds blanks, so it must stay one argument.
    const SyncOptions with_secrets { .bwlimit = "1M",
        .extra_args = { "--ignore-errors", "--drive-client-secret", "S3CRET-A", "--rc-pass=S3CRET-B",
            "--name with blank" } };
    {
        // The inner block ends this capture before the one at "info" level begins.
        const LogCapture log(root() / "debug.txt");
        ASSERT_TRUE(rclone_.copy("src dir", "gd:dst", with_secrets).has_value());
        ASSERT_TRUE(rclone_.copyto("a.txt", "gd:b.txt", with_secrets).has_value());
        const std::string text = log.text();
        // The whole list is one quoted log field, so the quotes around each argument appear
        // escaped. "src dir" inside one pair shows that the limits between arguments can still be
        // seen.
        EXPECT_NE(
            text.find(R"(args="\"copy\" \"src dir\" \"gd:dst\" \"--retries\" \"1\")"), std::string::npos)
            << text;
        EXPECT_NE(text.find(R"(\"copyto\" \"a.txt\" \"gd:b.txt\")"), std::string::npos) << text;
        EXPECT_NE(text.find(R"(\"--bwlimit\" \"1M\")"), std::string::npos) << text;
        EXPECT_NE(text.find(R"(\"--drive-client-secret\" \"***\")"), std::string::npos) << text;
        EXPECT_NE(text.find(R"(\"--rc-pass=***\")"), std::string::npos) << text;
        // Both secret values share this prefix, so one search covers them in all lines logged so
        // far, not just in the argument list.
        EXPECT_EQ(text.find("S3CRET"), std::string::npos) << text;
    }
    const LogCapture quiet(root() / "info.txt", "info");
    ASSERT_TRUE(rclone_.copy("src", "gd:dst", with_secrets).has_value());
    // A check for absence holds only as long as this phrase is the one the debug line uses, so the
    // two must be changed together.
    EXPECT_EQ(quiet.text().find("argumentos do rclone"), std::string::npos) << quiet.text();
}

// Decides which non-zero exits count as success with a warning and which are errors. For copy, a
// known marker in the error output or "--ignore-errors" among the extra arguments is enough;
// copyto goes by the marker alone, and deletefile also accepts a target that is already gone.
TEST_F(SyncTest, SoftFailuresAndRealOnes)
{
    struct Row {
        const char* name;
        const char* operation;
        std::vector<std::string> extra_args;
        const char* stderr_text;
        bool succeeds;
        const char* log_line; // expected in the log (success) or in the error display (failure)
    };
    // Rows come in pairs that differ in one thing. "quota exceeded" fails a plain copy, passes a
    // copy with "--ignore-errors", and fails a copyto even with that flag. The line end in the
    // printed text is absent from the expected one, so trailing line ends are trimmed. Empty error
    // output is a failure too, shown as the bare prefix.
    const std::array rows {
        Row { "copy, soft marker", "copy", {}, "ERROR : x: accessDenied\n", true,
            "WARN kestrun_rclone::sync: transfer com avisos — seguindo cmd=\"copy\" error=\"ERROR : x: "
            "accessDenied\"" },
        Row { "copy, real failure", "copy", {}, "ERROR : x: quota exceeded\n", false,
            "rclone retornou erro: ERROR : x: quota exceeded" },
        Row { "copy, --ignore-errors", "copy", { "--ignore-errors" }, "ERROR : x: quota exceeded", true,
            "transfer com avisos — seguindo cmd=\"copy\"" },
        Row { "copyto, soft marker", "copyto", {}, "Personal Vault locked", true,
            "WARN kestrun_rclone::sync: copyto ignorado (Cofre/API) source=\"a\" dest=\"gd:b\" "
            "error=\"Personal Vault "
            "locked\"" },
        Row { "copyto ignores --ignore-errors", "copyto", { "--ignore-errors" }, "ERROR : x: quota exceeded",
            false, "rclone retornou erro: ERROR : x: quota exceeded" },
        Row { "deletefile, gone already", "deletefile", {}, "ERROR : directory not found", true,
            "WARN kestrun_rclone::sync: deletefile ignorado (Cofre/API) remote_file=\"gd:b\" error=\"ERROR : "
            "directory not found\"" },
        Row { "deletefile, real failure", "deletefile", {}, "ERROR : AccessDenied", false,
            "rclone retornou erro: ERROR : AccessDenied" },
        Row { "empty error output", "copyto", {}, "", false, "rclone retornou erro: " },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const LogCapture log(root() / "log.txt");
        // Each row exits with 1, so the verdict depends on the operation, its extra arguments and
        // the error text, not on the exit code.
        set_wrapper_behaviour({ .print_stderr = row.stderr_text, .exit_code = 1 });
        const SyncOptions options { .extra_args = row.extra_args };
        const std::string op = row.operation;
        // deletefile takes no options, so extra_args has no effect in its rows.
        const auto result = op == "copy" ? rclone_.copy("a", "gd:b", options)
            : op == "copyto"             ? rclone_.copyto("a", "gd:b", options)
                                         : rclone_.deletefile("gd:b");
        EXPECT_EQ(result.has_value(), row.succeeds);
        if (row.succeeds) {
            // The log is searched for a part, since other text may stand around the line; the
            // error display below must match as a whole.
            EXPECT_NE(log.text().find(row.log_line), std::string::npos) << log.text();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), RcloneError::Kind::Command);
            EXPECT_EQ(result.error().display(), row.log_line);
        }
    }
}

// What reaches a reply of rclone's failures: a crash dump's first line only, and for a run cut by a
// signal without a word, that it was cut.
TEST_F(SyncTest, FailuresAreToldInOneReadableLine)
{
    struct Row {
        const char* name;
        const char* script;
        const char* shown;
    };
    // In the first row only the first line of the dump survives, whereas the plain failure in the
    // last row keeps both its lines. In the second the shell kills itself and prints nothing, so
    // the text has to come from the way the process ended. The doubled backslashes leave "\n" for
    // the shell's printf to turn into line ends.
    static constexpr std::array kRows {
        Row { "crash dump",
            "printf 'runtime: failed to create new OS thread (have 2 already; errno=11)\\nruntime: may need "
            "to increase max user processes (ulimit -u)\\nfatal error: newosproc\\n\\ngoroutine 1 "
            "[running]:\\nruntime.throw()\\n' >&2; exit 2",
            "rclone retornou erro: runtime: failed to create new OS thread (have 2 already; errno=11)" },
        Row { "cut by a signal", "kill -KILL $$",
            "rclone retornou erro: rclone foi interrompido antes de terminar: a conta foi parada ou o "
            "serviço está encerrando" },
        Row { "several lines of a plain failure", "printf 'ERROR : a\\nERROR : b\\n' >&2; exit 1",
            "rclone retornou erro: ERROR : a\nERROR : b" },
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        // Replaces the wrapper with a script of the row's own, because dying by a signal and a
        // dump on exit code 2 are easier to write as plain shell.
        const RcloneBinary fake { write_script("rclone-fake", fmt::format("#!/bin/sh\n{}\n", row.script)),
            "fake" };
        const auto copied = fake.copyto("a", "gd:b", {});
        ASSERT_FALSE(copied.has_value());
        EXPECT_EQ(copied.error().display(), row.shown);
        // Run through deletefile as well, so both operations must word the same failure alike.
        const auto deleted = fake.deletefile("gd:b");
        ASSERT_FALSE(deleted.has_value());
        EXPECT_EQ(deleted.error().display(), row.shown);
    }
}

// With figures asked for, the real rclone reports what it copied as it goes, and a failure reads as the
// same text as without them.
TEST_F(SyncTest, ACopyWithFiguresReportsThemAndFailsWithTheSameText)
{
    // 3 MiB and 1 MiB make 4 MiB in total. At the 2M limit below, the copy lasts long enough for
    // figures to arrive before it is done.
    write_file(cloud() / "a.bin", std::string(std::size_t { 3 } << 20, 'a'));
    write_file(cloud() / "b.bin", std::string(std::size_t { 1 } << 20, 'b'));
    std::vector<kestrun_rclone::TransferStats> figures;
    // The callback writes to figures by reference, so figures must outlive each copy made with
    // these options.
    const SyncOptions with_figures { .bwlimit = "2M",
        .on_stats = [&](const kestrun_rclone::TransferStats& stats) { figures.push_back(stats); } };
    ASSERT_TRUE(rclone_.copy(remote(""), local().string(), with_figures).has_value());
    ASSERT_GE(figures.size(), 2U);
    // At least one report must lie strictly between 0 and 4 MiB, which proves that figures come
    // during the copy and not just at its end.
    EXPECT_TRUE(std::ranges::any_of(figures,
        [](const auto& stats) { return stats.bytes > 0 && stats.bytes < (std::size_t { 4 } << 20); }));
    // The last report must hold the final totals, 4194304 bytes and 2 of 2 files, or a progress
    // display would stop short.
    EXPECT_EQ(figures.back().bytes, std::size_t { 4 } << 20);
    EXPECT_EQ(figures.back().files, 2U);
    EXPECT_EQ(figures.back().total_files, 2U);

    // A file where the destination folder should be: every copy fails.
    write_file(root() / "blocked", "");
    // Strips what may differ between two runs: "2026/12/18 07:30:15 ERROR : a.bin: ..." becomes
    // "ERROR : a.bin: ...". The dates go first, then the fixed prefix at the start of the display
    // text.
    const auto undated = [](std::string text) {
        text = std::regex_replace(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "");
        return std::regex_replace(text, std::regex("^rclone retornou erro: "), "");
    };
    const auto plain = rclone_.copy(remote(""), (root() / "blocked/x").string(), {});
    figures.clear();
    const auto read = rclone_.copy(remote(""), (root() / "blocked/x").string(), with_figures);
    ASSERT_FALSE(plain.has_value());
    ASSERT_FALSE(read.has_value());
    const std::string expected = undated(plain.error().display());
    EXPECT_NE(expected.find("ERROR : a.bin: Failed to copy"), std::string::npos) << expected;
    // The two runs list the files in any order.
    auto sorted_lines = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // Sorting drops the order but keeps repeated lines, so an error reported twice in one run
        // and once in the other still fails.
        std::ranges::sort(lines);
        return lines;
    };
    EXPECT_EQ(sorted_lines(undated(read.error().display())), sorted_lines(expected));
}

TEST_F(SyncTest, TimeLimitKillsTheTransfer)
{
    // Works on a copy, so the short limits stay out of the fixture's own rclone_.
    RcloneBinary impatient = rclone_;
    impatient.limits.deletefile = 1s;
    impatient.limits.copyto = 1s;
    // The wrapper would sleep for 30 s against a limit of 1 s, so finishing within 10 s can only
    // mean that it was cut short.
    set_wrapper_behaviour({ .sleep_secs = 30, .print_stderr = "accessDenied", .exit_code = 1 });
    for (const bool deleting : { true, false }) {
        SCOPED_TRACE(deleting ? "deletefile" : "copyto");
        const auto started = std::chrono::steady_clock::now();
        const auto result = deleting ? impatient.deletefile("gd:x") : impatient.copyto("a", "gd:x", {});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        // A time-out is never soft, even when the marker would have been printed.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(),
            "rclone retornou erro: rclone excedeu 1s e foi encerrado (pasta inacessível / Cofre Pessoal?)");
        const pid_t wrapper_pid = last_wrapper_pid();
        // The pid is used as a process group number below, and zero or a negative value would not
        // name the wrapper's group.
        ASSERT_GT(wrapper_pid, 0);
        // Looks at the whole group, since killing the wrapper alone would leave its children
        // running. It polls because processes may take a moment to vanish after the call returns.
        EXPECT_TRUE(kestrun_test::wait_for([&] { return kestrun_test::process_group_empty(wrapper_pid); }));
    }
}

TEST_F(SyncTest, StartFailureAndOptionLikeLocations)
{
    // A path with no program behind it: the process cannot start, which is reported as Io, apart
    // from Command for a run that failed.
    const RcloneBinary missing { root() / "no-rclone", "" };
    const auto not_started = missing.copyto("a", "gd:b", {});
    ASSERT_FALSE(not_started.has_value());
    EXPECT_EQ(not_started.error().kind(), RcloneError::Kind::Io);

    // rclone would read a location with a leading dash as an option, so "--delete-before" could
    // change what the command does. Such values and the empty one are refused as source, as
    // destination and as the file to delete.
    for (const char* location : { "", "-x", "--delete-before" }) {
        SCOPED_TRACE(location);
        EXPECT_FALSE(rclone_.copy(location, "gd:b", {}).has_value());
        EXPECT_FALSE(rclone_.copy("a", location, {}).has_value());
        EXPECT_FALSE(rclone_.copyto(location, "gd:b", {}).has_value());
        const auto refused = rclone_.deletefile(location);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), RcloneError::Kind::Message);
    }
    // Shows that the refusals come before any process is started, rather than from rclone itself.
    EXPECT_TRUE(recorded_calls().empty());
}
