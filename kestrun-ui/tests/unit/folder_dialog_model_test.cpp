/*
 * Checks the logic of the folder dialog apart from its widgets. The stored choice and the cloud's
 * root folders become a list of ticks, one per root in the same order, and on confirming the ticks
 * become a choice again. The last test covers the cell that holds the completion callback, which
 * may be reached from several ways of closing the dialog but must run once.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "pages/folder_dialog_model.hpp"

namespace dialog = kestrun_cloud_sync::pages::folder_dialog;
using kestrun_cloud_sync::SyncFolderChoice;
using kestrun_core::RootFolderDto;

namespace {

std::vector<RootFolderDto> roots(const std::vector<std::string>& names)
{
    std::vector<RootFolderDto> out;
    for (const auto& name : names)
        out.push_back({ name, name });
    return out;
}

} // namespace

TEST(FolderDialogModel, StartingTicksFollowTheStoredChoice)
{
    struct Row {
        std::string name;
        std::vector<std::string> roots;
        SyncFolderChoice choice;
        std::vector<bool> ticks;
        bool all;
    };
    // The everything flag overrides the stored names. Otherwise names are matched without regard
    // to case, beyond ASCII too, as "ÁUDIO" and "áudio" show. With no folders, all_ticked is false
    // although no tick is missing.
    const std::vector<Row> rows {
        { "everything", { "Documentos", "Fotos" }, { true, {} }, { true, true }, true },
        { "everything ignores the names", { "Documentos", "Fotos" }, { true, { "Fotos" } }, { true, true },
            true },
        { "one chosen", { "Documentos", "Fotos" }, { false, { "Documentos" } }, { true, false }, false },
        { "case aside", { "Fotos", "Música" }, { false, { "FOTOS", "música" } }, { true, true }, true },
        { "accented capitals", { "ÁUDIO" }, { false, { "áudio" } }, { true }, true },
        { "a name gone from the cloud ticks nothing", { "Fotos" }, { false, { "Antiga" } }, { false },
            false },
        { "nothing chosen", { "A", "B" }, { false, {} }, { false, false }, false },
        { "no folders at all", {}, { true, {} }, {}, false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto ticks = dialog::initial_ticks(roots(row.roots), row.choice);
        EXPECT_EQ(ticks, row.ticks);
        EXPECT_EQ(dialog::all_ticked(ticks), row.all);
    }
}

TEST(FolderDialogModel, ConfirmStoresTheTickedNamesInRootOrder)
{
    struct Row {
        std::string name;
        std::vector<std::string> roots;
        std::vector<bool> ticks;
        SyncFolderChoice saved;
    };
    // With every folder ticked, the flag is set and the names are stored as well. An empty list
    // must not count as everything, or an account whose folders are not there yet would be saved
    // as syncing all of them.
    const std::vector<Row> rows {
        { "all ticked stores everything with every name", { "Documentos", "Fotos" }, { true, true },
            { true, { "Documentos", "Fotos" } } },
        { "some ticked", { "A", "B", "C" }, { true, false, true }, { false, { "A", "C" } } },
        { "none ticked keeps only root files", { "A", "B" }, { false, false }, { false, {} } },
        { "no folders stores not-everything", {}, {}, { false, {} } },
        { "names kept as written", { "R&D <v2>", "Fotos" }, { true, false }, { false, { "R&D <v2>" } } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(dialog::choice_to_save(roots(row.roots), row.ticks), row.saved);
    }
}

TEST(FolderDialogModel, TheCallbackRunsOnceWhoeverComesFirst)
{
    std::vector<bool> seen;
    // Both cells append to the same vector, so its length counts the runs across the whole test.
    dialog::OnDoneCell cell([&seen](bool saved) { seen.push_back(saved); });
    EXPECT_TRUE(cell.take_and_run(true));
    EXPECT_FALSE(cell.take_and_run(false)) << "the close after a save finds the cell empty";
    EXPECT_EQ(seen, std::vector<bool> { true });

    dialog::OnDoneCell other([&seen](bool saved) { seen.push_back(saved); });
    // Taking the callback empties the cell without running it; the taker must then call it, as the
    // cell no longer can.
    auto taken = other.take();
    ASSERT_TRUE(taken.has_value());
    EXPECT_FALSE(other.take_and_run(false));
    (*taken)(true);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(seen, (std::vector<bool> { true, true }));
}
