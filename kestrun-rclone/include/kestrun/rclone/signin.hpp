#pragma once

#include <cstdint>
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

// Ends this user's leftover `rclone authorize` processes and reports whether the sign-in port is free
// afterwards. Nobody else's process is touched: a port held by anything else stays held.
[[nodiscard]] bool free_oauth_port();

// What rclone needs from the desktop session to open the user's browser.
[[nodiscard]] std::vector<EnvChange> display_env();

// Signs a new remote in through the browser and writes its section; a failure keeps the old section.
[[nodiscard]] RcloneResult<void> create_remote(
    const RcloneBinary& rclone, std::string_view name, kestrun_core::Provider provider);

} // namespace kestrun_rclone
