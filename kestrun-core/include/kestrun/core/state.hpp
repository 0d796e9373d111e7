#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/core/error.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/core/time.hpp"

namespace kestrun_core {

// State of an offline pin.
class PinStatus {
public:
    enum Value : std::uint8_t { Pending = 0, Syncing = 1, Ready = 2, Error = 3 };

    constexpr PinStatus(Value value) // NOLINT(google-explicit-constructor): used as the enumeration
        : value_(value)
    {
    }
    constexpr operator Value() const { return value_; } // NOLINT(google-explicit-constructor)

    // Exact, case-sensitive; every unknown text is Pending. Never fails.
    [[nodiscard]] static PinStatus parse(std::string_view text);
    // "pending", "syncing", "ready" or "error".
    [[nodiscard]] std::string_view text() const;

private:
    Value value_;
};

// How a conflict is to be settled.
class ResolveChoice {
public:
    enum Value : std::uint8_t { KeepLocal = 0, KeepRemote = 1, KeepBoth = 2 };

    constexpr ResolveChoice(Value value) // NOLINT(google-explicit-constructor): used as the enumeration
        : value_(value)
    {
    }
    constexpr operator Value() const { return value_; } // NOLINT(google-explicit-constructor)

    // Accepts exactly "local"/"keep_local", "remote"/"keep_remote", "both"/"keep_both".
    [[nodiscard]] static std::optional<ResolveChoice> parse(std::string_view word);
    // The resolution text stored when the choice is applied: "keep_local", "keep_remote", "keep_both".
    [[nodiscard]] std::string_view resolution() const;

private:
    Value value_;
};

// Resolution of a conflict on a desktop metadata file, settled without touching any file.
inline constexpr std::string_view kResolutionIgnoredMetadata = "ignored_metadata";

// One row of `mounts`.
struct MountRecord {
    std::string account_id;
    std::string remote;
    std::filesystem::path mount_path;
    std::optional<std::string> rc_addr;
    std::optional<std::uint32_t> pid;
    std::optional<UtcTime> started_at;
    std::optional<std::string> last_error;
};

// One row of `pins`.
struct PinRecord {
    std::int64_t id = 0;
    std::string account_id;
    std::string remote_path;
    std::optional<std::string> local_path;
    UtcTime created_at;
    PinStatus status = PinStatus::Pending;
    std::optional<std::string> error;
    std::uint64_t bytes = 0;
    std::optional<UtcTime> synced_at;
};

// One row of `conflicts`.
struct ConflictRecord {
    std::int64_t id = 0;
    std::string account_id;
    std::string relative_path;
    std::filesystem::path local_copy;
    std::filesystem::path remote_copy;
    UtcTime created_at;
    bool resolved = false;
    std::optional<std::string> resolution;
};

// One row of `mirror_index`: the last synchronised state of a mirrored file. `size` and `mtime_secs`
// are the local file's; the remote file's are kept beside them, since the two sides of one agreed
// content need not show the same time (nor, for exported documents, the same size).
// What an index row says of a file's two sides, without the row's key: the engine's map of an index
// holds this alone.
struct IndexedSides {
    std::uint64_t size = 0;
    std::int64_t mtime_secs = 0;
    // None in rows written before the two sides were kept apart: the local values stand for both.
    std::optional<std::uint64_t> remote_size {};
    std::optional<std::int64_t> remote_mtime_secs {};
    // Beyond whole seconds, kept by rows written since: the fraction of the local file's modification
    // time and of the cloud's listed time (-1: not kept), the local file's change time in nanoseconds
    // and its inode number (0: not kept), and when the row was written, in nanoseconds since 1970 (0:
    // not kept). A row written within its times' granularity of them cannot vouch for a change made
    // right after with the same times, so the engine checks such a row by content.
    std::int32_t mtime_nsec = -1;
    std::int32_t remote_mtime_nsec = -1;
    std::int64_t ctime_ns = 0;
    std::uint64_t inode = 0;
    std::int64_t recorded_at_ns = 0;

