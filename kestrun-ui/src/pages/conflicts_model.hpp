#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/core/status.hpp"

// What the Conflicts tab shows, worked out from the service's records without any widget.
namespace kestrun_cloud_sync::pages::conflicts {

inline constexpr const char* kTitle = "Conflitos";
inline constexpr const char* kDescription
    = "O mesmo arquivo mudou neste computador e na nuvem. Compare tamanho e data das duas versões e escolha "
      "qual deve prevalecer (ou manter ambas).";
inline constexpr const char* kHint = "Manter local = versão deste PC sobe para a nuvem · Manter remoto = "
                                     "versão online substitui a deste PC · "
                                     "Ambos = salva as duas cópias com sufixos .local / .remote";
inline constexpr const char* kEngineUnavailable = "Daemon indisponível";
inline constexpr const char* kFirstStatus = "…";
inline constexpr const char* kRefreshLabel = "Atualizar";
inline constexpr const char* kEmptyTitle = "Nenhum conflito aberto";
inline constexpr const char* kEmptyDescription
    = "Quando o mesmo arquivo mudar neste computador e na nuvem, as duas versões aparecem aqui.";

// One of the three ways a card settles its conflict.
struct ResolveButton {
    const char* label;
    const char* choice;
    bool suggested;
};
inline constexpr std::array<ResolveButton, 3> kResolveButtons { {
    { "Manter local", "local", true },
    { "Manter remoto", "remote", false },
    { "Manter ambos", "both", false },
} };

// One side of a card: the copy kept on this computer or the one fetched from the cloud.
struct SideView {
    std::string title;
    std::string icon;
    std::string availability;
    std::string size;
    std::string modified;
    std::string path;
    std::string button;
    bool can_open = false;

    bool operator==(const SideView&) const = default;
};

struct CardView {
    bool operator==(const CardView&) const = default;

    std::int64_t id = 0;
    std::string title;
    std::string subtitle;
    std::string detected;
    SideView local;
    SideView remote;
};

// The file's own name: the last piece of the path split at '/' or '\'.
[[nodiscard]] std::string file_title(std::string_view relative_path);
// "label · folder · #id", or "label · #id" for a file at the top of the account.
[[nodiscard]] std::string card_subtitle(const kestrun_core::ConflictDto& conflict);
// "Detectado em dd/mm/yyyy hh:mm" in local time from the service's time text (which carries its
// offset); a text that is not such a time is cut as written, a short one shown whole.
[[nodiscard]] std::string detected_text(std::string_view created_at);
// "dd/mm/yyyy hh:mm:ss" in local time.
[[nodiscard]] std::string local_time_with_seconds(std::int64_t unix_secs);
// Both copies show the same minute, so which is newer cannot be told: each side whose copy's
// modification time is known (`local_secs`, `remote_secs`) gets its seconds shown as well.
void show_seconds_when_same_minute(kestrun_core::ConflictDto& conflict,
    std::optional<std::int64_t> local_secs, std::optional<std::int64_t> remote_secs);
// The same for every record, reading the copies' modification times (off the main thread).
void show_seconds_when_same_minute(std::vector<kestrun_core::ConflictDto>& conflicts);
[[nodiscard]] CardView card_view(const kestrun_core::ConflictDto& conflict);

[[nodiscard]] std::string count_text(std::size_t open_conflicts);
[[nodiscard]] std::string error_text(std::string_view message);

} // namespace kestrun_cloud_sync::pages::conflicts
