#include "kestrun/core/state.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "kestrun/core/config.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/text.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace kestrun_core {

// ---------------------------------------------------------------------------------------------------
// PinStatus, ResolveChoice

PinStatus PinStatus::parse(std::string_view text)
{
    if (text == "syncing")
        return Syncing;
    if (text == "ready")
        return Ready;
    if (text == "error")
        return Error;
    return Pending;
}

std::string_view PinStatus::text() const
{
    switch (value_) {
    case Pending:
        return "pending";
    case Syncing:
        return "syncing";
    case Ready:
        return "ready";
    case Error:
        return "error";
    }
    return "pending";
}

std::optional<ResolveChoice> ResolveChoice::parse(std::string_view word)
{
    if (word == "local" || word == "keep_local")
        return KeepLocal;
    if (word == "remote" || word == "keep_remote")
        return KeepRemote;
    if (word == "both" || word == "keep_both")
        return KeepBoth;
    return std::nullopt;
}

std::string_view ResolveChoice::resolution() const
{
    switch (value_) {
    case KeepLocal:
        return "keep_local";
    case KeepRemote:
        return "keep_remote";
    case KeepBoth:
        return "keep_both";
    }
    return "keep_local";
}

// ---------------------------------------------------------------------------------------------------
// Connection

struct AppState::Connection {
    Connection(SQLite::Database database, fs::path file, dev_t file_device, ino_t file_inode)
        : db(std::move(database))
        , path(std::move(file))
        , device(file_device)
        , inode(file_inode)
    {
    }
    SQLite::Database db;
    // Tells this connection's write marks from any other's.
    std::uint64_t serial = new_serial();
    // The file this connection opened: once the path names another file (deleted, replaced), what the
    // connection writes would be lost, so it is opened again first.
    fs::path path;
    dev_t device = 0;
    ino_t inode = 0;

