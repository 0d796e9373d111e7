#include "root_folders.hpp"

#include <algorithm>
#include <glib.h>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/core/onedrive.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/status.hpp"
#include "kestrun/core/text.hpp"
#include "service.hpp"

namespace kestrun_cloud_syncd {

using kestrun_core::AccountConfig;
using kestrun_core::Error;
using kestrun_core::Result;

namespace {

    // Full Unicode lowercasing; text that is not UTF-8 is repaired first.
    [[nodiscard]] std::string lowercase(std::string_view text)
    {
        const std::string valid = kestrun_core::to_valid_utf8(text);
        const kestrun_core::GCharPtr lowered(
            g_utf8_strdown(valid.c_str(), static_cast<gssize>(valid.size())));
        return lowered ? std::string(lowered.get()) : valid;
    }

} // namespace

Result<RootFolderRequest> SyncService::root_folders_request(const std::string& account_id) const
{
    const AccountConfig* account = config_.account_by_id(account_id);
    if (!account)
        return std::unexpected(Error("conta não encontrada"));
    auto binary = KR_TRY(rclone());
    return RootFolderRequest { *account, std::move(binary) };
}

Result<std::string> SyncService::root_folders_json(
    const SharedService& service, const std::string& account_id)
{
    auto request = KR_TRY(service->lock()->root_folders_request(account_id));
    return list_root_folders(request);
}

Result<std::string> list_root_folders(const RootFolderRequest& request)
{
    auto entries = request.rclone.lsjson_top_level(request.account.rclone_remote);
    if (!entries)
        return std::unexpected(Error(entries.error()));
    struct Keyed {
        std::string key;
        kestrun_core::RootFolderDto folder;
    };
    std::vector<Keyed> folders;
    for (const auto& entry : *entries) {
        if (!entry.is_dir || kestrun_core::is_vault_dir_name(entry.name)
            || kestrun_core::is_vault_path(entry.path))
            continue;
        std::string path = entry.path;
        std::replace(path.begin(), path.end(), '\\', '/');
        if (entry.path.empty())
            path = entry.name;
        folders.push_back({ lowercase(entry.name), { entry.name, std::move(path) } });
    }
    std::stable_sort(
        folders.begin(), folders.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<kestrun_core::RootFolderDto> sorted;
    sorted.reserve(folders.size());
    for (auto& folder : folders)
        sorted.push_back(std::move(folder.folder));
    return kestrun_core::to_json(sorted, kestrun_core::JsonLayout::Compact);
}

} // namespace kestrun_cloud_syncd
