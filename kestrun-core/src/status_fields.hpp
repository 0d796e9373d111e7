/*
 * Describes each status record as a compile-time table that pairs JSON keys with member pointers,
 * so that generic code can walk a record without naming its members. A `Fields` specialisation
 * holds the table, and the `Record` concept accepts just the types that have one. `for_each_field`
 * visits the whole table in order, while `with_field` turns a run-time index into the matching
 * typed field. A field's place in the table is therefore its identity for a reader that works by
 * index.
 */
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "kestrun/core/status.hpp"

// Private to the status writer and reader: each record's keys, written once. The writer writes every
// key in table order; the reader takes them in any order and checks them against the same table, so
// adding a key to a record is one line here.
namespace kestrun_core::status_fields {

// What a reader does when the key is missing: refuse the record, or keep the record's default. The
// writer always writes the key.
enum class Presence { Required, Defaulted };

// Holds a pointer to member and not to data, so one constant entry serves all instances:
// `record.*member` reaches the value. `Member` keeps the exact type, which lets a visitor choose
// its conversion at compile time.
template <class Record, class Member> struct Field {
    std::string_view key;
    Member Record::*member;
    Presence presence;
};

// Deduces both types from the member pointer, so a table line needs just the key and the member. A
// key is required unless its line says `Defaulted`.
template <class Record, class Member>
constexpr Field<Record, Member> field(
    std::string_view key, Member Record::*member, Presence presence = Presence::Required)
{
    return { key, member, presence };
}

// Specialised for each record: `name` as the reader's messages name the type, `list` its fields.
template <class Record> struct Fields;

// The primary `Fields` template is declared but not defined, so a type without a specialisation
// fails the concept quietly. Overloads and specialisations can therefore be chosen by it.
template <class T>
concept Record = requires
{
    Fields<T>::name;
    Fields<T>::list;
};

// Taken from the tuple's type, so it follows the table when a line is added.
template <Record R> constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Fields<R>::list)>;

// Calls `visit` with each field of the record, in table order.
template <Record R, class Visit> constexpr void for_each_field(Visit&& visit)
{
    // A fold over the comma operator runs left to right, which is what guarantees table order.
    std::apply([&](const auto&... each) { (visit(each), ...); }, Fields<R>::list);
}

// The fields have different types, so `std::get` cannot take a run-time index. Instead the index
// is compared with each constant `I` until one fits, and `visit` is compiled for every field type
// and must return something that converts to `bool`.
template <Record R, class Visit, std::size_t... I>
bool with_field_of(std::size_t index, Visit& visit, std::index_sequence<I...> /*indices*/)
{
    bool result = false;
    // The inner `, true` ends the search at the matching field even when `visit` returns false;
    // the visitor's answer travels in `result`. With index 1, the test for 0 fails, the test for 1
    // visits and the fold stops.
    static_cast<void>(((index == I && ((result = visit(std::get<I>(Fields<R>::list))), true)) || ...));
    return result;
}

// Calls `visit` with the field at `index` and returns what it returns; false for an index past the end.
template <Record R, class Visit> bool with_field(std::size_t index, Visit&& visit)
{
    return with_field_of<R>(index, visit, std::make_index_sequence<kFieldCount<R>> {});
}

using enum Presence;

// A record without one of the first eight keys is refused; from `rc_addr` on, a missing key leaves
// the member at its default. Inserting a line in the middle changes the written order and the
// indexes of the fields after it.
template <> struct Fields<AccountStatus> {
    static constexpr std::string_view name = "struct AccountStatus";
    static constexpr std::tuple list {
        field("id", &AccountStatus::id),
        field("label", &AccountStatus::label),
        field("provider", &AccountStatus::provider),
        field("remote", &AccountStatus::remote),
        field("mount_path", &AccountStatus::mount_path),
        field("sync_mode", &AccountStatus::sync_mode),
        field("enabled", &AccountStatus::enabled),
        field("mounted", &AccountStatus::mounted),
        field("rc_addr", &AccountStatus::rc_addr, Defaulted),
        field("last_error", &AccountStatus::last_error, Defaulted),
        field("pin_count", &AccountStatus::pin_count, Defaulted),
        field("syncing", &AccountStatus::syncing, Defaulted),
        field("sync_percent", &AccountStatus::sync_percent, Defaulted),
        field("sync_message", &AccountStatus::sync_message, Defaulted),
        field("sync_all", &AccountStatus::sync_all, Defaulted),
        field("sync_folders", &AccountStatus::sync_folders, Defaulted),
    };
};

