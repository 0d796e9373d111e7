#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/guarded.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/core/resolve.hpp"
#include "kestrun/core/result.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/core/status.hpp"
#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/mount.hpp"
#include "mirror/cancel.hpp"
#include "mirror/conflicts.hpp"
#include "mirror/cycle.hpp"
#include "mirror/engine.hpp"
#include "mirror/progress.hpp"
#include "purge_check.hpp"
#include "root_folders.hpp"

// The service program's one service object: paths, configuration, its own state-database connection,
// the located rclone, the mounts it holds, each account's last error and the mirror engine's state
// (mirror/engine.hpp), which it lends to the engine's functions.
//
// Lock order: the service mutex (SharedService) first, then the progress lock (SharedProgress), never the
// reverse. Transfers hold only the progress lock, so progress stays readable and writable while the
// service is busy; a transfer never takes the service mutex.
namespace kestrun_cloud_syncd {

using mirror::CycleRequest;
using mirror::ProgressMap;
using mirror::SharedProgress;

class SyncService;
struct RootFolderRequest;
using SharedService = std::shared_ptr<kestrun_core::Guarded<SyncService, kestrun_core::FairMutex>>;

class SyncService {
public:
    // Resolves the paths, creates the directories, loads the configuration (moving accounts out of the
    // legacy folder), brands the enabled accounts, sets the message language, opens the state database,
    // settles noise conflicts and locates rclone (asking its version as `probe` says). Only the paths,
    // the directories, the configuration and the database can make it fail.
    [[nodiscard]] static kestrun_core::Result<SyncService> open(
        kestrun_rclone::VersionProbe probe = kestrun_rclone::VersionProbe::Run);
    // The same from the paths, configuration and database a command's start already has: each file is
    // read once per command.
    [[nodiscard]] static kestrun_core::Result<SyncService> open(kestrun_rclone::VersionProbe probe,
        kestrun_core::AppPaths paths, kestrun_core::AppConfig config, kestrun_core::AppState state);

    SyncService(SyncService&&) noexcept = default;
    SyncService& operator=(SyncService&&) noexcept = default;
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;
    ~SyncService() = default;

    // The service behind its mutex.
    [[nodiscard]] static SharedService share(SyncService service);

    // The rclone located at opening; it is never looked for again.
    [[nodiscard]] kestrun_core::Result<kestrun_rclone::RcloneBinary> rclone() const;

    // What the service holds. The operations below keep these consistent; the accessors that give
    // write access are for the few callers that change one thing and log it themselves.
    [[nodiscard]] const kestrun_core::AppPaths& paths() const { return paths_; }
    [[nodiscard]] const kestrun_core::AppConfig& config() const { return config_; }
    // The configuration to change in place; the caller saves it when the change is meant to last.
    [[nodiscard]] kestrun_core::AppConfig& mutable_config() { return config_; }
    // The service's own state-database connection.
    [[nodiscard]] kestrun_core::AppState& state() { return state_; }
    [[nodiscard]] const kestrun_core::AppState& state() const { return state_; }
    [[nodiscard]] const std::map<std::string, kestrun_rclone::MountHandle>& mounts() const { return mounts_; }
    [[nodiscard]] const std::map<std::string, std::string>& last_errors() const { return last_errors_; }
    void set_last_error(const std::string& account_id, std::string message);
    void clear_last_error(const std::string& account_id);
    // The live progress, also reachable without the service mutex through a copy of the handle.
    [[nodiscard]] const SharedProgress& progress() const { return engine_.progress; }
    // The accounts whose mirror cycle runs.
    [[nodiscard]] const std::set<std::string>& running_cycles() const { return engine_.running_cycles; }
    // What the mirror engine works on, lent for as long as the caller holds the service mutex.
    [[nodiscard]] mirror::EngineContext engine_context();
    // Kept in memory only: a service always starts unpaused.
    [[nodiscard]] bool paused() const { return paused_; }
    void set_paused(bool paused) { paused_ = paused; }

    // Status texts.
    [[nodiscard]] kestrun_core::Result<std::string> status_json() const;
    [[nodiscard]] kestrun_core::Result<std::string> accounts_json() const;
    [[nodiscard]] std::vector<kestrun_core::AccountStatus> account_statuses() const;
    [[nodiscard]] kestrun_core::Result<std::vector<kestrun_core::PinStatusDto>> pin_dtos(
        const std::optional<std::string>& account_id) const;
    [[nodiscard]] kestrun_core::Result<std::string> pins_json(
        const std::optional<std::string>& account_id) const;
    // Replaces the configuration with the file's; a failure leaves everything as it was.
    [[nodiscard]] kestrun_core::Result<void> reload_config();

