#include "kestrun/rclone/name_codec.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

#include "kestrun/core/text.hpp"

namespace kestrun_rclone {

namespace {

    constexpr char32_t kQuote = 0x201B; // SINGLE HIGH-REVERSED-9 QUOTATION MARK
    constexpr char32_t kSymbolNull = 0x2400; // first control picture; the others follow by value
    constexpr char32_t kSymbolDelete = 0x2421;
    constexpr char32_t kFullSlash = 0xFF0F;
    constexpr std::string_view kFullStop = "\uFF0E";
    constexpr char32_t kNoCharacter = 0xFFFFFFFF; // a byte that begins no character

    // Which characters an encoding replaces beyond NUL, "/", the dot names, U+2400 and the quote, which
    // every one of rclone's encodings replaces.
    enum class Controls : bool { Kept, Pictured };

    struct Unit {
        char32_t character;
        std::size_t length;
    };

    // The character at `at`, or kNoCharacter for a single byte that does not begin a well-formed one.
    Unit unit_at(std::string_view text, std::size_t at)
    {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80U)
            return { byte, 1 };
        std::size_t length = 0;
        char32_t value = 0;
        if ((byte & 0xE0U) == 0xC0U) {
            length = 2;
            value = byte & 0x1FU;
        } else if ((byte & 0xF0U) == 0xE0U) {
            length = 3;
            value = byte & 0x0FU;
        } else if ((byte & 0xF8U) == 0xF0U) {
            length = 4;
            value = byte & 0x07U;
        } else {
            return { kNoCharacter, 1 };
        }
        if (at + length > text.size() || !kestrun_core::is_valid_utf8(text.substr(at, length)))
            return { kNoCharacter, 1 };
        for (std::size_t i = 1; i < length; ++i)
            value = (value << 6U) | (static_cast<unsigned char>(text[at + i]) & 0x3FU);
        return { value, length };
    }

    void append_quoted(std::string& out, char32_t character)
    {
        kestrun_core::append_utf8(out, kQuote);
        kestrun_core::append_utf8(out, character);
    }

    [[nodiscard]] bool is_control_picture(char32_t character)
    {
        return character > kSymbolNull && character <= kSymbolNull + 0x1F;
    }

    // A character that stands for itself only behind a quote, since decoding would change it.
    [[nodiscard]] bool needs_quote(char32_t character, bool pictured)
    {
        return character == kSymbolNull || character == kQuote || character == kFullSlash
            || (pictured && (is_control_picture(character) || character == kSymbolDelete));
    }

    std::string encoded(std::string_view name, Controls controls)
    {
        const std::string stop(kFullStop);
        if (name == ".")
            return std::string(kFullStop);
        if (name == "..")
            return stop + stop;
        if (name == stop)
            return std::string(kQuoteCharacter) + stop;
        if (name == stop + stop)
            return std::string(kQuoteCharacter) + stop + std::string(kQuoteCharacter) + stop;
        const bool pictured = controls == Controls::Pictured;
        std::string out;
        out.reserve(name.size());
        for (std::size_t at = 0; at < name.size();) {
            const Unit unit = unit_at(name, at);
            const char32_t c = unit.character;
            if (c == 0)
                kestrun_core::append_utf8(out, kSymbolNull);
            else if (needs_quote(c, pictured))
                append_quoted(out, c);
            else if (c == '/')
                kestrun_core::append_utf8(out, kFullSlash);
            else if (pictured && c >= 1 && c <= 0x1F)
                kestrun_core::append_utf8(out, kSymbolNull + c);
            else if (pictured && c == 0x7F)
                kestrun_core::append_utf8(out, kSymbolDelete);
            else
                out.append(name.substr(at, unit.length));
            at += unit.length;
        }
        return out;
    }

    std::string decoded(std::string_view text, Controls controls)
    {
        const std::string stop(kFullStop);
        const std::string quote(kQuoteCharacter);
        if (text == stop)
            return ".";
        if (text == stop + stop)
            return "..";
        if (text == quote + stop)
            return std::string(kFullStop);
        if (text == quote + stop + quote + stop)
            return stop + stop;
        const bool pictured = controls == Controls::Pictured;
        std::string out;
        out.reserve(text.size());
        bool quoted_next = false;
        for (std::size_t at = 0; at < text.size();) {
            const Unit unit = unit_at(text, at);
            const char32_t c = unit.character;
            const bool quoted = std::exchange(quoted_next, false);
            if (c == kSymbolNull) {
                kestrun_core::append_utf8(out, quoted ? kSymbolNull : 0);
            } else if (c == kQuote) {
                if (quoted)
                    kestrun_core::append_utf8(out, kQuote);
                else
                    quoted_next = true;
            } else if (c == kFullSlash) {
                kestrun_core::append_utf8(out, quoted ? kFullSlash : U'/');
            } else if (pictured && is_control_picture(c)) {
                kestrun_core::append_utf8(out, quoted ? c : c - kSymbolNull);
            } else if (pictured && c == kSymbolDelete) {
                kestrun_core::append_utf8(out, quoted ? kSymbolDelete : 0x7F);
            } else {
                // A quote before a character nobody replaces stands for itself.
                if (quoted)
                    kestrun_core::append_utf8(out, kQuote);
                out.append(text.substr(at, unit.length));
            }
            at += unit.length;
        }
        if (quoted_next)
            kestrun_core::append_utf8(out, kQuote);
        return out;
    }

