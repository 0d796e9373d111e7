/*
 * Implements the service object that ties configuration, state store, rclone binary, live mounts
 * and last errors together, and answers the queries about accounts, pins, conflicts and paths.
 * Opening it repairs stored folders and looks for rclone, whose absence is kept as an error text
 * for the calls that need it. Changes to accounts go through save_config_change, and mirror and
 * conflict work is passed on with a context built from the members. Callers share the object
 * behind one mutex; set_sync_folders_shared and root_folders_json hold it just long enough to copy
 * what they need, then do the slow part without it.
 */
#include "service.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <glib.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "config_change.hpp"
#include "kestrun/core/folder_brand.hpp"
#include "kestrun/core/i18n.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/onedrive.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/proc.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/core/version.hpp"
#include "kestrun/rclone/mount.hpp"
#include "kestrun/rclone/run.hpp"
#include "mirror/conflict_service.hpp"
#include "mirror/entry.hpp"
#include "mirror/local_path.hpp"
#include "mount_setup.hpp"
#include "notify.hpp"
#include "path_parts.hpp"
#include "path_resolve.hpp"
#include "text_util.hpp"

namespace kestrun_cloud_syncd {

namespace fs = std::filesystem;
namespace log = kestrun_core::log;
using kestrun_core::AccountConfig;
using kestrun_core::Error;
using kestrun_core::Result;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::service";
    constexpr std::string_view kMirrorTarget = "kestrun_cloud_syncd::mirror";
    constexpr std::string_view kNoRclone = "rclone não encontrado — instale com: sudo apt install rclone";
    constexpr std::string_view kUnmountAfterFailure = "falha ao desmontar após falha ao registrar a montagem";
    constexpr std::string_view kAppName = "Quillmere";

    [[nodiscard]] fs::path default_folder(
        const kestrun_core::AppPaths& paths, kestrun_core::Provider provider)
    {
        // Every provider other than OneDrive gets the Google Drive folder, so a new provider needs
        // its own case here.
        return provider == kestrun_core::Provider::OneDrive ? paths.onedrive_mount()
                                                            : paths.google_drive_mount();
    }

    // Remote path text of path components, invalid UTF-8 replaced, in normal form.
    [[nodiscard]] std::string remote_text(const std::vector<fs::path>& parts)
    {
        std::string text;
        for (const auto& part : parts) {
            if (!text.empty())
                text += '/';
            text += part.string();
        }
        // The parts are joined before cleaning, so the UTF-8 repair and the normal form apply to
        // the whole path, in the form that pins and conflicts are compared with.
        return kestrun_core::normalize_remote_path(kestrun_core::to_valid_utf8(text));
    }

    // The size of a pinned folder inside the account's folder, reached only through real folders: a
    // link on the way (or a pinned link) measures nothing, so a pin never reports what lies outside.
    [[nodiscard]] std::uint64_t pinned_bytes(const fs::path& root, const fs::path& local)
    {
        // This step works on the text alone and touches no disk: root /a with local /a/b/c gives
        // "b/c". A result of "." is the root itself, which is measured whole.
        const std::string relative = local.lexically_relative(root).generic_string();
        if (relative.empty() || relative == ".")
            return kestrun_core::dir_size_bytes(root);
        const auto safe = mirror::safe_local_path(
            root, relative, mirror::TargetKind::Folder, mirror::MissingFolders::Refuse);
        return safe ? kestrun_core::dir_size_bytes(safe->path) : 0;
    }

    constexpr const char* kMountDied = "mount process exited unexpectedly";

    // A stopped rclone answers nothing: every look at its folder would wait for it.
    [[nodiscard]] bool server_stopped(std::uint32_t pid)
    {
        if (pid == 0)
            return false;
        // On Linux, T marks a process stopped by a signal and t one stopped by a tracer. A process
        // whose state cannot be read counts as not stopped, which leaves the verdict to the
        // caller's other tests.
        const auto stat = kestrun_core::proc::stat_of(kestrun_core::proc::dir_of(static_cast<pid_t>(pid)));
        return stat && (stat->state == 'T' || stat->state == 't');
    }

} // namespace

// Replaces each character that is not a letter or digit with one dash, without merging runs: "Work
// (new)" becomes "Work--new-". Letters are judged by Unicode, so accented ones stay.
// account_from_offline_folder compares folder names with this result, so a change here stops
// existing folders from matching by their full name.
std::string sanitize_folder(std::string_view text)
{
    std::string out;
    const char* cursor = text.data();
    const char* const end = text.data() + text.size();
    while (cursor < end) {
        const gunichar character = g_utf8_get_char_validated(cursor, end - cursor);
        // GLib returns -1 for an invalid sequence and -2 for one cut short. Moving on by a single
        // byte matters here: g_utf8_next_char goes by the lead byte alone and could carry the
        // cursor past the end of the text.
        if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2)) {
            out += '-';
            ++cursor;
            continue;
        }
        const char* next = g_utf8_next_char(cursor);
        if (g_unichar_isalnum(character))
            out.append(cursor, next);
        else
            out += '-';
        cursor = next;
    }
    return out;
}

