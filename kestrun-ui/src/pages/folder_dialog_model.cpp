/*
 * Works out the folder dialog's check marks, the choice to store and the text for a failed read,
 * as plain values. Names are compared in lower case when the stored choice becomes ticks, and the
 * ticks then go back through the root list, by position, to give the names to save. A failure
 * message is sorted by substring markers into offline, plain or log-like text.
 */
#include "pages/folder_dialog_model.hpp"

#include <algorithm>
#include <array>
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

    // What rclone and the network stack write when the cloud cannot be reached at all.
    constexpr std::array<std::string_view, 11> kOfflineMarkers { "dial tcp", "no such host", "lookup ",
        "network is unreachable", "connection refused", "i/o timeout", "temporary failure in name resolution",
        "tls handshake timeout", "context deadline exceeded", "connection reset", "no route to host" };
    // Texts that are rclone's own log, in English, rather than a sentence for the user.
    constexpr std::array<std::string_view, 4> kLogMarkers { "failed to", "error :", "notice:", "critical:" };
    // Counted in bytes, so an accented letter uses up two of them.
    constexpr std::size_t kPlainLength = 140;

    // The markers are all lower case, so the text must be lowered before it comes here.
    bool contains_any(const std::string& lowered, const auto& markers)
    {
        return std::ranges::any_of(
            markers, [&](std::string_view marker) { return lowered.find(marker) != std::string::npos; });
    }

} // namespace

LoadFailure load_failure(std::string_view message)
{
    const std::string text(message);
    const std::string lowered = lower(text);
    constexpr std::string_view kLead = "Não foi possível ler as pastas da nuvem";
    if (contains_any(lowered, kOfflineMarkers))
        return { std::string(kLead)
                + ": sem conexão com a internet ou com o serviço de nuvem. Confira a rede e tente de novo.",
            text };
    // "Failed to list" is short and on one line, yet the "failed to" marker sends it to the
    // details.
    const bool plain = text.size() <= kPlainLength && text.find('\n') == std::string::npos
        && !contains_any(lowered, kLogMarkers);
    if (plain)
        return { std::string(kLead) + ": " + text, "" };
    return { std::string(kLead) + ". Tente de novo; se continuar, veja os detalhes.", text };
}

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
        // With "fotos" selected, the roots "Docs" and "Fotos" give false, true. A selected name
        // that matches no root folder leaves no tick.
        ticks.push_back(choice.sync_all
            || std::find(selected.begin(), selected.end(), lower(folder.name)) != selected.end());
    }
    return ticks;
}

bool all_ticked(const std::vector<bool>& ticks)
{
    // std::all_of is true for an empty range, so without the first test an account with no root
    // folders would count as fully ticked.
    return !ticks.empty() && std::all_of(ticks.begin(), ticks.end(), [](bool ticked) { return ticked; });
}

SyncFolderChoice choice_to_save(
    const std::vector<kestrun_core::RootFolderDto>& root_folders, const std::vector<bool>& ticks)
{
    SyncFolderChoice choice;
    choice.sync_all = all_ticked(ticks);
    for (std::size_t i = 0; i < root_folders.size() && i < ticks.size(); ++i) {
        // Names are stored as the root list spells them, and also when sync_all is set.
        if (ticks[i])
            choice.folders.push_back(root_folders[i].name);
    }
    return choice;
}

} // namespace kestrun_cloud_sync::pages::folder_dialog
