#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/state.hpp"

// The JSON records in which the service reports its state, shared by both programs. Every key is
// always written, in declaration order, an absent value as null. Writing never fails: text that is
// not valid UTF-8 is written with U+FFFD in place of the bad bytes.
namespace kestrun_core {

// Compact: no white space at all. Pretty: two-space indentation, no newline at the end.
enum class JsonLayout { Compact, Pretty };

// A provider or sync-mode word of a record. The service writes its own words; a reader keeps the word
// it found, so that a record from a newer service naming something this program does not know still
// reads.
class StatusWord {
public:
    explicit StatusWord(std::string text)
        : text_(std::move(text))
    {
    }
    // "google_drive" or "onedrive", not the form config.toml holds.
    StatusWord(Provider provider); // NOLINT(google-explicit-constructor): the record's own form
    StatusWord(Provider::Value provider) // NOLINT(google-explicit-constructor)
        : StatusWord(Provider(provider))
    {
    }
    StatusWord(SyncMode mode); // NOLINT(google-explicit-constructor): the record's own form
    StatusWord(SyncMode::Value mode) // NOLINT(google-explicit-constructor)
        : StatusWord(SyncMode(mode))
    {
    }

    [[nodiscard]] const std::string& text() const { return text_; }

    bool operator==(const StatusWord&) const = default;

private:
    std::string text_;
};

// The words of a progress record's `phase`, a queue item's `state` and its `action`. The records carry
// them as text (a reader keeps a word it does not know); these are the words the service writes, and
// each converts to and from exactly that text.
enum class SyncPhase : std::uint8_t {
    Scanning,
    Syncing,
    Done,
    Error,
    // Never written by this service, whose mirror deletes nothing; a record naming it still counts as
    // busy, as the reading rule has always said.
    Deleting,
};
enum class QueueState : std::uint8_t { Queued, Active, Done, Error };
enum class QueueAction : std::uint8_t { Scan, Upload, Download };

[[nodiscard]] std::string_view to_text(SyncPhase phase);
[[nodiscard]] std::string_view to_text(QueueState state);
[[nodiscard]] std::string_view to_text(QueueAction action);
// Exact and case-sensitive; none for any other text.
[[nodiscard]] std::optional<SyncPhase> parse_sync_phase(std::string_view text);
[[nodiscard]] std::optional<QueueState> parse_queue_state(std::string_view text);
[[nodiscard]] std::optional<QueueAction> parse_queue_action(std::string_view text);

// Whether an account with a record in this phase is busy: scanning, syncing or deleting. An unknown
// phase is not.
[[nodiscard]] bool is_busy(SyncPhase phase);
[[nodiscard]] bool is_busy(std::string_view phase);

// The state of one configured account.
struct AccountStatus {
    std::string id;
    std::string label;
    StatusWord provider = Provider::GoogleDrive;
    std::string remote;
    std::string mount_path;
    StatusWord sync_mode = SyncMode::Mirrored;
    bool enabled = false;
    bool mounted = false;
    std::optional<std::string> rc_addr;
    std::optional<std::string> last_error;
    std::uint32_t pin_count = 0;
    bool syncing = false;
    double sync_percent = 0.0;
    std::string sync_message;
    bool sync_all = true;
    std::vector<std::string> sync_folders;

    bool operator==(const AccountStatus&) const = default;
};

// One entry of an account's transfer queue.
struct SyncQueueItem {
    std::string path;
    std::string action;
    std::string state;

    bool operator==(const SyncQueueItem&) const = default;
};

[[nodiscard]] SyncQueueItem queue_item(std::string path, QueueAction action, QueueState state);

// The live progress of one account.
struct SyncProgress {
    std::string account_id;
    std::string account_label;
    std::string phase;
    std::string current_file;
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    double percent = 0.0;
    std::string message;
    std::vector<SyncQueueItem> queue;
    // Newest first.
    std::vector<SyncQueueItem> recent;
    // Time text of the end of the last completed cycle; empty when none is recorded.
    std::string last_sync_at;

    bool operator==(const SyncProgress&) const = default;
};

// One offline pin as reported.
struct PinStatusDto {
    std::int64_t id = 0;
    std::string account_id;
    std::string account_label;
    std::string remote_path;
    std::optional<std::string> local_path;
    PinStatus status = PinStatus::Pending;
    std::optional<std::string> error;
    std::uint64_t bytes = 0;
    std::string bytes_human;
    std::string created_at;
    std::optional<std::string> synced_at;
};

// One recorded conflict with the state of its two saved copies.
struct ConflictDto {
    std::int64_t id = 0;
    std::string account_id;
    std::string account_label;
    std::string relative_path;
    std::string local_copy;
    std::string remote_copy;
    std::string created_at;
    bool resolved = false;
    bool local_exists = false;
    std::uint64_t local_size = 0;
    std::string local_size_human;
    // Local time, "%d/%m/%Y %H:%M".
    std::string local_mtime;
    bool remote_exists = false;
    std::uint64_t remote_size = 0;
    std::string remote_size_human;
    std::string remote_mtime;

    bool operator==(const ConflictDto&) const = default;
};

// A top-level folder of a remote, offered for folder selection.
struct RootFolderDto {
    std::string name;
    std::string path;

    bool operator==(const RootFolderDto&) const = default;
};

// The state of the whole service.
struct DaemonStatus {
    std::string app;
    std::string version;
    bool paused = false;
    // The located rclone and its version; none when no rclone was located.
    std::optional<std::string> rclone;
    std::vector<AccountStatus> accounts;
    std::vector<PinStatusDto> pins;
    std::uint64_t pins_bytes = 0;
    std::string pins_bytes_human;
    // The open conflicts.
    std::vector<ConflictDto> conflicts;
    std::uint64_t mirror_interval_secs = 0;
    std::vector<SyncProgress> sync_progress;
};

[[nodiscard]] std::string to_json(const AccountStatus& record, JsonLayout layout);
[[nodiscard]] std::string to_json(const SyncQueueItem& record, JsonLayout layout);
[[nodiscard]] std::string to_json(const SyncProgress& record, JsonLayout layout);
[[nodiscard]] std::string to_json(const PinStatusDto& record, JsonLayout layout);
[[nodiscard]] std::string to_json(const ConflictDto& record, JsonLayout layout);
[[nodiscard]] std::string to_json(const RootFolderDto& record, JsonLayout layout);
[[nodiscard]] std::string to_json(const DaemonStatus& record, JsonLayout layout);

// JSON arrays of records, "[]" when empty.
[[nodiscard]] std::string to_json(const std::vector<AccountStatus>& records, JsonLayout layout);
[[nodiscard]] std::string to_json(const std::vector<SyncProgress>& records, JsonLayout layout);
[[nodiscard]] std::string to_json(const std::vector<PinStatusDto>& records, JsonLayout layout);
[[nodiscard]] std::string to_json(const std::vector<ConflictDto>& records, JsonLayout layout);
[[nodiscard]] std::string to_json(const std::vector<RootFolderDto>& records, JsonLayout layout);

} // namespace kestrun_core