// --- Opening, state and status ---

SyncService::SyncService(kestrun_core::AppPaths paths, kestrun_core::AppConfig config,
    kestrun_core::AppState state, std::optional<kestrun_rclone::RcloneBinary> rclone,
    std::string rclone_problem)
    : paths_(std::move(paths))
    , config_(std::move(config))
    , state_(std::move(state))
    , rclone_binary_(std::move(rclone))
    , rclone_problem_(std::move(rclone_problem))
{
}

// The first step that fails ends the opening with its error. The directories are made before the
// config and the state store are opened, so both find their place on disk.
Result<SyncService> SyncService::open(kestrun_rclone::VersionProbe probe)
{
    auto paths = KR_TRY(kestrun_core::AppPaths::resolve());
    KR_TRY(paths.ensure_dirs());
    auto config = KR_TRY(kestrun_core::AppConfig::load(paths));
    auto state = KR_TRY(kestrun_core::AppState::open(paths));
    return open(probe, std::move(paths), std::move(config), std::move(state));
}

// Brings an already loaded config and state into line before the service is built from them. No
// step in here fails the opening: trouble with saving, icons, old conflicts or rclone is reported
// and the service still comes up. The arguments are moved into the object at the very end, because
// every step before that still works on them.
Result<SyncService> SyncService::open(kestrun_rclone::VersionProbe probe, kestrun_core::AppPaths paths,
    kestrun_core::AppConfig config, kestrun_core::AppState state)
{

    // Applied to the file as it is when saved too: a one-shot command opening this object saves the
    // new folders only, over whatever another program saved since this load.
    const auto repoint = [&paths](kestrun_core::AppConfig& record) {
        bool repointed = false;
        for (auto& account : record.accounts) {
            const fs::path wanted = default_folder(paths, account.provider);
            // Only a folder below the program's own root is moved; one anywhere else is kept as it
            // is. An account already at its default folder does not count as a change.
            if (!same_path(account.mount_path, wanted)
                && components_under(account.mount_path, paths.app_root())) {
                account.mount_path = wanted;
                repointed = true;
            }
        }
        return repointed;
    };
    // The trial runs on a copy and just answers whether any account would move, so a config that
    // is already right is not written again at each start.
    if (kestrun_core::AppConfig trial = config; repoint(trial))
        kestrun_core::discard(
            save_config_change(
                config, paths, [&](kestrun_core::AppConfig& record) { static_cast<void>(repoint(record)); }),
            kTarget, "falha ao salvar as novas pastas das contas; valem em memória mesmo assim");

    for (const auto& account : config.accounts)
        if (account.enabled)
            kestrun_core::discard(kestrun_core::prepare_cloud_folder(
                                      paths, account.provider, kestrun_core::IconRefresh::WhenChanged),
                kTarget, "falha ao preparar a pasta da nuvem; a conta segue sem o ícone");

    kestrun_core::i18n::init_from_config(config.locale);

    if (auto dismissed = state.dismiss_noise_conflicts(); !dismissed)
        log::warn(
            kTarget, "falha ao limpar conflitos de metadados", { { "error", Error(dismissed.error()) } });
    else if (*dismissed > 0)
        log::info(kTarget, "conflitos de metadados locais descartados", { { "count", *dismissed } });

    // Either binary is filled or problem gets the text that rclone() later returns as its error. A
    // missing rclone therefore stops the operations that need it, not the service.
    std::optional<kestrun_rclone::RcloneBinary> binary;
    std::string problem;
    if (auto found = kestrun_rclone::find_rclone(config, probe); found) {
        log::info(
            kTarget, "rclone ok", { { "rclone", found->path.string() }, { "version", found->version } });
        binary = std::move(*found);
    } else {
        log::warn(kTarget, "rclone indisponível — sync falhará até instalar",
            { { "error", Error(found.error()) } });
        problem = kestrun_rclone::unusable_rclone_text(config.rclone_path, found.error(), kNoRclone);
    }

    return SyncService(
        std::move(paths), std::move(config), std::move(state), std::move(binary), std::move(problem));
}

// The service passed in is moved into the guarded object and used up, so pointers into its
// accounts must be looked up again through lock().
SharedService SyncService::share(SyncService service)
{
    return std::make_shared<kestrun_core::Guarded<SyncService, kestrun_core::FairMutex>>(std::move(service));
}

// Each account has one message: a newer one replaces the older, and account_statuses shows it
// until it is cleared.
void SyncService::set_last_error(const std::string& account_id, std::string message)
{
    last_errors_.insert_or_assign(account_id, std::move(message));
}

