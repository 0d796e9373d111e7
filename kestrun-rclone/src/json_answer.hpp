#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// Reading the JSON answers of rclone's remote control and of Microsoft Graph (rc.cpp, graph.cpp).
namespace kestrun_rclone::detail {

// Far deeper than any answer we read. Deeper documents are refused before they are built: printing or
// walking one recurses once per level and would overflow the stack.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The text as JSON, or the parser's message; a document nested deeper than kMaxJsonDepth is refused.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json_answer(std::string_view text);

} // namespace kestrun_rclone::detail
