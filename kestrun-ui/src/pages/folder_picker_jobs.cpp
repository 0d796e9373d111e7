/*
 * Reads or saves an account's folder choice as a short sequence of client calls, handing back the
 * first failure.
 */
#include "pages/folder_picker_jobs.hpp"

namespace kestrun_cloud_sync {

Result<FolderDialogData> load_folder_dialog(const DaemonClient& client, const std::string& account_id)
{
    FolderDialogData data;
    data.root_folders = KR_TRY(client.list_root_folders(account_id));
    data.choice = KR_TRY(client.get_sync_folders(account_id));
    return data;
}

Result<void> save_folder_selection(const DaemonClient& client, const std::string& account_id, bool sync_all,
    const std::vector<std::string>& folders, bool enable)
{
    KR_TRY(client.set_sync_folders(account_id, sync_all, folders));
    // Enabling comes last, so the account is switched on only after its selection was stored.
    if (enable)
        KR_TRY(client.set_account_enabled(account_id, true));
    return {};
}

} // namespace kestrun_cloud_sync