    [[nodiscard]] std::uint64_t remote_size_or_local() const { return remote_size.value_or(size); }
    [[nodiscard]] std::int64_t remote_mtime_or_local() const
    {
        return remote_mtime_secs.value_or(mtime_secs);
    }
};

struct MirrorIndexEntry : IndexedSides {
    MirrorIndexEntry() = default;
    // In the order of the table's columns.
    MirrorIndexEntry(std::string account, std::string path, std::uint64_t local_size,
        std::int64_t local_mtime, std::optional<std::uint64_t> cloud_size = std::nullopt,
        std::optional<std::int64_t> cloud_mtime = std::nullopt)
        : IndexedSides { local_size, local_mtime, cloud_size, cloud_mtime }
        , account_id(std::move(account))
        , relative_path(std::move(path))
    {
    }

    std::string account_id;
    std::string relative_path;
};

// One connection to state.db. Used by one thread at a time (the connection has no internal mutex);
// several may be open on the same file, and each write waits up to 5 seconds for a lock. Every
// statement commits by itself.
class AppState {
public:
    // Creates the application directories, then opens the data directory's state.db.
    [[nodiscard]] static CoreResult<AppState> open(const AppPaths& paths);
    // Opens or creates the database and brings its schema up to date.
    [[nodiscard]] static CoreResult<AppState> open_path(const std::filesystem::path& path);

    AppState(AppState&& other) noexcept;
    AppState& operator=(AppState&& other) noexcept;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    ~AppState();

    // Event log.
    [[nodiscard]] CoreResult<void> log_event(
        const std::optional<std::string>& account_id, std::string_view kind, std::string_view message);

    // Mounts.
    [[nodiscard]] CoreResult<void> upsert_mount(const MountRecord& record);
    [[nodiscard]] CoreResult<std::optional<MountRecord>> get_mount(std::string_view account_id) const;
    // Ordered by account id.
    [[nodiscard]] CoreResult<std::vector<MountRecord>> list_mounts() const;
    [[nodiscard]] CoreResult<void> remove_mount(std::string_view account_id);

    // Pins. A repeated pin keeps its id, creation time, size and last ready time.
    [[nodiscard]] CoreResult<std::int64_t> upsert_pin(std::string_view account_id,
        std::string_view remote_path, const std::filesystem::path& local_path, PinStatus status);
    // Records the outcome of an attempt; the ready time moves only when the status is Ready.
    [[nodiscard]] CoreResult<void> update_pin_result(std::string_view account_id,
        std::string_view remote_path, PinStatus status, std::uint64_t bytes,
        const std::optional<std::string>& error);
    [[nodiscard]] CoreResult<std::optional<PinRecord>> get_pin(
        std::string_view account_id, std::string_view remote_path) const;
    // One account's pins by path, or every pin by account and path.
    [[nodiscard]] CoreResult<std::vector<PinRecord>> list_pins(
        const std::optional<std::string>& account_id) const;
    [[nodiscard]] CoreResult<void> remove_pin(std::string_view account_id, std::string_view remote_path);
    // Every pin of the account, in one statement.
    [[nodiscard]] CoreResult<void> remove_account_pins(std::string_view account_id);
    [[nodiscard]] CoreResult<std::uint32_t> pin_count(std::string_view account_id) const;

    // Conflicts. Every recording is a new row, even for a path already recorded.
    [[nodiscard]] CoreResult<std::int64_t> add_conflict(std::string_view account_id,
        std::string_view relative_path, const std::filesystem::path& local_copy,
        const std::filesystem::path& remote_copy);
    [[nodiscard]] CoreResult<std::optional<ConflictRecord>> get_conflict(std::int64_t id) const;
    // Newest first.
    [[nodiscard]] CoreResult<std::vector<ConflictRecord>> list_conflicts(bool only_open) const;
    // Settles the conflict, also one settled before (its resolution is overwritten).
    [[nodiscard]] CoreResult<void> resolve_conflict(std::int64_t id, std::string_view resolution);
    // Settles every open conflict on a desktop metadata file; returns how many.
    [[nodiscard]] CoreResult<std::uint32_t> dismiss_noise_conflicts();

