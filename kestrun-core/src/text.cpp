/*
 * Decodes, encodes, escapes, trims and lower-cases UTF-8 text that may hold ill-formed bytes. One
 * strict decoder serves validation, repair, escaping and trimming: their loops step by the length
 * it reports, or by a single byte where it refuses, so they advance on any input. Lower-casing
 * goes through GLib instead and copies ill-formed bytes as they are. Nothing here keeps state
 * between calls. The trimming functions return views into the caller's text, which must outlive
 * them.
 */
#include "kestrun/core/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <glib.h>
#include <optional>
#include <utility>

namespace kestrun_core {

namespace {

    struct Decoded {
        char32_t code_point;
        std::size_t length;
    };

    // Decodes one UTF-8 sequence at the start of bytes; nothing when it is ill-formed.
    std::optional<Decoded> decode_one(std::string_view bytes)
    {
        // The caller must pass at least one byte, because this read comes before any size check.
        const auto lead = static_cast<unsigned char>(bytes[0]);
        if (lead < 0x80)
            return Decoded { lead, 1 };
        std::size_t length = 0;
        char32_t value = 0;
        // The smallest code point that needs this many bytes. It exposes overlong forms: C0 AF
        // decodes to 0x2F, which is below 0x80 and so refused.
        char32_t minimum = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
            minimum = 0x10000;
        } else {
            // Lone continuation bytes (0x80 to 0xBF) and leads from 0xF8 up end here.
            return std::nullopt;
        }
        // A sequence cut off by the end of the text is ill-formed too; checking first keeps
        // bytes[i] in range below.
        if (bytes.size() < length)
            return std::nullopt;
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(bytes[i]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            // Each continuation byte adds six bits: for C3 A9, value goes from 3 to (3 << 6) |
            // 0x29 = 0xE9.
            value = (value << 6) | (next & 0x3F);
        }
        // Refuses overlong forms, values past the last code point, and surrogates, such as ED A0
        // 80, which decodes to 0xD800.
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return std::nullopt;
        return Decoded { value, length };
    }

    bool is_white_space(char32_t c)
    {
        switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
        }
    }

    bool is_control(char32_t c)
    {
        // The line and paragraph separators, 0x2028 and 0x2029, count as controls here, so escaped
        // text cannot break a line through them.
        return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
    }

    void append_escaped(std::string& out, std::string_view text, bool quoting)
    {
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto decoded = decode_one(rest);
            if (!decoded) {
                // These three bytes are U+FFFD. One is written per refused byte, so a cut-off E2
                // 82 gives two.
                out += "\xEF\xBF\xBD";
                rest.remove_prefix(1);
                continue;
            }
            const char32_t c = decoded->code_point;
            if (quoting && (c == '"' || c == '\\')) {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == 0) {
                out += "\\0";
            } else if (is_control(c)) {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            } else {
                out.append(rest.substr(0, decoded->length));
            }
            rest.remove_prefix(decoded->length);
        }
    }

} // namespace

// The character must be a valid code point: surrogates and values past 0x10FFFF are not refused
// here, though decode_one would reject their bytes. As an example, 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t character)
{
    if (character < 0x80) {
        out += static_cast<char>(character);
    } else if (character < 0x800) {
        out += static_cast<char>(0xC0U | (character >> 6U));
        out += static_cast<char>(0x80U | (character & 0x3FU));
    } else if (character < 0x10000) {
        out += static_cast<char>(0xE0U | (character >> 12U));
        out += static_cast<char>(0x80U | ((character >> 6U) & 0x3FU));
        out += static_cast<char>(0x80U | (character & 0x3FU));
    } else {
        out += static_cast<char>(0xF0U | (character >> 18U));
        out += static_cast<char>(0x80U | ((character >> 12U) & 0x3FU));
        out += static_cast<char>(0x80U | ((character >> 6U) & 0x3FU));
        out += static_cast<char>(0x80U | (character & 0x3FU));
    }
}