// `action` and `state` travel as words. The reader stores whatever strings it gets and does not
// check them against the known words.
template <> struct Fields<SyncQueueItem> {
    static constexpr std::string_view name = "struct SyncQueueItem";
    static constexpr std::tuple list {
        field("path", &SyncQueueItem::path),
        field("action", &SyncQueueItem::action),
        field("state", &SyncQueueItem::state),
    };
};

// The ten keys up to `message` are required, while `queue`, `recent` and `last_sync_at` may be
// missing.
template <> struct Fields<SyncProgress> {
    static constexpr std::string_view name = "struct SyncProgress";
    static constexpr std::tuple list {
        field("account_id", &SyncProgress::account_id),
        field("account_label", &SyncProgress::account_label),
        field("phase", &SyncProgress::phase),
        field("current_file", &SyncProgress::current_file),
        field("files_done", &SyncProgress::files_done),
        field("files_total", &SyncProgress::files_total),
        field("bytes_done", &SyncProgress::bytes_done),
        field("bytes_total", &SyncProgress::bytes_total),
        field("percent", &SyncProgress::percent),
        field("message", &SyncProgress::message),
        field("queue", &SyncProgress::queue, Defaulted),
        field("recent", &SyncProgress::recent, Defaulted),
        field("last_sync_at", &SyncProgress::last_sync_at, Defaulted),
    };
};

// Written only: no reader takes pins back.
template <> struct Fields<PinStatusDto> {
    // Needed although the record is not read, since the `Record` concept asks for `name` as well
    // as `list`.
    static constexpr std::string_view name = "struct PinStatusDto";
    static constexpr std::tuple list {
        field("id", &PinStatusDto::id),
        field("account_id", &PinStatusDto::account_id),
        field("account_label", &PinStatusDto::account_label),
        field("remote_path", &PinStatusDto::remote_path),
        field("local_path", &PinStatusDto::local_path),
        field("status", &PinStatusDto::status),
        field("error", &PinStatusDto::error),
        field("bytes", &PinStatusDto::bytes),
        field("bytes_human", &PinStatusDto::bytes_human),
        field("created_at", &PinStatusDto::created_at),
        field("synced_at", &PinStatusDto::synced_at),
    };
};

// The keys up to `resolved` are required. The details of the two copies, from `local_exists` on,
// may be missing and then keep the record's defaults.
template <> struct Fields<ConflictDto> {
    static constexpr std::string_view name = "struct ConflictDto";
    static constexpr std::tuple list {
        field("id", &ConflictDto::id),
        field("account_id", &ConflictDto::account_id),
        field("account_label", &ConflictDto::account_label),
        field("relative_path", &ConflictDto::relative_path),
        field("local_copy", &ConflictDto::local_copy),
        field("remote_copy", &ConflictDto::remote_copy),
        field("created_at", &ConflictDto::created_at),
        field("resolved", &ConflictDto::resolved),
        field("local_exists", &ConflictDto::local_exists, Defaulted),
        field("local_size", &ConflictDto::local_size, Defaulted),
        field("local_size_human", &ConflictDto::local_size_human, Defaulted),
        field("local_mtime", &ConflictDto::local_mtime, Defaulted),
        field("remote_exists", &ConflictDto::remote_exists, Defaulted),
        field("remote_size", &ConflictDto::remote_size, Defaulted),
        field("remote_size_human", &ConflictDto::remote_size_human, Defaulted),
        field("remote_mtime", &ConflictDto::remote_mtime, Defaulted),
    };
};

// Both keys are required, so an entry with just a name is refused for its missing `path`.
template <> struct Fields<RootFolderDto> {
    static constexpr std::string_view name = "struct RootFolderDto";
    static constexpr std::tuple list {
        field("name", &RootFolderDto::name),
        field("path", &RootFolderDto::path),
    };
};

// Written only.
template <> struct Fields<DaemonStatus> {
    // Presence stays at `Required` throughout, which matters to a reader but does not change what
    // is written.
    static constexpr std::string_view name = "struct DaemonStatus";
    static constexpr std::tuple list {
        field("app", &DaemonStatus::app),
        field("version", &DaemonStatus::version),
        field("paused", &DaemonStatus::paused),
        field("rclone", &DaemonStatus::rclone),
        field("accounts", &DaemonStatus::accounts),
        field("pins", &DaemonStatus::pins),
        field("pins_bytes", &DaemonStatus::pins_bytes),
        field("pins_bytes_human", &DaemonStatus::pins_bytes_human),
        field("conflicts", &DaemonStatus::conflicts),
        field("mirror_interval_secs", &DaemonStatus::mirror_interval_secs),
        field("sync_progress", &DaemonStatus::sync_progress),
    };
};

} // namespace kestrun_core::status_fields