void SyncService::clear_last_error(const std::string& account_id)
{
    last_errors_.erase(account_id);
}

// Hands out a copy, which a caller can go on using after releasing the service mutex, as
// list_root_folders does. Without a binary the error is the reason found at opening, or the
// general install hint when no reason was given.
Result<kestrun_rclone::RcloneBinary> SyncService::rclone() const
{
    if (!rclone_binary_)
        return fail(rclone_problem_.empty() ? std::string(kNoRclone) : rclone_problem_);
    return *rclone_binary_;
}

// The result of rclone() goes in as it is, error included, so a missing binary does not keep the
// context from being built.
mirror::EngineContext SyncService::engine_context()
{
    return { paths_, config_, state_, rclone(), last_errors_, paused_, engine_ };
}

std::vector<kestrun_core::AccountStatus> SyncService::account_statuses() const
{
    std::vector<kestrun_core::AccountStatus> statuses;
    statuses.reserve(config_.accounts.size());
    const std::optional<std::string> kept = config_kept_aside();
    for (const auto& account : config_.accounts) {
        std::optional<kestrun_core::SyncProgress> record;
        {
            // The progress map has a lock of its own, apart from the service mutex. It is held
            // just long enough to copy one record, and the status is filled from that copy.
            auto map = engine_.progress->lock();
            if (auto found = map->find(account.id); found != map->end())
                record = found->second;
        }
        kestrun_core::AccountStatus status;
        status.id = account.id;
        status.label = account.label;
        status.provider = account.provider;
        status.remote = account.rclone_remote;
        status.mount_path = account.mount_path.string();
        status.sync_mode = account.sync_mode;
        status.enabled = account.enabled;
        // This says that the account is switched on as a mirror, not that a process serves its
        // folder: mounts_ plays no part in it.
        status.mounted = account.enabled && account.sync_mode == kestrun_core::SyncMode::Mirrored;
        if (auto error = last_errors_.find(account.id); error != last_errors_.end())
            status.last_error = error->second;
        // Where the user's unreadable file went is shown where the desktop shows each account's trouble,
        // until a reload reads a good file again.
        if (kept)
            status.last_error = status.last_error ? *kept + "\n" + *status.last_error : *kept;
        // A count that cannot be read shows as 0, so one failed query does not cost the user the
        // whole status.
        status.pin_count = state_.pin_count(account.id).value_or(0);
        // An account without a progress record keeps the default values of these three fields.
        if (record) {
            status.syncing = kestrun_core::is_busy(record->phase);
            status.sync_percent = record->percent;
            status.sync_message = record->message;
        }
        status.sync_all = account.sync_all;
        status.sync_folders = account.sync_folders;
        statuses.push_back(std::move(status));
    }
    return statuses;
}

Result<std::string> SyncService::accounts_json() const
{
    return kestrun_core::to_json(account_statuses(), kestrun_core::JsonLayout::Pretty);
}

// Without an account id the pins of all accounts are listed, which is how status_json calls it.
// Sizes are those stored with the pin; nothing is measured here, so the call does not walk any
// folder.
Result<std::vector<kestrun_core::PinStatusDto>> SyncService::pin_dtos(
    const std::optional<std::string>& account_id) const
{
    const auto rows = KR_TRY(state_.list_pins(account_id));
    std::vector<kestrun_core::PinStatusDto> dtos;
    dtos.reserve(rows.size());
    for (const auto& row : rows) {
        kestrun_core::PinStatusDto dto;
        dto.id = row.id;
        dto.account_id = row.account_id;
        const AccountConfig* account = config_.account_by_id(row.account_id);
        // A pin can outlast its account in the config; its id then stands in for the label.
        dto.account_label = account ? account->label : row.account_id;
        dto.remote_path = row.remote_path;
        dto.local_path = row.local_path;
        dto.status = row.status;
        dto.error = row.error;
        dto.bytes = row.bytes;
        dto.bytes_human = kestrun_core::format_bytes(row.bytes);
        dto.created_at = kestrun_core::format_time(row.created_at);
        if (row.synced_at)
            dto.synced_at = kestrun_core::format_time(*row.synced_at);
        dtos.push_back(std::move(dto));
    }
    return dtos;
}

Result<std::string> SyncService::pins_json(const std::optional<std::string>& account_id) const
{
    const auto dtos = KR_TRY(pin_dtos(account_id));
    return kestrun_core::to_json(dtos, kestrun_core::JsonLayout::Pretty);
}

