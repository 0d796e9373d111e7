/*
 * Fixes the exact texts that errors produce, from a CoreError's display and debug forms, through
 * its conversion to Error, to the rendered cause chain and the warning left in the log by discard.
 * Small helper functions drive KR_TRY along its failing and its succeeding path. The comparisons
 * are literal, so a change of wording, indentation or line breaks fails here.
 */
#include <array>
#include <gtest/gtest.h>

#include "kestrun/core/error.hpp"
#include "kestrun/core/result.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

using kestrun_core::CoreError;
using kestrun_core::Error;
using kestrun_core::Result;

TEST(ErrorRender, ChainLayouts)
{
    struct Row {
        const char* name;
        Error error;
        const char* expected;
    };
    // A single cause is indented by four spaces without a number. From two causes on they are
    // numbered from 0, and a continuation line gets seven spaces, four plus the three of "1: ", so
    // that "more" lines up under "second".
    const std::array rows {
        Row { "no cause", Error("conta não encontrada"), "Error: conta não encontrada\n" },
        Row { "one cause", Error("falha de I/O: No such file", { "No such file" }),
            "Error: falha de I/O: No such file\n\nCaused by:\n    No such file\n" },
        Row { "one multi-line cause", Error("top", { "line one\nline two" }),
            "Error: top\n\nCaused by:\n    line one\n    line two\n" },
        Row { "three causes", Error("top", { "first", "second\nmore", "third" }),
            "Error: top\n\nCaused by:\n    0: first\n    1: second\n       more\n    2: third\n" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.render(), row.expected);
    }
}

TEST(ErrorRender, ContextPutsNewMessageOutermost)
{
    const Error inner("inner", { "root" });
    // The former message moves to the front of the causes, ahead of "root". The inner error is
    // const, so the result has to be a new object.
    const Error outer = inner.context("outer");
    EXPECT_EQ(outer.message(), "outer");
    EXPECT_EQ(outer.causes(), (std::vector<std::string> { "inner", "root" }));
}

namespace {

// Fails with a CoreError while its caller returns a Result, so KR_TRY also has to convert the
// error type on the way out.
kestrun_core::CoreResult<int> failing_core()
{
    return std::unexpected(CoreError::message("recusado"));
}

Result<int> uses_try()
{
    // On failure the macro returns from this function, and the addition is not reached.
    const int value = KR_TRY(failing_core());
    return value + 1;
}

Result<int> passes_through()
{
    // The operand is a temporary, so the value has to be taken out of it before it is gone: 41
    // becomes 42.
    const int value = KR_TRY(Result<int>(41));
    return value + 1;
}

} // namespace

TEST(ErrorRender, TryPropagatesAndUnwraps)
{
    const auto failed = uses_try();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "recusado");
    EXPECT_EQ(passes_through().value(), 42);
}

TEST(CoreErrorText, VariantsAndCauses)
{
    struct Row {
        const char* name;
        CoreError error;
        const char* display;
        bool has_cause;
        const char* debug;
    };
    // Variants that wrap another failure show a prefix plus the detail and carry one cause.
    // NoConfigDir and Message have nothing beneath them, so their cause list must be empty.
    const std::array rows {
        Row { "io", CoreError::io_errno(ENOENT), "falha de I/O: No such file or directory", true,
            "Io(\"No such file or directory\")" },
        Row { "config", CoreError::config("expected '=' at line 1"),
            "falha ao serializar/deserializar config: expected '=' at line 1", true,
            "Config(\"expected '=' at line 1\")" },
        Row { "config serialize", CoreError::config_serialize("bad"), "falha ao gravar config: bad", true,
            "ConfigSerialize(\"bad\")" },
        Row { "db", CoreError::db("file is not a database"),
            "falha no banco de estado: file is not a database", true, "Db(\"file is not a database\")" },
        Row { "no config dir", CoreError::no_config_dir(), "diretório de configuração indisponível", false,
            "NoConfigDir" },
        Row { "message", CoreError::message("caminho remoto recusado (travessia): ../x"),
            "caminho remoto recusado (travessia): ../x", false,
            "Message(\"caminho remoto recusado (travessia): ../x\")" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.display(), row.display);
        EXPECT_EQ(row.error.debug(), row.debug);
        // This form of initialisation compiles only while the conversion from CoreError is
        // implicit.
        const Error converted = row.error;
        EXPECT_EQ(converted.message(), row.display);
        EXPECT_EQ(converted.causes().size(), row.has_cause ? 1U : 0U);
        if (row.has_cause) {
            // The cause is the bare detail without the prefix, for the db row "file is not a
            // database".
            EXPECT_EQ(converted.causes().front(), row.error.detail());
        }
    }
}

namespace {

// These tests need the sandbox for a log file, while the tests above touch no files.
class DiscardTest : public kestrun_test::SandboxTest { };

} // namespace

TEST_F(DiscardTest, AFailureLeavesAWarningWithTheReasonAndASuccessNothing)
{
    // Capture has to be in place before the calls whose lines it collects.
    const kestrun_test::LogCapture log(root() / "log.txt");
    kestrun_core::discard(Result<int>(7), "kestrun_core::test", "never written");
    // The first call passes a Result and this one a CoreResult<void>, so discard has to accept
    // both error types.
    kestrun_core::discard(kestrun_core::CoreResult<void>(std::unexpected(CoreError::db("disk I/O error"))),
        "kestrun_core::test", "falha ao registrar; segue assim mesmo");
    const std::string text = log.text();
    EXPECT_EQ(text.find("never written"), std::string::npos) << text;
    // The match begins at the space before the level, leaving whatever precedes it open, and ends
    // with the newline, so nothing may follow the error text.
    EXPECT_NE(text.find(" WARN kestrun_core::test: falha ao registrar; segue assim mesmo "
                        "error=falha no banco de estado: disk I/O error\n"),
        std::string::npos)
        << text;
}
