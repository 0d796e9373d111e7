/*
 * Turns one rclone listing of a remote's top level into JSON. Files and vault entries are dropped,
 * the remaining folders get a slash-separated path and a lowercased sort key, and the key is
 * stripped again after sorting. Everything it needs comes with the request.
 */
#include "root_folders.hpp"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrun/core/onedrive.hpp"
#include "kestrun/core/status.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_cloud_syncd {

using kestrun_core::Error;
using kestrun_core::Result;

Result<std::string> list_root_folders(const RootFolderRequest& request)
{
    auto entries = request.rclone.lsjson_top_level(request.account.rclone_remote);
    if (!entries)
        return std::unexpected(Error(entries.error()));
    struct Keyed {
        std::string key;
        std::size_t order; // equal keys keep the listing's order
        kestrun_core::RootFolderDto folder;
    };
    std::vector<Keyed> folders;
    for (const auto& entry : *entries) {
        if (!entry.is_dir || kestrun_core::is_vault_dir_name(entry.name)
            || kestrun_core::is_vault_path(entry.path))
            continue;
        std::string path = entry.path;
        std::replace(path.begin(), path.end(), '\\', '/');
        // An entry listed without a path takes its name, which at the top level is the same thing.
        if (entry.path.empty())
            path = entry.name;
        folders.push_back(
            { kestrun_core::lower_case(entry.name), folders.size(), { entry.name, std::move(path) } });
    }
    // std::sort may swap equal elements, so the position breaks ties: "Docs" and "docs" share the
    // key "docs" and stay as listed.
    std::sort(folders.begin(), folders.end(),
        [](const Keyed& a, const Keyed& b) { return std::tie(a.key, a.order) < std::tie(b.key, b.order); });
    std::vector<kestrun_core::RootFolderDto> sorted;
    sorted.reserve(folders.size());
    for (auto& folder : folders)
        sorted.push_back(std::move(folder.folder));
    return kestrun_core::to_json(sorted, kestrun_core::JsonLayout::Compact);
}

} // namespace kestrun_cloud_syncd