// Collects everything into one object and stays useful when a part is missing: pins or conflicts
// that cannot be read become empty lists, and without rclone its field is left unset. Callers that
// must tell "none" from "could not be read" need pins_json or conflicts_json, which return the
// error.
Result<std::string> SyncService::status_json() const
{
    kestrun_core::DaemonStatus status;
    status.app = kAppName;
    status.version = kestrun_core::kVersion;
    status.paused = paused_;
    if (rclone_binary_)
        status.rclone = fmt::format("{} ({})", rclone_binary_->path.string(), rclone_binary_->version);
    status.accounts = account_statuses();
    status.pins = pin_dtos(std::nullopt).value_or(std::vector<kestrun_core::PinStatusDto> {});
    for (const auto& pin : status.pins)
        status.pins_bytes += pin.bytes;
    status.pins_bytes_human = kestrun_core::format_bytes(status.pins_bytes);
    status.conflicts = conflict_dtos(true).value_or(std::vector<kestrun_core::ConflictDto> {});
    status.mirror_interval_secs = config_.mirror_interval_secs;
    {
        // The block ends the lock on the progress map before the JSON is built.
        auto map = engine_.progress->lock();
        for (const auto& [id, record] : *map)
            status.sync_progress.push_back(record);
    }
    return kestrun_core::to_json(status, kestrun_core::JsonLayout::Pretty);
}

Result<void> SyncService::reload_config()
{
    // Loading into a local first means that a failed load leaves the config in use untouched. The
    // notice about a file kept aside is dropped only after a good load, since account_statuses
    // shows it until then.
    auto loaded = KR_TRY(kestrun_core::AppConfig::load(paths_));
    config_ = std::move(loaded);
    forget_config_kept_aside();
    log::info(kTarget, fmt::format("config recarregada ({} contas)", config_.accounts.size()));
    return {};
}

// --- Accounts and mounts ---

Result<std::string> SyncService::add_account(kestrun_core::Provider provider, const std::string& remote)
{
    auto record = AccountConfig::create(provider, default_folder(paths_, provider));
    record.rclone_remote = remote;
    KR_TRY(save_config_change(
        config_, paths_, [&record](kestrun_core::AppConfig& current) { current.upsert_account(record); }));
    // An account that already had this remote keeps its own id; that is the one to report.
    std::string kept = record.id;
    if (const AccountConfig* existing = config_.account_by_remote(remote); existing)
        kept = existing->id;
    // The account is already saved at this point, so an error from here means that the event was
    // not recorded, not that the account is missing.
    KR_TRY(state_.log_event(kept, "add_account", "conta adicionada"));
    return kept;
}

// The handle enters mounts_ only once the process runs and both the state row and the event are
// stored. A failure before that undoes what this call started, so a caller may simply try again.
Result<void> SyncService::mount_account(const std::string& account_id)
{
    if (paused_)
        return fail("sync pausado — ResumeSync antes de montar");
    // Mounting twice counts as success and starts no second process.
    if (mounts_.contains(account_id)) {
        log::info(kTarget, "já montado", { { "account_id", account_id } });
        return {};
    }
    // The pointer leads into config_ and lasts only until the accounts there are changed.
    const AccountConfig* account = config_.account_by_id(account_id);
    if (!account)
        return fail(fmt::format("conta não encontrada: {}", account_id));
    if (!account->enabled)
        return fail(fmt::format("conta desabilitada: {}", account_id));
    const auto binary = KR_TRY(rclone());

    auto mounted = binary.mount(mount_options_for(config_, account->rclone_remote, account->mount_path));
    if (!mounted) {
        notify::mount_failed(account->label, mounted.error().display());
        return std::unexpected(Error(mounted.error()));
    }
    auto handle = std::move(*mounted);

    const auto record = mount_record_for(account_id, handle);
    // A mount nobody tracks would keep running until someone finds it by hand: release it on failure.
    if (auto stored = state_.upsert_mount(record); !stored) {
        kestrun_core::discard(std::move(handle).unmount(), kTarget, kUnmountAfterFailure);
        return std::unexpected(Error(stored.error()));
    }
    const auto message = fmt::format(
        "{} -> {} ({})", account->rclone_remote, account->mount_path.string(), handle.rc_addr());
    // By now the row is stored as well, so a failure has two things to take back: the process
    // first, then its row. The caller gets the logging error, whatever becomes of the cleanup.
    if (auto logged = state_.log_event(account_id, "mount", message); !logged) {
        kestrun_core::discard(std::move(handle).unmount(), kTarget, kUnmountAfterFailure);
        kestrun_core::discard(
            state_.remove_mount(account_id), kTarget, "falha ao apagar o registro da montagem desfeita");
        return std::unexpected(Error(logged.error()));
    }
    // A mount that worked ends the error left by an earlier failure or by health_check_mounts.
    last_errors_.erase(account_id);
    mounts_.insert_or_assign(account_id, std::move(handle));
    log::info(kTarget, "mount ativo", { { "account_id", account_id } });
    return {};
}

