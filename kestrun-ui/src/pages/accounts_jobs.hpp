#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dbus_client.hpp"

namespace kestrun_cloud_sync {

struct SignInResult {
    // The first account of the signed-in provider that the service lists; none when it lists none or
    // the list could not be read.
    std::optional<std::string> account_id;
    std::shared_ptr<const DaemonClient> client;
};

// Links an account: the service program's sign-in for the provider ("google_drive" or "onedrive"),
// a new connection, ReloadConfig so the running service reads the new account, then ListAccounts.
// On success the slot holds the new client. `control` shows the address to open by hand and cancels.
[[nodiscard]] Result<SignInResult> sign_in(const std::string& provider, const ClientSlot& slot,
    const std::shared_ptr<SignInControl>& control = nullptr);

} // namespace kestrun_cloud_sync
