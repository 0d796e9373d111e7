// What an account card says of its account, paused or not.
#include <array>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "pages/accounts_page.hpp"

using kestrun_core::AccountStatus;
namespace pages = kestrun_cloud_sync::pages;

namespace {

// The mounted flag follows enabled, and the percentage is 40 even when nothing is syncing. Rows
// that are not syncing thereby also show that a leftover percentage does not reach the card.
AccountStatus account(
    bool enabled, std::optional<std::string> last_error = std::nullopt, bool syncing = false)
{
    AccountStatus status;
    status.id = "a1";
    status.label = "Drive";
    status.enabled = enabled;
    status.mounted = enabled;
    status.last_error = std::move(last_error);
    status.syncing = syncing;
    status.sync_percent = 40;
    return status;
}

} // namespace

TEST(AccountCardText, WhilePausedASwitchedOnAccountSaysSoInsteadOfEmDia)
{
    constexpr const char* kPaused = "Sync pausado — nada é enviado nem baixado até retomar";
    struct Row {
        const char* name;
        AccountStatus status;
        bool paused;
        const char* subtitle;
        const char* bar;
    };
    // The rows fix which message wins. A running transfer shows its percentage even while paused,
    // and an account that is switched off keeps its own text. An error replaces the pause text in
    // the subtitle only, while the bar still says "pausado". The error "sync pausado" is the
    // exception: it merely repeats the pause, so the full pause sentence is shown in its place.
    const std::array rows {
        Row { "paused, no error", account(true), true, kPaused, "pausado" },
        Row { "paused, the pause's own refusal", account(true, "sync pausado"), true, kPaused, "pausado" },
        Row { "paused, another error stays in view", account(true, "rclone: remote inexistente"), true,
            "rclone: remote inexistente", "pausado" },
        Row { "not paused", account(true), false, "Em dia · todas as pastas", "ok" },
        Row { "paused, not kept on this computer", account(false), true, "Somente nuvem — ative Manter no PC",
            "—" },
        Row { "paused while a transfer finishes", account(true, std::nullopt, true), true,
            "Sincronizando 40%", "40%" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pages::account_subtitle(row.status, row.paused), row.subtitle);
        EXPECT_EQ(pages::account_bar(row.status, row.paused).text, row.bar);
    }
}
