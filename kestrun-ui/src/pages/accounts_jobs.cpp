/*
 * Runs a sign-in as one blocking sequence whose order matters: authorize, reconnect, reload, list,
 * publish. A failed authorization or reconnection returns early, leaving the slot's client as it
 * was.
 */
#include "pages/accounts_jobs.hpp"

namespace kestrun_cloud_sync {

Result<SignInResult> sign_in(
    const std::string& provider, const ClientSlot& slot, const std::shared_ptr<SignInControl>& control)
{
    KR_TRY(run_authorize(provider, control));
    auto client = std::make_shared<const DaemonClient>(KR_TRY(DaemonClient::reconnect()));
    // Without it the running service would not know the account the sign-in just added.
    kestrun_core::discard(
        client->reload_config(), "kestrun_cloud_sync::accounts", "falha ao recarregar a configuração");
    SignInResult result;
    if (const auto accounts = client->accounts()) {
        for (const auto& account : *accounts) {
            if (account.provider.text() == provider) {
                result.account_id = account.id;
                break;
            }
        }
    }
    // Reached even when the reload or listing failed. The slot gets a copy because the next line
    // moves the pointer.
    slot.replace(client);
    result.client = std::move(client);
    return result;
}

} // namespace kestrun_cloud_sync
