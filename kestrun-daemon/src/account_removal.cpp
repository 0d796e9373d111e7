// Removing one account or all of them, with the files of their folders that the cloud holds.
#include <algorithm>
#include <fmt/format.h>
#include <utility>
#include <vector>

#include "config_change.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/rclone/run.hpp"
#include "path_parts.hpp"
#include "purge.hpp"
#include "service.hpp"
#include "text_util.hpp"

namespace kestrun_cloud_syncd {

namespace fs = std::filesystem;
namespace log = kestrun_core::log;
using kestrun_core::AccountConfig;
using kestrun_core::Result;
using IndexRows = kestrun_core::AppState::IndexRows;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::service";

    [[nodiscard]] std::string folder_text(const fs::path& folder)
    {
        return kestrun_core::to_valid_utf8(folder.native());
    }

    // Gives the service to a step directly: nobody else holds it.
    struct Directly {
        SyncService& service;
        template <class Step> auto operator()(Step&& step) const { return std::forward<Step>(step)(service); }
    };

    // Gives the service to a step under the service mutex, let go again after the step.
    struct UnderMutex {
        const SharedService& service;
        template <class Step> auto operator()(Step&& step) const
        {
            auto locked = service->lock();
            return std::forward<Step>(step)(*locked);
        }
    };

} // namespace

Result<std::optional<SyncService::RemovalSource>> SyncService::removal_source(const std::string& account_id)
{
    // A running cycle of the account starts no further transfer and its rclone children end before the
    // cloud is listed: what it would still write is not in the listing.
    engine_.cancels->cancel(account_id);
    const AccountConfig* account = config_.account_by_id(account_id);
    if (account == nullptr)
        return std::nullopt;
    kestrun_rclone::end_children_using_remote(account->rclone_remote);
    const fs::path folder = account->mount_path;
    std::error_code error;
    const bool shared
        = std::any_of(config_.accounts.begin(), config_.accounts.end(), [&](const AccountConfig& other) {
              return other.id != account_id && same_path(other.mount_path, folder);
          });
    if (shared || !paths_.is_managed_cloud_folder(folder) || !fs::is_directory(folder, error))
        return std::nullopt;
    auto rows = KR_TRY(state_.list_mirror_index(account_id));
    return RemovalSource { *account, folder, rclone(), std::move(rows), config_.bandwidth_limit };
}

SyncService::CloudSeen SyncService::look_at_cloud(const RemovalSource& source)
{
    if (!source.rclone)
        return { std::nullopt, source.rclone.error().message() };
    auto held = files_the_cloud_holds(
        *source.rclone, source.account, source.folder, source.rows, source.bandwidth_limit);
    if (!held)
        return { std::nullopt, held.error().message() };
    return { std::move(*held), {} };
}

Result<SyncService::RemovalReport> SyncService::finish_removal(
    const std::string& account_id, bool purge_local, IndexRows index, const CloudSeen* seen)
{
    // A cycle started since the listing starts nothing more either.
    engine_.cancels->cancel(account_id);
    if (const AccountConfig* account = config_.account_by_id(account_id); account)
        kestrun_rclone::end_children_using_remote(account->rclone_remote);
    // Also a mount an earlier run left behind, known only by its row: dropping the row alone would leave
    // it serving the folder with nobody to end it.
    const auto stored = state_.get_mount(account_id);
    if (mounts_.contains(account_id) || !stored || stored->has_value())
        kestrun_core::discard(unmount_account(account_id), kTarget, "falha ao desmontar a conta removida");

    std::optional<fs::path> folder;
    if (const AccountConfig* account = config_.account_by_id(account_id); account)
        folder = account->mount_path;

    // One statement for all of them: none of them deletes a file.
    KR_TRY(state_.remove_account_pins(account_id));

    // Only what the cloud was seen holding may go; an open conflict's files stay whatever it holds.
    PurgeSelection selection;
    if (purge_local && folder && config_.account_by_id(account_id)) {
        if (seen != nullptr && seen->held)
            selection.synced = *seen->held;
        const std::string root = folder->native().ends_with('/') ? folder->native() : folder->native() + "/";
        for (const auto& conflict : KR_TRY(state_.list_conflicts(true))) {
            if (conflict.account_id != account_id)
                continue;
            selection.kept_files.insert(conflict.relative_path);
            for (const fs::path& copy : { conflict.local_copy, conflict.remote_copy }) {
                // ".kestrun-conflicts/{folder}/local/{file}": the conflict's own folder stays whole.
                const fs::path own = copy.parent_path().parent_path();
                if (own.native().starts_with(root))
                    selection.kept_folders.insert(own.native().substr(root.size()));
            }
        }
    }

    if (!config_.account_by_id(account_id))
        return fail(fmt::format("conta não encontrada: {}", account_id));
    KR_TRY(save_config_change(config_, paths_,
        [&account_id](kestrun_core::AppConfig& current) { current.remove_account(account_id); }));
    KR_TRY(state_.purge_account_data(account_id, index));

    engine_.progress->lock()->erase(account_id);
    last_errors_.erase(account_id);

    RemovalReport report { account_id, folder.value_or(fs::path {}), 0, std::nullopt, "removida" };
    // Two accounts of one provider may share a folder: it holds the other account's files too.
    const bool shared = folder
        && std::any_of(config_.accounts.begin(), config_.accounts.end(),
            [&](const AccountConfig& other) { return same_path(other.mount_path, *folder); });
    if (purge_local && folder && shared) {
        log::info(kTarget, "pasta mantida: outra conta a usa", { { "path", *folder } });
    } else if (purge_local && folder && seen != nullptr && !seen->held) {
        std::error_code error;
        report.kept = fs::is_directory(*folder, error) ? regular_files_below(*folder) : 0;
        report.unlisted = seen->failure;
    } else if (purge_local && folder) {
        purge_cloud_folder(paths_, *folder, &selection);
        report.kept = selection.kept;
    }

    if (report.unlisted) {
        log::warn(kTarget, "nuvem não listada — nenhum arquivo da conta removida foi apagado",
            { { "account_id", account_id }, { "path", report.folder }, { "kept", report.kept },
                { "error", *report.unlisted } });
        report.event = fmt::format("removida — a nuvem não pôde ser listada ({}): nenhum arquivo apagado, {} "
                                   "arquivo(s) mantido(s) em {}",
            *report.unlisted, report.kept, folder_text(report.folder));
    } else if (report.kept > 0) {
        log::warn(kTarget, "arquivos sem cópia na nuvem mantidos na pasta da conta removida",
            { { "account_id", account_id }, { "path", report.folder }, { "kept", report.kept } });
        report.event = fmt::format("removida — {} arquivo(s) sem cópia na nuvem mantido(s) em {}",
            report.kept, folder_text(report.folder));
    }
    KR_TRY(state_.log_event(account_id, "remove_account", report.event));
    return report;
}