    static std::uint64_t new_serial() { return next_serial.fetch_add(1) + 1; }

private:
    static inline std::atomic<std::uint64_t> next_serial { 0 };
};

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

    bool index_has_finer_columns(SQLite::Database& db)
    {
        return column_names(db, "mirror_index").contains(kFinerIndexMigrations.back().column);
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

    // Columns are always named: a migrated `pins` table may hold them in another order.
    constexpr const char* kMountColumns
        = "SELECT account_id, remote, mount_path, rc_addr, pid, started_at, last_error FROM mounts";
    constexpr const char* kPinColumns = "SELECT id, account_id, remote_path, local_path, created_at, status, "
                                        "error, bytes, synced_at FROM pins";
    constexpr const char* kConflictColumns = "SELECT id, account_id, relative_path, local_copy, remote_copy, "
                                             "created_at, resolved, resolution FROM conflicts";
    constexpr const char* kMirrorIndexColumns
        = "SELECT account_id, relative_path, size, mtime_secs, remote_size, remote_mtime_secs, mtime_nsec, "
          "remote_mtime_nsec, ctime_ns, inode, recorded_at_ns FROM mirror_index";
    constexpr const char* kMirrorIndexColumnsBeforeFiner
        = "SELECT account_id, relative_path, size, mtime_secs, remote_size, remote_mtime_secs, NULL, NULL, "
          "NULL, NULL, NULL FROM mirror_index";

    CoreError db_error(const std::exception& error)
    {
        return CoreError::db(to_valid_utf8(error.what()));
    }

    // Opens the database at the path and brings its schema up to date; gives the device and inode of
    // the file opened.
    CoreResult<std::tuple<SQLite::Database, dev_t, ino_t>> open_database(const fs::path& path);

    // Whether the path still names the file the connection opened.
    template <class Connection> bool still_at_path(const Connection& connection)
    {
        struct stat info { };
        return ::stat(connection.path.c_str(), &info) == 0 && info.st_dev == connection.device
            && info.st_ino == connection.inode;
    }

    // A database deleted or replaced under a running program: the connection would go on reading and
    // writing the old file, and every write would be lost. The file now at the path is opened instead
    // (made afresh when there is none); when that fails, so does the call.
    template <class Connection> CoreResult<void> follow_path(Connection& connection)
    {
        if (still_at_path(connection))
            return {};
        const std::string shown = to_valid_utf8(connection.path.native());
        // Closing the old connection would otherwise delete the journal files by name: by now those
        // names may be the new database's.
        int persist = 1;
        sqlite3_file_control(connection.db.getHandle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        auto reopened = open_database(connection.path);
        if (!reopened)
            return std::unexpected(CoreError::db(
                fmt::format("o banco de estado {} foi apagado ou substituído e não pôde ser reaberto: {}",
                    shown, reopened.error().display())));
        auto& [database, device, inode] = *reopened;
        connection.db = std::move(database);
        connection.device = device;
        connection.inode = inode;
        // Marks taken on the old file prove nothing about the new one.
        connection.serial = Connection::new_serial();
        log::warn("kestrun_core::state", "banco de estado apagado ou substituído — reaberto",
            { { "path", connection.path } });
        return {};
    }

    // Runs a body of SQLiteCpp calls on the connection and turns every exception into a Db error.
    template <class Connection, class Body>
    auto run(const std::unique_ptr<Connection>& connection, Body&& body) -> decltype(body(connection->db))
    {
        if (!connection)
            return std::unexpected(CoreError::db("conexão fechada"));
        try {
            KR_TRY(follow_path(*connection));
            return body(connection->db);
        } catch (const std::exception& error) {
            return std::unexpected(db_error(error));
        }
    }

    std::string path_text(const fs::path& path)
    {
        return to_valid_utf8(path.native());
    }

    const char* type_name(int type)
    {
        switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
        }
    }

    CoreError wrong_type(const SQLite::Column& column, const char* expected)
    {
        return CoreError::db(fmt::format(
            "coluna {} com tipo {} (esperado {})", column.getName(), type_name(column.getType()), expected));
    }

    CoreResult<std::string> required_text(const SQLite::Statement& row, int index)
    {
        const SQLite::Column column = row.getColumn(index);
        if (column.getType() != SQLITE_TEXT)
            return std::unexpected(wrong_type(column, "TEXT"));
        return column.getString();
    }

    CoreResult<std::optional<std::string>> optional_text(const SQLite::Statement& row, int index)
    {
        const SQLite::Column column = row.getColumn(index);
        if (column.getType() == SQLITE_NULL)
            return std::nullopt;
        if (column.getType() != SQLITE_TEXT)
            return std::unexpected(wrong_type(column, "TEXT ou NULL"));
        return column.getString();
    }

    CoreResult<std::int64_t> required_integer(const SQLite::Statement& row, int index)
    {
        const SQLite::Column column = row.getColumn(index);
        if (column.getType() != SQLITE_INTEGER)
            return std::unexpected(wrong_type(column, "INTEGER"));
        return column.getInt64();
    }

    // A time column that must hold text; a text that is not a valid time reads as now.
    CoreResult<UtcTime> time_or_now(const SQLite::Statement& row, int index)
    {
        const std::string text = KR_TRY(required_text(row, index));
        return parse_time(text).value_or(now_utc());
    }

    // An optional time column: anything that is not a valid time text reads as absent.
    std::optional<UtcTime> lenient_time(const SQLite::Statement& row, int index)
    {
        const SQLite::Column column = row.getColumn(index);
        if (column.getType() != SQLITE_TEXT)
            return std::nullopt;
        return parse_time(column.getString());
    }

    void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& value)
    {
        if (value)
            statement.bind(index, *value);
        else
            statement.bind(index);
    }

    void bind_text(SQLite::Statement& statement, int index, std::string_view value)
    {
        statement.bind(index, std::string(value));
    }

    CoreResult<MountRecord> read_mount(const SQLite::Statement& row)
    {
        MountRecord record;
        record.account_id = KR_TRY(required_text(row, 0));
        record.remote = KR_TRY(required_text(row, 1));
        record.mount_path = fs::path(KR_TRY(required_text(row, 2)));
        record.rc_addr = KR_TRY(optional_text(row, 3));
        const SQLite::Column pid = row.getColumn(4);
        if (pid.getType() == SQLITE_INTEGER)
            record.pid = static_cast<std::uint32_t>(static_cast<std::uint64_t>(pid.getInt64()));
        else if (pid.getType() != SQLITE_NULL)
            return std::unexpected(wrong_type(pid, "INTEGER ou NULL"));
        record.started_at = lenient_time(row, 5);
        record.last_error = KR_TRY(optional_text(row, 6));
        return record;
    }

    CoreResult<PinRecord> read_pin(const SQLite::Statement& row)
    {
        PinRecord record;
        record.id = KR_TRY(required_integer(row, 0));
        record.account_id = KR_TRY(required_text(row, 1));
        record.remote_path = KR_TRY(required_text(row, 2));
        record.local_path = KR_TRY(optional_text(row, 3));
        record.created_at = KR_TRY(time_or_now(row, 4));
        record.status = PinStatus::parse(KR_TRY(required_text(row, 5)));
        record.error = KR_TRY(optional_text(row, 6));
        const SQLite::Column bytes = row.getColumn(7);
        record.bytes = bytes.getType() == SQLITE_INTEGER ? static_cast<std::uint64_t>(bytes.getInt64()) : 0;
        record.synced_at = lenient_time(row, 8);
        return record;
    }

    CoreResult<ConflictRecord> read_conflict(const SQLite::Statement& row)
    {
        ConflictRecord record;
        record.id = KR_TRY(required_integer(row, 0));
        record.account_id = KR_TRY(required_text(row, 1));
        record.relative_path = KR_TRY(required_text(row, 2));
        record.local_copy = fs::path(KR_TRY(required_text(row, 3)));
        record.remote_copy = fs::path(KR_TRY(required_text(row, 4)));
        record.created_at = KR_TRY(time_or_now(row, 5));
        record.resolved = KR_TRY(required_integer(row, 6)) != 0;
        record.resolution = KR_TRY(optional_text(row, 7));
        return record;
    }

    CoreResult<MirrorIndexEntry> read_mirror_index(const SQLite::Statement& row)
    {
        MirrorIndexEntry entry;
        entry.account_id = KR_TRY(required_text(row, 0));
        entry.relative_path = KR_TRY(required_text(row, 1));
        entry.size = static_cast<std::uint64_t>(KR_TRY(required_integer(row, 2)));
        entry.mtime_secs = KR_TRY(required_integer(row, 3));
        if (!row.getColumn(4).isNull())
            entry.remote_size = static_cast<std::uint64_t>(KR_TRY(required_integer(row, 4)));
        if (!row.getColumn(5).isNull())
            entry.remote_mtime_secs = KR_TRY(required_integer(row, 5));
        // The finer values only sharpen a comparison: one that cannot be read is taken as not kept.
        const auto finer = [&](int column, std::int64_t low, std::int64_t high, std::int64_t absent) {
            const SQLite::Column value = row.getColumn(column);
            if (value.getType() != SQLITE_INTEGER)
                return absent;
            const std::int64_t number = value.getInt64();
            return number < low || number > high ? absent : number;
        };
        constexpr std::int64_t kLastNsec = 999'999'999;
        constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
        entry.mtime_nsec = static_cast<std::int32_t>(finer(6, 0, kLastNsec, -1));
        entry.remote_mtime_nsec = static_cast<std::int32_t>(finer(7, 0, kLastNsec, -1));
        entry.ctime_ns = finer(8, 1, kMost, 0);
        entry.inode
            = static_cast<std::uint64_t>(finer(9, std::numeric_limits<std::int64_t>::min(), kMost, 0));
        entry.recorded_at_ns = finer(10, 1, kMost, 0);
        return entry;
    }

    // Maps every row of a query; the first unreadable row fails the whole call.
    template <class Read> auto collect_rows(SQLite::Statement& query, Read read)
    {
        using Record = typename std::invoke_result_t<Read, const SQLite::Statement&>::value_type;
        CoreResult<std::vector<Record>> rows { std::in_place };
        while (query.executeStep()) {
            auto row = read(query);
            if (!row)
                return CoreResult<std::vector<Record>>(std::unexpected(std::move(row).error()));
            rows->push_back(std::move(*row));
        }
        return rows;
    }

    // The first row of a query, if any.
    template <class Read> auto first_row(SQLite::Statement& query, Read read)
    {
        using Record = typename std::invoke_result_t<Read, const SQLite::Statement&>::value_type;
        using Out = CoreResult<std::optional<Record>>;
        if (!query.executeStep())
            return Out(std::nullopt);
        auto row = read(query);
        if (!row)
            return Out(std::unexpected(std::move(row).error()));
        return Out(std::move(*row));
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

AppState::AppState(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection))
{
}

