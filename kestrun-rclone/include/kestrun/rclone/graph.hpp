#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "kestrun/rclone/error.hpp"

// The Microsoft Graph lookup of the signed-in user's OneDrive drive.
namespace kestrun_rclone {

inline constexpr std::string_view kGraphBaseUrl = "https://graph.microsoft.com";
// Replaces the Graph base address (https only, or http to this computer); empty means the default.
inline constexpr const char* kGraphUrlVariable = "QUILLMERE_GRAPH_URL";

struct OneDriveDrive {
    std::string drive_id;
    std::string drive_type;
    bool operator==(const OneDriveDrive&) const = default;
};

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

} // namespace kestrun_rclone
