/*
 * Runs the mirror index, the write mark and the marks for started uploads against a real SQLite
 * file in the sandbox. Rows are mostly written and read back through AppState, while a plain
 * connection from the fixture supplies rows and statements from outside the module. A refused
 * operation is judged by its error kind and by the rows it leaves behind. Rows under a second
 * account, often with the same paths, show that an operation stays within the account it names.
 * The write-mark test compares two marks of one connection, taken before and after a write, and
 * starts each round from a fresh database.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "kestrun/core/state.hpp"
#include "state_fixture.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun_core::AppState;
using kestrun_core::CoreError;
using kestrun_core::MirrorIndexEntry;
using kestrun_test::StateTest;

namespace {

// ---------------------------------------------------------------------------------------------------
// Mirror index

TEST_F(StateTest, MirrorIndexUpsertListRemove)
{
    auto state = open_db();
    ASSERT_TRUE(state.upsert_mirror_index({ "acc", "a/b.txt", 10, 1'700'000'000 }).has_value());
    // A time before 1970 is negative and has to come back as -3, neither clamped nor wrapped.
    ASSERT_TRUE(state.upsert_mirror_index({ "acc", "c.txt", 5, -3 }).has_value());
    ASSERT_TRUE(state.upsert_mirror_index({ "other", "a/b.txt", 1, 1 }).has_value());
    // Same account and path as the first row, so this replaces it: acc ends with two rows, not
    // three, and a/b.txt reads 20 and 1'800'000'000.
    ASSERT_TRUE(state.upsert_mirror_index({ "acc", "a/b.txt", 20, 1'800'000'000 }).has_value());

    auto entries = state.list_mirror_index("acc");
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 2U);
    std::map<std::string, MirrorIndexEntry> by_path;
    for (const auto& entry : *entries)
        by_path[entry.relative_path] = entry;
    EXPECT_EQ(by_path["a/b.txt"].size, 20U);
    EXPECT_EQ(by_path["a/b.txt"].mtime_secs, 1'800'000'000);
    EXPECT_EQ(by_path["c.txt"].mtime_secs, -3);
    EXPECT_EQ(state.list_mirror_index("other")->front().size, 1U);

    ASSERT_TRUE(state.remove_mirror_index_entry("acc", "c.txt").has_value());
    // Removing a row that is already gone succeeds, so a caller may repeat a removal.
    EXPECT_TRUE(state.remove_mirror_index_entry("acc", "c.txt").has_value());
    EXPECT_EQ(state.list_mirror_index("acc")->size(), 1U);

    SQLite::Database db = raw();
    // SQLite keeps text that is not a number as text even in an INTEGER column, so this insert
    // succeeds and the trouble shows when the row is read. One such row fails the whole listing;
    // it is not skipped or read as size 0.
    db.exec("INSERT INTO mirror_index (account_id, relative_path, size, mtime_secs) VALUES ('acc', 'bad', "
            "'big', 1)");
    auto broken = state.list_mirror_index("acc");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind(), CoreError::Kind::Db);
}

// Rows the predicate picks go in one statement; the others, and the other accounts' rows, stay. A
// predicate that fails removes nothing.
TEST_F(StateTest, MirrorIndexRowsRemovedByAPredicate)
{
    auto state = open_db();
    std::vector<MirrorIndexEntry> rows;
    // Even numbers go to keep and odd ones to drop, 500 each. With the non-UTF-8 name below, acc
    // has 501 rows to drop out of 1001.
    for (int i = 0; i < 1000; ++i)
        rows.push_back({ "acc", fmt::format("{}/f{}.txt", i % 2 == 0 ? "keep" : "drop", i), 1, 1 });
    // This path also exists in acc, so a removal that ignored the account would take it too.
    rows.push_back({ "other", "drop/f1.txt", 1, 1 });
    // Names are bytes: one that is not UTF-8 reaches the predicate as it is.
    rows.push_back({ "acc", std::string("drop/\xff\xfe.bin"), 1, 1 });
    ASSERT_TRUE(state.upsert_mirror_index_all(rows).has_value());

    std::size_t asked = 0;
    const auto removed = state.remove_mirror_index_where("acc", [&](std::string_view path) {
        ++asked;
        return path.starts_with("drop/");
    });
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, 501U);
    // One question per row of acc; the row of the other account is not offered to the predicate.
    EXPECT_EQ(asked, 1001U);
    const auto left = state.list_mirror_index("acc").value();
    EXPECT_EQ(left.size(), 500U);
    for (const auto& row : left)
        EXPECT_TRUE(row.relative_path.starts_with("keep/")) << row.relative_path;
    EXPECT_EQ(state.list_mirror_index("other").value().size(), 1U);

    // f998.txt lies under keep/, so it survived the first removal. The predicate accepts the other
    // rows and throws on that one. The exception has to come back as a Db error, and rows already
    // accepted must stay, which the count of 500 shows.
    const auto failed = state.remove_mirror_index_where("acc", [&](std::string_view path) -> bool {
        if (path.ends_with("f998.txt"))
            throw std::runtime_error("falhou no meio");
        return true;
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::Db);
    EXPECT_EQ(state.list_mirror_index("acc").value().size(), 500U);
    // The function is gone with its statement: a later statement cannot call it.
    EXPECT_ANY_THROW(raw().exec("SELECT kestrun_drop_row('x')"));
}

// Narrowing drops exactly the rows outside the new selection: a folder is its whole name (ASCII letters in
// any case), whatever SQL or path characters it holds; files at the top stay; the vault never does.
TEST_F(StateTest, MirrorIndexRowsOutsideASelectionAreRemoved)
{
    // Neighbours that catch loose matching: Docs2 against a prefix test, 1000 and axb against 100%
    // and a_b taken as LIKE patterns, it's against missing quoting, and the accented names against
    // case folding beyond ASCII.
    const std::vector<std::string> paths { "Docs/a.txt", "Docs/sub/b.txt", "docs/c.txt", "DOCS/d.txt",
        "Docs2/e.txt", "Doc/f.txt", "100%/g.txt", "1000/h.txt", "a_b/i.txt", "axb/j.txt", "it's/k.txt",
        "Fotos Ação/l.txt", "FOTOS AÇÃO/m.txt", "Fotos Acao/n.txt", "leia-me.txt", "Docs/trailing/",
        "Cofre Pessoal/o.txt", "personal vault/p.txt" };
    struct Row {
        const char* name;
        bool sync_all;
        std::vector<std::string> folders;
        // In byte order, as the query below sorts: DOCS/d.txt comes before Docs/a.txt because O
        // sorts before o. The lists are compared as they stand, so a new path must go in at its
        // sorted place.
        std::vector<std::string> kept;
    };
    const std::vector<Row> table {
        { "one folder, any case, not its prefixes", false, { "Docs" },
            { "DOCS/d.txt", "Docs/a.txt", "Docs/sub/b.txt", "Docs/trailing/", "docs/c.txt", "leia-me.txt" } },
        { "two folders", false, { "Docs2", "Doc" }, { "Doc/f.txt", "Docs2/e.txt", "leia-me.txt" } },
        { "SQL wildcards and quotes are plain characters", false, { "100%", "a_b", "it's" },
            { "100%/g.txt", "a_b/i.txt", "it's/k.txt", "leia-me.txt" } },
        { "non-ASCII letters keep their case", false, { "Fotos Ação" },
            { "Fotos Ação/l.txt", "leia-me.txt" } },
        { "no folder keeps the top-level files", false, {}, { "leia-me.txt" } },
        { "everything but the vault", true, {},
            { "100%/g.txt", "1000/h.txt", "DOCS/d.txt", "Doc/f.txt", "Docs/a.txt", "Docs/sub/b.txt",
                "Docs/trailing/", "Docs2/e.txt", "FOTOS AÇÃO/m.txt", "Fotos Acao/n.txt", "Fotos Ação/l.txt",
                "a_b/i.txt", "axb/j.txt", "docs/c.txt", "it's/k.txt", "leia-me.txt" } },
        { "a chosen vault is still no folder", false, { "Cofre Pessoal" }, { "leia-me.txt" } },
    };
    auto state = open_db();
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Every round writes the full set again, which restores what the round before removed.
        std::vector<MirrorIndexEntry> entries;
        for (const auto& path : paths) {
            entries.push_back({ "acc", path, 1, 1 });
            entries.push_back({ "other", path, 1, 1 });
        }
        ASSERT_TRUE(state.upsert_mirror_index_all(entries).has_value());

        const auto removed = state.remove_mirror_index_outside("acc", row.sync_all, row.folders);
        ASSERT_TRUE(removed.has_value()) << removed.error().display();
        // For the first row, 18 paths less 6 kept gives 12 removed; with sync_all, 18 less 16
        // leaves the two vault paths.
        EXPECT_EQ(*removed, paths.size() - row.kept.size());
        std::vector<std::string> left;
        SQLite::Database db = raw();
        SQLite::Statement query(db,
            "SELECT relative_path FROM mirror_index WHERE account_id = 'acc' "
            "ORDER BY relative_path");
        while (query.executeStep())
            left.push_back(query.getColumn(0).getString());
        EXPECT_EQ(left, row.kept);
        EXPECT_EQ(state.list_mirror_index("other").value().size(), paths.size());
    }
}

// A reader keeps what it read only while the mark stands still: every way a row can change must move it,
// and reads must not, or the saved read would be thrown away every time.
TEST_F(StateTest, WriteMarkMovesWithEveryWriteFromAnywhere)
{
    struct Writer {
        const char* name;
        // Receives the connection whose mark is watched; writers that act from elsewhere ignore it
        // and open their own.
        std::function<void(AppState& own)> write;
    };
    const std::array<Writer, 9> writers { {
        { "own upsert",
            [](AppState& own) {
                ASSERT_TRUE(own.upsert_mirror_index({ "acc", "n", 1, 1 }).has_value());
            } },
        { "own batch delete",
            [](AppState& own) {
                ASSERT_TRUE(own.apply_mirror_index("acc", {}, { "a/b.txt" }).has_value());
            } },
        { "own event", [](AppState& own) { ASSERT_TRUE(own.log_event("acc", "pause", "x").has_value()); } },
        { "own purge of every table", [](AppState& own) { ASSERT_TRUE(own.purge_all().has_value()); } },
        { "another connection of the module",
            [this](AppState&) {
                ASSERT_TRUE(open_db().upsert_mirror_index({ "acc", "a/b.txt", 2, 2 }).has_value());
            } },
        { "a plain connection",
            [this](AppState&) {
                // Touches the other account's rows: the mark covers the whole database, not one
                // account.
                raw().exec("UPDATE mirror_index SET size = size + 1 WHERE account_id = 'other'");
            } },
        { "a plain connection, whole-table delete",
            [this](AppState&) { raw().exec("DELETE FROM mirror_index"); } },
        { "a plain connection, a row of another table",
            [this](AppState&) { raw().exec("DELETE FROM sync_events"); } },
        { "another process",
            [this](AppState&) {
                // The child opens its own connection, since an SQLite connection must not be
                // carried across a fork. It leaves through _exit so that no destructor runs on
                // handles copied from the parent and the tests do not go on in two processes.
                const pid_t pid = ::fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    ::alarm(30); // a stuck child ends itself
                    auto state = AppState::open_path(db_path());
                    ::_exit(state && state->upsert_mirror_index({ "acc", "child", 1, 1 }) ? 0 : 1);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
                // A child ended by the alarm dies by a signal, so WIFEXITED is false and the round
                // fails here.
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            } },
    } };
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.name);
        std::error_code ignored;
        // The previous round's connection closed at the end of the loop body, so its files can go
        // and this round starts empty.
        fs::remove_all(root() / "data", ignored);
        auto own = open_db();
        // Seeds the rows that the writers below update and delete, so that their statements really
        // change something.
        ASSERT_TRUE(own.upsert_mirror_index({ "acc", "a/b.txt", 1, 1 }).has_value());
        ASSERT_TRUE(own.upsert_mirror_index({ "other", "c", 1, 1 }).has_value());
        ASSERT_TRUE(own.log_event("acc", "pause", "x").has_value());
        {
            auto other = open_db();
            ASSERT_TRUE(other.upsert_mirror_index({ "other", "d", 1, 1 }).has_value());
        }

        const auto before = own.write_mark();
        ASSERT_TRUE(before.has_value()) << before.error().display();
        // Listing on this connection, and opening and listing on another, must both leave the mark
        // alone.
        ASSERT_TRUE(own.list_mirror_index("acc").has_value());
        ASSERT_TRUE(open_db().list_mirror_index("acc").has_value());
        ASSERT_EQ(own.write_mark().value(), *before) << "a read moved the mark";

        writer.write(own);
        // An ASSERT inside a writer returns from that lambda alone, so the failure is picked up
        // here to end the test.
        if (::testing::Test::HasFatalFailure())
            return;
        const auto after = own.write_mark();
        ASSERT_TRUE(after.has_value());
        EXPECT_NE(*after, *before);
    }
    // Two connections that wrote nothing: a mark of one proves nothing about the other.
    EXPECT_NE(open_db().write_mark().value(), open_db().write_mark().value());
}

// ---------------------------------------------------------------------------------------------------
// Uploads started over a cloud file

TEST_F(StateTest, UploadsStartedAreKeptPerAccountUntilCleared)
{
    auto state = open_db();
    ASSERT_TRUE(state.mark_upload_started("a", "d/f.bin").has_value());
    // Marking a path twice is accepted and leaves one mark.
    ASSERT_TRUE(state.mark_upload_started("a", "d/f.bin").has_value());
    ASSERT_TRUE(state.mark_upload_started("a", "g").has_value());
    ASSERT_TRUE(state.mark_upload_started("b", "g").has_value());
    auto listed = state.list_uploads_started("a").value();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string> { "d/f.bin", "g" }));

    // A path that was not marked does not fail the call. The mark for g under account b must
    // outlive this, which the second connection checks.
    ASSERT_TRUE(state.clear_uploads_started("a", { "g", "never-marked" }).has_value());
    EXPECT_EQ(state.list_uploads_started("a").value(), (std::vector<std::string> { "d/f.bin" }));
    // Another connection, as the transfers use, sees the same marks.
    auto other = open_db();
    EXPECT_EQ(other.list_uploads_started("b").value(), (std::vector<std::string> { "g" }));
}

} // namespace
