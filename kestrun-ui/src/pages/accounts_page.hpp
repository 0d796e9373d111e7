#pragma once

#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <string>

#include "dbus_client.hpp"
#include "kestrun/core/runtime_deps.hpp"
#include "kestrun/core/status.hpp"
#include "pages/setup.hpp"

namespace kestrun_cloud_sync::pages {

// Opens the folder selection dialog for an account with the given client; `enable` also switches the
// account on when the choice is saved (the dialog that follows a new sign-in). `on_done` runs once,
// with whether the choice was saved.
using FolderDialogOpener = std::function<void(std::shared_ptr<const DaemonClient> client,
    const std::string& account_id, bool enable, std::function<void(bool saved)> on_done)>;

struct AccountsPageOptions {
    // Where the components probe looks (the real system by default).
    kestrun_core::runtime_deps::SystemSetting system {};
    // Empty: the program's own folder selection dialog.
    FolderDialogOpener open_folders {};
};

// What a card shows of one account.
// `paused`: the service holds every cycle back; a switched-on account says so instead of "Em dia".
[[nodiscard]] std::string account_subtitle(const kestrun_core::AccountStatus& account, bool paused = false);
struct AccountBar {
    double fraction = 0;
    std::string text;
    double opacity = 1;
};
[[nodiscard]] AccountBar account_bar(const kestrun_core::AccountStatus& account, bool paused = false);

// What "Remover" asks, and what it says once the account is gone: what stays, and where.
[[nodiscard]] std::string remove_dialog_body(const std::string& label, const std::string& folder);
[[nodiscard]] std::string removed_text(const std::string& label, const std::string& folder);

// The Accounts tab: the components box, the buttons that link Google Drive and OneDrive accounts, and
// one card per linked account (switching its offline copy on and off, its folder, its folder choice,
// removing it). Every service call runs as a job; the cards are rebuilt from each fresh list.
class AccountsPage {
public:
    // `request_refresh` asks the window to refresh every page at once. Builds the page and refreshes it
    // once. Main thread only.
    AccountsPage(ClientSlot slot, std::function<void()> request_refresh, AccountsPageOptions options = {});

    [[nodiscard]] GtkWidget* widget() const;
    // Refreshes the components box and the connect buttons, then reloads the account list.
    void refresh() const;
    // What the window learnt of the service's pause; the cards follow it.
    void set_paused(bool paused) const;
    // The service went away: every card says its state is unknown until a fresh list comes.
    void mark_unknown() const;

    // The parts that refreshes and jobs change.
    [[nodiscard]] GtkLabel* count_line() const;
    [[nodiscard]] GtkLabel* status_line() const;
    // `provider` is "google_drive" or "onedrive".
    [[nodiscard]] GtkWidget* connect_button(const std::string& provider) const;
    [[nodiscard]] GtkWidget* connect_row() const;
    [[nodiscard]] GtkWidget* empty_state() const;
    [[nodiscard]] GtkListBox* account_list() const;
    [[nodiscard]] const setup::SetupBox& setup_box() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace kestrun_cloud_sync::pages
