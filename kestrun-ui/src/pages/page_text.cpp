/*
 * Cuts and counts UTF-8 text by character rather than by byte, and strips blanks from its ends.
 * `chars` and `char_count` both step with `char_length`, so they agree on where a character
 * begins. A step is at least one byte, so both loops end on malformed text too.
 */
#include "pages/page_text.hpp"

namespace kestrun_cloud_sync::pages {

namespace {

    // The length in bytes of the character starting at `at`.
    std::size_t char_length(std::string_view text, std::size_t at)
    {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = 1;
        if (lead >= 0xF0 && lead <= 0xF4)
            length = 4;
        else if (lead >= 0xE0)
            length = lead <= 0xEF ? 3 : 1;
        else if (lead >= 0xC2)
            length = 2;
        // A character cut off by the end of the text counts as single bytes, which also keeps the
        // loop below inside the text.
        if (at + length > text.size())
            return 1;
        for (std::size_t i = 1; i < length; ++i) {
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
                return 1;
        }
        return length;
    }

} // namespace

std::string trim_blanks(std::string_view text)
{
    constexpr std::string_view kBlanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(kBlanks);
    return std::string(text.substr(first, last - first + 1));
}

std::string chars(std::string_view text, std::size_t first, std::size_t count)
{
    std::string out;
    // For "aéb", first 2 and count 1, the loop skips "a", copies both bytes of "é" and stops at
    // index 3.
    std::size_t index = 1;
    for (std::size_t at = 0; at < text.size() && index < first + count;) {
        const std::size_t length = char_length(text, at);
        if (index >= first)
            out.append(text.substr(at, length));
        at += length;
        ++index;
    }
    return out;
}

std::size_t char_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += char_length(text, at))
        ++count;
    return count;
}

} // namespace kestrun_cloud_sync::pages
