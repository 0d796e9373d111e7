#pragma once

#include <string>
#include <string_view>

// Text helpers shared by the pages' models.
namespace kestrun_cloud_sync::pages {

// The text without blanks (space, tab, line ends) at either end.
[[nodiscard]] std::string trim_blanks(std::string_view text);

// `count` characters (code points of UTF-8 text) from the 1-based character `first`; fewer when the
// text ends first. Bytes that are not UTF-8 count as one character each, so nothing is ever cut inside
// a character.
[[nodiscard]] std::string chars(std::string_view text, std::size_t first, std::size_t count);

// The number of characters, counted as `chars` counts them.
[[nodiscard]] std::size_t char_count(std::string_view text);

} // namespace kestrun_cloud_sync::pages
