/*
 * Keeps a per-account record of relative paths in the `mirror_uploads` table, so that a started
 * upload can be marked, listed and later cleared. The methods share `connection_` and pass their
 * SQL as a callable to `run`. A row stays from its mark until a clear names the same account and
 * path.
 */
#include <SQLiteCpp/SQLiteCpp.h>

#include "kestrun/core/state.hpp"
#include "state_db.hpp"

namespace kestrun_core {

using namespace state_db;

// ---------------------------------------------------------------------------------------------------
// Uploads started

CoreResult<void> AppState::mark_upload_started(std::string_view account_id, std::string_view relative_path)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        // `OR IGNORE` skips a row that would break a uniqueness constraint, where a plain insert
        // would fail.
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
        // No rows gives an empty list, not an error, and without an ORDER BY the order is
        // unspecified.
        while (query.executeStep())
            paths.push_back(query.getColumn(0).getString());
        return paths;
    });
}

CoreResult<void> AppState::clear_uploads_started(
    std::string_view account_id, const std::vector<std::string>& relative_paths)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        // If a delete throws, the transaction's destructor rolls back, so the paths are cleared
        // together or not at all.
        SQLite::Transaction transaction(db);
        SQLite::Statement remove(
            db, "DELETE FROM mirror_uploads WHERE account_id = ?1 AND relative_path = ?2");
        for (const std::string& path : relative_paths) {
            bind_text(remove, 1, account_id);
            bind_text(remove, 2, path);
            remove.exec();
            // SQLite refuses new bindings on a stepped statement until it is reset.
            remove.reset();
        }
        transaction.commit();
        return {};
    });
}

} // namespace kestrun_core