    // Accounts and mounts.
    // The id of the account the configuration keeps: a new one, or the existing account of that remote.
    [[nodiscard]] kestrun_core::Result<std::string> add_account(
        kestrun_core::Provider provider, const std::string& remote);
    // Removing accounts (account_removal.cpp). A file of the account's folder is deleted only when the
    // cloud, listed for the removal, holds that same version now; every other file stays, and the event
    // says how many and where. When the cloud cannot be listed the account still goes, no file is
    // deleted, and the result is an error saying so.
    // These two list the cloud themselves: with the service behind its mutex, use the _shared forms,
    // which let the mutex go while rclone lists.
    // With IndexRows::Keep the account's index rows stay for the caller to remove once it has let the
    // service mutex go (remove_account_shared does).
    [[nodiscard]] kestrun_core::Result<void> remove_account_purge(const std::string& account_id,
        bool purge_local,
        kestrun_core::AppState::IndexRows index = kestrun_core::AppState::IndexRows::Remove);
    // The whole removal, with its local files: the service mutex is let go while the cloud is listed
    // and before the account's index rows, which may be many, leave through a connection of its own.
    // Rows of a removed account are read by nothing, so a service ended before they went leaves only
    // unused rows behind.
    [[nodiscard]] static kestrun_core::Result<void> remove_account_shared(
        const SharedService& service, const std::string& account_id);
    [[nodiscard]] kestrun_core::Result<void> purge_all_local_data();
    [[nodiscard]] static kestrun_core::Result<void> purge_all_shared(const SharedService& service);
    [[nodiscard]] kestrun_core::Result<void> mount_account(const std::string& account_id);
    [[nodiscard]] kestrun_core::Result<void> unmount_account(const std::string& account_id);
    // Prepares the mirror of every enabled account again; failures become last errors.
    void remount_enabled();

    // Serve loop only, with the service mutex held.
    // Drops every held mount whose rclone has exited or whose folder is no longer a mount point: its
    // row, a notification and the account's last error. Never fails.
    void health_check_mounts();
    // Releases every held mount at shutdown; a failure is logged and the next one still released.
    void unmount_all();

    // Pins, folder selection and local paths.
    [[nodiscard]] kestrun_core::Result<void> pin_path(
        const std::string& account_id, std::string_view remote_path);
    // Never deletes a local file, whatever delete_local says.
    [[nodiscard]] kestrun_core::Result<void> unpin_path(
        const std::string& account_id, std::string_view remote_path, bool delete_local);
    // Stores and saves the selection, then removes the index rows outside it and logs the change, all
    // with the service mutex held.
    [[nodiscard]] kestrun_core::Result<void> set_sync_folders(
        const std::string& account_id, bool sync_all, const std::vector<std::string>& folders);
    // The same change, holding the service mutex only while the selection is stored and saved: the
    // rows outside it leave afterwards, in one transaction through a connection of its own. A cycle
    // that starts in between copies the new selection and ignores (and drops) rows outside it; a
    // service ended before they went leaves them for the next cycle of the account, or the next
    // change of its selection, to drop. Changes of selections are taken one at a time, so a widened
    // selection never loses rows to a narrower one stored before it.
    [[nodiscard]] static kestrun_core::Result<void> set_sync_folders_shared(const SharedService& service,
        const std::string& account_id, bool sync_all, const std::vector<std::string>& folders);
    [[nodiscard]] kestrun_core::Result<std::string> get_sync_folders_json(
        const std::string& account_id) const;
    // The first step of the root-folder listing, taken with the service mutex held.
    [[nodiscard]] kestrun_core::Result<RootFolderRequest> root_folders_request(
        const std::string& account_id) const;
    // The whole root-folder listing: the mutex is held only while the account and rclone are copied.
    [[nodiscard]] static kestrun_core::Result<std::string> root_folders_json(
        const SharedService& service, const std::string& account_id);
    [[nodiscard]] kestrun_core::PathResolveDto resolve_path(std::string_view local_path) const;
    [[nodiscard]] kestrun_core::PathResolveDto path_dto_for(const kestrun_core::AccountConfig& account,
        const std::string& remote_path, std::string_view kind) const;
    [[nodiscard]] static std::optional<kestrun_core::AccountConfig> account_from_offline_folder(
        const std::vector<kestrun_core::AccountConfig>& accounts, std::string_view name);

