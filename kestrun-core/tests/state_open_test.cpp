/*
 * Checks what opening a state database does: creating files and tables, refusing paths that cannot
 * hold a database, and bringing older tables up to date. The migration tests build an old table
 * with a plain connection, open the file through AppState, then read and write it to show that
 * rows survived and the new columns work. Some hold a write lock from a second connection during
 * the opening: a mirror index that cannot be migrated then is used as it is, while a pins table
 * without its columns fails the opening. Locks, the umask and the working directory are put back
 * before the assertions, so a failure does not leak into later steps.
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
using kestrun_core::AppPaths;
using kestrun_core::AppState;
using kestrun_core::CoreError;
using kestrun_core::MirrorIndexEntry;
using kestrun_core::PinRecord;
using kestrun_core::PinStatus;
using kestrun_test::mode_of;
using kestrun_test::StateTest;

namespace {

// ---------------------------------------------------------------------------------------------------
// Opening

TEST_F(StateTest, OpenCreatesMissingParentsAndPrivateFiles)
{
    // With a umask of 0 nothing is masked off, so the 0600 and 0700 below must come from the modes
    // the opening itself sets. The old umask returns before the first assertion, because it
    // belongs to the whole process and a failed ASSERT leaves the test early.
    const mode_t previous = ::umask(0); // modes must not depend on a permissive umask
    const fs::path path = root() / "a/b/c/state.db";
    auto state = AppState::open_path(path);
    ::umask(previous);
    ASSERT_TRUE(state.has_value()) << state.error().display();
    // A write makes sure the WAL side files exist, and the connection stays open because SQLite
    // normally deletes them when the last one closes.
    ASSERT_TRUE(state->log_event(std::nullopt, "pause", "x").has_value());

    EXPECT_EQ(mode_of(path), 0600U);
    EXPECT_EQ(mode_of(path.parent_path()), 0700U);
    // SQLite gives its side files the database file's mode.
    EXPECT_EQ(mode_of(root() / "a/b/c/state.db-wal"), 0600U);
    EXPECT_EQ(mode_of(root() / "a/b/c/state.db-shm"), 0600U);

    SQLite::Database db(path, SQLite::OPEN_READONLY);
    // WAL mode is recorded in the database file, so a separate connection sees it too.
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

// Pins down the schema a fresh database gets, six tables in all. A changed column, default or key
// shows up here, and existing databases then need a matching migration.
TEST_F(StateTest, OpenCreatesTheFiveTablesWithTheirColumns)
{
    {
        // Closed again at once, so the read-only connection below sees what is in the file and not
        // what an open AppState holds.
        auto state = open_db();
    }
    SQLite::Database db(db_path(), SQLite::OPEN_READONLY);

    std::vector<std::string> tables;
    // The name filter leaves out SQLite's own tables, such as the sqlite_sequence that
    // AUTOINCREMENT brings in. Ordering by rowid gives the order of creation in a new file.
    SQLite::Statement names(db,
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY rowid");
    while (names.executeStep())
        tables.push_back(names.getColumn(0).getString());
    EXPECT_EQ(tables,
        (std::vector<std::string> {
            "mounts", "pins", "sync_events", "mirror_index", "conflicts", "mirror_uploads" }));

    // name, declared type, NOT NULL, default, position in the primary key
    auto columns = [&](const std::string& table) {
        // Builds one string per column and adds only the parts that apply. The status column of
        // pins gives "status TEXT notnull default 'pending'", with the quotes because SQLite
        // reports a default as SQL text. A pk of 0 means outside the primary key; otherwise it is
        // the position, so mirror_index has pk1 and pk2.
        std::vector<std::string> out;
        SQLite::Statement info(
            db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
        info.bind(1, table);
        while (info.executeStep())
            out.push_back(info.getColumn(0).getString() + " " + info.getColumn(1).getString()
                + (info.getColumn(2).getInt() ? " notnull" : "")
                + (info.getColumn(3).isNull() ? "" : " default " + info.getColumn(3).getString())
                + (info.getColumn(4).getInt() ? " pk" + info.getColumn(4).getString() : ""));
        return out;
    };
    EXPECT_EQ(columns("mounts"),
        (std::vector<std::string> { "account_id TEXT pk1", "remote TEXT notnull", "mount_path TEXT notnull",
            "rc_addr TEXT", "pid INTEGER", "started_at TEXT", "last_error TEXT" }));
    EXPECT_EQ(columns("pins"),
        (std::vector<std::string> { "id INTEGER pk1", "account_id TEXT notnull", "remote_path TEXT notnull",
            "local_path TEXT", "created_at TEXT notnull", "status TEXT notnull default 'pending'",
            "error TEXT", "synced_at TEXT", "bytes INTEGER notnull default 0" }));
    EXPECT_EQ(columns("sync_events"),
        (std::vector<std::string> { "id INTEGER pk1", "account_id TEXT", "kind TEXT notnull",
            "message TEXT notnull", "created_at TEXT notnull" }));
    EXPECT_EQ(columns("mirror_index"),
        (std::vector<std::string> { "account_id TEXT notnull pk1", "relative_path TEXT notnull pk2",
            "size INTEGER notnull", "mtime_secs INTEGER notnull", "remote_size INTEGER",
            "remote_mtime_secs INTEGER", "mtime_nsec INTEGER", "remote_mtime_nsec INTEGER",
            "ctime_ns INTEGER", "inode INTEGER", "recorded_at_ns INTEGER" }));
    EXPECT_EQ(columns("conflicts"),
        (std::vector<std::string> { "id INTEGER pk1", "account_id TEXT notnull", "relative_path TEXT notnull",
            "local_copy TEXT notnull", "remote_copy TEXT notnull", "created_at TEXT notnull",
            "resolved INTEGER notnull default 0", "resolution TEXT" }));
    EXPECT_EQ(columns("mirror_uploads"),
        (std::vector<std::string> { "account_id TEXT notnull pk1", "relative_path TEXT notnull pk2" }));

    // The column listing shows neither AUTOINCREMENT nor a UNIQUE constraint, so these are looked
    // for in the stored CREATE statement.
    const std::string pins_sql
        = db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'pins'").getString();
    EXPECT_NE(pins_sql.find("AUTOINCREMENT"), std::string::npos);
    EXPECT_NE(pins_sql.find("UNIQUE(account_id, remote_path)"), std::string::npos);
}

// The inner scope closes the first connection before the second opens, so the pin counted at the
// end was read back from the file.
TEST_F(StateTest, OpenThroughAppPathsUsesTheDataDirectory)
{
    auto paths = AppPaths::resolve();
    ASSERT_TRUE(paths.has_value());
    {
        auto state = AppState::open(*paths);
        ASSERT_TRUE(state.has_value()) << state.error().display();
        ASSERT_TRUE(state->upsert_pin("acc", "Docs", "/x", PinStatus::Ready).has_value());
    }
    EXPECT_EQ(mode_of(paths->state_file()), 0600U);
    EXPECT_EQ(mode_of(paths->data_dir()), 0700U);
    auto again = AppState::open(*paths);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->pin_count("acc"), 1U); // reopening keeps the rows
}

// Each row prepares a path under the sandbox and names the error kind that opening it must give.
// Io stands for a parent folder that cannot be made, Db for what SQLite or the path check refuses.
TEST_F(StateTest, OpenFailures)
{
    struct Row {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture and get the sandbox
        // root as an argument.
        fs::path (*prepare)(const fs::path& root);
        std::optional<CoreError::Kind> expected; // none: opens
    };
    static const std::array rows {
        Row { "text file",
            [](const fs::path& root) {
                std::ofstream(root / "text.db") << "this is not a database\n";
                return root / "text.db";
            },
            CoreError::Kind::Db },
        Row { "empty file",
            [](const fs::path& root) {
                // SQLite takes a file of zero bytes as a new database, so this one opens and gets
                // its tables.
                std::ofstream(root / "empty.db").flush();
                return root / "empty.db";
            },
            std::nullopt },
        Row { "folder at the path",
            [](const fs::path& root) {
                fs::create_directories(root / "dir.db");
                return root / "dir.db";
            },
            CoreError::Kind::Db },
        Row { "file where the parent folder should be",
            [](const fs::path& root) {
                // A regular file stands where a folder is needed, so creating the parent fails
                // before there is a database to open.
                std::ofstream(root / "blocker") << "x";
                return root / "blocker/state.db";
            },
            CoreError::Kind::Io },
        Row { "NUL byte in the path",
            [](const fs::path& root) { return fs::path(root.string() + std::string("/nul\0.db", 8)); },
            CoreError::Kind::Db },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path path = row.prepare(root());
        auto state = AppState::open_path(path);
        if (!row.expected) {
            // Listing shows that the tables were created too, not just that the file could be
            // opened.
            ASSERT_TRUE(state.has_value()) << state.error().display();
            EXPECT_TRUE(state->list_mounts().has_value());
            continue;
        }
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error().kind(), *row.expected) << state.error().debug();
    }
    // The explicit length of 8 keeps the NUL and the .db after it in the string. Passed on as a C
    // string, the path would end at the NUL and create a file called nul, so its absence shows
    // that the path was refused whole.
    EXPECT_FALSE(fs::exists(root() / "nul"));
}

// The old table lacks status, error, synced_at and bytes. They have to be added to the table in
// place, with the existing row kept.
TEST_F(StateTest, OldPinsTableGainsTheFourColumns)
{
    fs::create_directories(db_path().parent_path());
    {
        SQLite::Database db(db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE pins (id INTEGER PRIMARY KEY AUTOINCREMENT, account_id TEXT NOT NULL, "
                "remote_path TEXT NOT NULL, local_path TEXT, created_at TEXT NOT NULL, "
                "UNIQUE(account_id, remote_path));"
                "INSERT INTO pins (account_id, remote_path, local_path, created_at) "
                "VALUES ('acc', 'Docs', '/home/u/Docs', '2024-05-01T10:00:00+00:00');");
    }
    auto state = open_db();
    auto pins = state.list_pins(std::nullopt);
    ASSERT_TRUE(pins.has_value()) << pins.error().display();
    ASSERT_EQ(pins->size(), 1U);
    const PinRecord& pin = pins->front();
    EXPECT_EQ(pin.remote_path, "Docs");
    EXPECT_EQ(pin.local_path, "/home/u/Docs");
    // The added columns take their declared defaults in old rows: pending for the status, 0 for
    // bytes, and NULL, read as no value, for the other two.
    EXPECT_EQ(pin.status, PinStatus::Pending);
    EXPECT_EQ(pin.error, std::nullopt);
    EXPECT_EQ(pin.synced_at, std::nullopt);
    EXPECT_EQ(pin.bytes, 0U);
    EXPECT_EQ(kestrun_core::format_time(pin.created_at), "2024-05-01T10:00:00+00:00");

    // The migrated table works with every operation, not only for reading.
    ASSERT_TRUE(state.update_pin_result("acc", "Docs", PinStatus::Ready, 42, std::nullopt).has_value());
    // The update writes into added columns, so 42 coming back shows that they exist in the file
    // and are not merely filled in on reading.
    EXPECT_EQ(state.get_pin("acc", "Docs")->value().bytes, 42U);
}

// An index written before each side's values were kept: its rows stay, read with the remote side unknown,
// and new rows keep both sides.
TEST_F(StateTest, OldMirrorIndexKeepsItsRowsAndGainsTheRemoteSide)
{
    fs::create_directories(db_path().parent_path());
    {
        SQLite::Database db(db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE mirror_index (account_id TEXT NOT NULL, relative_path TEXT NOT NULL, "
                "size INTEGER NOT NULL, mtime_secs INTEGER NOT NULL, PRIMARY KEY(account_id, relative_path));"
                "INSERT INTO mirror_index VALUES ('acc', 'old.txt', 7, 1700000000);");
    }
    auto state = open_db();
    auto rows = state.list_mirror_index("acc");
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    ASSERT_EQ(rows->size(), 1U);
    EXPECT_EQ(rows->front().size, 7U);
    EXPECT_EQ(rows->front().mtime_secs, 1'700'000'000);
    // Unknown is kept apart from 0: a column added to an old row is NULL and reads as no value.
    EXPECT_EQ(rows->front().remote_size, std::nullopt);
    // With no remote time stored, the local one stands in for it.
    EXPECT_EQ(rows->front().remote_mtime_or_local(), 1'700'000'000);

    MirrorIndexEntry both { "acc", "new.txt", 5, -157'766'400 };
    // A remote size of 0 is a known value and must not come back as unknown. The local time is
    // negative, so dates before 1970 are covered as well.
    both.remote_size = 0;
    both.remote_mtime_secs = 1'700'000'050;
    ASSERT_TRUE(state.upsert_mirror_index(both).has_value());
    // Same key as the migrated row, so it is replaced, not added: the size goes from 7 to 8 and
    // the remote side becomes known. Together with new.txt that makes the two rows counted at the
    // end.
    MirrorIndexEntry old_again { "acc", "old.txt", 8, 1'700'000'001 };
    old_again.remote_size = 8;
    old_again.remote_mtime_secs = 1'700'000'003;
    ASSERT_TRUE(state.upsert_mirror_index_all({ old_again }).has_value());
    std::map<std::string, MirrorIndexEntry> by_path;
    const auto listed = state.list_mirror_index("acc");
    ASSERT_TRUE(listed.has_value());
    for (const auto& row : *listed)
        by_path.emplace(row.relative_path, row);
    EXPECT_EQ(by_path.at("new.txt").mtime_secs, -157'766'400);
    EXPECT_EQ(by_path.at("new.txt").remote_size, 0U);
    EXPECT_EQ(by_path.at("new.txt").remote_mtime_secs, 1'700'000'050);
    EXPECT_EQ(by_path.at("old.txt").size, 8U);
    EXPECT_EQ(by_path.at("old.txt").remote_mtime_secs, 1'700'000'003);

    // Opened again, nothing is migrated twice.
    auto again = open_db();
    EXPECT_EQ(again.list_mirror_index("acc")->size(), 2U);
}

// The finer values of a row (the fractions of both times, the change time, the inode, when it was seen)
// come back as written; an index written before them keeps its rows, read with them unknown, gains
// the columns, and one opened while another connection writes is read and written without them until
// a later opening adds them.
TEST_F(StateTest, TheIndexKeepsEachRowsFinerValuesAndReadsRowsWithoutThem)
{
    MirrorIndexEntry fine { "acc", "fine.txt", 3, 1'700'000'000, 3, 1'700'000'001 };
    // The largest fraction a second can have; the end of this test stores one more than that and
    // expects it to be refused.
    fine.mtime_nsec = 999'999'999;
    // Zero is a real fraction, distinct from the -1 that stands for unknown.
    fine.remote_mtime_nsec = 0;
    fine.ctime_ns = 1'700'000'000'123'456'789;
    // The top bit is set, so the value does not fit SQLite's signed 64-bit integer as a positive
    // number. It has to survive the trip through a negative one unchanged.
    fine.inode = 0xfedc'ba98'7654'3210ULL;
    fine.recorded_at_ns = 1'700'000'002'000'000'001;
    // ASSERT cannot be used in a lambda that returns a value, so a missing row is recorded as a
    // failure and an empty entry is returned for the caller to go on with.
    const auto read_back = [&](AppState& state, const std::string& path) {
        const auto rows = state.list_mirror_index("acc");
        EXPECT_TRUE(rows.has_value());
        for (const auto& row : rows.value_or(std::vector<MirrorIndexEntry> {}))
            if (row.relative_path == path)
                return row;
        ADD_FAILURE() << "no row " << path;
        return MirrorIndexEntry {};
    };
    {
        auto state = open_db();
        ASSERT_TRUE(state.upsert_mirror_index(fine).has_value());
        const MirrorIndexEntry row = read_back(state, "fine.txt");
        EXPECT_EQ(row.mtime_nsec, fine.mtime_nsec);
        EXPECT_EQ(row.remote_mtime_nsec, 0);
        EXPECT_EQ(row.ctime_ns, fine.ctime_ns);
        EXPECT_EQ(row.inode, fine.inode);
        EXPECT_EQ(row.recorded_at_ns, fine.recorded_at_ns);
        // Written again without them, the row forgets them: it no longer holds what they said.
        ASSERT_TRUE(state.upsert_mirror_index_all({ { "acc", "fine.txt", 4, 1'700'000'005 } }).has_value());
        const MirrorIndexEntry plain = read_back(state, "fine.txt");
        // The unknown values differ by field: -1 for the two fractions, where 0 is valid, and 0
        // for the change time, the inode and the time of recording.
        EXPECT_EQ(plain.mtime_nsec, -1);
        EXPECT_EQ(plain.remote_mtime_nsec, -1);
        EXPECT_EQ(plain.ctime_ns, 0);
        EXPECT_EQ(plain.inode, 0U);
        EXPECT_EQ(plain.recorded_at_ns, 0);
    }
    // Rebuilds the table with six columns but already WITHOUT ROWID, so the five finer columns are
    // all that is left to migrate. No AppState is open while it runs.
    const auto drop_finer_columns = [&] {
        SQLite::Database db = raw();
        db.exec("DROP TABLE mirror_index;"
                "CREATE TABLE mirror_index (account_id TEXT NOT NULL, relative_path TEXT NOT NULL, "
                "size INTEGER NOT NULL, mtime_secs INTEGER NOT NULL, remote_size INTEGER, remote_mtime_secs "
                "INTEGER, PRIMARY KEY(account_id, relative_path)) WITHOUT ROWID;"
                "INSERT INTO mirror_index VALUES ('acc', 'old.txt', 7, 1700000000, 7, 1700000000);");
    };
    drop_finer_columns();
    {
        // Busy: the opening succeeds, reads the old rows and writes new ones in the old layout.
        SQLite::Database writer = raw();
        // BEGIN IMMEDIATE takes the write lock at once. Readers go on in WAL mode, but the opening
        // cannot add its columns. The rollback follows before the assertions, so the upsert below
        // is free to write.
        writer.exec("BEGIN IMMEDIATE");
        auto busy = AppState::open_path(db_path());
        writer.exec("ROLLBACK");
        ASSERT_TRUE(busy.has_value()) << busy.error().display();
        EXPECT_EQ(read_back(*busy, "old.txt").mtime_nsec, -1);
        ASSERT_TRUE(busy->upsert_mirror_index(fine).has_value());
        EXPECT_EQ(read_back(*busy, "fine.txt").mtime_secs, 1'700'000'000);
        // The lock is gone by now, yet this connection still works with the layout it found on
        // opening. The upsert succeeds, and the finer values it was given are not stored.
        EXPECT_EQ(read_back(*busy, "fine.txt").recorded_at_ns, 0);
    }
    // Nobody is writing now, so this opening adds the columns. The old row reads as unknown in
    // them, and the same entry written again keeps its inode.
    auto state = open_db();
    const MirrorIndexEntry old = read_back(state, "old.txt");
    EXPECT_EQ(old.size, 7U);
    EXPECT_EQ(old.mtime_nsec, -1);
    EXPECT_EQ(old.recorded_at_ns, 0);
    ASSERT_TRUE(state.upsert_mirror_index(fine).has_value());
    EXPECT_EQ(read_back(state, "fine.txt").inode, fine.inode);
    // A value no writer of ours stores (a fraction past the second, text) reads as not kept.
    raw().exec(
        "UPDATE mirror_index SET mtime_nsec = 1000000000, ctime_ns = 'x' WHERE relative_path = 'fine.txt'");
    // 1000000000 is one past the largest fraction, and the text stays text in its INTEGER column.
    // Unlike text in size, which fails the reading, a bad finer value just counts as unknown and
    // the row is still returned.
    EXPECT_EQ(read_back(state, "fine.txt").mtime_nsec, -1);
    EXPECT_EQ(read_back(state, "fine.txt").ctime_ns, 0);
}

// An index of the earlier layout (a table with a row id beside its key) is copied into the layout kept
// in key order with every value as it was; while another connection writes, the opening still succeeds
// and the copy waits for a later one.
TEST_F(StateTest, AnIndexOfTheEarlierLayoutIsCopiedOverWhole)
{
    // Returns the CREATE statement stored for the table, which is where WITHOUT ROWID can be seen.
    const auto layout = [&] {
        SQLite::Database db = raw();
        return db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'mirror_index'").getString();
    };
    const auto rows = [&] {
        SQLite::Database db = raw();
        // Each row becomes one text for comparison. quote() writes NULL as the word NULL, where
        // joining a bare NULL would make the whole text NULL, and it keeps a text size distinct
        // from a number. Sorting by that text makes the order independent of the table's layout.
        SQLite::Statement query(db,
            "SELECT account_id || '|' || relative_path || '|' || quote(size) || '|' "
            "|| mtime_secs || '|' || quote(remote_size) || '|' || "
            "quote(remote_mtime_secs) FROM mirror_index ORDER BY 1");
        std::vector<std::string> texts;
        while (query.executeStep())
            texts.push_back(query.getColumn(0).getString());
        return texts;
    };
    // Every other table current: only the index's layout is left to change.
    open_db();
    {
        SQLite::Database db = raw();
        // The rows cover unknown remote values, a negative time, a size of 0, a second account and
        // a size that is text. The last cannot be listed by the module, but the copy must carry it
        // over as it is.
        db.exec("DROP TABLE mirror_index;"
                "CREATE TABLE mirror_index (account_id TEXT NOT NULL, relative_path TEXT NOT NULL, "
                "size INTEGER NOT NULL, mtime_secs INTEGER NOT NULL, remote_size INTEGER, remote_mtime_secs "
                "INTEGER, PRIMARY KEY(account_id, relative_path));"
                "INSERT INTO mirror_index VALUES ('acc', 'Docs/a.txt', 7, 1700000000, NULL, NULL), "
                "('acc', 'Fotos/b.jpg', 0, -5, 9, 1700000001), ('other', 'Docs/a.txt', 1, 1, 1, 1), "
                "('acc', 'ruim.txt', 'não é número', 0, NULL, NULL);");
    }
    const std::vector<std::string> before = rows();
    ASSERT_EQ(before.size(), 4U);

    {
        SQLite::Database writer = raw();
        writer.exec("BEGIN IMMEDIATE");
        auto busy = AppState::open_path(db_path());
        writer.exec("ROLLBACK");
        ASSERT_TRUE(busy.has_value()) << busy.error().display();
        // With the write lock held elsewhere the copy could not be made, so the table still has
        // its old layout and the opening succeeded all the same.
        EXPECT_EQ(layout().find("WITHOUT ROWID"), std::string::npos);
        // Lists the other account because acc holds the row with a text size, which would fail the
        // listing.
        EXPECT_EQ(busy->list_mirror_index("other").value().size(), 1U);
    }

    auto state = open_db();
    EXPECT_NE(layout().find("WITHOUT ROWID"), std::string::npos) << layout();
    // Compared with the rows taken before either opening, so a lost, altered or converted value
    // would show, the text size included.
    EXPECT_EQ(rows(), before);
    const auto removed = state.remove_mirror_index_outside("acc", false, { "Docs" });
    ASSERT_TRUE(removed.has_value());
    // Of the three rows of acc, Docs/a.txt is in the selection and ruim.txt is at the top level,
    // so Fotos/b.jpg alone goes. The unreadable size does not stop the removal.
    EXPECT_EQ(*removed, 1U);
}

// Reading the rows one at a time gives the account's rows as listing them does, and a row that cannot
// be read fails the reading.
TEST_F(StateTest, EachMirrorIndexRowIsTheListedRow)
{
    auto state = open_db();
    std::vector<MirrorIndexEntry> written;
    for (int i = 0; i < 50; ++i) {
        MirrorIndexEntry row { "acc", "Pasta/" + std::to_string(i) + ".txt", static_cast<std::uint64_t>(i),
            1000 + i };
        // Even rows get a remote side and odd ones do not, so both forms pass through each way of
        // reading.
        if (i % 2 == 0) {
            row.remote_size = static_cast<std::uint64_t>(i + 1);
            row.remote_mtime_secs = 2000 + i;
        }
        written.push_back(row);
    }
    ASSERT_TRUE(state.upsert_mirror_index_all(written).has_value());
    // Shares a path with a row of acc; reading without the account filter would give 51 rows
    // instead of 50.
    ASSERT_TRUE(state.upsert_mirror_index({ "other", "Pasta/0.txt", 9, 9 }).has_value());

    // Gathers the fields into a tuple, which can be sorted and compared whole. The finer values
    // are left out, as these rows do not set them.
    const auto key = [](const MirrorIndexEntry& row) {
        return std::tuple(row.account_id, row.relative_path, row.size, row.mtime_secs, row.remote_size,
            row.remote_mtime_secs);
    };
    std::vector<decltype(key(written.front()))> listed;
    const auto rows = state.list_mirror_index("acc");
    ASSERT_TRUE(rows.has_value());
    for (const auto& row : *rows)
        listed.push_back(key(row));
    std::vector<decltype(key(written.front()))> each;
    ASSERT_TRUE(state.each_mirror_index("acc", [&](MirrorIndexEntry&& row) { each.push_back(key(row)); })
                    .has_value());
    // Both lists are sorted first, so the test asks for the same rows and not for the same order.
    std::sort(listed.begin(), listed.end());
    std::sort(each.begin(), each.end());
    EXPECT_EQ(each.size(), written.size());
    EXPECT_EQ(each, listed);

    raw().exec("INSERT INTO mirror_index (account_id, relative_path, size, mtime_secs) "
               "VALUES ('acc', 'estragado.txt', 'não é número', 0)");
    // The callback does nothing, so the failure comes from reading the damaged row. Listing must
    // fail on that row as well.
    const auto failed = state.each_mirror_index("acc", [](MirrorIndexEntry&&) {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(state.list_mirror_index("acc").has_value());
}

// SQLite can read a name starting with file: as a URI, where mode=memory would give a database
// that is never written to disk. The path has to be relative for this, as an absolute one starts
// with a slash.
TEST_F(StateTest, ARelativePathThatLooksLikeAUriIsAFileName)
{
    // The working directory belongs to the whole process. The outcome is kept in a bool so that
    // the directory is put back before an assertion can end the test.
    const fs::path previous = fs::current_path();
    fs::current_path(root());
    auto state = AppState::open_path("file:state.db?mode=memory");
    const bool opened = state.has_value() && state->log_event(std::nullopt, "x", "y").has_value();
    fs::current_path(previous);
    ASSERT_TRUE(opened);
    // The event is in the file of that name, not in a memory database that vanished with the connection.
    SQLite::Database written((root() / "file:state.db?mode=memory").string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(written.execAndGet("SELECT count(*) FROM sync_events").getInt(), 1);
    // A URI reading that dropped the part after the question mark would have created state.db
    // instead.
    EXPECT_FALSE(fs::exists(root() / "state.db"));
}

// A pins table without its newer columns cannot be used as it is, so an opening that cannot add
// them has to fail, unlike a mirror index in an older layout.
TEST_F(StateTest, MigrationThatCannotWriteFailsTheOpen)
{
    // Every other table is current, so only the missing pin columns need a write; another connection
    // holds the write lock the whole time.
    open_db();
    SQLite::Database old(db_path(), SQLite::OPEN_READWRITE);
    // Puts back the pins table of five columns, leaving status, error, synced_at and bytes for the
    // migration to add.
    old.exec("DROP TABLE pins; CREATE TABLE pins (id INTEGER PRIMARY KEY AUTOINCREMENT, account_id TEXT NOT "
             "NULL, remote_path TEXT NOT NULL, local_path TEXT, created_at TEXT NOT NULL, "
             "UNIQUE(account_id, remote_path));");
    old.exec("BEGIN IMMEDIATE");
    const auto locked = AppState::open_path(db_path());
    // Released before the assertions, and needed by the openings below, which must be able to
    // write.
    old.exec("ROLLBACK");
    ASSERT_FALSE(locked.has_value()) << "a pins table without its columns was taken as current";
    EXPECT_EQ(locked.error().kind(), CoreError::Kind::Db);
    // SQLite's own message has to reach the caller, so that a busy database can be told from a
    // damaged one.
    EXPECT_NE(locked.error().display().find("locked"), std::string::npos) << locked.error().display();

    // Once the lock is gone the same file migrates, and a current table is left as it is.
    for (int round = 0; round < 2; ++round) {
        // Round 0 adds the columns; round 1 finds them present and must not try to add them again,
        // which SQLite would refuse as duplicates.
        SCOPED_TRACE(round);
        auto state = AppState::open_path(db_path());
        ASSERT_TRUE(state.has_value()) << state.error().display();
        ASSERT_TRUE(state->upsert_pin("acc", "Docs", "/l", PinStatus::Ready).has_value());
        // Writes the status and the bytes, both added columns, so it would fail if the migration
        // had been skipped.
        ASSERT_TRUE(state->update_pin_result("acc", "Docs", PinStatus::Ready, 7, std::nullopt).has_value());
    }
}

} // namespace
