#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbus_client.hpp"
#include "kestrun/core/status.hpp"

// What the folder selection dialog shows and stores, worked out without any widget.
namespace kestrun_cloud_sync::pages::folder_dialog {

inline constexpr const char* kTitle = "Pastas sincronizadas";
inline constexpr const char* kExplanation
    = "Escolha as pastas da raiz que entram no PC. Arquivos soltos na raiz sempre sincronizam. Desmarcar uma "
      "pasta para o sync e deixa os arquivos no disco.";
inline constexpr const char* kSelectAll = "Selecionar tudo";
inline constexpr const char* kNoFolders = "Nenhuma pasta na raiz (só arquivos soltos).";
inline constexpr const char* kCancel = "Cancelar";
inline constexpr const char* kConfirm = "Confirmar";

// The root folders' check marks when the dialog opens, in root order: all of them when the account
// synchronises everything, else those whose name matches a selected name, case aside.
[[nodiscard]] std::vector<bool> initial_ticks(
    const std::vector<kestrun_core::RootFolderDto>& root_folders, const SyncFolderChoice& choice);

// "Selecionar tudo" is ticked when there is at least one folder and every one is ticked.
[[nodiscard]] bool all_ticked(const std::vector<bool>& ticks);

// What "Confirmar" stores: the ticked names in root order, and synchronise-everything exactly when
// every folder (of at least one) is ticked.
[[nodiscard]] SyncFolderChoice choice_to_save(
    const std::vector<kestrun_core::RootFolderDto>& root_folders, const std::vector<bool>& ticks);

inline constexpr const char* kRetry = "Tentar de novo";
inline constexpr const char* kClose = "Fechar";
inline constexpr const char* kDetails = "Detalhes";

// What the dialog says when the folders could not be read: a short text of the program's own, and the
// service's whole message folded away below it when that is not short and plain already.
struct LoadFailure {
    std::string summary;
    std::string detail; // empty: nothing to fold away
};
[[nodiscard]] LoadFailure load_failure(std::string_view message);

// The caller's callback, run once per opening whoever gets to it first: the load failure, the window's
// closing or a finished save.
class OnDoneCell {
public:
    explicit OnDoneCell(std::function<void(bool)> on_done)
        : on_done_(std::move(on_done))
    {
    }
    // Runs the callback with `saved` when it is still here; false when someone took it already.
    bool take_and_run(bool saved)
    {
        if (!on_done_)
            return false;
        auto callback = std::move(*on_done_);
        on_done_.reset();
        if (callback)
            callback(saved);
        return true;
    }
    // Takes the callback out without running it.
    [[nodiscard]] std::optional<std::function<void(bool)>> take()
    {
        auto callback = std::move(on_done_);
        on_done_.reset();
        return callback;
    }

private:
    std::optional<std::function<void(bool)>> on_done_;
};

} // namespace kestrun_cloud_sync::pages::folder_dialog