bool is_valid_utf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        // Runs of ASCII, most of any name, need no decoding.
        const auto ascii = std::find_if(
            bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        bytes.remove_prefix(static_cast<std::size_t>(ascii - bytes.begin()));
        // The ASCII run may reach the end, and decode_one must not be handed an empty view.
        if (bytes.empty())
            return true;
        const auto decoded = decode_one(bytes);
        if (!decoded)
            return false;
        bytes.remove_prefix(decoded->length);
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes)
{
    std::string out;
    // Only a first guess: a refused byte grows from one byte to three.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto decoded = decode_one(bytes);
        if (!decoded) {
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(1);
            continue;
        }
        out.append(bytes.substr(0, decoded->length));
        bytes.remove_prefix(decoded->length);
    }
    return out;
}

std::string quote_text(std::string_view text)
{
    std::string out = "\"";
    append_escaped(out, text, true);
    out += '"';
    return out;
}

std::string escape_controls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

namespace {

    // Where the text's non-blank part begins and ends (one past its last character); an all-blank
    // text gives the empty range {size, 0}.
    std::pair<std::size_t, std::size_t> non_blank_range(std::string_view text)
    {
        // A byte below 0x80 is always a character of its own, so a text that starts and ends with a
        // visible ASCII character is its own non-blank part: no need to decode what lies between.
        const auto solid = [](char c) {
            // Without this cast, where char is signed, bytes from 0x80 up would be negative and
            // pass the ASCII test.
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x80 && !is_white_space(byte);
        };
        if (!text.empty() && solid(text.front()) && solid(text.back()))
            return { 0, text.size() };
        // Starting values that min and the last assignment can only improve on; left untouched,
        // they are the empty range of a blank text.
        std::size_t begin = text.size();
        std::size_t end = 0;
        std::size_t position = 0;
        while (position < text.size()) {
            const auto decoded = decode_one(text.substr(position));
            // An undecodable byte counts as one visible character, so trimming never removes it.
            const std::size_t length = decoded ? decoded->length : 1;
            if (!decoded || !is_white_space(decoded->code_point)) {
                // The first visible character fixes begin, and the last one to pass here leaves
                // its end: " a b " gives {1, 4}.
                begin = std::min(begin, position);
                end = position + length;
            }
            position += length;
        }
        return { begin, end };
    }

} // namespace

std::string_view trim_white_space(std::string_view text)
{
    const auto [begin, end] = non_blank_range(text);
    // For a blank text begin lies past end, and the subtraction would wrap around.
    return begin < end ? text.substr(begin, end - begin) : std::string_view {};
}

std::string_view trim_white_space_end(std::string_view text)
{
    // A blank text has end 0, so the result is empty without a special case.
    return text.substr(0, non_blank_range(text).second);
}

std::string lower_case(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        const char* start = text.data() + position;
        const gunichar c = g_utf8_get_char_validated(start, static_cast<gssize>(text.size() - position));
        // GLib's two refusals, ill-formed and cut short; the byte is copied unchanged and reading
        // resumes at the next one.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out += text[position++];
            continue;
        }
        // g_utf8_next_char trusts the lead byte for the length, which holds only because the
        // sequence was validated above.
        position += static_cast<std::size_t>(g_utf8_next_char(start) - start);
        if (c == 0x0130) {
            // The one code point whose full lower case is two: "i" and a combining dot above.
            out += "i\xCC\x87";
            continue;
        }
        // Six bytes is the most g_unichar_to_utf8 writes, and it adds no final zero, hence the
        // explicit length. The length can change: the three-byte Kelvin sign becomes a one-byte
        // "k".
        std::array<char, 6> buffer {};
        const gint written = g_unichar_to_utf8(g_unichar_tolower(c), buffer.data());
        out.append(buffer.data(), static_cast<std::size_t>(written));
    }
    return out;
}

std::string ascii_lower_case(std::string_view text)
{
    std::string lowered(text);
    for (char& c : lowered)
        c = ascii_lower_case(c);
    return lowered;
}

bool ascii_equal_ignoring_case(std::string_view left, std::string_view right)
{
    // The sizes must match first, since std::equal walks right for as many bytes as left has.
    return left.size() == right.size()
        && std::equal(left.begin(), left.end(), right.begin(),
            [](char a, char b) { return ascii_lower_case(a) == ascii_lower_case(b); });
}

std::string io_text(int error_number)
{
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    // Building the returned string copies the text while the local buffer still exists.
    return text;
}

} // namespace kestrun_core
