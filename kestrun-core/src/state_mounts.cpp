/*
 * Keeps the mount state of accounts in the `mounts` table, at most one row per account because
 * account_id is its primary key. Each AppState method passes run() the shared connection_ and a
 * lambda, and does its SQL inside that lambda. Both readers append their own WHERE or ORDER BY to
 * one column list and build records with read_mount, which picks columns by position, so the list
 * and those positions must change together.
 */
#include <SQLiteCpp/SQLiteCpp.h>

#include "kestrun/core/state.hpp"
#include "state_db.hpp"

namespace fs = std::filesystem;

namespace kestrun_core {

using namespace state_db;

namespace {

    // Columns are always named: a migrated `pins` table may hold them in another order.
    constexpr const char* kMountColumns
        = "SELECT account_id, remote, mount_path, rc_addr, pid, started_at, last_error FROM mounts";

    CoreResult<MountRecord> read_mount(const SQLite::Statement& row)
    {
        MountRecord record;
        record.account_id = KR_TRY(required_text(row, 0));
        record.remote = KR_TRY(required_text(row, 1));
        record.mount_path = fs::path(KR_TRY(required_text(row, 2)));
        record.rc_addr = KR_TRY(optional_text(row, 3));
        const SQLite::Column pid = row.getColumn(4);
        // SQLite types values, not columns, so text can sit in an INTEGER column; that fails the
        // read, while NULL leaves pid unset.
        if (pid.getType() == SQLITE_INTEGER)
            record.pid = static_cast<std::uint32_t>(static_cast<std::uint64_t>(pid.getInt64()));
        else if (pid.getType() != SQLITE_NULL)
            return std::unexpected(wrong_type(pid, "INTEGER ou NULL"));
        // Not wrapped in KR_TRY like its neighbours, so a bad time does not cost the caller the
        // whole row.
        record.started_at = lenient_time(row, 5);
        record.last_error = KR_TRY(optional_text(row, 6));
        return record;
    }

} // namespace

CoreResult<void> AppState::upsert_mount(const MountRecord& record)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        // On conflict every other column is overwritten, with NULL too: a record without a pid
        // erases the stored one. Callers must therefore pass the complete record, not just the
        // fields that changed.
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
        // Widened to 64 bits so that a pid such as 3000000000 is stored as a positive number; bind
        // with no value stores NULL.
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
        // Deleting an account that has no row also succeeds, as the number of rows removed is not
        // looked at.
        remove.exec();
        return {};
    });
}

} // namespace kestrun_core
