/*
 * Keeps the mirror index, one row per account and relative path, with the sizes and times recorded
 * for the local and remote file. Writes are upserts on that pair, and batches share one
 * transaction so that they apply whole or not at all. Each statement is chosen for the table's
 * layout: where the finer columns do not exist, reads supply NULL for them and writes leave them
 * out. Bulk removal lets SQLite call back into a C++ predicate for each candidate row, which is
 * also how rows outside the sync scope are dropped.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <map>
#include <sqlite3.h>

#include "kestrun/core/config.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/state.hpp"
#include "state_db.hpp"

namespace kestrun_core {

using namespace state_db;

namespace {

    constexpr const char* kMirrorIndexColumns
        = "SELECT account_id, relative_path, size, mtime_secs, remote_size, remote_mtime_secs, mtime_nsec, "
          "remote_mtime_nsec, ctime_ns, inode, recorded_at_ns FROM mirror_index";
    // Five NULLs stand in for the finer columns, so both selects give eleven columns in the same
    // positions and read_mirror_index needs no second form.
    constexpr const char* kMirrorIndexColumnsBeforeFiner
        = "SELECT account_id, relative_path, size, mtime_secs, remote_size, remote_mtime_secs, NULL, NULL, "
          "NULL, NULL, NULL FROM mirror_index";

    CoreResult<MirrorIndexEntry> read_mirror_index(const SQLite::Statement& row)
    {
        MirrorIndexEntry entry;
        entry.account_id = KR_TRY(required_text(row, 0));
        entry.relative_path = KR_TRY(required_text(row, 1));
        // SQLite integers are signed, so sizes are cast on the way in and back here; the two casts
        // undo each other.
        entry.size = static_cast<std::uint64_t>(KR_TRY(required_integer(row, 2)));
        entry.mtime_secs = KR_TRY(required_integer(row, 3));
        // NULL means the remote value is unknown and leaves the optional empty, which differs from
        // a stored 0. Any other non-integer fails the row.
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
        // The marker is -1 because 0 is a valid nanosecond part. For the change time, inode and
        // recording time below, 0 itself means not kept.
        entry.mtime_nsec = static_cast<std::int32_t>(finer(6, 0, kLastNsec, -1));
        entry.remote_mtime_nsec = static_cast<std::int32_t>(finer(7, 0, kLastNsec, -1));
        entry.ctime_ns = finer(8, 1, kMost, 0);
        // The full signed range is allowed because an inode number of 2^63 or more is stored as a
        // negative integer, and the cast restores it.
        entry.inode
            = static_cast<std::uint64_t>(finer(9, std::numeric_limits<std::int64_t>::min(), kMost, 0));
        entry.recorded_at_ns = finer(10, 1, kMost, 0);
        return entry;
    }

    // On a conflict this form updates only the four values it knows. The conflict target needs a
    // unique key over account_id and relative_path.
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

    // Sets every parameter on each call, NULLs included. The statement is reused for many rows and
    // resetting it does not clear bindings, so a skipped one would carry over the previous row's
    // value.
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
        // The short upsert has six parameters and the long one eleven, so the count tells which
        // was prepared; binding index 7 on the short one would throw.
        if (upsert.getBindParameterCount() < 11)
            return;
        // The tests mirror the markers used in reading: negative nanoseconds and zero elsewhere
        // become NULL, so an entry without these values reads back the same.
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
            // A statement that has run must be reset before it can be bound and run again.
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
        // If anything above throws, this is not reached and the Transaction's destructor rolls
        // back every row of the batch.
        transaction.commit();
        return {};
    });
}

// Loads all rows of the account into memory, in no defined order; each_mirror_index hands them
// over one at a time instead.
CoreResult<std::vector<MirrorIndexEntry>> AppState::list_mirror_index(std::string_view account_id) const
{
    return run(connection_, [&](SQLite::Database& db) {
        SQLite::Statement query(db, index_select(db) + " WHERE account_id = ?1");
        bind_text(query, 1, account_id);
        return collect_rows(query, read_mirror_index);
    });
}

// The callback runs while the query is still open. An unreadable row ends the walk with an error,
// but rows already handed over are not taken back, so the caller must be ready for a partial pass.
// A std::exception thrown by the callback comes back as a Db error.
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
    // Deleting a path that has no row is a success.
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<void> {
        SQLite::Statement remove(db, "DELETE FROM mirror_index WHERE account_id = ?1 AND relative_path = ?2");
        bind_text(remove, 1, account_id);
        bind_text(remove, 2, relative_path);
        remove.exec();
        return {};
    });
}

namespace {

    // The SQL function through which one DELETE asks the caller about each row's path.
    extern "C" void ask_drop_row(sqlite3_context* context, int count, sqlite3_value** values)
    {
        const auto& drop
            = *static_cast<const std::function<bool(std::string_view)>*>(sqlite3_user_data(context));
        // A NULL path is kept without asking the predicate, since 0 makes the WHERE clause false.
        if (count != 1 || sqlite3_value_type(values[0]) == SQLITE_NULL) {
            sqlite3_result_int(context, 0);
            return;
        }
        // The blob pointer is taken before the byte count, and an empty value may give a null
        // pointer, replaced here by "". The view is valid only during this call, so the predicate
        // must copy what it wants to keep.
        const auto* bytes = static_cast<const char*>(sqlite3_value_blob(values[0]));
        const auto size = static_cast<std::size_t>(sqlite3_value_bytes(values[0]));
        // Exceptions must not pass through SQLite's C frames, so they are turned into an SQL
        // error, which run then reports.
        try {
            sqlite3_result_int(context, drop(std::string_view(bytes == nullptr ? "" : bytes, size)) ? 1 : 0);
        } catch (const std::exception& error) {
            // The statement fails and removes nothing.
            sqlite3_result_error(context, error.what(), -1);
        }
    }

    constexpr const char* kDropRowFunction = "kestrun_drop_row";

} // namespace

// Returns how many rows were deleted. The predicate is called in the middle of the DELETE, for
// rows of this account, and one statement means either all chosen rows go or none.
CoreResult<std::uint64_t> AppState::remove_mirror_index_where(
    std::string_view account_id, const std::function<bool(std::string_view)>& drop)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<std::uint64_t> {
        // Registered for this statement only, with this call's predicate.
        const auto registered = sqlite3_create_function_v2(db.getHandle(), kDropRowFunction, 1, SQLITE_UTF8,
            const_cast<void*>(static_cast<const void*>(&drop)), ask_drop_row, nullptr, nullptr, nullptr);
        if (registered != SQLITE_OK)
            return std::unexpected(CoreError::db(sqlite3_errstr(registered)));
        // Removes the function on every way out, because its user data points at this call's
        // predicate, which may be gone afterwards. It is declared before the statement and so
        // destroyed after it: SQLite refuses to change a function while a statement is running.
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
            // A path without a slash has no folder to share an answer, and a path that is not
            // plain could normalise into another folder, so both are asked about in full.
            if (slash == std::string_view::npos || !is_plain_remote_path(path))
                return path_in_sync_scope(path, sync_all_, folders_);
            const std::string_view first = path.substr(0, slash);
            if (const auto known = answers_.find(first); known != answers_.end())
                return known->second;
            // Any name below the folder gives the same answer, so "x" serves as a probe:
            // "Docs/a.txt" asks about "Docs/x" and stores the result, and "Docs/b/c.txt" is then
            // answered from the map.
            const bool in_scope = path_in_sync_scope(fmt::format("{}/x", first), sync_all_, folders_);
            answers_.emplace(std::string(first), in_scope);
            return in_scope;
        }

    private:
        bool sync_all_;
        const std::vector<std::string>& folders_;
        // The transparent comparison lets a string_view be looked up without building a string for
        // every row.
        std::map<std::string, bool, std::less<>> answers_;
    };

} // namespace

CoreResult<std::uint64_t> AppState::remove_mirror_index_outside(
    std::string_view account_id, bool sync_all, const std::vector<std::string>& sync_folders)
{
    // Lives through the whole removal, so the cached folder answers serve all rows. The predicate
    // is negated because it must say which rows to drop.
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

// Applies one batch of changes in a single commit, so a reader sees the index before it or after
// it. Upserts run first, so a path in both lists ends up removed. The account_id argument applies
// to the removals only; each upserted row carries its own.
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
            // Makes the statement ready for the next path; with an empty list it is prepared but
            // never run.
            remove.reset();
        }
        transaction.commit();
        return {};
    });
}

} // namespace kestrun_core
