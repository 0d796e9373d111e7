/*
 * Checks log lines from their format to the file they end up in. format_line builds a line from
 * time, level, target, message and fields, and Filter decides by level and target whether an event
 * passes. The output tests run the whole path, from configure or init_logging through info to a
 * capture file that is read back. The logger's settings are shared by the whole process, so
 * LogOutputTest puts plain ones back after each test.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "kestrun/core/log.hpp"
#include "support/sandbox.hpp"

namespace log = kestrun_core::log;
using log::Filter;
using log::Level;

namespace {

// 2026-12-14T09:05:03.042117Z
constexpr std::int64_t kSampleMicros = 1797239103042117;

} // namespace

TEST(LogFormat, PlainLine)
{
    // The sample counts microseconds since 1970: 20801 days of 86400 s, then 32703 s for 09:05:03,
    // then 42117 µs. Text values are quoted, numbers are not.
    const std::string line = log::format_line(kSampleMicros, Level::Info, "kestrun_cloud_syncd", "daemon/CLI",
        { { "app", "Quillmere" }, { "version", "0.2.8" }, { "accounts", 2 } }, false);
    EXPECT_EQ(line,
        "2026-12-14T09:05:03.042117Z  INFO kestrun_cloud_syncd: daemon/CLI app=\"Quillmere\" "
        "version=\"0.2.8\" "
        "accounts=2");
}

TEST(LogFormat, LevelsAreRightAligned)
{
    struct Row {
        Level level;
        const char* word;
    };
    constexpr std::array rows { Row { Level::Trace, "TRACE" }, Row { Level::Debug, "DEBUG" },
        Row { Level::Info, " INFO" }, Row { Level::Warn, " WARN" }, Row { Level::Error, "ERROR" } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.word);
        const auto line = log::format_line(kSampleMicros, row.level, "t", "m", {}, false);
        // The time stamp takes 27 characters and a space follows, so the five-wide level begins at
        // 28.
        EXPECT_EQ(line.substr(28, 5), row.word);
    }
}

TEST(LogFormat, ValuesQuotedOrBareWithoutForgedLines)
{
    // A plain string is quoted; a path and a display() value stay bare, yet a newline is escaped
    // in both forms. Otherwise the text after it would begin a line of its own and pass for a real
    // warning.
    const std::string line = log::format_line(kSampleMicros, Level::Warn, "kestrun_rclone::mount", "falha",
        { { "remote", "gd\"x\n" }, { "path", std::filesystem::path("/home/u/Google Drive") },
            { "error", log::display("linha 1\nWARN forjado") }, { "ok", true } },
        false);
    EXPECT_EQ(line,
        "2026-12-14T09:05:03.042117Z  WARN kestrun_rclone::mount: falha remote=\"gd\\\"x\\n\" "
        "path=/home/u/Google Drive error=linha 1\\nWARN forjado ok=true");
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(LogFormat, ColourCodes)
{
    const std::string line
        = log::format_line(kSampleMicros, Level::Error, "kestrun_core", "boom", { { "code", 3 } }, true);
    // Code 2 dims the time, target and signs, 31 makes the level red and 3 puts the key in
    // italics. A reset closes each one, so message and value keep the terminal's normal look.
    EXPECT_EQ(line,
        "\x1b[2m2026-12-14T09:05:03.042117Z\x1b[0m \x1b[31mERROR\x1b[0m "
        "\x1b[2mkestrun_core\x1b[0m\x1b[2m:\x1b[0m "
        "boom \x1b[3mcode\x1b[0m\x1b[2m=\x1b[0m3");
}

TEST(LogFilter, Directives)
{
    struct Row {
        const char* name;
        // Unset and empty differ: nullopt means info, while an empty string stops even errors.
        std::optional<std::string_view> filter;
        Level level;
        const char* target;
        bool allowed;
    };
    // A bare level is the default, and a target=level pair overrides it for that target and its
    // sub-modules. Those begin after ::, so kestrun_rclone_extra is not covered. One bad directive
    // discards the whole filter in favour of info: warn,kestrun_rclone=loud shows info again,
    // which warn alone would hide.
    const std::array rows {
        Row { "unset is info", std::nullopt, Level::Info, "kestrun_cloud_syncd", true },
        Row { "unset hides debug", std::nullopt, Level::Debug, "kestrun_cloud_syncd", false },
        Row { "bare warn hides info", "warn", Level::Info, "kestrun_cloud_syncd", false },
        Row { "bare warn shows error", "warn", Level::Error, "kestrun_cloud_syncd", true },
        Row {
            "target covers sub-module", "kestrun_rclone=debug", Level::Debug, "kestrun_rclone::mount", true },
        Row { "target only hides others", "kestrun_rclone=debug", Level::Info, "kestrun_cloud_syncd", false },
        Row { "prefix is not a module", "kestrun_rclone=debug", Level::Info, "kestrun_rclone_extra", false },
        Row { "warn plus target info: target", "warn,kestrun_rclone=info", Level::Info,
            "kestrun_rclone::lsjson", true },
        Row { "warn plus target info: other", "warn,kestrun_rclone=info", Level::Info, "kestrun_cloud_syncd",
            false },
        Row { "warn plus target info: other warn", "warn,kestrun_rclone=info", Level::Warn,
            "kestrun_cloud_syncd", true },
        Row { "invalid level falls back whole", "warn,kestrun_rclone=loud", Level::Info,
            "kestrun_cloud_syncd", true },
        Row { "invalid keeps no valid directive", "warn,kestrun_rclone=loud", Level::Debug, "kestrun_rclone",
            false },
        Row { "set but empty lets nothing through", "", Level::Error, "kestrun_cloud_syncd", false },
        Row { "non-UTF-8 falls back", "warn\xff", Level::Info, "kestrun_cloud_syncd", true },
        Row { "off silences target", "info,kestrun_rclone=off", Level::Error, "kestrun_rclone", false },
        Row { "levels ignore case", "DEBUG", Level::Debug, "x", true },
        // A bare word must be a level: anything else does not parse, and the whole filter is "info".
        Row { "bare unknown word shows info", "verbose", Level::Info, "kestrun_cloud_syncd", true },
        Row { "bare unknown word hides debug", "verbose", Level::Debug, "kestrun_cloud_syncd", false },
        Row { "bare target is no directive", "kestrun_rclone", Level::Info, "kestrun_cloud_syncd", true },
        Row { "bare target gives no trace", "kestrun_rclone", Level::Trace, "kestrun_rclone", false },
        Row { "bare off is no level", "off", Level::Info, "kestrun_cloud_syncd", true },
        Row { "a bad word beside good ones", "debug,typo", Level::Debug, "kestrun_cloud_syncd", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Filter::parse(row.filter).allows(row.level, row.target), row.allowed);
    }
}

class LogOutputTest : public kestrun_test::SandboxTest {
protected:
    void TearDown() override
    {
        // Goes back to standard output, since the test has closed its capture descriptor and later
        // log calls must not write to that number.
        log::configure(Filter::parse(std::nullopt), false, 1);
        SandboxTest::TearDown();
    }

    int open_capture()
    {
        capture_ = root() / "log.txt";
        // The path is the same for every row, so O_TRUNC drops the previous row's line. The caller
        // closes the descriptor.
        const int fd = ::open(capture_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        EXPECT_GE(fd, 0);
        return fd;
    }

    std::filesystem::path capture_;
};

TEST_F(LogOutputTest, NoColorVariable)
{
    struct Row {
        const char* name;
        std::optional<std::string> no_color;
        bool coloured;
    };
    const std::array rows { Row { "unset", std::nullopt, true }, Row { "empty", std::string(), true },
        Row { "non-empty", std::string("1"), false } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        set_env("NO_COLOR", row.no_color);
        // With no filter set, the default lets the info line below through, whatever the
        // surrounding environment asks for.
        set_env("QUILLMERE_LOG", std::nullopt);
        // init_logging writes to standard output: for one line that is the capture file, so the colour
        // choice seen is its own.
        const int fd = open_capture();
        // Output still buffered here would otherwise be flushed into the capture file after the
        // switch.
        std::fflush(stdout);
        const int saved_stdout = ::dup(1);
        ASSERT_GE(saved_stdout, 0);
        ASSERT_EQ(::dup2(fd, 1), 1);
        log::init_logging();
        log::info("kestrun_cloud_syncd", "config", { { "config", std::filesystem::path("/x/config.toml") } });
        ::dup2(saved_stdout, 1);
        ::close(saved_stdout);
        ::close(fd);
        const std::string text = kestrun_test::read_file(capture_);
        // The capture is a file, not a terminal, and colour is still expected unless NO_COLOR has
        // a non-empty value.
        EXPECT_EQ(text.find("\x1b[") != std::string::npos, row.coloured);
        // With colour, codes stand between key, sign and value, so the plain ending is required
        // only without it.
        EXPECT_TRUE(text.ends_with("config config=/x/config.toml\n") || row.coloured) << text;
    }
}

TEST_F(LogOutputTest, ThreadsNeverInterleaveWithinALine)
{
    const int fd = open_capture();
    log::configure(Filter::parse("info"), false, fd);
    constexpr int kLines = 2000;
    const std::string long_value(300, 'x');
    auto writer = [&](const char* who) {
        for (int i = 0; i < kLines; ++i)
            log::info("kestrun_core", "linha", { { "who", who }, { "n", i }, { "pad", long_value } });
    };
    std::thread first(writer, "a");
    std::thread second(writer, "b");
    first.join();
    second.join();
    ::close(fd);
    std::istringstream lines(kestrun_test::read_file(capture_));
    // Begins at the Z, index 26 of the time stamp, and stops before the writer's name, which
    // differs between the threads.
    const std::string middle = "Z  INFO kestrun_core: linha who=\"";
    const std::string pad = " pad=\"" + long_value + "\"";
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // Time stamp, fixed middle, then the fields: any interleaving breaks one of these.
        ASSERT_GT(line.size(), 26U + middle.size()) << line;
        ASSERT_EQ(line.substr(26, middle.size()), middle) << line;
        ASSERT_EQ(line[4], '-') << line;
        ASSERT_TRUE(line.ends_with(pad)) << line;
        // who, n and pad give one sign each; more would mean that two events share a line.
        ASSERT_EQ(std::count(line.begin(), line.end(), '='), 3) << line;
    }
    // 2 * 2000 = 4000 lines: none was lost and none was split in two.
    EXPECT_EQ(count, 2 * kLines);
}
