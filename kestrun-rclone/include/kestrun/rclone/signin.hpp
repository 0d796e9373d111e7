#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/error.hpp"
#include "kestrun/rclone/run.hpp"

// Browser sign-in of a new remote through `rclone authorize`.
namespace kestrun_rclone {

// The loopback port on which `rclone authorize` waits for the browser's callback.
inline constexpr std::uint16_t kOAuthPort = 53682;
// The token JSON that `rclone authorize` printed, looked for on standard output, then standard error.
[[nodiscard]] std::optional<std::string> extract_oauth_token(std::string_view out, std::string_view err);

// Ends this user's leftover `rclone authorize` processes (those whose owner is gone) and reports whether
// the sign-in port is free afterwards. A sign-in that is still running, and anybody else's process, is
// never touched: a port held by them stays held.
[[nodiscard]] bool free_oauth_port();

// Whether another sign-in of this user (an `rclone authorize` that a running sign-in owns) is waiting
// for its browser.
[[nodiscard]] bool sign_in_running();

// The failure of a sign-in started while another one runs.
inline constexpr std::string_view kSignInRunningText
    = "Já há um login em andamento neste computador. Conclua-o no navegador ou cancele-o antes de "
      "conectar outra conta.";

// What rclone needs from the desktop session to open the user's browser.
[[nodiscard]] std::vector<EnvChange> display_env();

// The loopback sign-in address (`http://127.0.0.1:<port>/auth?state=<value>`) that `rclone authorize`
// printed, or none.
[[nodiscard]] std::optional<std::string> find_sign_in_address(std::string_view text);

// Signs a new remote in through the browser and writes its section; a failure keeps the old section.
// `on_address`, when given, hears once of the address the user may open by hand while rclone waits.
[[nodiscard]] RcloneResult<void> create_remote(const RcloneBinary& rclone, std::string_view name,
    kestrun_core::Provider provider, const std::function<void(std::string_view address)>& on_address = {});

} // namespace kestrun_rclone
