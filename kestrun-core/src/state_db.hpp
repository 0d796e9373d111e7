#pragma once

// Private to the state's sources: the connection they share, running a body of statements on it, and
// reading and binding columns.

#include <SQLiteCpp/SQLiteCpp.h>
#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_core {

struct AppState::Connection {
    Connection(SQLite::Database database, std::filesystem::path file, dev_t file_device, ino_t file_inode)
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
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;

    static std::uint64_t new_serial() { return next_serial.fetch_add(1) + 1; }

private:
    static inline std::atomic<std::uint64_t> next_serial { 0 };
};

} // namespace kestrun_core

namespace kestrun_core::state_db {

namespace fs = std::filesystem;

CoreError db_error(const std::exception& error);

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
            fmt::format("o banco de estado {} foi apagado ou substituído e não pôde ser reaberto: {}", shown,
                reopened.error().display())));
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

std::string path_text(const fs::path& path);

// A column of another type than the one expected, as an error.
CoreError wrong_type(const SQLite::Column& column, const char* expected);

CoreResult<std::string> required_text(const SQLite::Statement& row, int index);
CoreResult<std::optional<std::string>> optional_text(const SQLite::Statement& row, int index);
CoreResult<std::int64_t> required_integer(const SQLite::Statement& row, int index);
// A time column that must hold text; a text that is not a valid time reads as now.
CoreResult<UtcTime> time_or_now(const SQLite::Statement& row, int index);
// An optional time column: anything that is not a valid time text reads as absent.
std::optional<UtcTime> lenient_time(const SQLite::Statement& row, int index);

void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& value);
void bind_text(SQLite::Statement& statement, int index, std::string_view value);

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

// Whether the index has the finer columns yet: without them it is read and written as before.
bool index_has_finer_columns(SQLite::Database& db);

} // namespace kestrun_core::state_db