AppState::AppState(AppState&& other) noexcept = default;
AppState& AppState::operator=(AppState&& other) noexcept = default;
AppState::~AppState() = default;

CoreResult<AppState> AppState::open(const AppPaths& paths)
{
    KR_TRY(paths.ensure_dirs());
    return open_path(paths.state_file());
}

CoreResult<AppState> AppState::open_path(const fs::path& path)
{
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(CoreError::db("caminho do banco contém byte NUL"));
    if (path.empty())
        return std::unexpected(CoreError::db("caminho do banco vazio"));

    // No URI file names: a path is always a path. Debian's SQLite reads a name that starts with
    // "file:" as a URI whatever the flags say, and an absolute path never starts so.
    std::error_code absolute_error;
    fs::path absolute = fs::absolute(path, absolute_error);
    if (absolute_error)
        absolute = fs::path(".") / path;
    auto [database, device, inode] = KR_TRY(open_database(absolute));

    // Files left by earlier versions may have wider modes.
    std::error_code error;
    const fs::path parent = path.parent_path();
    if (fs::is_regular_file(path, error))
        ::chmod(path.c_str(), 0600);
    if (!parent.empty() && fs::is_directory(parent, error))
        ::chmod(parent.c_str(), 0700);

    return AppState(std::make_unique<Connection>(std::move(database), std::move(absolute), device, inode));
}

