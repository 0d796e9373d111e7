/*
 * Checks the record operations of AppState against a real SQLite file: events, mounts, pins,
 * conflicts and the two purges. A database test opens the file through open_db(), acts through
 * AppState, and then checks either the records read back or the stored rows seen over a second,
 * plain connection from raw(). That plain connection also plants odd values directly, to show how
 * reading copes with them. Two tests need no database and check the text forms of PinStatus and
 * ResolveChoice. PurgeTest adds helpers that give an account one row in six tables and count what
 * a purge leaves.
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
using kestrun_core::ConflictRecord;
using kestrun_core::CoreError;
using kestrun_core::MountRecord;
using kestrun_core::PinRecord;
using kestrun_core::PinStatus;
using kestrun_core::ResolveChoice;
using kestrun_core::UtcTime;
using kestrun_test::StateTest;

namespace {

// ---------------------------------------------------------------------------------------------------
// Event log and mounts

TEST_F(StateTest, EventLogRows)
{
    auto state = open_db();
    // An event without an account must be stored as SQL NULL and not as empty text; the isNull
    // check below tells the two apart.
    ASSERT_TRUE(state.log_event(std::nullopt, "pause", "pausado").has_value());
    ASSERT_TRUE(state.log_event("acc", "mount", "ok").has_value());
    SQLite::Database db = raw();
    // Ordering by id gives the order of insertion, so the first step yields the pause event and
    // the second the mount event.
    SQLite::Statement rows(db, "SELECT account_id, kind, message, created_at FROM sync_events ORDER BY id");
    ASSERT_TRUE(rows.executeStep());
    EXPECT_TRUE(rows.getColumn(0).isNull());
    EXPECT_EQ(rows.getColumn(1).getString(), "pause");
    EXPECT_EQ(rows.getColumn(2).getString(), "pausado");
    // The moment of writing is not known here, so the check is that the stored text parses back as
    // a time.
    EXPECT_TRUE(kestrun_core::parse_time(rows.getColumn(3).getString()).has_value());
    ASSERT_TRUE(rows.executeStep());
    EXPECT_EQ(rows.getColumn(0).getString(), "acc");
}

TEST_F(StateTest, MountUpsertGetListRemove)
{
    auto state = open_db();
    // Midnight of 2 January 2025 plus 250 ms. The fraction makes the comparison below fail if
    // storing the time dropped its milliseconds.
    const UtcTime started
        = std::chrono::sys_days(std::chrono::year(2025) / 1 / 2) + std::chrono::milliseconds(250);
    const MountRecord first { "b-acc", "gdrive:", "/home/u/GoogleDrive", "127.0.0.1:5572", 4242, started,
        "falhou" };
    ASSERT_TRUE(state.upsert_mount(first).has_value());
    // The account that sorts first is written second, so the order checked in the listing below
    // cannot come from insertion.
    ASSERT_TRUE(state
                    .upsert_mount({ "a-acc", "od:", "/home/u/OneDrive", std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt })
                    .has_value());

    auto got = state.get_mount("b-acc");
    // The result has two layers: the outer one says whether the query worked, the inner one
    // whether a row was found. Both must hold before the double dereference below.
    ASSERT_TRUE(got.has_value() && got->has_value());
    const MountRecord& read = **got;
    EXPECT_EQ(read.remote, "gdrive:");
    EXPECT_EQ(read.mount_path, "/home/u/GoogleDrive");
    EXPECT_EQ(read.rc_addr, "127.0.0.1:5572");
    EXPECT_EQ(read.pid, 4242U);
    EXPECT_EQ(read.started_at, started);
    EXPECT_EQ(read.last_error, "falhou");

    // The second record replaces every column; absent fields become NULL.
    ASSERT_TRUE(
        state.upsert_mount({ "b-acc", "gdrive2:", "/m2", std::nullopt, 7, std::nullopt, std::nullopt })
            .has_value());
    // The record is copied because the temporary result dies at the end of the statement. value()
    // throws if no row came back, which fails the test.
    const MountRecord replaced = state.get_mount("b-acc")->value();
    EXPECT_EQ(replaced.remote, "gdrive2:");
    EXPECT_EQ(replaced.mount_path, "/m2");
    EXPECT_EQ(replaced.rc_addr, std::nullopt);
    EXPECT_EQ(replaced.pid, 7U);
    EXPECT_EQ(replaced.started_at, std::nullopt);
    EXPECT_EQ(replaced.last_error, std::nullopt);

    auto mounts = state.list_mounts();
    ASSERT_TRUE(mounts.has_value());
    ASSERT_EQ(mounts->size(), 2U);
    EXPECT_EQ((*mounts)[0].account_id, "a-acc");
    EXPECT_EQ((*mounts)[1].account_id, "b-acc");

    // A missing account is a successful answer holding no record, and removing one succeeds as
    // well, so a caller need not look before removing.
    EXPECT_EQ(state.get_mount("missing")->has_value(), false);
    EXPECT_TRUE(state.remove_mount("missing").has_value());
    ASSERT_TRUE(state.remove_mount("a-acc").has_value());
    EXPECT_EQ(state.list_mounts()->size(), 1U);
}

TEST_F(StateTest, MountRowsWithOddValues)
{
    auto state = open_db();
    SQLite::Database db = raw();
    // 4294967297 is 2^32 + 1. SQLite keeps it whole as a 64-bit integer, and reading it into the
    // 32-bit pid leaves 1. The start time is text that is no time, which makes that one field
    // absent instead of failing the row.
    db.exec("INSERT INTO mounts (account_id, remote, mount_path, pid, started_at) "
            "VALUES ('acc', 'r:', '/m', 4294967297, 'ontem à tarde')");
    const MountRecord read = state.get_mount("acc")->value();
    EXPECT_EQ(read.pid, 1U); // the low 32 bits
    EXPECT_EQ(read.started_at, std::nullopt);
    EXPECT_EQ(read.mount_path, "/m");

    // A value of the wrong type in a required column fails the whole list.
    db.exec("INSERT INTO mounts (account_id, remote, mount_path) VALUES ('bad', X'00ff', '/m')");
    // The blob stays a blob in the TEXT column, since SQLite does not convert blobs on insert. The
    // readable row of 'acc' is not returned either: the call gives an error and no partial list.
    auto listed = state.list_mounts();
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind(), CoreError::Kind::Db);
}

TEST_F(StateTest, ValuesAreNeverPartOfTheStatement)
{
    auto state = open_db();
    // Pasted into the SQL text, the quote and parenthesis would end the literal and the DROP would
    // run. Bound as a value, the string comes back unchanged from get_pin, and pin_count still
    // finds its table.
    const std::string hostile = "x'); DROP TABLE pins; --";
    ASSERT_TRUE(state.upsert_pin(hostile, "it's \"quoted\"", "/l", PinStatus::Ready).has_value());
    auto pin = state.get_pin(hostile, "it's \"quoted\"");
    ASSERT_TRUE(pin.has_value() && pin->has_value());
    EXPECT_EQ((*pin)->account_id, hostile);
    EXPECT_EQ(state.pin_count(hostile), 1U);
}

// ---------------------------------------------------------------------------------------------------
// Pins

TEST_F(StateTest, UpsertPinKeepsIdAndHistory)
{
    auto state = open_db();
    const auto id = state.upsert_pin("acc", "Docs", "/one", PinStatus::Syncing);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(state.update_pin_result("acc", "Docs", PinStatus::Error, 99, "sem rede").has_value());
    SQLite::Database db = raw();
    // Fixed past times replace those written a moment ago, so a second upsert that touched either
    // column would show in the comparisons below. The table holds one row, hence no WHERE.
    db.exec("UPDATE pins SET created_at = '2020-01-01T00:00:00+00:00', "
            "synced_at = '2021-01-01T00:00:00+00:00'");

    const auto again = state.upsert_pin("acc", "Docs", "/two", PinStatus::Ready);
    ASSERT_TRUE(again.has_value());
    // Account and remote path identify the pin. A second upsert takes the new local path and
    // status and clears the error, while the id, both times and the 99 bytes stay.
    EXPECT_EQ(*again, *id);
    const PinRecord pin = state.get_pin("acc", "Docs")->value();
    EXPECT_EQ(pin.local_path, "/two");
    EXPECT_EQ(pin.status, PinStatus::Ready);
    EXPECT_EQ(pin.error, std::nullopt);
    EXPECT_EQ(pin.bytes, 99U);
    EXPECT_EQ(kestrun_core::format_time(pin.created_at), "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(kestrun_core::format_time(pin.synced_at.value()), "2021-01-01T00:00:00+00:00");

    const auto other = state.upsert_pin("acc", "Photos", "/p", PinStatus::Pending);
    ASSERT_TRUE(other.has_value());
    // A different remote path under the same account is a new pin with a higher id.
    EXPECT_GT(*other, *id);
}

TEST_F(StateTest, UpdatePinResultSetsReadyTimeOnlyWhenReady)
{
    auto state = open_db();
    ASSERT_TRUE(state.upsert_pin("acc", "Docs", "/d", PinStatus::Syncing).has_value());
    EXPECT_EQ(state.get_pin("acc", "Docs")->value().synced_at, std::nullopt);

    // The second of slack leaves room for a stored time that is less precise than the clock.
    const UtcTime before = kestrun_core::now_utc() - std::chrono::seconds(1);
    ASSERT_TRUE(state.update_pin_result("acc", "Docs", PinStatus::Ready, 10, std::nullopt).has_value());
    const PinRecord ready = state.get_pin("acc", "Docs")->value();
    ASSERT_TRUE(ready.synced_at.has_value());
    EXPECT_GE(*ready.synced_at, before);
    EXPECT_EQ(ready.error, std::nullopt);

    // A failure after a success moves status, error and bytes but keeps the time of the last
    // success, which is what the comparison with the earlier record shows.
    ASSERT_TRUE(state.update_pin_result("acc", "Docs", PinStatus::Error, 20, "disco cheio").has_value());
    const PinRecord failed = state.get_pin("acc", "Docs")->value();
    EXPECT_EQ(failed.status, PinStatus::Error);
    EXPECT_EQ(failed.synced_at, ready.synced_at);
    EXPECT_EQ(failed.error, "disco cheio");
    EXPECT_EQ(failed.bytes, 20U);

    // Passing no error clears the stored one; it does not mean "leave it as it is".
    ASSERT_TRUE(state.update_pin_result("acc", "Docs", PinStatus::Syncing, 20, std::nullopt).has_value());
    EXPECT_EQ(state.get_pin("acc", "Docs")->value().error, std::nullopt);

    // No such pin: nothing changes and nothing fails.
    EXPECT_TRUE(state.update_pin_result("acc", "Nope", PinStatus::Ready, 1, std::nullopt).has_value());
    EXPECT_EQ(state.get_pin("acc", "Nope")->has_value(), false);
}

TEST_F(StateTest, PinListsOrdersAndCounts)
{
    auto state = open_db();
    // Accounts and letter cases are mixed on purpose, so that neither insertion order nor a
    // case-blind sort could give the expected lists.
    for (const auto& [account, path] : std::array<std::pair<const char*, const char*>, 5> {
             { { "b", "Zeta" }, { "a", "beta" }, { "b", "Alpha" }, { "a", "Gamma" }, { "a", "alpha" } } })
        ASSERT_TRUE(state.upsert_pin(account, path, "/l", PinStatus::Pending).has_value());

    auto names = [](const std::vector<PinRecord>& pins) {
        std::vector<std::string> out;
        for (const auto& pin : pins)
            out.push_back(pin.account_id + ":" + pin.remote_path);
        return out;
    };
    // The account sorts first, then the path by byte value: 'G' is 71 and 'a' is 97, so Gamma
    // comes before alpha.
    EXPECT_EQ(names(state.list_pins(std::nullopt).value()),
        (std::vector<std::string> { "a:Gamma", "a:alpha", "a:beta", "b:Alpha", "b:Zeta" })); // byte order
    EXPECT_EQ(names(state.list_pins("b").value()), (std::vector<std::string> { "b:Alpha", "b:Zeta" }));
    EXPECT_TRUE(state.list_pins("none")->empty());
    EXPECT_EQ(state.pin_count("a"), 3U);
    EXPECT_EQ(state.pin_count("none"), 0U);

    ASSERT_TRUE(state.remove_pin("a", "beta").has_value());
    // The second removal finds no row and still succeeds; the count goes from 3 to 2 and no
    // further.
    EXPECT_TRUE(state.remove_pin("a", "beta").has_value());
    EXPECT_EQ(state.pin_count("a"), 2U);
}

TEST_F(StateTest, PinRowsReadWithFallbacks)
{
    auto state = open_db();
    SQLite::Database db = raw();
    // SQLite column types are affinities, not strict checks: 'many' and 1.5 cannot become integers
    // without loss, so they stay text and real in the INTEGER column, and the reader has to pick a
    // fallback.
    db.exec("INSERT INTO pins (account_id, remote_path, created_at, status, synced_at, bytes) VALUES "
            "('acc', 'a', 'not a time', 'READY', 'never', 'many'),"
            "('acc', 'b', '2024-01-01T00:00:00+00:00', 'ready', '2024-01-02T00:00:00+00:00', 1.5),"
            "('acc', 'c', '2024-01-01T00:00:00+00:00', '', NULL, 7)");
    // Taken before the listing, because an unreadable created_at is replaced by the time of
    // reading and so cannot lie before this point.
    const UtcTime before = kestrun_core::now_utc() - std::chrono::seconds(1);
    auto pins = state.list_pins("acc");
    ASSERT_TRUE(pins.has_value()) << pins.error().display();
    ASSERT_EQ(pins->size(), 3U);
    EXPECT_GE((*pins)[0].created_at, before); // unreadable: now
    // The status is matched with its case, so 'READY' counts as unknown and reads as Pending.
    EXPECT_EQ((*pins)[0].status, PinStatus::Pending);
    EXPECT_EQ((*pins)[0].synced_at, std::nullopt);
    EXPECT_EQ((*pins)[0].bytes, 0U);
    EXPECT_EQ((*pins)[1].status, PinStatus::Ready);
    EXPECT_TRUE((*pins)[1].synced_at.has_value());
    EXPECT_EQ((*pins)[1].bytes, 0U); // a real number is not an integer
    EXPECT_EQ((*pins)[2].status, PinStatus::Pending);
    EXPECT_EQ((*pins)[2].bytes, 7U);

    // A required column holding another type fails the whole list, not just its row.
    db.exec("INSERT INTO pins (account_id, remote_path, created_at) VALUES ('acc', X'41', 'x')");
    // X'41' is a blob holding the byte of 'A'. It looks like text but is stored as a blob, and the
    // three rows that could be read above are no longer returned.
    auto broken = state.list_pins("acc");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind(), CoreError::Kind::Db);
}

TEST(PinStatusText, ParseIsExactAndRoundTrips)
{
    struct Row {
        const char* text;
        PinStatus expected;
    };
    // The first four rows are the exact words. The rest differ by case, a space, being empty or a
    // missing letter, and read as Pending instead of giving an error.
    const std::array rows {
        Row { "pending", PinStatus::Pending },
        Row { "syncing", PinStatus::Syncing },
        Row { "ready", PinStatus::Ready },
        Row { "error", PinStatus::Error },
        Row { "Ready", PinStatus::Pending },
        Row { " ready", PinStatus::Pending },
        Row { "", PinStatus::Pending },
        Row { "redy", PinStatus::Pending },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(PinStatus::parse(row.text), row.expected);
    }
    // Goes the other way too: the text written for a status must parse back to the same status, or
    // a stored pin would change state when read.
    for (const PinStatus status :
        { PinStatus::Pending, PinStatus::Syncing, PinStatus::Ready, PinStatus::Error })
        EXPECT_EQ(PinStatus::parse(status.text()), status);
}

TEST(ResolveChoiceWords, SixWordsExactly)
{
    struct Row {
        const char* word;
        // Empty means the word is refused. Unlike a pin status, an unknown choice has no default
        // to fall back on.
        std::optional<ResolveChoice> expected;
    };
    const std::array rows {
        Row { "local", ResolveChoice::KeepLocal },
        Row { "keep_local", ResolveChoice::KeepLocal },
        Row { "remote", ResolveChoice::KeepRemote },
        Row { "keep_remote", ResolveChoice::KeepRemote },
        Row { "both", ResolveChoice::KeepBoth },
        Row { "keep_both", ResolveChoice::KeepBoth },
        Row { "BOTH", std::nullopt },
        Row { "Keep_Both", std::nullopt },
        Row { "both ", std::nullopt },
        Row { "", std::nullopt },
        Row { "keep", std::nullopt },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.word);
        EXPECT_EQ(ResolveChoice::parse(row.word), row.expected);
    }
    // The short and long words meet in one stored form: "local" and "keep_local" both parse to
    // KeepLocal, whose resolution is "keep_local".
    EXPECT_EQ(ResolveChoice(ResolveChoice::KeepLocal).resolution(), "keep_local");
    EXPECT_EQ(ResolveChoice(ResolveChoice::KeepRemote).resolution(), "keep_remote");
    EXPECT_EQ(ResolveChoice(ResolveChoice::KeepBoth).resolution(), "keep_both");
}

// ---------------------------------------------------------------------------------------------------
// Conflicts

TEST_F(StateTest, ConflictsRecordListAndSettle)
{
    auto state = open_db();
    // The same file may be in conflict more than once: the first two calls share account and path,
    // yet make two rows with rising ids.
    const auto first = state.add_conflict("acc", "doc.odt", "/c/doc.local.odt", "/c/doc.remote.odt");
    const auto second = state.add_conflict("acc", "doc.odt", "/c/doc.local2.odt", "/c/doc.remote2.odt");
    const auto third = state.add_conflict("other", "x.txt", "/c/x.l", "/c/x.r");
    ASSERT_TRUE(first && second && third);
    EXPECT_LT(*first, *second);

    const ConflictRecord read = state.get_conflict(*first)->value();
    EXPECT_EQ(read.account_id, "acc");
    EXPECT_EQ(read.relative_path, "doc.odt");
    EXPECT_EQ(read.local_copy, "/c/doc.local.odt");
    EXPECT_EQ(read.remote_copy, "/c/doc.remote.odt");
    EXPECT_FALSE(read.resolved);
    EXPECT_EQ(read.resolution, std::nullopt);
    // The difference is taken without its sign, so a creation time up to a minute to either side
    // of now passes.
    EXPECT_LT(std::chrono::abs(read.created_at - kestrun_core::now_utc()), std::chrono::minutes(1));

    ASSERT_TRUE(state.resolve_conflict(*second, "keep_local").has_value());
    ASSERT_TRUE(state.resolve_conflict(*second, "keep_both").has_value()); // overwritten
    // Settling an id that does not exist succeeds and creates nothing, as the lookup of 999 below
    // confirms.
    EXPECT_TRUE(state.resolve_conflict(999, "keep_local").has_value());

    auto ids = [](const std::vector<ConflictRecord>& rows) {
        std::vector<std::int64_t> out;
        for (const auto& row : rows)
            out.push_back(row.id);
        return out;
    };
    // Newest first. With ids 1, 2 and 3 and the second one settled, false lists 3, 2, 1 and true
    // leaves the settled one out, giving 3, 1.
    EXPECT_EQ(ids(state.list_conflicts(false).value()), (std::vector { *third, *second, *first }));
    EXPECT_EQ(ids(state.list_conflicts(true).value()), (std::vector { *third, *first }));
    const ConflictRecord settled = state.get_conflict(*second)->value();
    EXPECT_TRUE(settled.resolved);
    EXPECT_EQ(settled.resolution, "keep_both");
    EXPECT_EQ(state.get_conflict(999)->has_value(), false);

    // Any non-zero integer is settled.
    SQLite::Database db = raw();
    // Writes a value the calls above do not produce, to show that the flag is read as non-zero and
    // not as equal to 1.
    db.exec(fmt::format("UPDATE conflicts SET resolved = 7 WHERE id = {}", *third));
    EXPECT_TRUE(state.get_conflict(*third)->value().resolved);
}

TEST_F(StateTest, DismissNoiseConflictsSettlesOnlyMetadataFiles)
{
    auto state = open_db();
    // The last part of the path decides. "Fotos/.directory" is a metadata file, while
    // ".directory/nota.txt" is an ordinary file in a folder of that name and must stay open.
    const auto noise = state.add_conflict("acc", "Fotos/.directory", "/l1", "/r1");
    const auto document = state.add_conflict("acc", "Fotos/plano.odt", "/l2", "/r2");
    const auto inside = state.add_conflict("acc", ".directory/nota.txt", "/l3", "/r3");
    // A metadata file that was already settled keeps its own resolution and is not counted again.
    const auto settled_noise = state.add_conflict("acc", "Thumbs.db", "/l4", "/r4");
    ASSERT_TRUE(noise && document && inside && settled_noise);
    ASSERT_TRUE(state.resolve_conflict(*settled_noise, "keep_local").has_value());

    // The result is the number of conflicts settled by this call: one here, and zero when it is
    // repeated below.
    EXPECT_EQ(state.dismiss_noise_conflicts(), 1U);
    const ConflictRecord dismissed = state.get_conflict(*noise)->value();
    EXPECT_TRUE(dismissed.resolved);
    EXPECT_EQ(dismissed.resolution, "ignored_metadata");
    EXPECT_FALSE(state.get_conflict(*document)->value().resolved);
    EXPECT_FALSE(state.get_conflict(*inside)->value().resolved);
    EXPECT_EQ(state.get_conflict(*settled_noise)->value().resolution, "keep_local");
    EXPECT_EQ(state.dismiss_noise_conflicts(), 0U);
}

// Purges

class PurgeTest : public StateTest {
protected:
    // Gives the account one row in each of six tables, which is why the purge tests can expect
    // counts of exactly 1 or 0. A failed ASSERT leaves this helper but not the test that called
    // it.
    void fill(AppState& state, const std::string& account)
    {
        ASSERT_TRUE(state.upsert_mirror_index({ account, "f", 1, 1 }).has_value());
        ASSERT_TRUE(state.mark_upload_started(account, "f").has_value());
        ASSERT_TRUE(state.add_conflict(account, "f", "/l", "/r").has_value());
        ASSERT_TRUE(state.upsert_pin(account, "P", "/p", PinStatus::Ready).has_value());
        ASSERT_TRUE(
            state
                .upsert_mount({ account, "r:", "/m", std::nullopt, std::nullopt, std::nullopt, std::nullopt })
                .has_value());
        ASSERT_TRUE(state.log_event(account, "mount", "ok").has_value());
    }

    // Counts over a fresh plain connection, so the answer comes from the file and not from the
    // AppState under test. The default condition "1" is true for every row. Table names cannot be
    // bound as parameters, so both arguments are pasted into the SQL and must be literals from the
    // tests.
    std::int64_t rows(const std::string& table, const std::string& where = "1")
    {
        SQLite::Database db = raw();
        return db.execAndGet(fmt::format("SELECT COUNT(*) FROM {} WHERE {}", table, where)).getInt64();
    }
};

TEST_F(PurgeTest, PurgeAccountKeepsOtherAccountsAndServiceEvents)
{
    auto state = open_db();
    fill(state, "gone");
    fill(state, "kept");
    // An event of no account, which must outlive the purge of any single account.
    ASSERT_TRUE(state.log_event(std::nullopt, "pause", "x").has_value());

    ASSERT_TRUE(state.purge_account_data("gone").has_value());
    for (const char* table :
        { "mirror_index", "mirror_uploads", "conflicts", "pins", "mounts", "sync_events" }) {
        SCOPED_TRACE(table);
        EXPECT_EQ(rows(table, "account_id = 'gone'"), 0);
        EXPECT_EQ(rows(table, "account_id = 'kept'"), 1);
    }
    EXPECT_EQ(rows("sync_events", "account_id IS NULL"), 1);
    // An account without rows is purged with success.
    EXPECT_TRUE(state.purge_account_data("never-there").has_value());
}

TEST_F(PurgeTest, PurgeAllEmptiesEveryTableAndNumberingContinues)
{
    auto state = open_db();
    fill(state, "a");
    fill(state, "b");
    ASSERT_TRUE(state.log_event(std::nullopt, "pause", "x").has_value());
    // These two rows are the last of their tables, so their ids are the highest handed out before
    // the purge.
    const auto last_pin = state.upsert_pin("a", "Q", "/q", PinStatus::Pending);
    const auto last_conflict = state.add_conflict("a", "g", "/l", "/r");
    ASSERT_TRUE(last_pin && last_conflict);
    // The id of the last event is read from the table. The temporary connection lives until the
    // end of the whole expression, long enough for the value to be fetched.
    const std::int64_t last_event = raw().execAndGet("SELECT MAX(id) FROM sync_events").getInt64();

    ASSERT_TRUE(state.purge_all().has_value());
    for (const char* table :
        { "mirror_index", "mirror_uploads", "conflicts", "pins", "mounts", "sync_events" }) {
        SCOPED_TRACE(table);
        EXPECT_EQ(rows(table), 0);
    }

    // Ids go on rising after the tables are emptied, so an id remembered from before the purge
    // cannot come to mean a new row. A plain SQLite row id would start again from 1 in an empty
    // table.
    EXPECT_GT(state.upsert_pin("a", "Q", "/q", PinStatus::Pending).value(), *last_pin);
    EXPECT_GT(state.add_conflict("a", "g", "/l", "/r").value(), *last_conflict);
    ASSERT_TRUE(state.log_event(std::nullopt, "resume", "x").has_value());
    EXPECT_GT(raw().execAndGet("SELECT MAX(id) FROM sync_events").getInt64(), last_event);
}

} // namespace
