#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "kestrun/rclone/rc.hpp"

namespace kestrun_rclone {

// What RcClient::post gives back: the status, and the body read as JSON (null when blank).
struct RcClient::Answer {
    long status = 0;
    nlohmann::json body;
    // The body as received (made valid UTF-8).
    std::string text;
    [[nodiscard]] bool success() const { return status >= 200 && status <= 299; }
};

} // namespace kestrun_rclone