Result<void> SyncService::removal_outcome(const RemovalReport& report)
{
    if (!report.unlisted)
        return {};
    return fail(fmt::format("conta removida, mas a nuvem não pôde ser listada ({}): nenhum arquivo local foi "
                            "apagado — {} arquivo(s) mantido(s) em {}",
        *report.unlisted, report.kept, folder_text(report.folder)));
}

template <class WithService>
Result<SyncService::RemovalReport> SyncService::remove_in_steps(
    WithService&& with, const std::string& account_id, bool purge_local, IndexRows index)
{
    std::optional<RemovalSource> source;
    if (purge_local)
        source = KR_TRY(with([&](SyncService& service) { return service.removal_source(account_id); }));
    const std::optional<CloudSeen> seen
        = source ? std::optional<CloudSeen>(look_at_cloud(*source)) : std::nullopt;
    return with([&](SyncService& service) {
        return service.finish_removal(account_id, purge_local, index, seen ? &*seen : nullptr);
    });
}

Result<void> SyncService::remove_account_purge(
    const std::string& account_id, bool purge_local, IndexRows index)
{
    return removal_outcome(KR_TRY(remove_in_steps(Directly { *this }, account_id, purge_local, index)));
}

Result<void> SyncService::remove_account_shared(const SharedService& service, const std::string& account_id)
{
    const RemovalReport report
        = KR_TRY(remove_in_steps(UnderMutex { service }, account_id, true, IndexRows::Keep));
    const fs::path state_file = service->lock()->paths_.state_file();
    auto state = KR_TRY(kestrun_core::AppState::open_path(state_file));
    static_cast<void>(KR_TRY(state.remove_account_mirror_index(account_id)));
    return removal_outcome(report);
}

template <class WithService> Result<void> SyncService::purge_in_steps(WithService&& with)
{
    // Saving the configuration creates the application directories, so whether the logs and cache
    // directories existed is noted before anything is saved.
    WipeStart start = with([](SyncService& service) {
        WipeStart noted;
        const fs::path wiped[] = { service.paths_.logs_dir(), service.paths_.cache_dir() };
        for (std::size_t i = 0; i < 2; ++i) {
            std::error_code error;
            noted.existed[i] = fs::exists(wiped[i], error);
        }
        for (const auto& account : service.config_.accounts)
            noted.ids.push_back(account.id);
        return noted;
    });
    std::vector<RemovalReport> reports;
    for (const auto& id : start.ids) {
        // Every index row goes below, in one statement that needs no search.
        auto removed = remove_in_steps(with, id, true, IndexRows::Keep);
        if (removed)
            reports.push_back(std::move(*removed));
        else
            kestrun_core::discard(
                std::move(removed), kTarget, "falha ao remover uma conta; as demais seguem");
    }
    return with([&](SyncService& service) { return service.wipe_after_removals(reports, start); });
}

Result<void> SyncService::wipe_after_removals(
    const std::vector<RemovalReport>& reports, const WipeStart& start)
{
    KR_TRY(state_.purge_all());
    KR_TRY(save_config_change(
        config_, paths_, [](kestrun_core::AppConfig& current) { current.accounts.clear(); }));
    const fs::path wiped[] = { paths_.logs_dir(), paths_.cache_dir() };
    for (std::size_t i = 0; i < 2; ++i) {
        std::error_code error;
        if (start.existed[i]) {
            fs::remove_all(wiped[i], error);
            fs::create_directories(wiped[i], error);
        } else {
            fs::remove(wiped[i], error); // only ever the empty one the saves made
        }
    }
    // The wipe emptied the event log: a removal whose cloud could not be listed says so again.
    std::string unlisted;
    for (const RemovalReport& report : reports) {
        if (!report.unlisted)
            continue;
        kestrun_core::discard(state_.log_event(report.account_id, "remove_account", report.event), kTarget,
            "falha ao registrar os arquivos mantidos");
        unlisted += fmt::format("{}{} arquivo(s) mantido(s) em {} (a nuvem não pôde ser listada: {})",
            unlisted.empty() ? "" : "; ", report.kept, folder_text(report.folder), *report.unlisted);
    }
    if (!unlisted.empty())
        return fail("dados locais apagados, mas nenhum arquivo destas pastas foi apagado: " + unlisted);
    return {};
}

Result<void> SyncService::purge_all_local_data()
{
    return purge_in_steps(Directly { *this });
}

Result<void> SyncService::purge_all_shared(const SharedService& service)
{
    return purge_in_steps(UnderMutex { service });
}

} // namespace kestrun_cloud_syncd
