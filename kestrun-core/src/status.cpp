#include "kestrun/core/status.hpp"

#include "json_text.hpp"

namespace kestrun_core {

namespace json_text {

    std::string dump(const Json& value, JsonLayout layout)
    {
        const int indent = layout == JsonLayout::Pretty ? 2 : -1;
        try {
            return value.dump(indent, ' ', false, Json::error_handler_t::replace);
        } catch (const Json::exception&) {
            // Only the strict UTF-8 handler throws; with replacement this cannot happen.
            return "null";
        }
    }

} // namespace json_text

namespace {

    // The status records' word for a provider, which differs from config.toml's "one_drive".
    const char* provider_word(Provider provider)
    {
        switch (provider) {
        case Provider::GoogleDrive:
            return "google_drive";
        case Provider::OneDrive:
            return "onedrive";
        }
        return "google_drive";
    }

} // namespace

StatusWord::StatusWord(Provider provider)
    : text_(provider_word(provider))
{
}

StatusWord::StatusWord(SyncMode mode)
    : text_(mode.text())
{
}

namespace {

    using json_text::Json;
    using json_text::optional_text;

    Json value_of(const AccountStatus& record)
    {
        Json out = Json::object();
        out["id"] = record.id;
        out["label"] = record.label;
        out["provider"] = record.provider.text();
        out["remote"] = record.remote;
        out["mount_path"] = record.mount_path;
        out["sync_mode"] = record.sync_mode.text();
        out["enabled"] = record.enabled;
        out["mounted"] = record.mounted;
        out["rc_addr"] = optional_text(record.rc_addr);
        out["last_error"] = optional_text(record.last_error);
        out["pin_count"] = record.pin_count;
        out["syncing"] = record.syncing;
        out["sync_percent"] = record.sync_percent;
        out["sync_message"] = record.sync_message;
        out["sync_all"] = record.sync_all;
        out["sync_folders"] = Json::array();
        for (const auto& folder : record.sync_folders)
            out["sync_folders"].push_back(folder);
        return out;
    }

    Json value_of(const SyncQueueItem& record)
    {
        Json out = Json::object();
        out["path"] = record.path;
        out["action"] = record.action;
        out["state"] = record.state;
        return out;
    }

    Json value_of(const SyncProgress& record);
    Json value_of(const PinStatusDto& record);
    Json value_of(const ConflictDto& record);
    Json value_of(const RootFolderDto& record);

    template <class Record> Json array_of(const std::vector<Record>& records)
    {
        Json out = Json::array();
        for (const auto& record : records)
            out.push_back(value_of(record));
        return out;
    }

    Json value_of(const SyncProgress& record)
    {
        Json out = Json::object();
        out["account_id"] = record.account_id;
        out["account_label"] = record.account_label;
        out["phase"] = record.phase;
        out["current_file"] = record.current_file;
        out["files_done"] = record.files_done;
        out["files_total"] = record.files_total;
        out["bytes_done"] = record.bytes_done;
        out["bytes_total"] = record.bytes_total;
        out["percent"] = record.percent;
        out["message"] = record.message;
        out["queue"] = array_of(record.queue);
        out["recent"] = array_of(record.recent);
        out["last_sync_at"] = record.last_sync_at;
        return out;
    }

    Json value_of(const PinStatusDto& record)
    {
        Json out = Json::object();
        out["id"] = record.id;
        out["account_id"] = record.account_id;
        out["account_label"] = record.account_label;
        out["remote_path"] = record.remote_path;
        out["local_path"] = optional_text(record.local_path);
        out["status"] = std::string(record.status.text());
        out["error"] = optional_text(record.error);
        out["bytes"] = record.bytes;
        out["bytes_human"] = record.bytes_human;
        out["created_at"] = record.created_at;
        out["synced_at"] = optional_text(record.synced_at);
        return out;
    }

    Json value_of(const ConflictDto& record)
    {
        Json out = Json::object();
        out["id"] = record.id;
        out["account_id"] = record.account_id;
        out["account_label"] = record.account_label;
        out["relative_path"] = record.relative_path;
        out["local_copy"] = record.local_copy;
        out["remote_copy"] = record.remote_copy;
        out["created_at"] = record.created_at;
        out["resolved"] = record.resolved;
        out["local_exists"] = record.local_exists;
        out["local_size"] = record.local_size;
        out["local_size_human"] = record.local_size_human;
        out["local_mtime"] = record.local_mtime;
        out["remote_exists"] = record.remote_exists;
        out["remote_size"] = record.remote_size;
        out["remote_size_human"] = record.remote_size_human;
        out["remote_mtime"] = record.remote_mtime;
        return out;
    }

    Json value_of(const RootFolderDto& record)
    {
        Json out = Json::object();
        out["name"] = record.name;
        out["path"] = record.path;
        return out;
    }

    Json value_of(const DaemonStatus& record)
    {
        Json out = Json::object();
        out["app"] = record.app;
        out["version"] = record.version;
        out["paused"] = record.paused;
        out["rclone"] = optional_text(record.rclone);
        out["accounts"] = array_of(record.accounts);
        out["pins"] = array_of(record.pins);
        out["pins_bytes"] = record.pins_bytes;
        out["pins_bytes_human"] = record.pins_bytes_human;
        out["conflicts"] = array_of(record.conflicts);
        out["mirror_interval_secs"] = record.mirror_interval_secs;
        out["sync_progress"] = array_of(record.sync_progress);
        return out;
    }

} // namespace

std::string to_json(const AccountStatus& record, JsonLayout layout)
{
    return json_text::dump(value_of(record), layout);
}

std::string to_json(const SyncQueueItem& record, JsonLayout layout)
{
    return json_text::dump(value_of(record), layout);
}

std::string to_json(const SyncProgress& record, JsonLayout layout)
{
    return json_text::dump(value_of(record), layout);
}

std::string to_json(const PinStatusDto& record, JsonLayout layout)
{
    return json_text::dump(value_of(record), layout);
}

std::string to_json(const ConflictDto& record, JsonLayout layout)
{
    return json_text::dump(value_of(record), layout);
}

std::string to_json(const RootFolderDto& record, JsonLayout layout)
{
    return json_text::dump(value_of(record), layout);
}

std::string to_json(const DaemonStatus& record, JsonLayout layout)
{
    return json_text::dump(value_of(record), layout);
}

std::string to_json(const std::vector<AccountStatus>& records, JsonLayout layout)
{
    return json_text::dump(array_of(records), layout);
}

std::string to_json(const std::vector<SyncProgress>& records, JsonLayout layout)
{
    return json_text::dump(array_of(records), layout);
}

std::string to_json(const std::vector<PinStatusDto>& records, JsonLayout layout)
{
    return json_text::dump(array_of(records), layout);
}

std::string to_json(const std::vector<ConflictDto>& records, JsonLayout layout)
{
    return json_text::dump(array_of(records), layout);
}

std::string to_json(const std::vector<RootFolderDto>& records, JsonLayout layout)
{
    return json_text::dump(array_of(records), layout);
}

} // namespace kestrun_core
