#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <set>
#include <span>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "kestrun/core/log.hpp"
#include "kestrun/core/text.hpp"
#include "state_db.hpp"

using namespace std::chrono;

namespace kestrun_core::state_db {

namespace {

    // The tables before the mirror index.
    constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS mounts (
    account_id TEXT PRIMARY KEY,
    remote TEXT NOT NULL,
    mount_path TEXT NOT NULL,
    rc_addr TEXT,
    pid INTEGER,
    started_at TEXT,
    last_error TEXT
);
CREATE TABLE IF NOT EXISTS pins (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT NOT NULL,
    remote_path TEXT NOT NULL,
    local_path TEXT,
    created_at TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    error TEXT,
    synced_at TEXT,
    bytes INTEGER NOT NULL DEFAULT 0,
    UNIQUE(account_id, remote_path)
);
CREATE TABLE IF NOT EXISTS sync_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT,
    kind TEXT NOT NULL,
    message TEXT NOT NULL,
    created_at TEXT NOT NULL
);
)sql";
    // The tables after the mirror index, which comes between (create_mirror_index).
    constexpr const char* kSchemaAfterIndex = R"sql(
CREATE TABLE IF NOT EXISTS conflicts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    local_copy TEXT NOT NULL,
    remote_copy TEXT NOT NULL,
    created_at TEXT NOT NULL,
    resolved INTEGER NOT NULL DEFAULT 0,
    resolution TEXT
);
CREATE TABLE IF NOT EXISTS mirror_uploads (
    account_id TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    PRIMARY KEY(account_id, relative_path)
) WITHOUT ROWID;
)sql";

    // Databases written by early versions have a `pins` table without these columns; each missing one is
    // added, and only those: a failure (a busy or broken database) is an error like any other.
    struct PinMigration {
        const char* column;
        const char* statement;
    };
    constexpr std::array<PinMigration, 4> kPinMigrations { {
        { "status", "ALTER TABLE pins ADD COLUMN status TEXT NOT NULL DEFAULT 'pending'" },
        { "error", "ALTER TABLE pins ADD COLUMN error TEXT" },
        { "synced_at", "ALTER TABLE pins ADD COLUMN synced_at TEXT" },
        { "bytes", "ALTER TABLE pins ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0" },
    } };

    // Index rows written before each side's own size and time were kept get the two columns empty: such
    // a row stands for the same values on both sides, as it did when it was written.
    constexpr std::array<PinMigration, 2> kMirrorIndexMigrations { {
        { "remote_size", "ALTER TABLE mirror_index ADD COLUMN remote_size INTEGER" },
        { "remote_mtime_secs", "ALTER TABLE mirror_index ADD COLUMN remote_mtime_secs INTEGER" },
    } };

    // Rows written before the finer times were kept get those columns empty, and are compared by whole
    // seconds as before.
    constexpr std::array<PinMigration, 5> kFinerIndexMigrations { {
        { "mtime_nsec", "ALTER TABLE mirror_index ADD COLUMN mtime_nsec INTEGER" },
        { "remote_mtime_nsec", "ALTER TABLE mirror_index ADD COLUMN remote_mtime_nsec INTEGER" },
        { "ctime_ns", "ALTER TABLE mirror_index ADD COLUMN ctime_ns INTEGER" },
        { "inode", "ALTER TABLE mirror_index ADD COLUMN inode INTEGER" },
        { "recorded_at_ns", "ALTER TABLE mirror_index ADD COLUMN recorded_at_ns INTEGER" },
    } };

    std::set<std::string> column_names(SQLite::Database& db, std::string_view table)
    {
        std::set<std::string> columns;
        SQLite::Statement query(db, "SELECT name FROM pragma_table_info(?1)");
        query.bind(1, std::string(table));
        while (query.executeStep())
            columns.insert(query.getColumn(0).getString());
        return columns;
    }

    bool misses_a_column(const std::set<std::string>& columns, std::span<const PinMigration> migrations)
    {
        return std::ranges::any_of(
            migrations, [&](const PinMigration& migration) { return !columns.contains(migration.column); });
    }

    // Another process may be opening the same file: the columns are read again under the write lock,
    // so a column it has just added is taken as there rather than added twice.
    void add_missing_columns(
        SQLite::Database& db, std::string_view table, std::span<const PinMigration> migrations)
    {
        if (!misses_a_column(column_names(db, table), migrations))
            return;
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        const std::set<std::string> columns = column_names(db, table);
        for (const auto& migration : migrations)
            if (!columns.contains(migration.column))
                db.exec(migration.statement);
        transaction.commit();
    }

    void migrate_pins(SQLite::Database& db)
    {
        add_missing_columns(db, "pins", kPinMigrations);
    }

    void migrate_mirror_index(SQLite::Database& db)
    {
        add_missing_columns(db, "mirror_index", kMirrorIndexMigrations);
    }

    // How long a statement waits for another connection's write lock.
    constexpr int kBusyWaitMs = 5000;

    // Leaving the rollback journal (a file made anew, one of a very early version) needs the file to
    // itself, and SQLite gives up at once rather than wait when another process is opening it too: the
    // switch is tried again within the usual wait.
    void use_write_ahead_journal(SQLite::Database& db)
    {
        const auto deadline = steady_clock::now() + milliseconds(kBusyWaitMs);
        for (;;) {
            try {
                db.exec("PRAGMA journal_mode = WAL");
                return;
            } catch (const SQLite::Exception& error) {
                if ((error.getErrorCode() & 0xff) != SQLITE_BUSY || steady_clock::now() >= deadline)
                    throw;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
    }

    // Not worth waiting for either: while another connection writes, the index is read and written
    // without the finer columns (index_has_finer_columns) and a later opening adds them.
    void add_finer_index_columns(SQLite::Database& db, const fs::path& path)
    {
        if (!misses_a_column(column_names(db, "mirror_index"), kFinerIndexMigrations))
            return;
        db.setBusyTimeout(0);
        struct RestoreWait {
            SQLite::Database& db;
            ~RestoreWait() { db.setBusyTimeout(kBusyWaitMs); }
        } const restore { db };
        try {
            add_missing_columns(db, "mirror_index", kFinerIndexMigrations);
        } catch (const std::exception& error) {
            log::warn("kestrun_core::state", "índice do espelho ainda sem os tempos finos",
                { { "path", path }, { "error", to_valid_utf8(error.what()) } });
        }
    }

    // The index is kept in the order of its key, in one tree: each folder's rows lie together and no
    // second tree follows them, so removing the rows of the folders a selection left writes about half
    // the pages it would otherwise. An index written by an earlier version is copied over once, in one
    // transaction. Every statement works on either layout, so a database busy at the time (another
    // connection writing) keeps the old one until a later opening rather than failing this one.
    // The index's columns, written once for the table and for the copy that brings an earlier layout
    // over.
    constexpr const char* kMirrorIndexTable = R"sql(
    account_id TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    size INTEGER NOT NULL,
    mtime_secs INTEGER NOT NULL,
    remote_size INTEGER,
    remote_mtime_secs INTEGER,
    mtime_nsec INTEGER,
    remote_mtime_nsec INTEGER,
    ctime_ns INTEGER,
    inode INTEGER,
    recorded_at_ns INTEGER,
    PRIMARY KEY(account_id, relative_path)
)sql";

    std::string create_mirror_index(std::string_view name, std::string_view condition = "")
    {
        return fmt::format("CREATE TABLE {}{} ({}) WITHOUT ROWID;", condition, name, kMirrorIndexTable);
    }

    std::string cluster_mirror_index_sql()
    {
        return "DROP TABLE IF EXISTS mirror_index_clustered;\n"
            + create_mirror_index("mirror_index_clustered") + R"sql(
INSERT INTO mirror_index_clustered (account_id, relative_path, size, mtime_secs, remote_size,
    remote_mtime_secs, mtime_nsec, remote_mtime_nsec, ctime_ns, inode, recorded_at_ns)
    SELECT account_id, relative_path, size, mtime_secs, remote_size, remote_mtime_secs, mtime_nsec,
        remote_mtime_nsec, ctime_ns, inode, recorded_at_ns FROM mirror_index;
DROP TABLE mirror_index;
ALTER TABLE mirror_index_clustered RENAME TO mirror_index;
)sql";
    }

    bool mirror_index_clustered(SQLite::Database& db)
    {
        SQLite::Statement query(db,
            "SELECT upper(sql) FROM sqlite_master WHERE type = 'table' AND name = "
            "'mirror_index'");
        return !query.executeStep()
            || query.getColumn(0).getString().find("WITHOUT ROWID") != std::string::npos;
    }

    void cluster_mirror_index(SQLite::Database& db, const fs::path& path)
    {
        if (mirror_index_clustered(db))
            return;
        // Not worth waiting for: a later opening tries again.
        db.setBusyTimeout(0);
        struct RestoreWait {
            SQLite::Database& db;
            ~RestoreWait() { db.setBusyTimeout(kBusyWaitMs); }
        } const restore { db };
        try {
            SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
            // Another connection may have done it while this one waited for the lock.
            if (!mirror_index_clustered(db)) {
                db.exec(cluster_mirror_index_sql());
                transaction.commit();
            }
        } catch (const std::exception& error) {
            log::warn("kestrun_core::state", "índice do espelho mantido no formato antigo por ora",
                { { "path", path }, { "error", to_valid_utf8(error.what()) } });
        }
    }

    // Creates the parent folders; the database's own folder is made private from the start.
    CoreResult<void> create_parent(const fs::path& parent)
    {
        std::error_code error;
        if (fs::is_directory(parent, error))
            return {};
        if (parent.has_parent_path() && parent.parent_path() != parent) {
            fs::create_directories(parent.parent_path(), error);
            if (error)
                return std::unexpected(CoreError::io(error));
        }
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(CoreError::io_errno(errno));
        if (!fs::is_directory(parent, error))
            return std::unexpected(CoreError::io(std::make_error_code(std::errc::not_a_directory)));
        return {};
    }

    // Creates a missing database file as 0600 before SQLite sees it, so that neither it nor the -wal
    // and -shm files SQLite creates beside it (which copy its mode) are ever readable by others.
    CoreResult<void> create_private_file(const fs::path& path)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return {};
        }
        if (errno == EEXIST)
            return {};
        return std::unexpected(CoreError::db(
            fmt::format("não foi possível criar {}: {}", to_valid_utf8(path.native()), io_text(errno))));
    }

} // namespace

