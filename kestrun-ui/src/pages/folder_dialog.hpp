#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbus_client.hpp"
#include "kestrun/core/status.hpp"
#include "pages/folder_dialog_model.hpp"

namespace kestrun_cloud_sync::pages {

// Lets the user choose which top-level folders of an account are kept on this computer. Returns at
// once: the folders and the current choice are read first, then the dialog opens (its own modal
// window). `on_done` runs exactly once, on the main thread: true after the choice was saved (and, with
// `enable`, the account switched on), false otherwise (the folders could not be read, "Cancelar", the
// window closed, also during a save).
void open_sync_folders_dialog(std::shared_ptr<const DaemonClient> client, std::string account_id, bool enable,
    std::function<void(bool saved)> on_done);

// Builds and presents the dialog for folders already read.
void show_sync_folders_dialog(std::shared_ptr<const DaemonClient> client, std::string account_id,
    std::vector<kestrun_core::RootFolderDto> root_folders, const SyncFolderChoice& choice, bool enable,
    std::shared_ptr<folder_dialog::OnDoneCell> on_done);

} // namespace kestrun_cloud_sync::pages