Result<void> SyncService::unmount_account(const std::string& account_id)
{
    // With a live handle the entry leaves mounts_ before the release, because unmount uses the
    // handle up. If the release fails, the state row is still there, so a second call takes the
    // branch below and tries again by path.
    if (auto held = mounts_.find(account_id); held != mounts_.end()) {
        auto handle = std::move(held->second);
        mounts_.erase(held);
        // The pid has to be read now: the handle is gone after the release, and removing the row
        // needs it.
        const std::uint32_t pid = handle.pid();
        if (auto released = std::move(handle).unmount(); !released)
            return std::unexpected(Error(released.error()));
        static_cast<void>(KR_TRY(remove_own_mount_row(state_, account_id, pid)));
        KR_TRY(state_.log_event(account_id, "unmount", "ok"));
        log::info(kTarget, "desmontado", { { "account_id", account_id } });
        return {};
    }
    // A row without a handle is a mount this object does not hold, such as one recorded by an
    // earlier run. No outcome of the release by path is looked at, so the row goes either way.
    // With neither handle nor row the call fails.
    const auto row = KR_TRY(state_.get_mount(account_id));
    if (row) {
        kestrun_rclone::unmount_path(row->mount_path);
        KR_TRY(state_.remove_mount(account_id));
        return {};
    }
    return fail(fmt::format("conta não está montada: {}", account_id));
}

// Prepares the mirror of each enabled account and mounts nothing itself. One account's failure is
// stored as its last error and the loop goes on. While the service is paused every enabled account
// fails this way, because prepare_mirror refuses.
void SyncService::remount_enabled()
{
    // The ids are copied so that the loop does not walk the accounts while prepare_mirror works
    // with a context made from the same config.
    std::vector<std::string> ids;
    for (const auto& account : config_.accounts)
        if (account.enabled)
            ids.push_back(account.id);
    for (const auto& id : ids) {
        if (auto prepared = prepare_mirror(id); !prepared) {
            log::warn(kTarget, "prepare mirror", { { "account_id", id }, { "error", prepared.error() } });
            last_errors_.insert_or_assign(id, prepared.error().message());
        }
    }
}

// --- The mirror engine ---

Result<void> SyncService::prepare_mirror(const std::string& account_id)
{
    if (paused_)
        return fail("sync pausado");
    // A live mount is taken down before the mirror is prepared. A failed release is reported but
    // does not stop the preparation; unmount_account has dropped the handle from mounts_ by then.
    if (mounts_.contains(account_id))
        kestrun_core::discard(
            unmount_account(account_id), kMirrorTarget, "falha ao desmontar antes do espelho");
    auto context = engine_context();
    return mirror::prepare_mirror(context, account_id);
}

Result<void> SyncService::stop_mirror(const std::string& account_id)
{
    auto context = engine_context();
    return mirror::stop_mirror(context, account_id);
}

Result<fs::path> SyncService::mirror_root_for(const std::string& account_id) const
{
    return mirror::mirror_root_for(config_, account_id);
}

// Writes to the same map that account_statuses and status_json read, which is guarded by its own
// lock.
void SyncService::set_progress(const std::string& account_id, kestrun_core::SyncProgress record)
{
    mirror::set_progress(engine_.progress, account_id, std::move(record));
}

Result<void> SyncService::record_conflict(const std::string& account_id, const std::string& remote,
    const std::string& relative_path, const fs::path& local_file,
    const std::optional<std::string>& bandwidth_limit)
{
    auto context = engine_context();
    return mirror::record_conflict(context, account_id, remote, relative_path, local_file, bandwidth_limit);
}

Result<void> SyncService::resolve_conflict_id(std::int64_t conflict_id, kestrun_core::ResolveChoice choice)
{
    auto context = engine_context();
    return mirror::resolve_conflict_id(context, conflict_id, choice);
}

Result<std::vector<kestrun_core::ConflictDto>> SyncService::conflict_dtos(bool only_open) const
{
    return mirror::conflict_dtos(config_, state_, only_open);
}

Result<std::string> SyncService::conflicts_json(bool only_open) const
{
    return mirror::conflicts_json(config_, state_, only_open);
}

Result<void> run_mirror_cycle_shared(const SharedService& service, const std::string& account_id,
    CycleRequest request, mirror::CycleOutcome* outcome)
{
    return mirror::run_mirror_cycle_shared(service, account_id, request, outcome);
}

// Receives the shared service, not a locked one, which leaves it to the mirror code when to hold
// the mutex. resolve_conflict_id instead works on an object its caller already has in hand.
Result<void> resolve_conflict_shared(
    const SharedService& service, std::int64_t conflict_id, kestrun_core::ResolveChoice choice)
{
    return mirror::resolve_conflict_shared(service, conflict_id, choice);
}

// --- Pins, folder selection and local paths ---