namespace {

    CoreResult<std::tuple<SQLite::Database, dev_t, ino_t>> open_database(const fs::path& path)
    {
        const fs::path parent = path.parent_path();
        if (!parent.empty())
            KR_TRY(create_parent(parent));
        KR_TRY(create_private_file(path));
        try {
            SQLite::Database database(path.c_str(),
                SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, kBusyWaitMs);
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

} // namespace

// ---------------------------------------------------------------------------------------------------
// Event log and mounts

CoreResult<void> AppState::log_event(
    const std::optional<std::string>& account_id, std::string_view kind, std::string_view message)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        SQLite::Statement insert(
            db, "INSERT INTO sync_events (account_id, kind, message, created_at) VALUES (?1, ?2, ?3, ?4)");
        bind_optional(insert, 1, account_id);
        bind_text(insert, 2, kind);
        bind_text(insert, 3, message);
        insert.bind(4, now_time_text());
        insert.exec();
        return {};
    });
}

CoreResult<void> AppState::upsert_mount(const MountRecord& record)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        SQLite::Statement upsert(db,
            "INSERT INTO mounts (account_id, remote, mount_path, rc_addr, pid, started_at, last_error) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
            "ON CONFLICT(account_id) DO UPDATE SET remote = excluded.remote, "
            "mount_path = excluded.mount_path, rc_addr = excluded.rc_addr, pid = excluded.pid, "
            "started_at = excluded.started_at, last_error = excluded.last_error");
        upsert.bind(1, record.account_id);
        upsert.bind(2, record.remote);
        upsert.bind(3, path_text(record.mount_path));
        bind_optional(upsert, 4, record.rc_addr);
        if (record.pid)
            upsert.bind(5, static_cast<std::int64_t>(*record.pid));
        else
            upsert.bind(5);
        bind_optional(upsert, 6,
            record.started_at ? std::optional<std::string>(format_time(*record.started_at)) : std::nullopt);
        bind_optional(upsert, 7, record.last_error);
        upsert.exec();
        return {};
    });
}

CoreResult<std::optional<MountRecord>> AppState::get_mount(std::string_view account_id) const
{
    return run(connection_, [&](SQLite::Database& db) {
        SQLite::Statement query(db, std::string(kMountColumns) + " WHERE account_id = ?1");
        bind_text(query, 1, account_id);
        return first_row(query, read_mount);
    });
}

CoreResult<std::vector<MountRecord>> AppState::list_mounts() const
{
    return run(connection_, [&](SQLite::Database& db) {
        SQLite::Statement query(db, std::string(kMountColumns) + " ORDER BY account_id");
        return collect_rows(query, read_mount);
    });
}

CoreResult<void> AppState::remove_mount(std::string_view account_id)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        SQLite::Statement remove(db, "DELETE FROM mounts WHERE account_id = ?1");
        bind_text(remove, 1, account_id);
        remove.exec();
        return {};
    });
}

// ---------------------------------------------------------------------------------------------------
// Pins

CoreResult<std::int64_t> AppState::upsert_pin(
    std::string_view account_id, std::string_view remote_path, const fs::path& local_path, PinStatus status)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<std::int64_t> {
        SQLite::Statement upsert(db,
            "INSERT INTO pins (account_id, remote_path, local_path, created_at, status, error, bytes) "
            "VALUES (?1, ?2, ?3, ?4, ?5, NULL, 0) "
            "ON CONFLICT(account_id, remote_path) DO UPDATE SET local_path = excluded.local_path, "
            "status = excluded.status, error = NULL");
        bind_text(upsert, 1, account_id);
        bind_text(upsert, 2, remote_path);
        upsert.bind(3, path_text(local_path));
        upsert.bind(4, now_time_text());
        bind_text(upsert, 5, status.text());
        upsert.exec();

        SQLite::Statement query(db, "SELECT id FROM pins WHERE account_id = ?1 AND remote_path = ?2");
        bind_text(query, 1, account_id);
        bind_text(query, 2, remote_path);
        if (!query.executeStep())
            return std::unexpected(CoreError::db("a consulta não retornou linhas"));
        return required_integer(query, 0);
    });
}

