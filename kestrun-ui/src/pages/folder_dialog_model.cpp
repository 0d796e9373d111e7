#include "pages/folder_dialog_model.hpp"

#include <algorithm>
#include <glib.h>

namespace kestrun_cloud_sync::pages::folder_dialog {

namespace {

    // Unicode lower case, so that "Fotos", "fotos" and "FOTOS" are one name.
    std::string lower(const std::string& text)
    {
        gchar* lowered = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
        std::string out = lowered != nullptr ? lowered : text;
        g_free(lowered);
        return out;
    }

} // namespace

std::vector<bool> initial_ticks(
    const std::vector<kestrun_core::RootFolderDto>& root_folders, const SyncFolderChoice& choice)
{
    std::vector<std::string> selected;
    selected.reserve(choice.folders.size());
    for (const auto& name : choice.folders)
        selected.push_back(lower(name));
    std::vector<bool> ticks;
    ticks.reserve(root_folders.size());
    for (const auto& folder : root_folders) {
        ticks.push_back(choice.sync_all
            || std::find(selected.begin(), selected.end(), lower(folder.name)) != selected.end());
    }
    return ticks;
}

bool all_ticked(const std::vector<bool>& ticks)
{
    return !ticks.empty() && std::all_of(ticks.begin(), ticks.end(), [](bool ticked) { return ticked; });
}

SyncFolderChoice choice_to_save(
    const std::vector<kestrun_core::RootFolderDto>& root_folders, const std::vector<bool>& ticks)
{
    SyncFolderChoice choice;
    choice.sync_all = all_ticked(ticks);
    for (std::size_t i = 0; i < root_folders.size() && i < ticks.size(); ++i) {
        if (ticks[i])
            choice.folders.push_back(root_folders[i].name);
    }
    return choice;
}

} // namespace kestrun_cloud_sync::pages::folder_dialog
