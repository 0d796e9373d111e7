// The drills' own check must see what it is there to see: a drill that cannot fail proves nothing.
#include <array>
#include <filesystem>
#include <functional>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <string>

#include "support/drill.hpp"

namespace {

namespace fs = std::filesystem;

// Damages a synced pair of folders in one way per table row and requires expect_safe to report
// that damage, then undoes it and requires the same check to pass again.
class DrillHarness : public kestrun_test::DrillTest { };

TEST_F(DrillHarness, TheSafeWriterCheckSeesEveryBrokenPromise)
{
    place_bystanders();
    start_in_sync({ { "Docs/a.txt", "a, complete content" }, { "b.txt", "b" } });
    // A fatal gtest assertion returns only from the helper it sits in, so a failed setup has to be
    // caught here.
    ASSERT_FALSE(HasFatalFailure());
    struct Row {
        const char* name;
        std::function<void()> harm;
        const char* reported;
    };
    // The first row leaves 8 of the 19 bytes of a.txt, a prefix that equals no complete version.
    const std::array<Row, 5> rows { {
        { "a file half written", [this] { write_file(mirror() / "Docs/a.txt", "a, compl"); },
            "neither an old nor a new complete content" },
        { "a file gone from the cloud", [this] { fs::remove(cloud() / "b.txt"); }, "b.txt is gone" },
        { "a file under a name nobody wrote", [this] { write_file(mirror() / "Docs/a.txt.tmp", "a, compl"); },
            "a file under a name no side had before" },
        { "a set-aside copy with half a content",
            [this] { write_file(mirror() / ".kestrun-conflicts/x/a.txt", "a, comp"); },
            "a set-aside copy holds no complete content" },
        { "a file outside the mirror folder changed",
            [this] { write_file(home() / "Documents/letter.txt", "changed"); }, "outside the mirror folder" },
    } };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto before = snapshot();
        row.harm();
        // Passes only if the check raises exactly one non-fatal failure and its message contains
        // the row's text.
        EXPECT_NONFATAL_FAILURE(expect_safe(before), row.reported);
        // Back as it was, for the next row.
        fs::remove_all(mirror() / ".kestrun-conflicts/x");
        // Removing a path that does not exist is no error, so every row can run the whole undo.
        fs::remove(mirror() / "Docs/a.txt.tmp");
        write_file(mirror() / "Docs/a.txt", "a, complete content");
        write_file(cloud() / "b.txt", "b");
        write_file(home() / "Documents/letter.txt", "not the mirror's");
        // Uses the snapshot from before the harm, so leftover damage shows here and not in the
        // next row.
        expect_safe(before);
    }
}

} // namespace