Result<void> SyncService::pin_path(const std::string& account_id, std::string_view remote_path)
{
    if (paused_)
        return fail("sync pausado — ResumeSync antes de pin");
    const AccountConfig* account = config_.account_by_id(account_id);
    if (!account)
        return fail(fmt::format("conta não encontrada: {}", account_id));
    // The normal form is what gets checked, stored and later looked up by unpin_path, so
    // differently written forms of one path meet in the same pin.
    const std::string normal = kestrun_core::normalize_remote_path(remote_path);
    // The root pins the whole folder; any other path must stay inside it, or the pin would record (and
    // measure) some other folder as the mirror of this one.
    if (!normal.empty() && !kestrun_core::is_safe_relative_path(normal))
        return fail("caminho remoto recusado (travessia): " + kestrun_core::quote_text(normal));
    const fs::path local = kestrun_core::pin_local_path(account->mount_path, normal);
    // A mounted folder is not measured: its server may be stopped or cut off, and the walk would wait
    // on it for good.
    std::uint64_t bytes = 0;
    if (kestrun_rclone::in_mount_table(account->mount_path))
        log::info(
            kTarget, "pasta montada; o tamanho do pin não é medido", { { "path", account->mount_path } });
    else
        bytes = pinned_bytes(account->mount_path, local);
    // The first call makes sure the row exists, the second adds the size and clears any error. The
    // pin is Ready at once because nothing is transferred here. For a mounted folder the stored
    // size is 0, meaning not measured.
    KR_TRY(state_.upsert_pin(account_id, normal, local, kestrun_core::PinStatus::Ready));
    KR_TRY(state_.update_pin_result(account_id, normal, kestrun_core::PinStatus::Ready, bytes, std::nullopt));
    KR_TRY(state_.log_event(account_id, "pin", fmt::format("{} (espelho local)", normal)));
    return {};
}

Result<void> SyncService::unpin_path(
    const std::string& account_id, std::string_view remote_path, bool delete_local)
{
    static_cast<void>(delete_local); // unpinning never deletes a local file
    const std::string normal = kestrun_core::normalize_remote_path(remote_path);
    // Looking the pin up first turns an unknown path into an error instead of a removal that
    // silently does nothing.
    const auto pin = KR_TRY(state_.get_pin(account_id, normal));
    if (!pin)
        return fail(fmt::format("pin não encontrado: {}:{}", account_id, normal));
    KR_TRY(state_.remove_pin(account_id, normal));
    KR_TRY(state_.log_event(account_id, "unpin", normal));
    return {};
}

// First half of a selection change: it saves the choice in the config and leaves the index rows
// alone. The returned change holds the cleaned folder list, and finish_sync_folders must get
// exactly that one, so that index and config agree.
Result<SyncService::SelectionChange> SyncService::store_sync_folders(
    const std::string& account_id, bool sync_all, const std::vector<std::string>& folders)
{
    if (!config_.account_by_id(account_id))
        return fail("conta não encontrada");
    std::vector<std::string> kept;
    for (const auto& folder : folders) {
        std::string normal = kestrun_core::normalize_remote_path(folder);
        // An empty normal form would be the root, which is what sync_all is for, and vault paths
        // are not accepted. Such entries are dropped without an error, so the stored list can be
        // shorter than the given one, or empty.
        if (normal.empty() || kestrun_core::is_vault_path(normal))
            continue;
        kept.push_back(std::move(normal));
    }
    SelectionChange change { account_id, sync_all, std::move(kept) };
    KR_TRY(save_config_change(config_, paths_, [&change](kestrun_core::AppConfig& current) {
        // The record being edited can differ from config_, since another program may have saved
        // the file in between. If the account is no longer in it, nothing is changed there.
        if (AccountConfig* stored = current.account_by_id(change.account_id)) {
            stored->sync_all = change.sync_all;
            stored->sync_folders = change.folders;
        }
    }));
    return change;
}

// Second half of a selection change. It works on the state store it is given and not on state_,
// which lets set_sync_folders_shared run it on a separate connection without the service mutex.
Result<void> SyncService::finish_sync_folders(kestrun_core::AppState& state, const SelectionChange& change)
{
    // One statement, whatever the number of rows that leave the selection.
    KR_TRY(state.remove_mirror_index_outside(change.account_id, change.sync_all, change.folders));
    // The event lists the folders, such as "Docs, Photos", or says "todas" when everything is
    // synced.
    std::string message = "todas";
    if (!change.sync_all) {
        message.clear();
        for (const auto& folder : change.folders) {
            if (!message.empty())
                message += ", ";
            message += folder;
        }
    }
    KR_TRY(state.log_event(change.account_id, "sync_folders", message));
    return {};
}

// Does both halves on the object's own state store, so a caller holding the service mutex keeps it
// through the removal of the rows. set_sync_folders_shared avoids that wait.
Result<void> SyncService::set_sync_folders(
    const std::string& account_id, bool sync_all, const std::vector<std::string>& folders)
{
    const SelectionChange change = KR_TRY(store_sync_folders(account_id, sync_all, folders));
    return finish_sync_folders(state_, change);
}

