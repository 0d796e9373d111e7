#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kestrun/core/status.hpp"

// Private to the status writers: the one place their JSON text is produced.
namespace kestrun_core::json_text {

using Json = nlohmann::ordered_json;

// An optional text as a JSON string or null.
[[nodiscard]] inline Json optional_text(const std::optional<std::string>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

// Writes the value in the chosen layout; bad UTF-8 becomes U+FFFD and non-ASCII stays unescaped.
[[nodiscard]] std::string dump(const Json& value, JsonLayout layout);

} // namespace kestrun_core::json_text
