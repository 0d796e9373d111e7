/*
 * Keeps pins in the `pins` table, where the pair of account_id and remote_path identifies a row,
 * and converts their status between its enum and the text stored there. A pin is entered or reset
 * by upsert_pin, then update_pin_result records how it went, touching only a row that already
 * exists. The methods run their SQL through run() on the shared connection_, and the ones that
 * return whole records build them with read_pin, which depends on the column order of the SELECT
 * list.
 */
#include <SQLiteCpp/SQLiteCpp.h>

#include "kestrun/core/state.hpp"
#include "state_db.hpp"

namespace fs = std::filesystem;

namespace kestrun_core {

using namespace state_db;

// ---------------------------------------------------------------------------------------------------
// PinStatus

PinStatus PinStatus::parse(std::string_view text)
{
    // The match is exact and case-sensitive, and anything unknown, the empty string included,
    // falls through to Pending: "READY" gives Pending, not Ready. A stored status this code does
    // not know therefore never makes a row unreadable.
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
    // Reached only if value_ holds none of the four cases; the answer agrees with the fallback in
    // parse.
    return "pending";
}

namespace {

    // Columns are always named: a migrated `pins` table may hold them in another order.
    constexpr const char* kPinColumns = "SELECT id, account_id, remote_path, local_path, created_at, status, "
                                        "error, bytes, synced_at FROM pins";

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
        // A value that is not an integer counts as 0 instead of failing the row. The cast reverses
        // the one in update_pin_result, so a count too large for a signed 64-bit integer, stored
        // as a negative number, comes back unchanged.
        record.bytes = bytes.getType() == SQLITE_INTEGER ? static_cast<std::uint64_t>(bytes.getInt64()) : 0;
        record.synced_at = lenient_time(row, 8);
        return record;
    }

} // namespace

// ---------------------------------------------------------------------------------------------------
// Pins

CoreResult<std::int64_t> AppState::upsert_pin(
    std::string_view account_id, std::string_view remote_path, const fs::path& local_path, PinStatus status)
{
    return run(connection_, [&](SQLite::Database& db) -> CoreResult<std::int64_t> {
        // For a pair already present only local_path and status are replaced and error is cleared;
        // id, created_at, bytes and synced_at stay. Pinning again a row with id 7 and 500 bytes
        // keeps both values, since the 0 and the new creation time apply only to a fresh insert.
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

        // The id is looked up by key because the last insert rowid is not changed when the upsert
        // takes its UPDATE branch, and would then belong to some earlier insert.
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
        // COALESCE keeps the previous synced_at when ?4 is NULL, which it is for any status but
        // Ready, so a failed sync does not erase the time of the last good one. The bytes and
        // error columns are overwritten on each call, and an absent error clears the old text. If
        // no pin matches, nothing is written and the call still succeeds.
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
        // An absent account lists the pins of all accounts, grouped by account; an empty string
        // that is present still filters, matching only rows whose account_id is empty. Sorting is
        // by bytes, SQLite's default, so "B" comes before "a".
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
        // One statement removes all the account's pins, so they go together or not at all; an
        // account without pins is not an error.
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
        // COUNT(*) without GROUP BY yields a row even when nothing matches, so an unknown account
        // normally gets its 0 from the column below, not from this branch.
        if (!query.executeStep())
            return 0U;
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(query.getColumn(0).getInt64()));
    });
}

} // namespace kestrun_core
