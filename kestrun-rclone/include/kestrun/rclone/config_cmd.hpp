#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/error.hpp"
#include "kestrun/rclone/run.hpp"

// rclone's configuration file, browser sign-in of a new remote, and the OneDrive drive lookup.
namespace kestrun_rclone {

// The loopback port on which `rclone authorize` waits for the browser's callback.
inline constexpr std::uint16_t kOAuthPort = 53682;
inline constexpr std::string_view kGraphBaseUrl = "https://graph.microsoft.com";
// Replaces the Graph base address (https only, or http to this computer); empty means the default.
inline constexpr const char* kGraphUrlVariable = "QUILLMERE_GRAPH_URL";

// One configured remote with its backend type ("drive", "onedrive"; empty when it cannot be read).
struct RemoteInfo {
    std::string name;
    std::string backend_type;
    bool operator==(const RemoteInfo&) const = default;
};

struct OneDriveDrive {
    std::string drive_id;
    std::string drive_type;
    bool operator==(const OneDriveDrive&) const = default;
};

// RCLONE_CONFIG, else XDG_CONFIG_HOME/rclone/rclone.conf, else ~/.config/rclone/rclone.conf.
[[nodiscard]] std::filesystem::path rclone_config_path();

// Creates the file's folder and the file itself when missing (leaving any content alone) and makes
// the file private to the user; the error tells the user how to fix the ownership.
[[nodiscard]] RcloneResult<void> ensure_rclone_config_writable();

// 1 to 64 ASCII letters, digits, "-" or "_".
[[nodiscard]] bool is_valid_remote_name(std::string_view name);

// Replaces the remote's section (or appends it) and writes the whole file through a private
// temporary file that is flushed to disk and renamed over the old one.
[[nodiscard]] RcloneResult<void> upsert_rclone_section(std::string_view name, std::string_view section);

// The token with every white-space character removed, so that it fits on one line.
[[nodiscard]] std::string compact_token(std::string_view token);

[[nodiscard]] RcloneResult<void> write_drive_remote(std::string_view name, std::string_view token);
[[nodiscard]] RcloneResult<void> write_onedrive_remote(
    std::string_view name, std::string_view token, std::string_view drive_id, std::string_view drive_type);

// The token JSON that `rclone authorize` printed, looked for on standard output, then standard error.
[[nodiscard]] std::optional<std::string> extract_oauth_token(std::string_view out, std::string_view err);

// Ends this user's leftover `rclone authorize` processes and reports whether the sign-in port is free
// afterwards. Nobody else's process is touched: a port held by anything else stays held.
[[nodiscard]] bool free_oauth_port();

// What rclone needs from the desktop session to open the user's browser.
[[nodiscard]] std::vector<EnvChange> display_env();

// Where Graph requests go and how long each may take.
struct GraphSettings {
    std::string base_url { kGraphBaseUrl };
    std::chrono::milliseconds request_timeout = std::chrono::seconds(30);

    // The default unless QUILLMERE_GRAPH_URL names another address; a refused address is an error.
    [[nodiscard]] static RcloneResult<GraphSettings> from_environment();
};

// Accepts an https address, or an http one whose host is this computer; gives it without a trailing "/".
[[nodiscard]] RcloneResult<std::string> checked_graph_base_url(std::string_view url);

// Asks Graph which drive belongs to the signed-in user, with the access token of the token JSON.
[[nodiscard]] RcloneResult<OneDriveDrive> resolve_onedrive_drive(
    std::string_view token_json, const GraphSettings& settings = {});

// Signs a new remote in through the browser and writes its section; a failure keeps the old section.
[[nodiscard]] RcloneResult<void> create_remote(
    const RcloneBinary& rclone, std::string_view name, kestrun_core::Provider provider);

[[nodiscard]] RcloneResult<std::vector<std::string>> list_remotes(const RcloneBinary& rclone);
[[nodiscard]] RcloneResult<std::string> remote_type(const RcloneBinary& rclone, std::string_view name);
[[nodiscard]] RcloneResult<std::vector<RemoteInfo>> list_remotes_detailed(const RcloneBinary& rclone);

} // namespace kestrun_rclone
