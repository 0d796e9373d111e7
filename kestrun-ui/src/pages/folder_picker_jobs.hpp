#pragma once

#include <string>
#include <vector>

#include "dbus_client.hpp"

// The bus work behind the folder selection dialog. The other pages' jobs are single client calls
// (DaemonClient::accounts, ::conflicts, ::sync_progress, ::remove_account and the rest), started as they
// are.
namespace kestrun_cloud_sync {

// What the dialog shows: the account's top-level remote folders and its current choice.
struct FolderDialogData {
    std::vector<kestrun_core::RootFolderDto> root_folders;
    SyncFolderChoice choice;
};

// ListRootFolders, then GetSyncFolders. A failure of the first sends no second call; a failure of the
// second drops the folders already received.
[[nodiscard]] Result<FolderDialogData> load_folder_dialog(
    const DaemonClient& client, const std::string& account_id);

// SetSyncFolders, then, only with `enable` (the dialog that follows a new sign-in), SetAccountEnabled
// with true. A failure of the first sends no second call; a failure of the second leaves the saved
// selection in place and is the one reported.
[[nodiscard]] Result<void> save_folder_selection(const DaemonClient& client, const std::string& account_id,
    bool sync_all, const std::vector<std::string>& folders, bool enable);

} // namespace kestrun_cloud_sync