    // Mirror index.
    [[nodiscard]] CoreResult<void> upsert_mirror_index(const MirrorIndexEntry& entry);
    // Many rows in one transaction: all of them are written, or none when one fails.
    [[nodiscard]] CoreResult<void> upsert_mirror_index_all(const std::vector<MirrorIndexEntry>& entries);
    // In no particular order.
    [[nodiscard]] CoreResult<std::vector<MirrorIndexEntry>> list_mirror_index(
        std::string_view account_id) const;
    // The same rows, each handed to `take` as it is read, so that a large index is never held twice.
    // A row that cannot be read fails the call after the rows before it were handed over.
    [[nodiscard]] CoreResult<void> each_mirror_index(
        std::string_view account_id, const std::function<void(MirrorIndexEntry&&)>& take) const;
    [[nodiscard]] CoreResult<void> remove_mirror_index_entry(
        std::string_view account_id, std::string_view relative_path);
    // Removes the account's rows whose path `drop` picks, in one statement (one commit however many
    // rows go, so narrowing a selection of 100,000 files takes milliseconds). Gives how many went.
    [[nodiscard]] CoreResult<std::uint64_t> remove_mirror_index_where(
        std::string_view account_id, const std::function<bool(std::string_view)>& drop);
    // Removes the account's rows that path_in_sync_scope leaves out of the selection, in one statement;
    // the answer for a plain path is worked out once per top-level folder. Gives how many went.
    [[nodiscard]] CoreResult<std::uint64_t> remove_mirror_index_outside(
        std::string_view account_id, bool sync_all, const std::vector<std::string>& sync_folders);
    // Removes every row of the account's index, in one statement. Gives how many went.
    [[nodiscard]] CoreResult<std::uint64_t> remove_account_mirror_index(std::string_view account_id);
    // Upserts `rows` and removes the account's rows of `removed` paths in one transaction: all of it is
    // written, or nothing when one statement fails.
    [[nodiscard]] CoreResult<void> apply_mirror_index(std::string_view account_id,
        const std::vector<MirrorIndexEntry>& rows, const std::vector<std::string>& removed);

    // Uploads over a cloud file that were started and not yet seen through: a cloud copy found missing
    // after one of them was taken by the copy that failed, not by the user.
    [[nodiscard]] CoreResult<void> mark_upload_started(
        std::string_view account_id, std::string_view relative_path);
    [[nodiscard]] CoreResult<std::vector<std::string>> list_uploads_started(
        std::string_view account_id) const;
    // In one transaction.
    [[nodiscard]] CoreResult<void> clear_uploads_started(
        std::string_view account_id, const std::vector<std::string>& relative_paths);

    // Where the database stands as this connection sees it. Two equal marks prove that no row of any
    // table was written in between, by this connection or by any other (in this process or another).
    struct WriteMark {
        std::uint64_t connection = 0; // marks of two connections never match
        std::int64_t others = 0; // commits seen from other connections
        std::int64_t own = 0; // rows this connection changed
        bool operator==(const WriteMark&) const = default;
    };
    // Taken before a read, a mark equal to a later one proves that the read still holds.
    [[nodiscard]] CoreResult<WriteMark> write_mark() const;

    // Deletes the account's rows from every table, in one transaction; events of the whole service stay.
    // IndexRows::Keep leaves its index rows, for the caller to remove afterwards through another
    // connection (remove_account_mirror_index) once it no longer holds whatever lock it holds now.
    enum class IndexRows : bool { Remove, Keep };
    [[nodiscard]] CoreResult<void> purge_account_data(
        std::string_view account_id, IndexRows index = IndexRows::Remove);
    // Deletes every row of every table, in one transaction. Numbering continues after the highest number
    // used.
    [[nodiscard]] CoreResult<void> purge_all();

private:
    struct Connection;
    explicit AppState(std::unique_ptr<Connection> connection);

    std::unique_ptr<Connection> connection_;
};

} // namespace kestrun_core
