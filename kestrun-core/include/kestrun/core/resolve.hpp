#pragma once

#include <optional>
#include <string>

#include "kestrun/core/status.hpp"

namespace kestrun_core {

// What the service knows about a local path.
struct PathResolveDto {
    // The account whose folder holds the path; none when no account does.
    std::optional<std::string> account_id;
    // "/"-separated; empty for the account's root or when no account holds the path.
    std::string remote_path;
    // "mount", "offline", "mirror", or "outside" when no account holds the path.
    std::string kind;
    bool pinned = false;
    bool in_conflict = false;
    std::optional<std::string> label;

    // The record of a path that no account holds.
    [[nodiscard]] static PathResolveDto outside();
};

[[nodiscard]] std::string to_json(const PathResolveDto& record, JsonLayout layout);

} // namespace kestrun_core
