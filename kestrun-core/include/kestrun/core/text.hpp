#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kestrun_core {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// Appends the character (a scalar value: below 0x110000, not a surrogate) in UTF-8.
void append_utf8(std::string& out, char32_t character);

// The bytes with every ill-formed sequence replaced by U+FFFD, so outside text never breaks JSON or logs.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

// The quoted form of a text: double quotes, with quotes, backslashes and control characters escaped
// ("\n", "\t", "\r", "\0", "\u{1b}"). The logger and the command line both write texts this way.
[[nodiscard]] std::string quote_text(std::string_view text);

// A text for display, unquoted, with control characters escaped as in quote_text so that no value
// can start a new line of its own.
[[nodiscard]] std::string escape_controls(std::string_view text);

// The text without Unicode white space (the White_Space property) at either end. An ill-formed byte
// counts as a non-blank character.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);
// The text without Unicode white space at its end.
[[nodiscard]] std::string_view trim_white_space_end(std::string_view text);

// Full lower case of each code point from the Unicode tables, never the process locale (a Turkish
// locale must not change a comparison); ill-formed bytes are kept as they are.
[[nodiscard]] std::string lower_case(std::string_view text);

// Only "A" to "Z" lowered, every other byte kept: for keywords and settings, and for the byte-wise
// case folding of paths that only ASCII letters share.
[[nodiscard]] constexpr char ascii_lower_case(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string ascii_lower_case(std::string_view text);
// Equal when lowered as ascii_lower_case does; compared in place, without copies.
[[nodiscard]] bool ascii_equal_ignoring_case(std::string_view left, std::string_view right);

// The hash of a map keyed by std::string that, with std::equal_to<>, is also searched by string_view
// without a copy of the key.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view> {}(text); }
};

// The system's text for an errno value ("No such file or directory").
[[nodiscard]] std::string io_text(int error_number);

} // namespace kestrun_core
