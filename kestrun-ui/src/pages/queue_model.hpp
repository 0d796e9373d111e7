#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrun/core/status.hpp"

// What the Queue tab shows, worked out from the service's progress records without any widget.
namespace kestrun_cloud_sync::pages::queue {

inline constexpr const char* kDescription
    = "Arquivos na fila de sincronização e os que acabaram de ser atualizados. Assim você vê se os dados já "
      "chegaram ao disco ou ainda estão a caminho.";
inline constexpr const char* kEngineUnavailable
    = "Motor indisponível — a fila aparece quando o Quillmere estiver ativo.";
inline constexpr const char* kFirstSummary = "…";
inline constexpr const char* kEmptyStateIcon = "emblem-ok-symbolic";
// The one entry the service lists for a whole initial download (not a file of its own; the record's
// files_done counts the files it brought).
inline constexpr std::string_view kInitialCopyItemPath = "Espelho inicial — todos os arquivos da nuvem";
inline constexpr const char* kUnknownTitle = "Fila desconhecida";
inline constexpr const char* kUnknownDescription
    = "O motor do Quillmere não respondeu; a fila volta a aparecer quando ele responder.";

// One row of the list: a file of a queue or recent list, or the one empty-state row.
struct RowView {
    std::string title;
    std::string subtitle;
    std::string icon;
    // Empty for the empty-state row.
    std::string css_class;
    int order = 0;
    // Which item the row shows (account and path), kept across refreshes; empty for the empty state.
    std::string key;

    bool operator==(const RowView&) const = default;
};

struct QueueView {
    std::string summary;
    std::vector<RowView> rows;
};

// Where an item sorts: active, queued, error, done, then anything else.
[[nodiscard]] int order_key(std::string_view state);
[[nodiscard]] RowView queue_row(std::string_view account_label, const kestrun_core::SyncQueueItem& item);
[[nodiscard]] RowView empty_row(std::string title, std::string subtitle);
// "yyyy-mm-dd hh:mm" from the service's time text, as written; a short text as it is.
[[nodiscard]] std::string last_sync_text(std::string_view last_sync_at);
// The counts of the summary leave out the entries that are not files (a scan step, the one entry of
// an initial download); a finished initial download counts the files it brought.
// A finished cycle counts the files it carried, not the recent list, which the service cuts. `paused`:
// the service holds every cycle back, and a summary with nothing moving says so.
// `resumed`: sync was resumed and no cycle has ended since, so nothing is known yet of how the disk
// stands against the cloud; a quiet list says so instead of "em dia".
[[nodiscard]] QueueView render(
    const std::vector<kestrun_core::SyncProgress>& records, bool paused = false, bool resumed = false);
inline constexpr const char* kPausedSummary = "Sync pausado — nada é enviado nem baixado até retomar.";
inline constexpr const char* kPausedTitle = "Sync pausado";
inline constexpr const char* kPausedDescription
    = "Com o sync pausado, o Quillmere não compara o disco com a nuvem. Ao retomar, o próximo ciclo "
      "mostra aqui o que falta enviar ou baixar.";
inline constexpr const char* kResumedSummary
    = "Sync retomado — aguardando o primeiro ciclo para comparar com a nuvem.";
inline constexpr const char* kResumedTitle = "Aguardando o primeiro ciclo";
inline constexpr const char* kResumedDescription
    = "Ainda não se sabe se o disco está igual à nuvem: o primeiro ciclo depois de retomar vai dizer.";
// Whether a cycle ended at or after `since_unix_secs` for any record (its last sync time says so).
[[nodiscard]] bool cycled_since(
    const std::vector<kestrun_core::SyncProgress>& records, double since_unix_secs);
// Whether a queue entry stands for a step rather than one file.
[[nodiscard]] bool is_pseudo_item(const kestrun_core::SyncQueueItem& item);
// "yyyy-mm-dd hh:mm" in local time from the service's time text with its offset; a text that is not
// such a time is cut as last_sync_text does.
[[nodiscard]] std::string local_last_sync_text(std::string_view last_sync_at);

[[nodiscard]] std::string error_text(std::string_view message);

} // namespace kestrun_cloud_sync::pages::queue