CoreResult<void> AppState::update_pin_result(std::string_view account_id, std::string_view remote_path,
    PinStatus status, std::uint64_t bytes, const std::optional<std::string>& error)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        SQLite::Statement update(db,
            "UPDATE pins SET status = ?1, bytes = ?2, error = ?3, synced_at = COALESCE(?4, synced_at) "
            "WHERE account_id = ?5 AND remote_path = ?6");
        bind_text(update, 1, status.text());
        update.bind(2, static_cast<std::int64_t>(bytes));
        bind_optional(update, 3, error);
        bind_optional(update, 4, status == PinStatus::Ready ? std::optional(now_time_text()) : std::nullopt);
        bind_text(update, 5, account_id);
        bind_text(update, 6, remote_path);
        update.exec();
        return {};
    });
}

CoreResult<std::optional<PinRecord>> AppState::get_pin(
    std::string_view account_id, std::string_view remote_path) const
{
    return run(connection_, [&](SQLite::Database& db) {
        SQLite::Statement query(db, std::string(kPinColumns) + " WHERE account_id = ?1 AND remote_path = ?2");
        bind_text(query, 1, account_id);
        bind_text(query, 2, remote_path);
        return first_row(query, read_pin);
    });
}

CoreResult<std::vector<PinRecord>> AppState::list_pins(const std::optional<std::string>& account_id) const
{
    return run(connection_, [&](SQLite::Database& db) {
        if (account_id) {
            SQLite::Statement query(
                db, std::string(kPinColumns) + " WHERE account_id = ?1 ORDER BY remote_path");
            query.bind(1, *account_id);
            return collect_rows(query, read_pin);
        }
        SQLite::Statement query(db, std::string(kPinColumns) + " ORDER BY account_id, remote_path");
        return collect_rows(query, read_pin);
    });
}

CoreResult<void> AppState::remove_pin(std::string_view account_id, std::string_view remote_path)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        SQLite::Statement remove(db, "DELETE FROM pins WHERE account_id = ?1 AND remote_path = ?2");
        bind_text(remove, 1, account_id);
        bind_text(remove, 2, remote_path);
        remove.exec();
        return {};
    });
}

CoreResult<void> AppState::remove_account_pins(std::string_view account_id)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        SQLite::Statement remove(db, "DELETE FROM pins WHERE account_id = ?1");
        bind_text(remove, 1, account_id);
        remove.exec();
        return {};
    });
}

CoreResult<std::uint32_t> AppState::pin_count(std::string_view account_id) const
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<std::uint32_t> {
        SQLite::Statement query(db, "SELECT COUNT(*) FROM pins WHERE account_id = ?1");
        bind_text(query, 1, account_id);
        if (!query.executeStep())
            return 0U;
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(query.getColumn(0).getInt64()));
    });
}

// ---------------------------------------------------------------------------------------------------
// Conflicts

CoreResult<std::int64_t> AppState::add_conflict(std::string_view account_id, std::string_view relative_path,
    const fs::path& local_copy, const fs::path& remote_copy)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<std::int64_t> {
        SQLite::Statement insert(db,
            "INSERT INTO conflicts (account_id, relative_path, local_copy, remote_copy, created_at, "
            "resolved) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 0)");
        bind_text(insert, 1, account_id);
        bind_text(insert, 2, relative_path);
        insert.bind(3, path_text(local_copy));
        insert.bind(4, path_text(remote_copy));
        insert.bind(5, now_time_text());
        insert.exec();
        return db.getLastInsertRowid();
    });
}

CoreResult<std::optional<ConflictRecord>> AppState::get_conflict(std::int64_t id) const
{
    return run(connection_, [&](SQLite::Database& db) {
        SQLite::Statement query(db, std::string(kConflictColumns) + " WHERE id = ?1");
        query.bind(1, id);
        return first_row(query, read_conflict);
    });
}

CoreResult<std::vector<ConflictRecord>> AppState::list_conflicts(bool only_open) const
{
    return run(connection_, [&](SQLite::Database& db) {
        SQLite::Statement query(db,
            std::string(kConflictColumns) + (only_open ? " WHERE resolved = 0" : "") + " ORDER BY id DESC");
        return collect_rows(query, read_conflict);
    });
}

