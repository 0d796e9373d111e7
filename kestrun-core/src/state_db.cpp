/*
 * Converts between SQLite columns and C++ values for the state's sources, with strict readers that
 * report a wrong column type and lenient ones that fall back. SQLite lets a column hold a value of
 * another type and would convert it silently on reading, so the stored type is checked before the
 * value is taken.
 */
#include "state_db.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "kestrun/core/text.hpp"

namespace kestrun_core::state_db {

CoreError db_error(const std::exception& error)
{
    return CoreError::db(to_valid_utf8(error.what()));
}

// Meant for storing and showing: a file name that is not valid UTF-8 comes out changed and no
// longer names the same file.
std::string path_text(const fs::path& path)
{
    return to_valid_utf8(path.native());
}

namespace {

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

} // namespace

// For a NULL in an integer column named resolved the message reads "coluna resolved com tipo NULL
// (esperado INTEGER)".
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

// Only a real NULL reads as absent; a number or blob is still an error.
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

CoreResult<UtcTime> time_or_now(const SQLite::Statement& row, int index)
{
    const std::string text = KR_TRY(required_text(row, index));
    return parse_time(text).value_or(now_utc());
}

// Has no error path, so a wrong type and an unparsable text cannot be told apart from NULL.
std::optional<UtcTime> lenient_time(const SQLite::Statement& row, int index)
{
    const SQLite::Column column = row.getColumn(index);
    if (column.getType() != SQLITE_TEXT)
        return std::nullopt;
    return parse_time(column.getString());
}

// Absence is bound as NULL explicitly, because a reused statement keeps its earlier bindings.
void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& value)
{
    if (value)
        statement.bind(index, *value);
    else
        statement.bind(index);
}

void bind_text(SQLite::Statement& statement, int index, std::string_view value)
{
    // The copy gives SQLiteCpp an owned string, as a view need not end in a NUL.
    statement.bind(index, std::string(value));
}

} // namespace kestrun_core::state_db