    // Calls each(segment) for every "/"-separated piece; stops at the first error it returns.
    template <class Each> RcloneResult<std::string> per_segment(std::string_view path, Each each)
    {
        std::string out;
        out.reserve(path.size());
        std::size_t start = 0;
        while (true) {
            const std::size_t slash = path.find('/', start);
            const std::string_view segment = path.substr(
                start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
            out += KR_TRY(each(segment));
            if (slash == std::string_view::npos)
                return out;
            out += '/';
            start = slash + 1;
        }
    }

    RcloneResult<void> check_utf8(std::string_view path)
    {
        if (kestrun_core::is_valid_utf8(path))
            return {};
        return std::unexpected(RcloneError::message(
            fmt::format("nome que não é UTF-8 válido não pode ser levado pelo rclone: {}",
                kestrun_core::quote_text(kestrun_core::to_valid_utf8(path)))));
    }

} // namespace

std::string encode_standard_name(std::string_view name)
{
    return encoded(name, Controls::Pictured);
}

std::string decode_standard_name(std::string_view text)
{
    return decoded(text, Controls::Pictured);
}

std::string encode_local_name(std::string_view name)
{
    return encoded(name, Controls::Kept);
}

std::string decode_local_name(std::string_view disk_name)
{
    return decoded(disk_name, Controls::Kept);
}

RcloneResult<std::string> remote_path_argument(std::string_view path)
{
    KR_TRY(check_utf8(path));
    return per_segment(path,
        [](std::string_view segment) -> RcloneResult<std::string> { return encode_standard_name(segment); });
}

RcloneResult<std::string> local_path_argument(std::string_view path)
{
    KR_TRY(check_utf8(path));
    return per_segment(path, [&](std::string_view segment) -> RcloneResult<std::string> {
        // The name rclone reads from these bytes; it opens the bytes it would write for that name.
        std::string meant = decode_local_name(segment);
        if (encode_local_name(meant) != segment)
            return std::unexpected(RcloneError::message(
                fmt::format("nome com \"‛\" que o rclone não consegue abrir no disco local: {}",
                    kestrun_core::quote_text(path))));
        return encode_standard_name(meant);
    });
}

std::optional<std::string> listed_path_bytes(std::string_view listed)
{
    if (listed.empty())
        return std::string();
    auto bytes = per_segment(listed, [](std::string_view segment) -> RcloneResult<std::string> {
        // Empty, "." and ".." segments are kept as listed: the path rules refuse them where a path is used.
        std::string name = decode_standard_name(segment);
        if (name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
            return std::unexpected(RcloneError::message({}));
        return name;
    });
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

bool decode_listed_path(std::string& listed)
{
    // Every character the encoding replaces is written with a lead byte of 0xE2 (U+201B, U+2400-U+2421)
    // or 0xEF (U+FF0E, U+FF0F); NUL marks bytes rclone could not show.
    if (std::none_of(listed.begin(), listed.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte == 0xE2U || byte == 0xEFU || byte == 0U;
        }))
        return true;
    auto bytes = listed_path_bytes(listed);
    if (!bytes)
        return false;
    listed = std::move(*bytes);
    return true;
}

std::string listed_path_for_display(std::string_view listed)
{
    // NUL marks where rclone could not show bytes that are not UTF-8.
    std::string shown;
    for (const char c : listed) {
        if (c == '\0')
            shown += "\uFFFD";
        else
            shown += c;
    }
    return kestrun_core::to_valid_utf8(shown);
}

std::string refused_listed_name_text(std::string_view listed)
{
    const std::string shown = kestrun_core::quote_text(listed_path_for_display(listed));
    if (listed.find('\0') != std::string_view::npos)
        return fmt::format("nome na nuvem que não é UTF-8 válido não pode ser baixado: {}", shown);
    return fmt::format("nome na nuvem que não pode ser um nome de arquivo local: {}", shown);
}

bool is_local_location(const FileLocation& location)
{
    return location.fs.starts_with('/');
}

RcloneResult<LocationArguments> location_arguments(const FileLocation& location)
{
    // Each argument into a variable of its own: a KR_TRY that returns from inside a braced initializer
    // would leave the members already built there undestroyed.
    if (is_local_location(location)) {
        std::string fs = KR_TRY(local_path_argument(location.fs));
        std::string path = KR_TRY(local_path_argument(location.path));
        return LocationArguments { std::move(fs), std::move(path) };
    }
    std::string path = KR_TRY(remote_path_argument(location.path));
    return LocationArguments { location.fs, std::move(path) };
}

RcloneResult<std::string> location_argument(const FileLocation& location)
{
    const LocationArguments arguments = KR_TRY(location_arguments(location));
    if (arguments.path.empty())
        return arguments.fs;
    if (arguments.fs.ends_with(':') || arguments.fs.ends_with('/'))
        return arguments.fs + arguments.path;
    return arguments.fs + "/" + arguments.path;
}

} // namespace kestrun_rclone