CoreResult<void> AppState::resolve_conflict(std::int64_t id, std::string_view resolution)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        SQLite::Statement update(db, "UPDATE conflicts SET resolved = 1, resolution = ?1 WHERE id = ?2");
        bind_text(update, 1, resolution);
        update.bind(2, id);
        update.exec();
        return {};
    });
}

CoreResult<std::uint32_t> AppState::dismiss_noise_conflicts()
{
    const auto open_conflicts = KR_TRY(list_conflicts(true));
    std::uint32_t count = 0;
    for (const ConflictRecord& conflict : open_conflicts) {
        if (!is_mirror_noise_path(conflict.relative_path))
            continue;
        KR_TRY(resolve_conflict(conflict.id, kResolutionIgnoredMetadata));
        ++count;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------------
// Mirror index

namespace {

    constexpr const char* kMirrorIndexUpsertBeforeFiner
        = "INSERT INTO mirror_index (account_id, relative_path, size, mtime_secs, remote_size, "
          "remote_mtime_secs) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(account_id, relative_path) DO "
          "UPDATE SET size = excluded.size, mtime_secs = excluded.mtime_secs, remote_size = "
          "excluded.remote_size, remote_mtime_secs = excluded.remote_mtime_secs";
    constexpr const char* kMirrorIndexUpsert
        = "INSERT INTO mirror_index (account_id, relative_path, size, mtime_secs, remote_size, "
          "remote_mtime_secs, mtime_nsec, remote_mtime_nsec, ctime_ns, inode, recorded_at_ns) VALUES (?1, "
          "?2, "
          "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(account_id, relative_path) DO UPDATE SET size = "
          "excluded.size, mtime_secs = excluded.mtime_secs, remote_size = excluded.remote_size, "
          "remote_mtime_secs = excluded.remote_mtime_secs, mtime_nsec = excluded.mtime_nsec, "
          "remote_mtime_nsec = excluded.remote_mtime_nsec, ctime_ns = excluded.ctime_ns, inode = "
          "excluded.inode, recorded_at_ns = excluded.recorded_at_ns";

    // The upsert for the index's layout: without the finer columns, rows are written as before.
    SQLite::Statement index_upsert(SQLite::Database& db)
    {
        return { db, index_has_finer_columns(db) ? kMirrorIndexUpsert : kMirrorIndexUpsertBeforeFiner };
    }

    std::string index_select(SQLite::Database& db)
    {
        return index_has_finer_columns(db) ? kMirrorIndexColumns : kMirrorIndexColumnsBeforeFiner;
    }

    void bind_index_row(SQLite::Statement& upsert, const MirrorIndexEntry& entry)
    {
        upsert.bind(1, entry.account_id);
        upsert.bind(2, entry.relative_path);
        upsert.bind(3, static_cast<std::int64_t>(entry.size));
        upsert.bind(4, entry.mtime_secs);
        if (entry.remote_size)
            upsert.bind(5, static_cast<std::int64_t>(*entry.remote_size));
        else
            upsert.bind(5);
        if (entry.remote_mtime_secs)
            upsert.bind(6, *entry.remote_mtime_secs);
        else
            upsert.bind(6);
        // What is not kept is stored as NULL, as in rows of earlier versions.
        const auto bind_kept = [&](int index, std::int64_t value, bool kept) {
            if (kept)
                upsert.bind(index, value);
            else
                upsert.bind(index);
        };
        if (upsert.getBindParameterCount() < 11)
            return;
        bind_kept(7, entry.mtime_nsec, entry.mtime_nsec >= 0);
        bind_kept(8, entry.remote_mtime_nsec, entry.remote_mtime_nsec >= 0);
        bind_kept(9, entry.ctime_ns, entry.ctime_ns != 0);
        bind_kept(10, static_cast<std::int64_t>(entry.inode), entry.inode != 0);
        bind_kept(11, entry.recorded_at_ns, entry.recorded_at_ns != 0);
    }

} // namespace

CoreResult<void> AppState::upsert_mirror_index(const MirrorIndexEntry& entry)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        SQLite::Statement upsert = index_upsert(db);
        bind_index_row(upsert, entry);
        upsert.exec();
        return {};
    });
}

namespace {

