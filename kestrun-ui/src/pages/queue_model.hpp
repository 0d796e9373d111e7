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

// One row of the list: a file of a queue or recent list, or the one empty-state row.
struct RowView {
    std::string title;
    std::string subtitle;
    std::string icon;
    // Empty for the empty-state row.
    std::string css_class;
    int order = 0;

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
[[nodiscard]] QueueView render(const std::vector<kestrun_core::SyncProgress>& records);

[[nodiscard]] std::string error_text(std::string_view message);

} // namespace kestrun_cloud_sync::pages::queue