bool index_has_finer_columns(SQLite::Database& db)
{
    return column_names(db, "mirror_index").contains(kFinerIndexMigrations.back().column);
}

CoreResult<std::tuple<SQLite::Database, dev_t, ino_t>> open_database(const fs::path& path)
{
    const fs::path parent = path.parent_path();
    if (!parent.empty())
        KR_TRY(create_parent(parent));
    KR_TRY(create_private_file(path));
    try {
        SQLite::Database database(
            path.c_str(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, kBusyWaitMs);
        use_write_ahead_journal(database);
        database.exec(kSchema);
        database.exec(create_mirror_index("mirror_index", "IF NOT EXISTS "));
        database.exec(kSchemaAfterIndex);
        migrate_pins(database);
        migrate_mirror_index(database);
        add_finer_index_columns(database, path);
        cluster_mirror_index(database, path);
        // The file as it stands once SQLite has it open: the one later calls must still find there.
        struct stat info { };
        if (::stat(path.c_str(), &info) != 0)
            return std::unexpected(CoreError::db(
                fmt::format("o banco de estado {} sumiu ao ser aberto", to_valid_utf8(path.native()))));
        return std::tuple<SQLite::Database, dev_t, ino_t>(std::move(database), info.st_dev, info.st_ino);
    } catch (const std::exception& error) {
        return std::unexpected(db_error(error));
    }
}

} // namespace kestrun_core::state_db
