// Drills of the cloud listing going wrong: failing half-way, cut short while claiming success, hanging
// until the service is killed. A listing that is not whole must never make a file look deleted.
#include <array>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

#include "support/drill.hpp"

namespace {

using kestrun_test::DrillFault;

class ListingDrill : public kestrun_test::DrillTest {
protected:
    // Six files in two folders and at the top, the same on both sides.
    void SetUp() override
    {
        DrillTest::SetUp();
        if (HasFatalFailure())
            return;
        place_bystanders();
        start_in_sync({ { "top.txt", "top, first" }, { "Docs/a.txt", "a, first" },
            { "Docs/b.txt", "b, first" }, { "Docs/deep/c.txt", "c, first" }, { "Photos/d.txt", "d, first" },
            { "Photos/e.txt", "e, first" } });
    }

    // A file added on each side and one edited in the cloud, which a whole listing carries across.
    // Each round's edit has a size of its own: two rounds within one second would otherwise leave the
    // edit with the size and time the index holds, which no cycle takes for a change.
    void make_changes(std::size_t round)
    {
        write_file(mirror() / fmt::format("Docs/new-here-{}.txt", round), "written here");
        write_file(cloud() / fmt::format("Photos/new-there-{}.txt", round), "written in the cloud");
        write_file(cloud() / "Docs/b.txt", edited_b(round));
    }

    static std::string edited_b(std::size_t round)
    {
        return fmt::format("b, edited in the cloud ({}){}", round, std::string(round, '.'));
    }

    // After the fault and a clean cycle, each side has the other's changes.
    void expect_changes_carried(std::size_t round)
    {
        EXPECT_EQ(
            kestrun_test::read_file(cloud() / fmt::format("Docs/new-here-{}.txt", round)), "written here");
        EXPECT_EQ(kestrun_test::read_file(mirror() / fmt::format("Photos/new-there-{}.txt", round)),
            "written in the cloud");
        EXPECT_EQ(kestrun_test::read_file(mirror() / "Docs/b.txt"), edited_b(round));
    }

    struct EarlyEnd {
        const char* name;
        DrillFault fault;
        std::optional<std::string> selection;
    };

    // Each listing ends early; neither may cost a file on either side, and a clean cycle then carries
    // the changes across.
    void expect_nothing_lost(const std::array<EarlyEnd, 2>& rows)
    {
        for (std::size_t round = 0; round < rows.size(); ++round) {
            const EarlyEnd& row = rows[round];
            SCOPED_TRACE(row.name);
            write_account(true, row.selection);
            make_changes(round);
            const auto before = snapshot();
            const std::size_t faults = event_count("fault ");
            set_faults({ row.fault });
            (void)run_cycle();
            EXPECT_GT(event_count("fault "), faults) << "the fault never applied: " << events();
            expect_safe(before);
            expect_recovers_then_idle();
            expect_safe(before);
            expect_changes_carried(round);
        }
    }
};

// The whole drive listed at once ends early: with an error after some entries, or as a well-formed
// shorter listing with status 0.
TEST_F(ListingDrill, AWholeListingThatEndsEarlyDeletesNothing)
{
    expect_nothing_lost({ {
        { "failing after two entries", DrillFault::fail_after({ "lsjson" }, 2), std::nullopt },
        { "cut to two entries with status 0", DrillFault::cut_listing({ "lsjson" }, 2), std::nullopt },
    } });
}

// The chosen folders listed one by one: a folder's listing fails, or the top level is cut to nothing.
TEST_F(ListingDrill, AFolderByFolderListingThatEndsEarlyDeletesNothing)
{
    expect_nothing_lost({ {
        { "one folder's listing failing after one entry",
            DrillFault::fail_after({ "lsjson", "--recursive" }, 1).on_arg_containing("Docs").only(1),
            R"(["Docs", "Photos"])" },
        { "the top level cut to nothing with status 0",
            DrillFault::cut_listing({ "lsjson", "--max-depth" }, 0).only(1), R"(["Docs", "Photos"])" },
    } });
}

// The service killed (-9, its whole process group) while rclone hangs in the listing: nothing changes,
// no rclone is left behind, and the next cycles finish the work.
TEST_F(ListingDrill, AServiceKilledDuringAHungListingChangesNothing)
{
    struct Row {
        const char* name;
        DrillFault fault;
    };
    const std::array<Row, 2> rows { {
        { "hung before any entry", DrillFault::hang({ "lsjson" }) },
        { "hung after three entries", DrillFault::hang({ "lsjson" }, 3) },
    } };
    for (std::size_t round = 0; round < rows.size(); ++round) {
        const Row& row = rows[round];
        SCOPED_TRACE(row.name);
        make_changes(round);
        const auto before = snapshot();
        set_faults({ row.fault });
        const std::size_t hung = event_count("hanging ");
        const pid_t cycle = start_cycle();
        ASSERT_GT(cycle, 0);
        EXPECT_TRUE(kill_group_after_event(cycle, "hanging ", hung + 1)) << events() << cycle_log(cycle);
        expect_safe(before);
        expect_recovers_then_idle();
        expect_safe(before);
        expect_changes_carried(round);
    }
}

} // namespace
