/*
 * Stores file conflicts as rows that start open and are later marked resolved with a word saying
 * how. Rows are not deleted here, so the history stays listable. Every method goes through the
 * shared run helper, which supplies the connection and turns exceptions into errors, and the reads
 * share one column list and one row reader. Dismissing noise is built from the public list and
 * resolve calls rather than from SQL of its own.
 */
#include <SQLiteCpp/SQLiteCpp.h>

#include "kestrun/core/pin.hpp"
#include "kestrun/core/state.hpp"
#include "state_db.hpp"

namespace fs = std::filesystem;

namespace kestrun_core {

using namespace state_db;

// ---------------------------------------------------------------------------------------------------
// ResolveChoice

std::optional<ResolveChoice> ResolveChoice::parse(std::string_view word)
{
    // Accepts the short word and the long one that resolution() returns, so a stored word parses
    // back to the same choice. The match is exact, including case, and anything else gives
    // nullopt.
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
    // Reached only if value_ holds none of the three choices.
    return "keep_local";
}

namespace {

    // The order of the columns is a contract with read_conflict, which reads them by position;
    // change both together.
    constexpr const char* kConflictColumns = "SELECT id, account_id, relative_path, local_copy, remote_copy, "
                                             "created_at, resolved, resolution FROM conflicts";

    CoreResult<ConflictRecord> read_conflict(const SQLite::Statement& row)
    {
        ConflictRecord record;
        record.id = KR_TRY(required_integer(row, 0));
        record.account_id = KR_TRY(required_text(row, 1));
        record.relative_path = KR_TRY(required_text(row, 2));
        record.local_copy = fs::path(KR_TRY(required_text(row, 3)));
        record.remote_copy = fs::path(KR_TRY(required_text(row, 4)));
        // A created_at text that does not parse becomes the current time instead of making the
        // record unreadable, while a column of the wrong type still fails the row.
        record.created_at = KR_TRY(time_or_now(row, 5));
        record.resolved = KR_TRY(required_integer(row, 6)) != 0;
        record.resolution = KR_TRY(optional_text(row, 7));
        return record;
    }

} // namespace

// ---------------------------------------------------------------------------------------------------
// Conflicts

CoreResult<std::int64_t> AppState::add_conflict(std::string_view account_id, std::string_view relative_path,
    const fs::path& local_copy, const fs::path& remote_copy)
{
    // The row starts with resolved = 0 and no resolution, which stays NULL until resolve_conflict
    // sets it. The returned id is the one SQLite gave this insert on this connection.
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

// An unknown id is not an error: the result then holds an empty optional.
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
        // Highest id first, so with ids 1, 2 and 3 of which 2 is resolved, only_open gives 3 and
        // 1.
        SQLite::Statement query(db,
            std::string(kConflictColumns) + (only_open ? " WHERE resolved = 0" : "") + " ORDER BY id DESC");
        return collect_rows(query, read_conflict);
    });
}

// The resolution is stored as given, without a check against the ResolveChoice words;
// dismiss_noise_conflicts relies on that to store its own. Resolving again overwrites the earlier
// word, and an id without a row changes nothing yet succeeds.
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
    // The whole list is read before the first update, so no query is still stepping over the table
    // while its rows change.
    const auto open_conflicts = KR_TRY(list_conflicts(true));
    std::uint32_t count = 0;
    for (const ConflictRecord& conflict : open_conflicts) {
        if (!is_mirror_noise_path(conflict.relative_path))
            continue;
        // Each update commits by itself. If one fails, the error is returned without a count and
        // the rows already resolved stay so.
        KR_TRY(resolve_conflict(conflict.id, kResolutionIgnoredMetadata));
        ++count;
    }
    return count;
}

} // namespace kestrun_core