namespace {

    // Taken before the service mutex and held until the rows outside a stored selection are gone.
    std::mutex& selection_changes()
    {
        static std::mutex changes;
        return changes;
    }

} // namespace

Result<void> SyncService::set_sync_folders_shared(const SharedService& service, const std::string& account_id,
    bool sync_all, const std::vector<std::string>& folders)
{
    // Locked before the service mutex and kept to the end, so whole changes run one after another.
    // Otherwise selection A could be stored, then B, and A's removal could run last and delete
    // rows that B keeps.
    const std::scoped_lock one_at_a_time(selection_changes());
    fs::path state_file;
    // The lambda limits the service lock to storing the selection and copying the path; it is
    // released on return.
    const auto change = [&]() -> Result<SelectionChange> {
        auto locked = service->lock();
        state_file = locked->paths_.state_file();
        return locked->store_sync_folders(account_id, sync_all, folders);
    }();
    if (!change)
        return std::unexpected(change.error());
    // A connection of its own lets the removal take its time while others use the service. If it
    // cannot be opened, the new selection is already saved but the index rows are still there.
    auto state = KR_TRY(kestrun_core::AppState::open_path(state_file));
    return finish_sync_folders(state, *change);
}

Result<std::string> SyncService::get_sync_folders_json(const std::string& account_id) const
{
    const AccountConfig* account = config_.account_by_id(account_id);
    if (!account)
        return fail("conta não encontrada");
    nlohmann::ordered_json object;
    // Set up front, so that an empty selection comes out as [] and not as a missing key.
    object["folders"] = nlohmann::ordered_json::array();
    for (const auto& folder : account->sync_folders)
        object["folders"].push_back(folder);
    object["sync_all"] = account->sync_all;
    // An indent of -1 writes everything on one line, and the replace handler swaps invalid UTF-8
    // for a replacement character where dump would otherwise throw.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

kestrun_core::PathResolveDto SyncService::resolve_path(std::string_view local_path) const
{
    // Both sides resolved the same way, links included, as far as they exist: with the home folder
    // behind a link, a stored folder and a given path must still meet.
    const auto resolved = [](const fs::path& given) { return resolve_links_outside_mounts(given); };
    const fs::path path = resolved(fs::path(local_path));

    // The account folders are tried first, in config order, and the first that contains the path
    // wins. The folder itself matches too, with an empty remote path.
    for (const auto& account : config_.accounts)
        if (auto rest = components_under(path, resolved(account.mount_path)); rest)
            return path_dto_for(account, remote_text(*rest), "mount");

    // Below these roots the first component names the account and the rest is the remote path:
    // Work-1a2b3c4d/Docs/x.txt under the offline root gives "Docs/x.txt" for the account whose id
    // starts with 1a2b3c4d.
    const std::pair<fs::path, std::string_view> legacy[] = {
        { paths_.offline_root(), "offline" },
        { paths_.mirror_root(), "mirror" },
    };
    for (const auto& [root, kind] : legacy) {
        auto rest = components_under(path, resolved(root));
        // The root itself names no account, so it falls through to the next root and in the end to
        // "outside".
        if (!rest || rest->empty())
            continue;
        const fs::path& name = rest->front();
        if (name == "." || name == ".." || name == "/")
            continue;
        const auto account = account_from_offline_folder(config_.accounts, name.string());
        if (!account)
            continue;
        return path_dto_for(*account, remote_text({ rest->begin() + 1, rest->end() }), kind);
    }
    return kestrun_core::PathResolveDto::outside();
}

kestrun_core::PathResolveDto SyncService::path_dto_for(
    const AccountConfig& account, const std::string& remote_path, std::string_view kind) const
{
    // Both flags start as false and stay so when the state store cannot be read: the path still
    // resolves, just without its marks.
    bool pinned = false;
    if (auto pins = state_.list_pins(account.id); pins) {
        pinned = std::any_of(pins->begin(), pins->end(), [&](const kestrun_core::PinRecord& pin) {
            const std::string& pin_path = pin.remote_path;
            // A path is marked when it is pinned, lies below a pin or contains one. A pin on
            // "Docs/a" marks "Docs", "Docs/a" and "Docs/a/x", but not "Docs/ab", because the added
            // slash ends the comparison at a whole name.
            return pin_path == remote_path || remote_path.starts_with(pin_path + "/")
                || (!pin_path.empty() && pin_path.starts_with(remote_path + "/"));
        });
    }
    bool in_conflict = false;
    if (auto conflicts = state_.list_conflicts(true); conflicts) {
        in_conflict
            = std::any_of(conflicts->begin(), conflicts->end(), [&](const kestrun_core::ConflictRecord& row) {
                  // Only the exact file is marked; a folder that contains a conflict is not.
                  return row.account_id == account.id && row.relative_path == remote_path;
              });
    }
    kestrun_core::PathResolveDto dto;
    dto.account_id = account.id;
    dto.remote_path = remote_path;
    dto.kind = kind;
    dto.pinned = pinned;
    dto.in_conflict = in_conflict;
    dto.label = account.label;
    return dto;
}

std::optional<AccountConfig> SyncService::account_from_offline_folder(
    const std::vector<AccountConfig>& accounts, std::string_view name)
{
    for (const auto& account : accounts) {
        // The first eight characters, counted as characters when the id is UTF-8.
        std::string id8 = account.id;
        if (kestrun_core::is_valid_utf8(id8)) {
            const char* end = id8.c_str();
            // The loop stops at the end of a shorter id, which is then used whole. Cutting at a
            // character boundary keeps the shortened id valid UTF-8.
            for (int i = 0; i < 8 && *end != '\0'; ++i)
                end = g_utf8_next_char(end);
            id8.resize(static_cast<std::size_t>(end - id8.c_str()));
        } else if (id8.size() > 8) {
            id8.resize(8);
        }
        const std::string suffix = "-" + id8;
        // For label "My Drive" and an id starting with 1a2b3c4d the full name is
        // "My-Drive-1a2b3c4d". The looser tests go by the id part alone, so a folder still finds
        // its account after the label has changed. The first account that fits is taken.
        if (name == sanitize_folder(account.label) + suffix || name.ends_with(suffix)
            || name.find(id8) != std::string_view::npos)
            return account;
    }
    return std::nullopt;
}

Result<RootFolderRequest> SyncService::root_folders_request(const std::string& account_id) const
{
    const AccountConfig* account = config_.account_by_id(account_id);
    if (!account)
        return fail("conta não encontrada");
    auto binary = KR_TRY(rclone());
    // Account and binary are both copied into the request, so it stays valid when the config is
    // reloaded during the listing.
    return RootFolderRequest { *account, std::move(binary) };
}

Result<std::string> SyncService::root_folders_json(
    const SharedService& service, const std::string& account_id)
{
    // The lock is a temporary that ends with this statement, so rclone's listing on the next line
    // runs without the service mutex.
    auto request = KR_TRY(service->lock()->root_folders_request(account_id));
    return list_root_folders(request);
}

// The two operations only the serve loop uses: the mount health check of every tick and the release
// of every mount at shutdown.

void SyncService::health_check_mounts()
{
    // Dead mounts are collected first and removed in a second loop, because erasing an entry while
    // walking mounts_ would invalidate the iterator in use.
    std::vector<std::string> dead;
    for (auto& [id, handle] : mounts_) {
        // Both tests always run: a process that still runs may have lost its mount, and the reverse.
        // Neither looks at the folder (the mount table and the process's state are read in this
        // process), so a mount that does not answer holds neither the tick nor the service mutex.
        const bool running = handle.is_running();
        const bool mounted
            = kestrun_rclone::in_mount_table(handle.mount_path()) && !server_stopped(handle.pid());
        if (!running || !mounted)
            dead.push_back(id);
    }
    for (const auto& id : dead) {
        log::warn(kTarget, "mount stale — processo/encontro FUSE inválido", { { "account_id", id } });
        std::uint32_t pid = 0;
        if (auto held = mounts_.find(id); held != mounts_.end()) {
            auto handle = std::move(held->second);
            mounts_.erase(held);
            // Read before the release uses the handle up; the row's removal below needs it.
            pid = handle.pid();
            // The entry goes whatever the release says.
            kestrun_core::discard(std::move(handle).unmount(), kTarget, "falha ao desmontar o mount morto");
        }
        kestrun_core::discard(
            remove_own_mount_row(state_, id, pid), kTarget, "falha ao apagar o registro do mount morto");
        // The account may have left the config while its mount was running; the notice then shows
        // the id.
        const kestrun_core::AccountConfig* account = config_.account_by_id(id);
        notify::mount_stale(account != nullptr ? account->label : id);
        // Nothing is mounted again here. The message stays in the account's status until a
        // successful mount clears it or another call replaces or clears it.
        last_errors_.insert_or_assign(id, kMountDied);
    }
}

void SyncService::unmount_all()
{
    // unmount_account erases from mounts_, so the loop runs over copied ids. A mount that fails to
    // release is logged and the others still get their turn. Rows in the state store without a
    // live handle are not touched.
    std::vector<std::string> ids;
    ids.reserve(mounts_.size());
    for (const auto& [id, handle] : mounts_)
        ids.push_back(id);
    for (const auto& id : ids) {
        if (auto released = unmount_account(id); !released)
            log::warn(kTarget, "erro ao desmontar no shutdown",
                { { "account_id", id }, { "error", released.error().message() } });
    }
}

} // namespace kestrun_cloud_syncd