    // The mirror engine (src/mirror/), with the caller holding the service mutex for each; each one
    // forwards to the engine function of the same name, which says what it does.
    // Refuses while sync is paused and releases the service's own mount of the account first.
    [[nodiscard]] kestrun_core::Result<void> prepare_mirror(const std::string& account_id);
    [[nodiscard]] kestrun_core::Result<void> stop_mirror(const std::string& account_id);
    [[nodiscard]] kestrun_core::Result<std::filesystem::path> mirror_root_for(
        const std::string& account_id) const;
    void set_progress(const std::string& account_id, kestrun_core::SyncProgress record);
    // Each account's cancel generation, read by transfer workers without the service mutex.
    [[nodiscard]] const mirror::SharedCycleCancels& cycle_cancels() const { return engine_.cancels; }
    // Conflicts (mirror/conflict_service.hpp).
    [[nodiscard]] kestrun_core::Result<void> record_conflict(const std::string& account_id,
        const std::string& remote, const std::string& relative_path, const std::filesystem::path& local_file,
        const std::optional<std::string>& bandwidth_limit);
    [[nodiscard]] kestrun_core::Result<void> resolve_conflict_id(
        std::int64_t conflict_id, kestrun_core::ResolveChoice choice);
    [[nodiscard]] kestrun_core::Result<std::vector<kestrun_core::ConflictDto>> conflict_dtos(
        bool only_open) const;
    [[nodiscard]] kestrun_core::Result<std::string> conflicts_json(bool only_open) const;

private:
    // One removal's steps: what to list (the folder's files are to be deleted), the listing, with the
    // service mutex let go, and the removal itself.
    struct RemovalSource {
        kestrun_core::AccountConfig account;
        std::filesystem::path folder;
        kestrun_core::Result<kestrun_rclone::RcloneBinary> rclone;
        std::vector<kestrun_core::MirrorIndexEntry> rows;
        std::optional<std::string> bandwidth_limit;
    };
    // What the removal saw of the cloud: none when it could not be listed, with the reason.
    struct CloudSeen {
        std::optional<CloudHeldFiles> held;
        std::string failure;
    };
    struct RemovalReport {
        std::string account_id;
        std::filesystem::path folder;
        std::uint64_t kept = 0;
        // Why nothing was deleted, when the cloud could not be listed.
        std::optional<std::string> unlisted;
        // The removal's event text.
        std::string event;
    };
    // Noted before a wipe saves anything.
    struct WipeStart {
        bool existed[2] = {};
        std::vector<std::string> ids;
    };
    [[nodiscard]] kestrun_core::Result<std::optional<RemovalSource>> removal_source(
        const std::string& account_id);
    [[nodiscard]] static CloudSeen look_at_cloud(const RemovalSource& source);
    [[nodiscard]] kestrun_core::Result<RemovalReport> finish_removal(const std::string& account_id,
        bool purge_local, kestrun_core::AppState::IndexRows index, const CloudSeen* seen);
    // The three steps, each given the service by `with` (directly, or under the service mutex).
    template <class WithService>
    [[nodiscard]] static kestrun_core::Result<RemovalReport> remove_in_steps(WithService&& with,
        const std::string& account_id, bool purge_local, kestrun_core::AppState::IndexRows index);
    template <class WithService>
    [[nodiscard]] static kestrun_core::Result<void> purge_in_steps(WithService&& with);
    [[nodiscard]] kestrun_core::Result<void> wipe_after_removals(
        const std::vector<RemovalReport>& reports, const WipeStart& start);
    // Success, or the error saying that the cloud was not listed and nothing was deleted.
    [[nodiscard]] static kestrun_core::Result<void> removal_outcome(const RemovalReport& report);

    // A selection stored and saved whose index rows outside it are still to go.
    struct SelectionChange {
        std::string account_id;
        bool sync_all = true;
        std::vector<std::string> folders;
    };
    [[nodiscard]] kestrun_core::Result<SelectionChange> store_sync_folders(
        const std::string& account_id, bool sync_all, const std::vector<std::string>& folders);
    // Removes the rows outside the selection and logs it, through the given connection.
    [[nodiscard]] static kestrun_core::Result<void> finish_sync_folders(
        kestrun_core::AppState& state, const SelectionChange& change);

    SyncService(kestrun_core::AppPaths paths, kestrun_core::AppConfig config, kestrun_core::AppState state,
        std::optional<kestrun_rclone::RcloneBinary> rclone, std::string rclone_problem);

    kestrun_core::AppPaths paths_;
    kestrun_core::AppConfig config_;
    kestrun_core::AppState state_;
    std::optional<kestrun_rclone::RcloneBinary> rclone_binary_;
    // Why there is no rclone, as every call that needs it says.
    std::string rclone_problem_;
    std::map<std::string, kestrun_rclone::MountHandle> mounts_;
    std::map<std::string, std::string> last_errors_;
    bool paused_ = false;
    mirror::EngineState engine_;
};

// The engine's guarded cycle (mirror/cycle.hpp) on the shared service.
[[nodiscard]] kestrun_core::Result<void> run_mirror_cycle_shared(const SharedService& service,
    const std::string& account_id, CycleRequest request = CycleRequest::Background,
    mirror::CycleOutcome* outcome = nullptr);

// The engine's resolve_conflict_shared (mirror/conflict_service.hpp) on the shared service.
[[nodiscard]] kestrun_core::Result<void> resolve_conflict_shared(
    const SharedService& service, std::int64_t conflict_id, kestrun_core::ResolveChoice choice);

// Every character that is neither a letter nor a digit (any script) becomes "-".
[[nodiscard]] std::string sanitize_folder(std::string_view text);

} // namespace kestrun_cloud_syncd
