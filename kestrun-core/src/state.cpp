#include "kestrun/core/state.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "kestrun/core/config.hpp"
#include "kestrun/core/text.hpp"
#include "state_db.hpp"

namespace fs = std::filesystem;

namespace kestrun_core {

using namespace state_db;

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

// ---------------------------------------------------------------------------------------------------
// Event log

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

// ---------------------------------------------------------------------------------------------------
// Write marks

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
