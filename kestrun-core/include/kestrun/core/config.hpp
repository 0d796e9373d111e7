#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/core/error.hpp"
#include "kestrun/core/paths.hpp"

// config.toml: the linked accounts and the global preferences, read and written whole by both programs.
namespace kestrun_core {

// Which cloud service an account belongs to. Used like an enumeration (Provider::OneDrive, switch).
class Provider {
public:
    enum Value : std::uint8_t { GoogleDrive = 0, OneDrive = 1 };

    constexpr Provider(Value value) // NOLINT(google-explicit-constructor): stands in for the enumerator
        : value_(value)
    {
    }
    constexpr operator Value() const { return value_; } // NOLINT(google-explicit-constructor)

    // A provider named by a user or a client: exact, case-sensitive, no trimming.
    [[nodiscard]] static std::optional<Provider> parse(std::string_view text);
    // The form read from config.toml, which also accepts the old "onedrive".
    [[nodiscard]] static std::optional<Provider> from_config_text(std::string_view text);

    // "google_drive" or "one_drive", as config.toml holds it.
    [[nodiscard]] std::string_view config_text() const;
    // "GoogleDrive" or "OneDrive", as log fields show it.
    [[nodiscard]] std::string_view log_text() const;
    [[nodiscard]] std::string_view default_label() const;
    [[nodiscard]] std::string_view default_remote() const;

private:
    Value value_;
};

// How an account is synchronised; only Mirrored is acted on.
class SyncMode {
public:
    enum Value : std::uint8_t { OnlineOnly = 0, Hybrid = 1, Mirrored = 2 };

    constexpr SyncMode(Value value) // NOLINT(google-explicit-constructor): stands in for the enumerator
        : value_(value)
    {
    }
    constexpr operator Value() const { return value_; } // NOLINT(google-explicit-constructor)

    // Exact and case-sensitive: "online_only", "hybrid", "mirrored".
    [[nodiscard]] static std::optional<SyncMode> parse(std::string_view text);
    [[nodiscard]] std::string_view text() const;

private:
    Value value_;
};

// Whether a remote path lies in the chosen part of an account: everything when sync_all, else the
// top level and the chosen top-level folders (ASCII letters in any case). The Personal Vault never is.
[[nodiscard]] bool path_in_sync_scope(
    std::string_view remote_path, bool sync_all, const std::vector<std::string>& sync_folders);

// The locale setting's default: follow the environment.
[[nodiscard]] std::string default_locale();

// One linked cloud account. A record read without `enabled` is enabled; create() makes a disabled one.
struct AccountConfig {
    std::string id;
    Provider provider = Provider::GoogleDrive;
    std::string rclone_remote;
    std::string label;
    std::filesystem::path mount_path;
    SyncMode sync_mode = SyncMode::Mirrored;
    bool enabled = true;
    bool sync_all = true;
    std::vector<std::string> sync_folders;
    bool initial_mirror_done = false;

    // A new account with a random UUID v4 as id and the provider's remote name and label; disabled.
    [[nodiscard]] static AccountConfig create(Provider provider, std::filesystem::path mount_path);

    [[nodiscard]] bool in_sync_scope(std::string_view remote_path) const
    {
        return path_in_sync_scope(remote_path, sync_all, sync_folders);
    }

    bool operator==(const AccountConfig&) const = default;
};

struct ConfigSaved;

// The whole configuration file. A default-built record holds the defaults.
struct AppConfig {
    std::vector<AccountConfig> accounts;
    std::optional<std::filesystem::path> rclone_path;
    bool autostart = true;
    std::optional<std::string> bandwidth_limit;
    std::uint64_t mirror_interval_secs = 120;
    std::string locale = default_locale();
    std::uint64_t mount_timeout_secs = 20;
    bool check_updates = true;
    std::optional<std::string> dismissed_update_version;

    // The record used when there is no file.
    [[nodiscard]] static AppConfig defaults() { return {}; }

    // Reads config.toml from the configuration directory. No file: the defaults, and nothing is created.
    // A file that cannot be read or is not UTF-8 is an Io error; bad content is a Config error.
    [[nodiscard]] static CoreResult<AppConfig> load(const AppPaths& paths);

    // Writes the whole record over config.toml (mode 0600) through a temporary file in the same folder,
    // so a crash or a full disk leaves the previous file whole. A value that cannot be written is a
    // ConfigSerialize error and leaves the file untouched. Creates the application folders first.
    // A file there that cannot be read is kept first as config.toml.bad-<UTC time>; when it cannot be
    // kept, the save fails and the file stays as it is. Takes the file's lock (see save_change) for the
    // write, but writes this record whole: a program that changes one thing calls save_change.
    [[nodiscard]] CoreResult<void> save(const AppPaths& paths) const;

    // Applies `change` to this record and to config.toml as it is now, and saves the latter: only this
    // change reaches the file, never the rest of a copy loaded earlier, so every program saving side
    // by side keeps the others' changes. The read, the change and the rename happen under an advisory
    // lock on config.toml.lock beside the file. A file that cannot be read is kept aside as
    // config.toml.bad-<UTC time> (the result says where) and this record, changed, is written in its
    // place. The change runs twice (here and on the file's record), so it must name what it changes
    // (an account by id, a key) rather than copy from this record. Nothing is written on failure.
    [[nodiscard]] CoreResult<ConfigSaved> save_change(
        const AppPaths& paths, const std::function<void(AppConfig&)>& change);

    // As save_change for a program that keeps no running record: reads the file afresh under the lock,
    // applies `change` and saves it, giving the record saved. A file that cannot be read fails the call
    // and stays as it is.
    [[nodiscard]] static CoreResult<AppConfig> update_file(
        const AppPaths& paths, const std::function<void(AppConfig&)>& change);

    // The first account with this id / remote name (exact bytes), or nullptr.
    [[nodiscard]] const AccountConfig* account_by_id(std::string_view id) const;
    [[nodiscard]] AccountConfig* account_by_id(std::string_view id);
    [[nodiscard]] const AccountConfig* account_by_remote(std::string_view remote) const;
    [[nodiscard]] AccountConfig* account_by_remote(std::string_view remote);

    // Adds the account, or merges it into the first entry with the same id or remote name: that entry
    // takes the new provider, remote, label and folder and keeps its own id, mode, switch, folder
    // choice and initial-copy flag.
    void upsert_account(AccountConfig account);

    // Removes every account with this id; true when one was removed.
    bool remove_account(std::string_view id);

    bool operator==(const AppConfig&) const = default;
};

// What a save_change wrote, and what it set aside.
struct ConfigSaved {
    // The record now in the file.
    AppConfig file;
    // Where a config.toml that could not be read was kept before it was written over; none when the
    // file read well (or there was none).
    std::optional<std::filesystem::path> kept_aside;
};

} // namespace kestrun_core
