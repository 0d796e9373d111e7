/*
 * Runs AppState on real SQLite files inside a sandbox folder: creating and opening them, migrating
 * older layouts, sharing one file between connections, threads and processes, and then the
 * operations on each kind of record. open_db() gives the connection under test and raw() a plain
 * one, which plants old tables and odd values, holds locks and checks what was really stored.
 * Migration tests must put the old table in place before AppState opens the file, because opening
 * is what changes the layout. Several tests close one connection by ending its scope before the
 * next step, so that what follows is read from the file.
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
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun_core::AppPaths;
using kestrun_core::AppState;
using kestrun_core::ConflictRecord;
using kestrun_core::CoreError;
using kestrun_core::MirrorIndexEntry;
using kestrun_core::MountRecord;
using kestrun_core::PinRecord;
using kestrun_core::PinStatus;
using kestrun_core::ResolveChoice;
using kestrun_core::UtcTime;

namespace {

// Gives the nine permission bits of a path. When stat fails the result is 01000, a bit outside the
// 0777 mask, so it cannot equal an expected mode such as 0600.
unsigned mode_of(const fs::path& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return 01000; // no such file: never a valid mode
    return info.st_mode & 0777;
}

// Keeps the database in a "data" folder under the sandbox root. The fixture does not create that
// folder: opening does, and a test that writes the file before the first opening must create it
// itself.
class StateTest : public kestrun_test::SandboxTest {
protected:
    [[nodiscard]] fs::path db_path() const { return root() / "data/state.db"; }

    // A connection has to be returned, so a failed opening cannot be handled with a plain ASSERT.
    // The error is recorded first and then the whole test program is aborted; tests that expect a
    // failure call AppState::open_path themselves.
    AppState open_db()
    {
        auto state = AppState::open_path(db_path());
        if (!state) {
            ADD_FAILURE() << state.error().display();
            std::abort();
        }
        return std::move(*state);
    }

    // A plain connection for writing rows the module itself never writes.
    [[nodiscard]] SQLite::Database raw() const { return SQLite::Database(db_path(), SQLite::OPEN_READWRITE); }
};

// ---------------------------------------------------------------------------------------------------
// Opening

TEST_F(StateTest, OpenCreatesMissingParentsAndPrivateFiles)
{
    // With a umask of 0 the system removes no permission bits, so the private modes checked below
    // must come from the module. The umask belongs to the whole process and is put back before the
    // first assertion can leave the test.
    const mode_t previous = ::umask(0); // modes must not depend on a permissive umask
    const fs::path path = root() / "a/b/c/state.db";
    auto state = AppState::open_path(path);
    ::umask(previous);
    ASSERT_TRUE(state.has_value()) << state.error().display();
    // A write makes sure the journal files exist. They are checked while this connection is open,
    // because SQLite normally deletes both when the last connection closes.
    ASSERT_TRUE(state->log_event(std::nullopt, "pause", "x").has_value());

    EXPECT_EQ(mode_of(path), 0600U);
    EXPECT_EQ(mode_of(path.parent_path()), 0700U);
    // SQLite gives its side files the database file's mode.
    EXPECT_EQ(mode_of(root() / "a/b/c/state.db-wal"), 0600U);
    EXPECT_EQ(mode_of(root() / "a/b/c/state.db-shm"), 0600U);

    // The journal mode is stored in the file itself, so an unrelated read-only connection reports
    // it too.
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST_F(StateTest, OpenCreatesTheFiveTablesWithTheirColumns)
{
    {
        // Opened and closed at once: the tables must be in the file and not depend on a living
        // connection.
        auto state = open_db();
    }
    SQLite::Database db(db_path(), SQLite::OPEN_READONLY);

    std::vector<std::string> tables;
    // In a fresh file the rowid order of sqlite_master is the order of creation, so the expected
    // list also fixes the order in which the tables are made. The name filter hides SQLite's own
    // tables, such as the one that AUTOINCREMENT needs.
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
        // Turns each column into one line of text so that a whole table compares as a list. The
        // pins status column, for example, becomes "status TEXT notnull default 'pending'", with
        // the quotes of the default as SQLite keeps them. The key position counts from 1 and is 0
        // outside the key, which leaves the suffix off.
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
    // account_id shows pk1 without notnull, because in an ordinary SQLite table a text primary key
    // does not imply NOT NULL.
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
    // The columns after mtime_secs may be NULL, which is how a row says that a value is unknown.
    // The key is the pair of account and path, so two accounts can hold the same path.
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

    // The column listing shows neither AUTOINCREMENT nor the unique pair, so both are looked up in
    // the stored CREATE statement. The first keeps ids from being used again, the second lets an
    // upsert find its row.
    const std::string pins_sql
        = db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'pins'").getString();
    EXPECT_NE(pins_sql.find("AUTOINCREMENT"), std::string::npos);
    EXPECT_NE(pins_sql.find("UNIQUE(account_id, remote_path)"), std::string::npos);
}

TEST_F(StateTest, OpenThroughAppPathsUsesTheDataDirectory)
{
    auto paths = AppPaths::resolve();
    ASSERT_TRUE(paths.has_value());
    {
        // The inner scope closes the first connection, so the pin counted at the end must have
        // been read back from the file.
        auto state = AppState::open(*paths);
        ASSERT_TRUE(state.has_value()) << state.error().display();
        ASSERT_TRUE(state->upsert_pin("acc", "Docs", "/x", PinStatus::Ready).has_value());
    }
    EXPECT_EQ(mode_of(paths->state_file()), 0600U);
    EXPECT_EQ(mode_of(paths->data_dir()), 0700U);
    // A second opening of a current file must leave its rows alone.
    auto again = AppState::open(*paths);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->pin_count("acc"), 1U); // reopening keeps the rows
}

TEST_F(StateTest, OpenFailures)
{
    // One way for an opening to go: prepare() sets up the situation under the sandbox root and
    // returns the path to open. It is a plain function pointer, so its lambdas can capture nothing
    // and receive the root as an argument.
    struct Row {
        const char* name;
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
                // A file of zero bytes is a valid empty database to SQLite, so it opens and is
                // given its tables.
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
                // No folder can be made where a file stands, so this is reported as an
                // input/output error and not as a database error.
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
            ASSERT_TRUE(state.has_value()) << state.error().display();
            // Listing succeeds only if the mounts table now exists, so this shows that opening
            // filled the empty file.
            EXPECT_TRUE(state->list_mounts().has_value());
            continue;
        }
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error().kind(), *row.expected) << state.error().debug();
    }
    // The last path holds a NUL after "/nul"; its length of 8 is given so that the string does not
    // end there. Code that passed it on as a C string would have created a file under the
    // shortened name "nul".
    EXPECT_FALSE(fs::exists(root() / "nul"));
}

TEST_F(StateTest, OldPinsTableGainsTheFourColumns)
{
    // The plain connection below creates the file but not its folder.
    fs::create_directories(db_path().parent_path());
    {
        SQLite::Database db(db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // An earlier pins table, without status, error, synced_at and bytes. The row in it is what
        // the migration has to carry over.
        db.exec("CREATE TABLE pins (id INTEGER PRIMARY KEY AUTOINCREMENT, account_id TEXT NOT NULL, "
                "remote_path TEXT NOT NULL, local_path TEXT, created_at TEXT NOT NULL, "
                "UNIQUE(account_id, remote_path));"
                "INSERT INTO pins (account_id, remote_path, local_path, created_at) "
                "VALUES ('acc', 'Docs', '/home/u/Docs', '2024-05-01T10:00:00+00:00');");
    }
    // Opening adds the missing columns. The old row keeps its path and creation time and reads the
    // new ones as pending, no error, no sync time and 0 bytes.
    auto state = open_db();
    auto pins = state.list_pins(std::nullopt);
    ASSERT_TRUE(pins.has_value()) << pins.error().display();
    ASSERT_EQ(pins->size(), 1U);
    const PinRecord& pin = pins->front();
    EXPECT_EQ(pin.remote_path, "Docs");
    EXPECT_EQ(pin.local_path, "/home/u/Docs");
    EXPECT_EQ(pin.status, PinStatus::Pending);
    EXPECT_EQ(pin.error, std::nullopt);
    EXPECT_EQ(pin.synced_at, std::nullopt);
    EXPECT_EQ(pin.bytes, 0U);
    EXPECT_EQ(kestrun_core::format_time(pin.created_at), "2024-05-01T10:00:00+00:00");

    // The migrated table works with every operation, not only for reading.
    ASSERT_TRUE(state.update_pin_result("acc", "Docs", PinStatus::Ready, 42, std::nullopt).has_value());
    // The result written through the new columns is read back, so they take writes as well as
    // defaults.
    EXPECT_EQ(state.get_pin("acc", "Docs")->value().bytes, 42U);
}

// An index written before each side's values were kept: its rows stay, read with the remote side unknown,
// and new rows keep both sides.
TEST_F(StateTest, OldMirrorIndexKeepsItsRowsAndGainsTheRemoteSide)
{
    fs::create_directories(db_path().parent_path());
    {
        SQLite::Database db(db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // The earliest index layout used here: one size and one time per file, with nothing about
        // the remote side.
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
    EXPECT_EQ(rows->front().remote_size, std::nullopt);
    // With no remote time stored, the row answers with its local one, 1700000000, so old rows need
    // no special case in the caller.
    EXPECT_EQ(rows->front().remote_mtime_or_local(), 1'700'000'000);

    // The negative time lies before 1970 and must survive as a signed number. A remote size of 0
    // is a known empty file and must not come back as unknown.
    MirrorIndexEntry both { "acc", "new.txt", 5, -157'766'400 };
    both.remote_size = 0;
    both.remote_mtime_secs = 1'700'000'050;
    ASSERT_TRUE(state.upsert_mirror_index(both).has_value());
    // Writes over the migrated row through the batch call: the size goes from 7 to 8 and the
    // remote side, unknown until now, is filled in.
    MirrorIndexEntry old_again { "acc", "old.txt", 8, 1'700'000'001 };
    old_again.remote_size = 8;
    old_again.remote_mtime_secs = 1'700'000'003;
    ASSERT_TRUE(state.upsert_mirror_index_all({ old_again }).has_value());
    // Rows are looked up by path because the test relies on no order in the listing.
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
    // Values at the edges: 999999999 is the largest nanosecond fraction, a remote fraction of 0 is
    // known and differs from unknown, and the inode has its top bit set. SQLite integers are
    // signed, so that inode comes back right only if all 64 bits survive the round trip.
    MirrorIndexEntry fine { "acc", "fine.txt", 3, 1'700'000'000, 3, 1'700'000'001 };
    fine.mtime_nsec = 999'999'999;
    fine.remote_mtime_nsec = 0;
    fine.ctime_ns = 1'700'000'000'123'456'789;
    fine.inode = 0xfedc'ba98'7654'3210ULL;
    fine.recorded_at_ns = 1'700'000'002'000'000'001;
    // Finds one row by listing the account. ASSERT macros need a function that returns nothing, so
    // a missing row is recorded as a failure and an empty entry is returned to let the caller go
    // on.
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
        // Unknown fractions read as -1, since 0 is a valid fraction; the change time, the inode
        // and the time of recording use 0 for unknown. An upsert without these values clears the
        // stored ones, so they cannot be taken to describe the newer size and time.
        const MirrorIndexEntry plain = read_back(state, "fine.txt");
        EXPECT_EQ(plain.mtime_nsec, -1);
        EXPECT_EQ(plain.remote_mtime_nsec, -1);
        EXPECT_EQ(plain.ctime_ns, 0);
        EXPECT_EQ(plain.inode, 0U);
        EXPECT_EQ(plain.recorded_at_ns, 0);
    }
    // Rebuilds the table with both sides' sizes and times but without the finer columns. It
    // already has the WITHOUT ROWID layout, so the columns are what is left to migrate.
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
        // Takes the write lock at once, so the opening below cannot alter the table. The rollback
        // comes right after it and frees the lock for the writes that follow.
        writer.exec("BEGIN IMMEDIATE");
        auto busy = AppState::open_path(db_path());
        writer.exec("ROLLBACK");
        ASSERT_TRUE(busy.has_value()) << busy.error().display();
        EXPECT_EQ(read_back(*busy, "old.txt").mtime_nsec, -1);
        // This connection still works with the old layout: the row is stored, but its finer values
        // have no column to go to, so recorded_at_ns reads as 0 below although the entry had one.
        ASSERT_TRUE(busy->upsert_mirror_index(fine).has_value());
        EXPECT_EQ(read_back(*busy, "fine.txt").mtime_secs, 1'700'000'000);
        EXPECT_EQ(read_back(*busy, "fine.txt").recorded_at_ns, 0);
    }
    // No lock is held now, so this opening adds the columns. The old row keeps its size and reads
    // the new values as unknown.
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
    // 1000000000 is one past the largest fraction, and 'x' is no number. Just those two fields
    // fall back to unknown; the row itself still reads.
    EXPECT_EQ(read_back(state, "fine.txt").mtime_nsec, -1);
    EXPECT_EQ(read_back(state, "fine.txt").ctime_ns, 0);
}

// An index of the earlier layout (a table with a row id beside its key) is copied into the layout kept
// in key order with every value as it was; while another connection writes, the opening still succeeds
// and the copy waits for a later one.
TEST_F(StateTest, AnIndexOfTheEarlierLayoutIsCopiedOverWhole)
{
    // The stored CREATE statement tells the two layouts apart by its WITHOUT ROWID clause.
    const auto layout = [&] {
        SQLite::Database db = raw();
        return db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'mirror_index'").getString();
    };
    // Reads the table as text over a plain connection, because AppState refuses the row with text
    // in its size column. Joining a NULL with || makes the whole result NULL, so the columns that
    // can be NULL go through quote(), which writes them out as the word NULL. quote() also shows
    // text in quotes, so a value that changed its type in the copy would be noticed.
    const auto rows = [&] {
        SQLite::Database db = raw();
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
        // The index is swapped for a table with a row id. Its rows cover missing remote values, a
        // size of 0, a negative time, the same path in two accounts, and text where a number
        // belongs.
        SQLite::Database db = raw();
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
        // The lock keeps the table from being copied during this opening. The opening has to
        // succeed all the same, with the old table still in use.
        SQLite::Database writer = raw();
        writer.exec("BEGIN IMMEDIATE");
        auto busy = AppState::open_path(db_path());
        writer.exec("ROLLBACK");
        ASSERT_TRUE(busy.has_value()) << busy.error().display();
        EXPECT_EQ(layout().find("WITHOUT ROWID"), std::string::npos);
        // The account "other" is listed because the unreadable row belongs to "acc" and would fail
        // that listing.
        EXPECT_EQ(busy->list_mirror_index("other").value().size(), 1U);
    }

    // The first opening without a lock makes the copy. Comparing with the text taken before shows
    // that no row was lost or altered, the unreadable one included.
    auto state = open_db();
    EXPECT_NE(layout().find("WITHOUT ROWID"), std::string::npos) << layout();
    EXPECT_EQ(rows(), before);
    // Works on the copied table: of the three rows of "acc", Docs/a.txt is in the chosen folder
    // and ruim.txt lies at the top level, so Fotos/b.jpg is the one removed.
    const auto removed = state.remove_mirror_index_outside("acc", false, { "Docs" });
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, 1U);
}

// Reading the rows one at a time gives the account's rows as listing them does, and a row that cannot
// be read fails the reading.
TEST_F(StateTest, EachMirrorIndexRowIsTheListedRow)
{
    auto state = open_db();
    std::vector<MirrorIndexEntry> written;
    // Even rows know their remote side and odd ones do not, so both forms go through each way of
    // reading.
    for (int i = 0; i < 50; ++i) {
        MirrorIndexEntry row { "acc", "Pasta/" + std::to_string(i) + ".txt", static_cast<std::uint64_t>(i),
            1000 + i };
        if (i % 2 == 0) {
            row.remote_size = static_cast<std::uint64_t>(i + 1);
            row.remote_mtime_secs = 2000 + i;
        }
        written.push_back(row);
    }
    ASSERT_TRUE(state.upsert_mirror_index_all(written).has_value());
    // Same path under another account, which must appear in neither reading of "acc".
    ASSERT_TRUE(state.upsert_mirror_index({ "other", "Pasta/0.txt", 9, 9 }).has_value());

    // Puts the compared fields in a tuple, which brings both equality and the ordering that the
    // sorts below need.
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
    // Each row is handed to the callback as it is read, and the call's own result says whether the
    // reading went through to the end.
    ASSERT_TRUE(state.each_mirror_index("acc", [&](MirrorIndexEntry&& row) { each.push_back(key(row)); })
                    .has_value());
    // Both lists are sorted because the test demands the same rows, not the same order. The size
    // check keeps two empty lists from passing as equal.
    std::sort(listed.begin(), listed.end());
    std::sort(each.begin(), each.end());
    EXPECT_EQ(each.size(), written.size());
    EXPECT_EQ(each, listed);

    raw().exec("INSERT INTO mirror_index (account_id, relative_path, size, mtime_secs) "
               "VALUES ('acc', 'estragado.txt', 'não é número', 0)");
    // Text in the size column cannot be read as a number. Both ways of reading report an error for
    // it and do not skip the row.
    const auto failed = state.each_mirror_index("acc", [](MirrorIndexEntry&&) {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(state.list_mirror_index("acc").has_value());
}

TEST_F(StateTest, ARelativePathThatLooksLikeAUriIsAFileName)
{
    // The path must be relative to start with "file:", so the test moves into the sandbox. The
    // working directory belongs to the whole process, and it is put back before any assertion can
    // leave the test.
    const fs::path previous = fs::current_path();
    fs::current_path(root());
    // With SQLite's URI handling this name would mean a database in memory. Here it has to be an
    // ordinary file name, question mark included.
    auto state = AppState::open_path("file:state.db?mode=memory");
    const bool opened = state.has_value() && state->log_event(std::nullopt, "x", "y").has_value();
    fs::current_path(previous);
    ASSERT_TRUE(opened);
    // The event is in the file of that name, not in a memory database that vanished with the connection.
    SQLite::Database written((root() / "file:state.db?mode=memory").string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(written.execAndGet("SELECT count(*) FROM sync_events").getInt(), 1);
    // A file called state.db would mean that the name had been taken apart as a URI.
    EXPECT_FALSE(fs::exists(root() / "state.db"));
}

TEST_F(StateTest, MigrationThatCannotWriteFailsTheOpen)
{
    // Every other table is current, so only the missing pin columns need a write; another connection
    // holds the write lock the whole time.
    open_db();
    // Stays open for the whole test, first to put back the old pins table and then to hold the
    // lock.
    SQLite::Database old(db_path(), SQLite::OPEN_READWRITE);
    old.exec("DROP TABLE pins; CREATE TABLE pins (id INTEGER PRIMARY KEY AUTOINCREMENT, account_id TEXT NOT "
             "NULL, remote_path TEXT NOT NULL, local_path TEXT, created_at TEXT NOT NULL, "
             "UNIQUE(account_id, remote_path));");
    old.exec("BEGIN IMMEDIATE");
    // Unlike the finer index columns, which an opening can do without for a while, the pin columns
    // are required: if they cannot be added, the opening has to fail. The rollback comes before
    // the assertions, so the lock is gone whatever the result.
    const auto locked = AppState::open_path(db_path());
    old.exec("ROLLBACK");
    ASSERT_FALSE(locked.has_value()) << "a pins table without its columns was taken as current";
    EXPECT_EQ(locked.error().kind(), CoreError::Kind::Db);
    // The lock itself must be named in the message, so the reader can tell a busy file from a
    // damaged one.
    EXPECT_NE(locked.error().display().find("locked"), std::string::npos) << locked.error().display();

    // Once the lock is gone the same file migrates, and a current table is left as it is.
    for (int round = 0; round < 2; ++round) {
        // The first round adds the columns and the second finds them in place. update_pin_result
        // writes to them, so it would fail on a table that had not been migrated.
        SCOPED_TRACE(round);
        auto state = AppState::open_path(db_path());
        ASSERT_TRUE(state.has_value()) << state.error().display();
        ASSERT_TRUE(state->upsert_pin("acc", "Docs", "/l", PinStatus::Ready).has_value());
        ASSERT_TRUE(state->update_pin_result("acc", "Docs", PinStatus::Ready, 7, std::nullopt).has_value());
    }
}

// ---------------------------------------------------------------------------------------------------
// Several connections

TEST_F(StateTest, TwoConnectionsSeeEachOthersWrites)
{
    // Both connections stay open throughout, so a row written by one must show in the other
    // without opening again.
    auto first = open_db();
    auto second = open_db();
    ASSERT_TRUE(first.upsert_mirror_index({ "acc", "a.txt", 1, 10 }).has_value());
    ASSERT_TRUE(second.upsert_mirror_index({ "acc", "b.txt", 2, 20 }).has_value());
    EXPECT_EQ(first.list_mirror_index("acc")->size(), 2U);
    EXPECT_EQ(second.list_mirror_index("acc")->size(), 2U);
    ASSERT_TRUE(second.remove_mirror_index_entry("acc", "a.txt").has_value());
    EXPECT_EQ(first.list_mirror_index("acc")->size(), 1U);
}

// The database deleted or replaced under an open connection: what the connection writes afterwards
// lands in the file now at the path, or the call fails; it never succeeds into a file nobody will read.
TEST_F(StateTest, AFileDeletedOrReplacedUnderTheConnectionIsFollowed)
{
    // Removes the database with both journal files, since a journal left behind would sit next to
    // a database it does not belong to. fs::remove just returns false for a file that is absent,
    // so this also works when nothing is there yet.
    const auto remove_database = [&] {
        for (const char* suffix : { "", "-wal", "-shm" })
            fs::remove(db_path().string() + suffix);
    };
    // Declared outside the rows because one change opens it and the loop uses it afterwards. The
    // lambdas hold it by reference, so it has to be declared before them and outlive them.
    std::optional<AppState> other;
    struct Row {
        const char* name;
        std::function<void()> change;
        // Events that a new connection must find once the first one wrote "after".
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows {
        { "deleted with its journal", remove_database, { "after" } },
        { "replaced by another database",
            [&] {
                // The replacement is made at a path of its own and closed before the move. Closing
                // the last connection brings the journal into the main file, so renaming that one
                // file carries the whole database.
                const fs::path replacement = root() / "other.db";
                {
                    auto restored = AppState::open_path(replacement);
                    ASSERT_TRUE(restored.has_value());
                    ASSERT_TRUE(restored->log_event(std::nullopt, "restored", "restored").has_value());
                }
                remove_database();
                fs::rename(replacement, db_path());
            },
            { "restored", "after" } },
        // As transfer tasks do with connections of their own: the old connection, when it lets go of the
        // deleted file, must not take the new file's journal with it.
        { "deleted, then made afresh by another connection",
            [&] {
                // The second connection creates the new file and stays open while the first still
                // holds the deleted one.
                remove_database();
                other.emplace(open_db());
                ASSERT_TRUE(other->log_event(std::nullopt, "other", "other").has_value());
            },
            { "other", "after", "other-again" } },
        { "untouched", [] {}, { "before", "after" } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Lets go of the previous round's second connection before the files it uses are removed.
        other.reset();
        remove_database();
        auto state = open_db();
        ASSERT_TRUE(state.log_event(std::nullopt, "before", "before").has_value());
        ASSERT_TRUE(state.upsert_pin("acc", "Docs", "/m/Docs", PinStatus::Ready).has_value());
        // Taken before the change, to be compared with the mark read after it.
        const auto mark = state.write_mark();
        ASSERT_TRUE(mark.has_value());
        row.change();
        // The connection was opened on the earlier file. This write has to notice the change and
        // go to the file now at the path.
        ASSERT_TRUE(state.log_event(std::nullopt, "after", "after").has_value());
        // A mark from before the change never vouches for what is there now.
        if (std::string_view(row.name) != "untouched") {
            EXPECT_NE(*state.write_mark(), *mark);
        }

        // Opening once more, and then writing through the second connection, shows that the new
        // file and its journal are still the ones in use after the first connection has switched
        // over.
        auto fresh = open_db();
        if (other) {
            ASSERT_TRUE(other->log_event(std::nullopt, "other-again", "x").has_value());
        }
        std::vector<std::string> kinds;
        SQLite::Database db = raw();
        SQLite::Statement query(db, "SELECT kind FROM sync_events ORDER BY id");
        while (query.executeStep())
            kinds.push_back(query.getColumn(0).getString());
        // Where the file was removed, "before" went with it and must not come back; in the
        // untouched case both events stay in the one file.
        EXPECT_EQ(kinds, row.expected);
        // The reads go to the file at the path as well.
        EXPECT_EQ(state.get_pin("acc", "Docs")->has_value(), std::string_view(row.name) == "untouched");
    }

    // The path can no longer hold a database: the call fails and says so.
    remove_database();
    auto state = open_db();
    remove_database();
    // A folder at the path can neither be opened as a database nor give way to a new one, so the
    // write has nowhere to go and must report failure.
    fs::create_directory(db_path());
    const auto refused = state.log_event(std::nullopt, "lost", "lost");
    ASSERT_FALSE(refused.has_value());
    // The message has to say in Portuguese that the file was deleted or replaced, so a mere
    // database error text is not enough.
    EXPECT_NE(refused.error().display().find("apagado ou substituído"), std::string::npos)
        << refused.error().display();
}

TEST_F(StateTest, ManyIndexRowsAreWrittenAllOrNone)
{
    auto state = open_db();
    ASSERT_TRUE(state.upsert_mirror_index({ "acc", "a.txt", 1, 10 }).has_value());
    ASSERT_TRUE(
        state.upsert_mirror_index_all({ { "acc", "a.txt", 5, 50 }, { "acc", "b.txt", 2, 20 } }).has_value());
    auto rows = state.list_mirror_index("acc").value();
    ASSERT_EQ(rows.size(), 2U);
    // The batch writes over a.txt, whose size goes from 1 to 5, and adds b.txt with size 2.
    for (const auto& row : rows)
        EXPECT_EQ(row.relative_path == "a.txt" ? 5U : 2U, row.size);
    // An empty batch is a success and changes nothing.
    ASSERT_TRUE(state.upsert_mirror_index_all({}).has_value());

    // A row the database refuses half-way leaves none of the batch behind.
    SQLite::Database(db_path(), SQLite::OPEN_READWRITE)
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON mirror_index WHEN NEW.relative_path = 'bad.txt' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The trigger is stored in the database, so it fires for this connection as well. It aborts on
    // the second row after c.txt has gone in; c.txt has to be rolled back, and the count stays at
    // the 2 rows from before.
    const auto failed = state.upsert_mirror_index_all(
        { { "acc", "c.txt", 3, 30 }, { "acc", "bad.txt", 4, 40 }, { "acc", "d.txt", 5, 50 } });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), kestrun_core::CoreError::Kind::Db);
    EXPECT_EQ(state.list_mirror_index("acc")->size(), 2U);
}

TEST_F(StateTest, WriterWaitsForALockHeldByAnotherConnection)
{
    auto state = open_db();
    SQLite::Database holder(db_path(), SQLite::OPEN_READWRITE);
    // BEGIN IMMEDIATE takes the write lock at once, so no other connection can write until the
    // COMMIT.
    holder.exec("BEGIN IMMEDIATE");
    holder.exec("INSERT INTO mounts (account_id, remote, mount_path) VALUES ('held', 'r:', '/m')");
    // Commits from a second thread while the main one is blocked in its write. The main thread
    // does not use the holder between here and the join, so the connection is not used by two
    // threads at once.
    std::thread release([&] {
        std::this_thread::sleep_for(400ms);
        holder.exec("COMMIT");
    });
    const auto started = std::chrono::steady_clock::now();
    auto written = state.log_event("acc", "mount", "ok");
    // The 400 ms sleep may begin a little before the clock is started, so the check asks for 300
    // ms and leaves 100 ms of room.
    const auto waited = std::chrono::steady_clock::now() - started;
    // Joined before the assertions, because leaving the test with a running thread object would
    // end the whole program.
    release.join();
    ASSERT_TRUE(written.has_value()) << written.error().display();
    EXPECT_GE(waited, 300ms); // it waited for the lock rather than failing at once
    // The row committed by the holder must be visible as well, so both writes are in the file.
    EXPECT_TRUE(state.get_mount("held")->has_value());
}

TEST_F(StateTest, ManyShortConnectionsWriteAtOnce)
{
    {
        // Creates the tables beforehand, so the threads compete over rows and not over making the
        // file.
        auto state = open_db();
    }
    constexpr int kThreads = 8;
    constexpr int kRowsEach = 25;
    std::atomic<int> failures { 0 };
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing its variable
        // while the thread runs. The counter is shared by reference and is atomic.
        writers.emplace_back([&, t] {
            for (int i = 0; i < kRowsEach; ++i) {
                // One connection per row, as transfers write their index rows.
                auto state = AppState::open_path(db_path());
                // A failed opening and a failed write count the same. The workers just count, and
                // the checks are made in the main thread after the joins.
                if (!state
                    || !state->upsert_mirror_index({ "acc", fmt::format("t{}/f{}", t, i), 1, 2 }).has_value())
                    ++failures;
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(failures.load(), 0);
    // The paths hold the thread and row numbers and so are all different: 8 threads with 25 rows
    // each must leave 200 rows, and a lost write would lower the count.
    EXPECT_EQ(open_db().list_mirror_index("acc")->size(), static_cast<std::size_t>(kThreads * kRowsEach));
}

TEST_F(StateTest, SeveralProcessesWriteAtOnce)
{
    {
        // Closed again before the forks, because an SQLite connection must not be carried into a
        // child process.
        auto state = open_db();
    }
    constexpr int kChildren = 3;
    constexpr int kRowsEach = 40;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        // Nothing is open at this point. Each child opens connections of its own, one for each row
        // it writes.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(30); // a stuck child ends itself
            // Failures are counted in the child and reach the parent as its exit code, since a
            // test failure recorded in a child would be lost with it. The child leaves through
            // _exit, so it does not run the rest of the test program.
            int failed = 0;
            for (int i = 0; i < kRowsEach; ++i) {
                auto state = AppState::open_path(db_path());
                if (!state || !state->upsert_mirror_index({ "acc", fmt::format("p{}/f{}", c, i), 1, 2 }))
                    ++failed;
            }
            ::_exit(failed == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Opened after the last fork, so no child inherits it. Its event writes compete with the
    // children's index writes for the same lock.
    auto state = open_db();
    for (int i = 0; i < kRowsEach; ++i)
        ASSERT_TRUE(state.log_event("acc", "mirror_cycle", fmt::format("{}", i)).has_value());
    for (const pid_t pid : children) {
        int status = 0;
        // Waiting for each child by its id makes sure that all of their writes are over before the
        // rows are counted.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    // 3 children with 40 rows each make 120. The parent's events are in another table and do not
    // add to this.
    EXPECT_EQ(state.list_mirror_index("acc")->size(), static_cast<std::size_t>(kChildren * kRowsEach));
}

// A file of an earlier version, opened by several processes at the same moment (the service and a
// command, or several commands): every one of them opens it, and the file ends up current with its rows.
TEST_F(StateTest, SeveralProcessesOpenAnOldFileAtOnce)
{
    struct Row {
        const char* name;
        // The mode the old file is created with. Opening has to cope with both journal kinds, and
        // with several processes creating the file at once.
        const char* journal_mode; // none: no file yet, the first start
        int processes;
    };
    static constexpr std::array kRows {
        Row { "two, write-ahead journal", "WAL", 2 },
        Row { "six, write-ahead journal", "WAL", 6 },
        Row { "six, rollback journal", "DELETE", 6 },
        Row { "six, no file yet", nullptr, 6 },
    };
    // How the processes overlap differs from run to run, so each case is tried several times.
    constexpr int kRounds = 4;
    for (const Row& row : kRows) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(fmt::format("{}, round {}", row.name, round));
            // Starts each round without a database or leftover journal files, so that there really
            // is an old file to migrate, or none at all.
            fs::remove_all(db_path().parent_path());
            fs::create_directories(db_path().parent_path());
            if (row.journal_mode != nullptr) {
                // Writes the old layouts of both pins and mirror_index, so every process finds two
                // tables to bring up to date. The connection is closed before the first fork.
                SQLite::Database db(db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
                db.exec(fmt::format("PRAGMA journal_mode = {};", row.journal_mode));
                db.exec("CREATE TABLE pins (id INTEGER PRIMARY KEY AUTOINCREMENT, account_id TEXT NOT NULL, "
                        "remote_path TEXT NOT NULL, local_path TEXT, created_at TEXT NOT NULL, "
                        "UNIQUE(account_id, remote_path));"
                        "INSERT INTO pins (account_id, remote_path, local_path, created_at) "
                        "VALUES ('acc', 'Docs', '/home/u/Docs', '2024-05-01T10:00:00+00:00');"
                        "CREATE TABLE mirror_index (account_id TEXT NOT NULL, relative_path TEXT NOT NULL, "
                        "size INTEGER NOT NULL, mtime_secs INTEGER NOT NULL, "
                        "PRIMARY KEY(account_id, relative_path));"
                        "INSERT INTO mirror_index VALUES ('acc', 'old.txt', 7, 1700000000);");
            }
            // Every child waits on the pipe, so all of them open the file together once it is closed.
            std::array<int, 2> start {};
            // Used as a starting gate: nothing is written into it, and a read returns once all
            // copies of the write end are closed.
            ASSERT_EQ(::pipe(start.data()), 0);
            std::vector<pid_t> children;
            for (int c = 0; c < row.processes; ++c) {
                const pid_t pid = ::fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    ::alarm(30); // a stuck child ends itself
                    ::close(start[1]);
                    // The child closed its own copy of the write end above; otherwise that copy
                    // would keep the pipe open and its read would not return. The read ends with
                    // no data when the parent closes the last copy.
                    char byte = 0;
                    (void)::read(start[0], &byte, 1);
                    auto state = AppState::open_path(db_path());
                    if (!state) {
                        // Printed directly, as the parent sees just the exit code: 1 for a failed
                        // opening, 2 for a failed write, 0 for success.
                        std::fprintf(stderr, "child %d: %s\n", c, state.error().display().c_str());
                        ::_exit(1);
                    }
                    // Every child writes a path of its own, so the number of rows shows how many
                    // of them succeeded.
                    MirrorIndexEntry entry { "acc", fmt::format("f{}.txt", c), 1, 2 };
                    entry.remote_size = 3;
                    // All children write the same pin. The upsert resets its status but keeps its
                    // bytes, and each child goes on to store 5, so the end value does not depend
                    // on who comes last.
                    const bool wrote = state->upsert_mirror_index(entry).has_value()
                        && state->upsert_pin("acc", "Docs", "/home/u/Docs", PinStatus::Pending)
                        && state->update_pin_result("acc", "Docs", PinStatus::Ready, 5, std::nullopt);
                    ::_exit(wrote ? 0 : 2);
                }
                children.push_back(pid);
            }
            ::close(start[0]);
            ::close(start[1]);
            // Comes after the parent has closed the pipe. Waiting earlier would hang, since the
            // children do not start before that.
            for (const pid_t pid : children) {
                int status = 0;
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
            }
            auto state = open_db();
            const auto rows = state.list_mirror_index("acc");
            ASSERT_TRUE(rows.has_value()) << rows.error().display();
            // An old file brings one row along. Six processes on an old file must leave 7 rows,
            // and six without a file must leave 6.
            const int old_rows = row.journal_mode != nullptr ? 1 : 0;
            EXPECT_EQ(rows->size(), static_cast<std::size_t>(row.processes + old_rows));
            const auto pin = state.get_pin("acc", "Docs");
            ASSERT_TRUE(pin.has_value() && pin->has_value());
            // The bytes come from the children and prove that the added column was written. The
            // pin pair is unique, so the old row was updated and not doubled.
            EXPECT_EQ((*pin)->bytes, 5U);
            EXPECT_EQ((*pin)->local_path, "/home/u/Docs");
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Event log and mounts

TEST_F(StateTest, EventLogRows)
{
    auto state = open_db();
    // No account means an event of the service as a whole, which has to be told apart from an
    // account with an empty name; hence the NULL check below.
    ASSERT_TRUE(state.log_event(std::nullopt, "pause", "pausado").has_value());
    ASSERT_TRUE(state.log_event("acc", "mount", "ok").has_value());
    SQLite::Database db = raw();
    // Read over the plain connection to see the stored values themselves, in the order they were
    // written.
    SQLite::Statement rows(db, "SELECT account_id, kind, message, created_at FROM sync_events ORDER BY id");
    ASSERT_TRUE(rows.executeStep());
    EXPECT_TRUE(rows.getColumn(0).isNull());
    EXPECT_EQ(rows.getColumn(1).getString(), "pause");
    EXPECT_EQ(rows.getColumn(2).getString(), "pausado");
    EXPECT_TRUE(kestrun_core::parse_time(rows.getColumn(3).getString()).has_value());
    ASSERT_TRUE(rows.executeStep());
    EXPECT_EQ(rows.getColumn(0).getString(), "acc");
}

TEST_F(StateTest, MountUpsertGetListRemove)
{
    auto state = open_db();
    // A time with a fraction of 250 ms, so that a format keeping whole seconds would fail the
    // equality check further down.
    const UtcTime started
        = std::chrono::sys_days(std::chrono::year(2025) / 1 / 2) + std::chrono::milliseconds(250);
    const MountRecord first { "b-acc", "gdrive:", "/home/u/GoogleDrive", "127.0.0.1:5572", 4242, started,
        "falhou" };
    ASSERT_TRUE(state.upsert_mount(first).has_value());
    // A mount with just its three required fields. It is written after "b-acc" but must be listed
    // before it.
    ASSERT_TRUE(state
                    .upsert_mount({ "a-acc", "od:", "/home/u/OneDrive", std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt })
                    .has_value());

    auto got = state.get_mount("b-acc");
    // An error and a missing row are different answers, so the result is an optional inside an
    // expected. Both are checked before it is unpacked.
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
    // The upsert does not merge: leaving the address, the start time and the last error empty
    // wipes the stored ones, so a caller must pass every field it wants to keep.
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

    // Not finding an account is no error, neither for a lookup nor for a removal.
    EXPECT_EQ(state.get_mount("missing")->has_value(), false);
    EXPECT_TRUE(state.remove_mount("missing").has_value());
    ASSERT_TRUE(state.remove_mount("a-acc").has_value());
    EXPECT_EQ(state.list_mounts()->size(), 1U);
}

TEST_F(StateTest, MountRowsWithOddValues)
{
    auto state = open_db();
    SQLite::Database db = raw();
    // The pid is 2^32 + 1, one more than fits in 32 bits with the lowest bit set, so reading it
    // gives 1. The start time cannot be parsed and becomes absent; the rest of the row stays
    // usable.
    db.exec("INSERT INTO mounts (account_id, remote, mount_path, pid, started_at) "
            "VALUES ('acc', 'r:', '/m', 4294967297, 'ontem à tarde')");
    const MountRecord read = state.get_mount("acc")->value();
    EXPECT_EQ(read.pid, 1U); // the low 32 bits
    EXPECT_EQ(read.started_at, std::nullopt);
    EXPECT_EQ(read.mount_path, "/m");

    // A value of the wrong type in a required column fails the whole list.
    db.exec("INSERT INTO mounts (account_id, remote, mount_path) VALUES ('bad', X'00ff', '/m')");
    // Optional fields fall back, but remote is required and now holds a blob. The error covers the
    // whole listing, so the good row is not returned alone as if it were complete.
    auto listed = state.list_mounts();
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind(), CoreError::Kind::Db);
}

TEST_F(StateTest, ValuesAreNeverPartOfTheStatement)
{
    auto state = open_db();
    // The text would close a quoted literal and drop the pins table if it were put into the SQL.
    // Getting it back unchanged and counting one pin shows that it was handled as a value.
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
    // Sets both times far in the past. If the next upsert wrote the current time into either, the
    // comparisons below would show it.
    db.exec("UPDATE pins SET created_at = '2020-01-01T00:00:00+00:00', "
            "synced_at = '2021-01-01T00:00:00+00:00'");

    const auto again = state.upsert_pin("acc", "Docs", "/two", PinStatus::Ready);
    ASSERT_TRUE(again.has_value());
    // The pair ("acc", "Docs") already exists, so its row is updated and not replaced. Deleting
    // and inserting again would give a new id and lose the history.
    EXPECT_EQ(*again, *id);
    const PinRecord pin = state.get_pin("acc", "Docs")->value();
    EXPECT_EQ(pin.local_path, "/two");
    EXPECT_EQ(pin.status, PinStatus::Ready);
    EXPECT_EQ(pin.error, std::nullopt);
    // An upsert carries no byte count, so the 99 from the last result stays until another result
    // is stored.
    EXPECT_EQ(pin.bytes, 99U);
    EXPECT_EQ(kestrun_core::format_time(pin.created_at), "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(kestrun_core::format_time(pin.synced_at.value()), "2021-01-01T00:00:00+00:00");

    const auto other = state.upsert_pin("acc", "Photos", "/p", PinStatus::Pending);
    ASSERT_TRUE(other.has_value());
    EXPECT_GT(*other, *id);
}

TEST_F(StateTest, UpdatePinResultSetsReadyTimeOnlyWhenReady)
{
    auto state = open_db();
    ASSERT_TRUE(state.upsert_pin("acc", "Docs", "/d", PinStatus::Syncing).has_value());
    EXPECT_EQ(state.get_pin("acc", "Docs")->value().synced_at, std::nullopt);

    // Starts the allowed range a second early, so a stored time cut to a coarser unit still
    // passes.
    const UtcTime before = kestrun_core::now_utc() - std::chrono::seconds(1);
    ASSERT_TRUE(state.update_pin_result("acc", "Docs", PinStatus::Ready, 10, std::nullopt).has_value());
    const PinRecord ready = state.get_pin("acc", "Docs")->value();
    ASSERT_TRUE(ready.synced_at.has_value());
    EXPECT_GE(*ready.synced_at, before);
    EXPECT_EQ(ready.error, std::nullopt);

    // Follows a success with a failure: the bytes move from 10 to 20 and the error appears, but
    // synced_at must still name the last time the pin was ready.
    ASSERT_TRUE(state.update_pin_result("acc", "Docs", PinStatus::Error, 20, "disco cheio").has_value());
    const PinRecord failed = state.get_pin("acc", "Docs")->value();
    EXPECT_EQ(failed.status, PinStatus::Error);
    EXPECT_EQ(failed.synced_at, ready.synced_at);
    EXPECT_EQ(failed.error, "disco cheio");
    EXPECT_EQ(failed.bytes, 20U);

    // A new sync begins without an error, so the text of the last failure has to go.
    ASSERT_TRUE(state.update_pin_result("acc", "Docs", PinStatus::Syncing, 20, std::nullopt).has_value());
    EXPECT_EQ(state.get_pin("acc", "Docs")->value().error, std::nullopt);

    // No such pin: nothing changes and nothing fails.
    EXPECT_TRUE(state.update_pin_result("acc", "Nope", PinStatus::Ready, 1, std::nullopt).has_value());
    EXPECT_EQ(state.get_pin("acc", "Nope")->has_value(), false);
}

TEST_F(StateTest, PinListsOrdersAndCounts)
{
    auto state = open_db();
    // Five pins in no order, with upper and lower case mixed, so the sorted result must come from
    // the query.
    for (const auto& [account, path] : std::array<std::pair<const char*, const char*>, 5> {
             { { "b", "Zeta" }, { "a", "beta" }, { "b", "Alpha" }, { "a", "Gamma" }, { "a", "alpha" } } })
        ASSERT_TRUE(state.upsert_pin(account, path, "/l", PinStatus::Pending).has_value());

    auto names = [](const std::vector<PinRecord>& pins) {
        std::vector<std::string> out;
        for (const auto& pin : pins)
            out.push_back(pin.account_id + ":" + pin.remote_path);
        return out;
    };
    // Without an account, all pins are listed by account and then by path. Upper case sorts before
    // lower case in byte order, so "Gamma" comes ahead of "alpha".
    EXPECT_EQ(names(state.list_pins(std::nullopt).value()),
        (std::vector<std::string> { "a:Gamma", "a:alpha", "a:beta", "b:Alpha", "b:Zeta" })); // byte order
    EXPECT_EQ(names(state.list_pins("b").value()), (std::vector<std::string> { "b:Alpha", "b:Zeta" }));
    EXPECT_TRUE(state.list_pins("none")->empty());
    EXPECT_EQ(state.pin_count("a"), 3U);
    EXPECT_EQ(state.pin_count("none"), 0U);

    ASSERT_TRUE(state.remove_pin("a", "beta").has_value());
    // Removing the pin again is accepted, and the count shows that no other row was taken in its
    // place.
    EXPECT_TRUE(state.remove_pin("a", "beta").has_value());
    EXPECT_EQ(state.pin_count("a"), 2U);
}

TEST_F(StateTest, PinRowsReadWithFallbacks)
{
    auto state = open_db();
    SQLite::Database db = raw();
    // SQLite stores what it cannot convert: 'many' stays text and 1.5 stays a real number although
    // the column is declared INTEGER. Each row tests a different set of such values.
    db.exec("INSERT INTO pins (account_id, remote_path, created_at, status, synced_at, bytes) VALUES "
            "('acc', 'a', 'not a time', 'READY', 'never', 'many'),"
            "('acc', 'b', '2024-01-01T00:00:00+00:00', 'ready', '2024-01-02T00:00:00+00:00', 1.5),"
            "('acc', 'c', '2024-01-01T00:00:00+00:00', '', NULL, 7)");
    // The lower bound for the fallback of the first row, whose creation time cannot be read and is
    // replaced by the current time.
    const UtcTime before = kestrun_core::now_utc() - std::chrono::seconds(1);
    auto pins = state.list_pins("acc");
    ASSERT_TRUE(pins.has_value()) << pins.error().display();
    ASSERT_EQ(pins->size(), 3U);
    EXPECT_GE((*pins)[0].created_at, before); // unreadable: now
    // Status text is matched exactly, so upper case is unknown and falls back to Pending, as the
    // empty text of the third row does.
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
    // The path is a blob, which SQLite keeps as such in a TEXT column. A path is needed to
    // identify a pin, so there is no fallback for it as there is for a status or a size.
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
    // Parsing does not trim, ignore case or correct spelling. Anything but the four exact words
    // gives Pending, so an unknown status is not mistaken for a finished one.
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
    // Ties the two directions together: what text() writes for each of the four values must be
    // what parse() accepts.
    for (const PinStatus status :
        { PinStatus::Pending, PinStatus::Syncing, PinStatus::Ready, PinStatus::Error })
        EXPECT_EQ(PinStatus::parse(status.text()), status);
}

TEST(ResolveChoiceWords, SixWordsExactly)
{
    struct Row {
        const char* word;
        // Empty for a word that must be refused. A guess here would decide which copy of a file is
        // kept.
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
    // Whichever of its two words was given, a choice has one text for storing: "both" and
    // "keep_both" alike end as "keep_both".
    EXPECT_EQ(ResolveChoice(ResolveChoice::KeepLocal).resolution(), "keep_local");
    EXPECT_EQ(ResolveChoice(ResolveChoice::KeepRemote).resolution(), "keep_remote");
    EXPECT_EQ(ResolveChoice(ResolveChoice::KeepBoth).resolution(), "keep_both");
}

// ---------------------------------------------------------------------------------------------------
// Conflicts

TEST_F(StateTest, ConflictsRecordListAndSettle)
{
    auto state = open_db();
    const auto first = state.add_conflict("acc", "doc.odt", "/c/doc.local.odt", "/c/doc.remote.odt");
    // Same account and same file as the first conflict, but with other copies. It must become a
    // row of its own, with a higher id, and not overwrite the first.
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
    EXPECT_LT(std::chrono::abs(read.created_at - kestrun_core::now_utc()), std::chrono::minutes(1));

    ASSERT_TRUE(state.resolve_conflict(*second, "keep_local").has_value());
    ASSERT_TRUE(state.resolve_conflict(*second, "keep_both").has_value()); // overwritten
    // No conflict has this id. The call succeeds without effect, and the lookup of 999 below still
    // finds nothing.
    EXPECT_TRUE(state.resolve_conflict(999, "keep_local").has_value());

    auto ids = [](const std::vector<ConflictRecord>& rows) {
        std::vector<std::int64_t> out;
        for (const auto& row : rows)
            out.push_back(row.id);
        return out;
    };
    // The flag asks for open conflicts alone. The highest id comes first in both lists, and the
    // second conflict, settled above, is missing from the second list.
    EXPECT_EQ(ids(state.list_conflicts(false).value()), (std::vector { *third, *second, *first }));
    EXPECT_EQ(ids(state.list_conflicts(true).value()), (std::vector { *third, *first }));
    const ConflictRecord settled = state.get_conflict(*second)->value();
    EXPECT_TRUE(settled.resolved);
    EXPECT_EQ(settled.resolution, "keep_both");
    EXPECT_EQ(state.get_conflict(999)->has_value(), false);

    // Any non-zero integer is settled.
    SQLite::Database db = raw();
    // A 7 stands for any value other than 0 or 1, showing that the column is read as a truth
    // value.
    db.exec(fmt::format("UPDATE conflicts SET resolved = 7 WHERE id = {}", *third));
    EXPECT_TRUE(state.get_conflict(*third)->value().resolved);
}

TEST_F(StateTest, DismissNoiseConflictsSettlesOnlyMetadataFiles)
{
    auto state = open_db();
    // Four cases: a metadata file, an ordinary document, a document inside a folder with a
    // metadata name, and a metadata file that is already settled. Only the first may change.
    const auto noise = state.add_conflict("acc", "Fotos/.directory", "/l1", "/r1");
    const auto document = state.add_conflict("acc", "Fotos/plano.odt", "/l2", "/r2");
    const auto inside = state.add_conflict("acc", ".directory/nota.txt", "/l3", "/r3");
    const auto settled_noise = state.add_conflict("acc", "Thumbs.db", "/l4", "/r4");
    ASSERT_TRUE(noise && document && inside && settled_noise);
    ASSERT_TRUE(state.resolve_conflict(*settled_noise, "keep_local").has_value());

    // Returns how many it settled. The repeated call at the end returns 0, because dismissed
    // conflicts are no longer open.
    EXPECT_EQ(state.dismiss_noise_conflicts(), 1U);
    const ConflictRecord dismissed = state.get_conflict(*noise)->value();
    EXPECT_TRUE(dismissed.resolved);
    EXPECT_EQ(dismissed.resolution, "ignored_metadata");
    EXPECT_FALSE(state.get_conflict(*document)->value().resolved);
    EXPECT_FALSE(state.get_conflict(*inside)->value().resolved);
    // The choice made earlier stands; it is not overwritten with "ignored_metadata".
    EXPECT_EQ(state.get_conflict(*settled_noise)->value().resolution, "keep_local");
    EXPECT_EQ(state.dismiss_noise_conflicts(), 0U);
}

// ---------------------------------------------------------------------------------------------------
// Mirror index

TEST_F(StateTest, MirrorIndexUpsertListRemove)
{
    auto state = open_db();
    // This path is written for two accounts and then again for the first. The last write must
    // replace size and time for "acc" and leave the row of "other" as it was.
    ASSERT_TRUE(state.upsert_mirror_index({ "acc", "a/b.txt", 10, 1'700'000'000 }).has_value());
    // A time before 1970 is negative and has to be kept with its sign.
    ASSERT_TRUE(state.upsert_mirror_index({ "acc", "c.txt", 5, -3 }).has_value());
    ASSERT_TRUE(state.upsert_mirror_index({ "other", "a/b.txt", 1, 1 }).has_value());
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
    // Removing the entry a second time is a success and leaves the count at 1.
    EXPECT_TRUE(state.remove_mirror_index_entry("acc", "c.txt").has_value());
    EXPECT_EQ(state.list_mirror_index("acc")->size(), 1U);

    SQLite::Database db = raw();
    // 'big' cannot be converted to a number, so it stays text in the INTEGER column and the
    // listing of the account fails with a database error.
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
    // Even numbers go under "keep" and odd ones under "drop", 500 of each.
    for (int i = 0; i < 1000; ++i)
        rows.push_back({ "acc", fmt::format("{}/f{}.txt", i % 2 == 0 ? "keep" : "drop", i), 1, 1 });
    rows.push_back({ "other", "drop/f1.txt", 1, 1 });
    // Names are bytes: one that is not UTF-8 reaches the predicate as it is.
    rows.push_back({ "acc", std::string("drop/\xff\xfe.bin"), 1, 1 });
    ASSERT_TRUE(state.upsert_mirror_index_all(rows).has_value());

    std::size_t asked = 0;
    // The predicate sees the rows of "acc" alone, once each: 1000 numbered ones and the one whose
    // name is not UTF-8, hence 1001 calls. It picks 500 odd rows and that extra one, hence 501
    // removed.
    const auto removed = state.remove_mirror_index_where("acc", [&](std::string_view path) {
        ++asked;
        return path.starts_with("drop/");
    });
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, 501U);
    EXPECT_EQ(asked, 1001U);
    const auto left = state.list_mirror_index("acc").value();
    EXPECT_EQ(left.size(), 500U);
    for (const auto& row : left)
        EXPECT_TRUE(row.relative_path.starts_with("keep/")) << row.relative_path;
    EXPECT_EQ(state.list_mirror_index("other").value().size(), 1U);

    // Says yes to every row until it throws on f998.txt, one of the 500 that are left. The
    // exception must come back as an error result, and the rows already picked must still be
    // there.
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
    // Near misses stand side by side: "1000" would match "100%" as a LIKE pattern and "axb" would
    // match "a_b", while "Docs2" and "Doc" catch a comparison by prefix.
    const std::vector<std::string> paths { "Docs/a.txt", "Docs/sub/b.txt", "docs/c.txt", "DOCS/d.txt",
        "Docs2/e.txt", "Doc/f.txt", "100%/g.txt", "1000/h.txt", "a_b/i.txt", "axb/j.txt", "it's/k.txt",
        "Fotos Ação/l.txt", "FOTOS AÇÃO/m.txt", "Fotos Acao/n.txt", "leia-me.txt", "Docs/trailing/",
        "Cofre Pessoal/o.txt", "personal vault/p.txt" };
    // One selection and the paths that must survive it. The kept list has to be in byte order,
    // because it is compared with a query sorted that way.
    struct Row {
        const char* name;
        bool sync_all;
        std::vector<std::string> folders;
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
        // Every case starts from the full set: the upsert puts back what the previous case removed
        // and writes over what is still there. The second account holds the same paths and must
        // lose none.
        std::vector<MirrorIndexEntry> entries;
        for (const auto& path : paths) {
            entries.push_back({ "acc", path, 1, 1 });
            entries.push_back({ "other", path, 1, 1 });
        }
        ASSERT_TRUE(state.upsert_mirror_index_all(entries).has_value());

        const auto removed = state.remove_mirror_index_outside("acc", row.sync_all, row.folders);
        ASSERT_TRUE(removed.has_value()) << removed.error().display();
        // For the folder "Docs", 6 of the 18 paths are kept, so 12 must be reported as removed.
        // With everything selected, the two vault paths go.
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
    // One way to change the file. The writer is given the connection whose mark is watched, but
    // those that write from elsewhere ignore it.
    struct Writer {
        const char* name;
        std::function<void(AppState& own)> write;
    };
    const std::array<Writer, 9> writers { {
        { "own upsert",
            [](AppState& own) {
                ASSERT_TRUE(own.upsert_mirror_index({ "acc", "n", 1, 1 }).has_value());
            } },
        { "own batch delete",
            [](AppState& own) {
                // Nothing to write and one path to delete, so the mark has to move for a batch
                // that just removes.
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
                raw().exec("UPDATE mirror_index SET size = size + 1 WHERE account_id = 'other'");
            } },
        { "a plain connection, whole-table delete",
            [this](AppState&) { raw().exec("DELETE FROM mirror_index"); } },
        { "a plain connection, a row of another table",
            [this](AppState&) { raw().exec("DELETE FROM sync_events"); } },
        { "another process",
            [this](AppState&) {
                // The child opens a connection of its own and leaves the inherited one alone, as
                // SQLite requires after a fork. _exit runs no destructors, so it does not close
                // the inherited one either.
                const pid_t pid = ::fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    ::alarm(30); // a stuck child ends itself
                    auto state = AppState::open_path(db_path());
                    ::_exit(state && state->upsert_mirror_index({ "acc", "child", 1, 1 }) ? 0 : 1);
                }
                // The parent waits for the child, so the write is finished before the second mark
                // is taken.
                int status = 0;
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            } },
    } };
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.name);
        std::error_code ignored;
        fs::remove_all(root() / "data", ignored);
        auto own = open_db();
        // Gives each writer something to change: a/b.txt to delete, rows of "other" to update and
        // an event to remove. A statement that matched no row would not test the mark.
        ASSERT_TRUE(own.upsert_mirror_index({ "acc", "a/b.txt", 1, 1 }).has_value());
        ASSERT_TRUE(own.upsert_mirror_index({ "other", "c", 1, 1 }).has_value());
        ASSERT_TRUE(own.log_event("acc", "pause", "x").has_value());
        {
            // A second connection that writes and closes before the first mark, so the mark is
            // also tried after the file has had another writer.
            auto other = open_db();
            ASSERT_TRUE(other.upsert_mirror_index({ "other", "d", 1, 1 }).has_value());
        }

        const auto before = own.write_mark();
        ASSERT_TRUE(before.has_value()) << before.error().display();
        // Reads through the watched connection and through a new one. Neither may move the mark,
        // not even by opening and closing a current file.
        ASSERT_TRUE(own.list_mirror_index("acc").has_value());
        ASSERT_TRUE(open_db().list_mirror_index("acc").has_value());
        ASSERT_EQ(own.write_mark().value(), *before) << "a read moved the mark";

        writer.write(own);
        // A failed ASSERT in a writer leaves just its lambda, so the test has to stop here itself
        // and not blame the mark.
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
    // Marking the same path twice is accepted and leaves one mark, so a repeated upload needs no
    // check first.
    ASSERT_TRUE(state.mark_upload_started("a", "d/f.bin").has_value());
    ASSERT_TRUE(state.mark_upload_started("a", "g").has_value());
    ASSERT_TRUE(state.mark_upload_started("b", "g").has_value());
    auto listed = state.list_uploads_started("a").value();
    // Sorted because the test does not rely on the order of the listing.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string> { "d/f.bin", "g" }));

    // Names that were not marked are passed over. "g" is cleared for account "a", while the mark
    // of the same name under "b" is still found at the end.
    ASSERT_TRUE(state.clear_uploads_started("a", { "g", "never-marked" }).has_value());
    EXPECT_EQ(state.list_uploads_started("a").value(), (std::vector<std::string> { "d/f.bin" }));
    // Another connection, as the transfers use, sees the same marks.
    auto other = open_db();
    EXPECT_EQ(other.list_uploads_started("b").value(), (std::vector<std::string> { "g" }));
}

// Purges

class PurgeTest : public StateTest {
protected:
    // Puts one row for the account into every table that the purge tests look at, so a table
    // missed by a purge shows up as a count that is off. A new table would need a line here and
    // its name in both lists below.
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

    // Opens its own plain connection for each count, so it sees what was committed to the file.
    // The condition is SQL text, and "1" accepts every row; both arguments are built into the
    // statement, so they have to be fixed text from the tests.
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
    // Belongs to no account. Comparing NULL with an account name is not true in SQL, so a purge by
    // account does not match it.
    ASSERT_TRUE(state.log_event(std::nullopt, "pause", "x").has_value());

    ASSERT_TRUE(state.purge_account_data("gone").has_value());
    for (const char* table :
        { "mirror_index", "mirror_uploads", "conflicts", "pins", "mounts", "sync_events" }) {
        SCOPED_TRACE(table);
        EXPECT_EQ(rows(table, "account_id = 'gone'"), 0);
        EXPECT_EQ(rows(table, "account_id = 'kept'"), 1);
    }
    EXPECT_EQ(rows("sync_events", "account_id IS NULL"), 1);
    // Purging an account that has no rows is a success and not an error.
    EXPECT_TRUE(state.purge_account_data("never-there").has_value());
}

TEST_F(PurgeTest, PurgeAllEmptiesEveryTableAndNumberingContinues)
{
    auto state = open_db();
    fill(state, "a");
    fill(state, "b");
    ASSERT_TRUE(state.log_event(std::nullopt, "pause", "x").has_value());
    // Added after the other rows, so these hold the highest ids of their tables when the purge
    // comes.
    const auto last_pin = state.upsert_pin("a", "Q", "/q", PinStatus::Pending);
    const auto last_conflict = state.add_conflict("a", "g", "/l", "/r");
    ASSERT_TRUE(last_pin && last_conflict);
    // Taken before the purge, as afterwards there is no row left to ask.
    const std::int64_t last_event = raw().execAndGet("SELECT MAX(id) FROM sync_events").getInt64();

    ASSERT_TRUE(state.purge_all().has_value());
    for (const char* table :
        { "mirror_index", "mirror_uploads", "conflicts", "pins", "mounts", "sync_events" }) {
        SCOPED_TRACE(table);
        EXPECT_EQ(rows(table), 0);
    }

    // New ids must be higher than those from before the purge, although the tables were empty.
    // Otherwise an id that someone still holds could point to a different pin or conflict.
    EXPECT_GT(state.upsert_pin("a", "Q", "/q", PinStatus::Pending).value(), *last_pin);
    EXPECT_GT(state.add_conflict("a", "g", "/l", "/r").value(), *last_conflict);
    ASSERT_TRUE(state.log_event(std::nullopt, "resume", "x").has_value());
    EXPECT_GT(raw().execAndGet("SELECT MAX(id) FROM sync_events").getInt64(), last_event);
}

} // namespace