    // Writes index rows inside the caller's transaction.
    void upsert_index_rows(SQLite::Database& db, const std::vector<MirrorIndexEntry>& entries)
    {
        SQLite::Statement upsert = index_upsert(db);
        for (const auto& entry : entries) {
            bind_index_row(upsert, entry);
            upsert.exec();
            upsert.reset();
        }
    }

} // namespace

CoreResult<void> AppState::upsert_mirror_index_all(const std::vector<MirrorIndexEntry>& entries)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        // One transaction: a commit per row would wait for the disk once per file.
        SQLite::Transaction transaction(db);
        upsert_index_rows(db, entries);
        transaction.commit();
        return {};
    });
}

CoreResult<std::vector<MirrorIndexEntry>> AppState::list_mirror_index(std::string_view account_id) const
{
    return run(connection_, [&](SQLite::Database& db) {
        SQLite::Statement query(db, index_select(db) + " WHERE account_id = ?1");
        bind_text(query, 1, account_id);
        return collect_rows(query, read_mirror_index);
    });
}

CoreResult<void> AppState::each_mirror_index(
    std::string_view account_id, const std::function<void(MirrorIndexEntry&&)>& take) const
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        SQLite::Statement query(db, index_select(db) + " WHERE account_id = ?1");
        bind_text(query, 1, account_id);
        while (query.executeStep())
            take(KR_TRY(read_mirror_index(query)));
        return {};
    });
}

CoreResult<void> AppState::remove_mirror_index_entry(
    std::string_view account_id, std::string_view relative_path)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        SQLite::Statement remove(db, "DELETE FROM mirror_index WHERE account_id = ?1 AND relative_path = ?2");
        bind_text(remove, 1, account_id);
        bind_text(remove, 2, relative_path);
        remove.exec();
        return {};
    });
}

CoreResult<void> AppState::mark_upload_started(std::string_view account_id, std::string_view relative_path)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        SQLite::Statement mark(
            db, "INSERT OR IGNORE INTO mirror_uploads (account_id, relative_path) VALUES (?1, ?2)");
        bind_text(mark, 1, account_id);
        bind_text(mark, 2, relative_path);
        mark.exec();
        return {};
    });
}

CoreResult<std::vector<std::string>> AppState::list_uploads_started(std::string_view account_id) const
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<std::vector<std::string>> {
        SQLite::Statement query(db, "SELECT relative_path FROM mirror_uploads WHERE account_id = ?1");
        bind_text(query, 1, account_id);
        std::vector<std::string> paths;
        while (query.executeStep())
            paths.push_back(query.getColumn(0).getString());
        return paths;
    });
}

CoreResult<void> AppState::clear_uploads_started(
    std::string_view account_id, const std::vector<std::string>& relative_paths)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        SQLite::Transaction transaction(db);
        SQLite::Statement remove(
            db, "DELETE FROM mirror_uploads WHERE account_id = ?1 AND relative_path = ?2");
        for (const std::string& path : relative_paths) {
            bind_text(remove, 1, account_id);
            bind_text(remove, 2, path);
            remove.exec();
            remove.reset();
        }
        transaction.commit();
        return {};
    });
}

namespace {

    // The SQL function through which one DELETE asks the caller about each row's path.
    extern "C" void ask_drop_row(sqlite3_context* context, int count, sqlite3_value** values)
    {
        const auto& drop
            = *static_cast<const std::function<bool(std::string_view)>*>(sqlite3_user_data(context));
        if (count != 1 || sqlite3_value_type(values[0]) == SQLITE_NULL) {
            sqlite3_result_int(context, 0);
            return;
        }
        const auto* bytes = static_cast<const char*>(sqlite3_value_blob(values[0]));
        const auto size = static_cast<std::size_t>(sqlite3_value_bytes(values[0]));
        try {
            sqlite3_result_int(context, drop(std::string_view(bytes == nullptr ? "" : bytes, size)) ? 1 : 0);
        } catch (const std::exception& error) {
            // The statement fails and removes nothing.
            sqlite3_result_error(context, error.what(), -1);
        }
    }

    constexpr const char* kDropRowFunction = "kestrun_drop_row";

} // namespace

