#include "mirror/entry.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <thread>

#include "config_change.hpp"
#include "kestrun/core/folder_brand.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/rclone/mount.hpp"
#include "kestrun/rclone/run.hpp"
#include "mirror/account_lock.hpp"
#include "mirror/conflicts.hpp"
#include "mirror/jobs.hpp"
#include "mirror/local_path.hpp"
#include "mirror/scan.hpp"
#include "path_parts.hpp"
#include "text_util.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace fs = std::filesystem;
namespace log = kestrun_core::log;
using kestrun_core::Result;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::mirror";

    // How a left-over mount is looked for: the mount table alone (`mount_at` never looks at the folder,
    // so a dead FUSE server cannot hang it), or first the `mountpoint` tool too, as the first look of a
    // preparation always did.
    enum class Look : bool { TableOnly, ToolFirst };

    // A mount left on the folder: a FUSE mount nobody holds any more, or an `rclone mount` still serving it.
    // Another file system mounted there (a partition, an encrypted volume) is the user's and stays; the
    // cycle then refuses the folder.
    void release_folder(const fs::path& root, std::chrono::milliseconds pause, Look look)
    {
        if (look == Look::ToolFirst && !kestrun_rclone::is_mountpoint(root))
            return;
        const auto mounted = kestrun_rclone::mount_at(root);
        // A mount point the tool saw but the table does not show is released all the same.
        if (look == Look::TableOnly && !mounted)
            return;
        if (mounted && !mounted->fs_type.starts_with("fuse.rclone"))
            return;
        kestrun_rclone::unmount_path(root);
        std::this_thread::sleep_for(pause);
    }

} // namespace

Result<void> prepare_mirror(EngineContext& context, const std::string& account_id)
{
    using namespace std::chrono_literals;
    kestrun_core::AppConfig& config = context.config;
    const kestrun_core::AppPaths& paths = context.paths;
    kestrun_core::AccountConfig* account = config.account_by_id(account_id);
    if (!account)
        return fail("conta não encontrada");
    const fs::path root = account->provider == kestrun_core::Provider::OneDrive ? paths.onedrive_mount()
                                                                                : paths.google_drive_mount();
    // Every account of a provider gets the provider's one folder: two enabled accounts there would mix
    // their files and each would upload the other's.
    for (const auto& other : config.accounts) {
        if (other.id != account_id && other.enabled && same_path(other.mount_path, root))
            return fail(fmt::format("a pasta {} já é o espelho da conta {} ({}); desative-a antes",
                kestrun_core::to_valid_utf8(root.native()), other.label, other.id));
    }
    const kestrun_core::Provider provider = account->provider;
    KR_TRY(save_account_change(config, paths, account_id, [&root](kestrun_core::AccountConfig& changed) {
        changed.sync_mode = kestrun_core::SyncMode::Mirrored;
        changed.enabled = true;
        changed.mount_path = root;
    }));

    release_folder(root, 400ms, Look::ToolFirst);
    // Leftover `rclone mount` processes of exactly this folder, owned by this user (read from /proc).
    kestrun_rclone::kill_stale_rclone_mount(root);
    release_folder(root, 300ms, Look::TableOnly);

    KR_TRY(check_mirror_root(root));
    KR_TRY(safe_local_path(root, kConflictFolderName, TargetKind::Folder, MissingFolders::Create));
    // Staging is emptied only by the holder of the account's lock: another process's cycle may be
    // downloading into it, and so may what a dead instance left running (one that died holding the
    // lock), which goes first.
    if (!context.engine.running_cycles.contains(account_id)) {
        const std::optional<AccountLock> held
            = AccountLock::acquire(paths.data_dir(), account_id, 0ms).value_or(std::nullopt);
        if (held) {
            if (held->earlier_holder_ended_holding())
                kestrun_rclone::end_orphaned_children();
            clear_staging(root);
        }
    }

    const kestrun_core::AccountConfig* branded = config.account_by_id(account_id);
    if (branded)
        kestrun_core::discard(kestrun_core::prepare_cloud_folder(paths, provider), kTarget,
            "falha ao marcar a pasta do espelho; ela fica sem ícone");

    kestrun_core::SyncProgress record;
    record.account_id = account_id;
    record.account_label = branded ? branded->label : std::string();
    record.phase = kestrun_core::to_text(kestrun_core::SyncPhase::Scanning);
    record.message = "Preparando espelho…";
    set_progress(context.engine.progress, account_id, std::move(record));

    KR_TRY(context.state.log_event(account_id, "mirror_start", kestrun_core::to_valid_utf8(root.native())));
    log::info(kTarget, "modo espelho ativado", { { "account_id", account_id }, { "path", root } });
    return {};
}

Result<void> stop_mirror(EngineContext& context, const std::string& account_id)
{
    kestrun_core::AccountConfig* account = context.config.account_by_id(account_id);
    if (!account)
        return fail("conta não encontrada");
    // The running cycle starts nothing more, stores no more progress, and its listings and copies end
    // now: rclone writes downloads into staging and the cycle places nothing once stopped.
    context.engine.cancels->cancel(account_id);
    kestrun_rclone::end_children_using_remote(account->rclone_remote);
    KR_TRY(save_account_change(
        context.config, context.paths, account_id, [](kestrun_core::AccountConfig& changed) {
            changed.sync_mode = kestrun_core::SyncMode::OnlineOnly;
            changed.enabled = false;
        }));
    context.engine.progress->lock()->erase(account_id);
    KR_TRY(context.state.log_event(account_id, "mirror_stop", "espelho parado"));
    return {};
}

Result<void> check_mirror_root(const fs::path& root)
{
    const std::string shown = kestrun_core::quote_text(kestrun_core::to_valid_utf8(root.native()));
    struct stat info { };
    if (::lstat(root.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return {};
        return fail(fmt::format(
            "não foi possível ler a pasta do espelho {}: {}", shown, kestrun_core::io_text(errno)));
    }
    if (S_ISLNK(info.st_mode)) {
        std::error_code error;
        const fs::path target = fs::read_symlink(root, error);
        return fail(
            fmt::format("a pasta do espelho {} é um link simbólico{}: nada é lido nem gravado através "
                        "dele. Remova o link e ponha no lugar dele a pasta real (ou deixe o lugar "
                        "vazio para baixar tudo de novo) antes de sincronizar",
                shown,
                error ? std::string()
                      : fmt::format(" (aponta para {})",
                          kestrun_core::quote_text(kestrun_core::to_valid_utf8(target.native())))));
    }
    if (!S_ISDIR(info.st_mode))
        return fail(fmt::format("a pasta do espelho {} não é uma pasta: mova o que está nesse lugar para "
                                "outro nome (ou deixe o lugar vazio para baixar tudo de novo) antes de "
                                "sincronizar",
            shown));
    return {};
}

Result<fs::path> mirror_root_for(const kestrun_core::AppConfig& config, const std::string& account_id)
{
    const kestrun_core::AccountConfig* account = config.account_by_id(account_id);
    if (!account)
        return fail("conta não encontrada");
    return account->mount_path;
}

} // namespace kestrun_cloud_syncd::mirror