CoreResult<std::uint64_t> AppState::remove_mirror_index_where(
    std::string_view account_id, const std::function<bool(std::string_view)>& drop)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<std::uint64_t> {
        // Registered for this statement only, with this call's predicate.
        const auto registered = sqlite3_create_function_v2(db.getHandle(), kDropRowFunction, 1, SQLITE_UTF8,
            const_cast<void*>(static_cast<const void*>(&drop)), ask_drop_row, nullptr, nullptr, nullptr);
        if (registered != SQLITE_OK)
            return std::unexpected(CoreError::db(sqlite3_errstr(registered)));
        struct Unregister {
            sqlite3* handle;
            ~Unregister()
            {
                sqlite3_create_function_v2(
                    handle, kDropRowFunction, 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
            }
        } const unregister { db.getHandle() };
        SQLite::Statement remove(db,
            fmt::format(
                "DELETE FROM mirror_index WHERE account_id = ?1 AND {}(relative_path)", kDropRowFunction));
        bind_text(remove, 1, account_id);
        return static_cast<std::uint64_t>(remove.exec());
    });
}

namespace {

    // path_in_sync_scope for every row of an index, answered once per top-level folder for a plain
    // path: such a path is its own normal form, so its first segment alone decides.
    class ScopeByFolder {
    public:
        ScopeByFolder(bool sync_all, const std::vector<std::string>& folders)
            : sync_all_(sync_all)
            , folders_(folders)
        {
        }

        bool operator()(std::string_view path)
        {
            const std::size_t slash = path.find('/');
            if (slash == std::string_view::npos || !is_plain_remote_path(path))
                return path_in_sync_scope(path, sync_all_, folders_);
            const std::string_view first = path.substr(0, slash);
            if (const auto known = answers_.find(first); known != answers_.end())
                return known->second;
            const bool in_scope = path_in_sync_scope(fmt::format("{}/x", first), sync_all_, folders_);
            answers_.emplace(std::string(first), in_scope);
            return in_scope;
        }

    private:
        bool sync_all_;
        const std::vector<std::string>& folders_;
        std::map<std::string, bool, std::less<>> answers_;
    };

} // namespace

CoreResult<std::uint64_t> AppState::remove_mirror_index_outside(
    std::string_view account_id, bool sync_all, const std::vector<std::string>& sync_folders)
{
    ScopeByFolder in_scope(sync_all, sync_folders);
    return remove_mirror_index_where(account_id, [&](std::string_view path) { return !in_scope(path); });
}

CoreResult<std::uint64_t> AppState::remove_account_mirror_index(std::string_view account_id)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<std::uint64_t> {
        SQLite::Statement remove(db, "DELETE FROM mirror_index WHERE account_id = ?1");
        bind_text(remove, 1, account_id);
        return static_cast<std::uint64_t>(remove.exec());
    });
}

CoreResult<void> AppState::apply_mirror_index(std::string_view account_id,
    const std::vector<MirrorIndexEntry>& rows, const std::vector<std::string>& removed)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        SQLite::Transaction transaction(db);
        upsert_index_rows(db, rows);
        SQLite::Statement remove(db, "DELETE FROM mirror_index WHERE account_id = ?1 AND relative_path = ?2");
        for (const auto& path : removed) {
            bind_text(remove, 1, account_id);
            bind_text(remove, 2, path);
            remove.exec();
            remove.reset();
        }
        transaction.commit();
        return {};
    });
}

CoreResult<AppState::WriteMark> AppState::write_mark() const
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<WriteMark> {
        // data_version moves with every commit of another connection and never with this one's;
        // total_changes counts every row this connection inserted, updated or deleted.
        const std::int64_t others = db.execAndGet("PRAGMA data_version").getInt64();
        return WriteMark { connection_->serial, others,
            static_cast<std::int64_t>(sqlite3_total_changes64(db.getHandle())) };
    });
}

// ---------------------------------------------------------------------------------------------------
// Purges

CoreResult<void> AppState::purge_account_data(std::string_view account_id, IndexRows index)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        // One commit for all the tables: either the account is gone from every one, or from none.
        SQLite::Transaction transaction(db);
        for (const char* table :
            { "mirror_index", "mirror_uploads", "conflicts", "pins", "mounts", "sync_events" }) {
            if (index == IndexRows::Keep && std::string_view(table) == "mirror_index")
                continue;
            SQLite::Statement remove(db, fmt::format("DELETE FROM {} WHERE account_id = ?1", table));
            bind_text(remove, 1, account_id);
            remove.exec();
        }
        transaction.commit();
        return {};
    });
}

CoreResult<void> AppState::purge_all()
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        SQLite::Transaction transaction(db);
        db.exec("DELETE FROM mirror_index; DELETE FROM mirror_uploads; DELETE FROM conflicts; DELETE FROM "
                "pins; DELETE FROM mounts; "
                "DELETE FROM sync_events;");
        transaction.commit();
        return {};
    });
}

} // namespace kestrun_core
