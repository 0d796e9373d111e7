#include "kestrun/rclone/name_codec.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <utility>

#include "kestrun/core/text.hpp"

namespace kestrun_rclone {

namespace {

    constexpr char32_t kQuote = 0x201B; // SINGLE HIGH-REVERSED-9 QUOTATION MARK
    constexpr char32_t kSymbolNull = 0x2400; // first control picture; the others follow by value
    constexpr char32_t kSymbolDelete = 0x2421;
    constexpr char32_t kSymbolSpace = 0x2420;
    constexpr char32_t kFullStop = 0xFF0E;
    constexpr char32_t kFullTilde = 0xFF5E;
    constexpr char32_t kFullOffset = 0xFEE0; // an ASCII sign plus this is its full-width form
    constexpr char32_t kNoCharacter = 0xFFFFFFFF; // a byte that begins no character

    // rclone's flags, by the names its `encoding` option uses.
    enum Flag : std::uint32_t {
        Slash = 1U << 0U,
        LtGt = 1U << 1U,
        DoubleQuote = 1U << 2U,
        SingleQuote = 1U << 3U,
        BackQuote = 1U << 4U,
        Dollar = 1U << 5U,
        Colon = 1U << 6U,
        Question = 1U << 7U,
        Asterisk = 1U << 8U,
        Pipe = 1U << 9U,
        Hash = 1U << 10U,
        Percent = 1U << 11U,
        BackSlash = 1U << 12U,
        CrLf = 1U << 13U,
        Del = 1U << 14U,
        Ctl = 1U << 15U,
        LeftSpace = 1U << 16U,
        LeftPeriod = 1U << 17U,
        LeftTilde = 1U << 18U,
        LeftCrLfHtVt = 1U << 19U,
        RightSpace = 1U << 20U,
        RightPeriod = 1U << 21U,
        RightCrLfHtVt = 1U << 22U,
        InvalidUtf8 = 1U << 23U,
        Dot = 1U << 24U,
        SquareBracket = 1U << 25U,
        Semicolon = 1U << 26U,
        Exclamation = 1U << 27U,
    };

    struct FlagName {
        std::string_view name;
        std::uint32_t flags;
    };
    constexpr std::array kFlagNames {
        FlagName { "None", 0 },
        FlagName { "Slash", Slash },
        FlagName { "LtGt", LtGt },
        FlagName { "DoubleQuote", DoubleQuote },
        FlagName { "SingleQuote", SingleQuote },
        FlagName { "BackQuote", BackQuote },
        FlagName { "Dollar", Dollar },
        FlagName { "Colon", Colon },
        FlagName { "Question", Question },
        FlagName { "Asterisk", Asterisk },
        FlagName { "Pipe", Pipe },
        FlagName { "Hash", Hash },
        FlagName { "Percent", Percent },
        FlagName { "BackSlash", BackSlash },
        FlagName { "CrLf", CrLf },
        FlagName { "Del", Del },
        FlagName { "Ctl", Ctl },
        FlagName { "LeftSpace", LeftSpace },
        FlagName { "LeftPeriod", LeftPeriod },
        FlagName { "LeftTilde", LeftTilde },
        FlagName { "LeftCrLfHtVt", LeftCrLfHtVt },
        FlagName { "RightSpace", RightSpace },
        FlagName { "RightPeriod", RightPeriod },
        FlagName { "RightCrLfHtVt", RightCrLfHtVt },
        FlagName { "InvalidUtf8", InvalidUtf8 },
        FlagName { "Dot", Dot },
        FlagName { "SquareBracket", SquareBracket },
        FlagName { "Semicolon", Semicolon },
        FlagName { "Exclamation", Exclamation },
        FlagName { "Win", LtGt | DoubleQuote | Colon | Question | Asterisk | Pipe },
    };

    // The ASCII signs each flag stores as their full-width forms.
    struct FullWidthSign {
        std::uint32_t flag;
        char sign;
    };
    constexpr std::array kFullWidthSigns {
        FullWidthSign { Slash, '/' },
        FullWidthSign { LtGt, '<' },
        FullWidthSign { LtGt, '>' },
        FullWidthSign { DoubleQuote, '"' },
        FullWidthSign { SingleQuote, '\'' },
        FullWidthSign { BackQuote, '`' },
        FullWidthSign { Dollar, '$' },
        FullWidthSign { Colon, ':' },
        FullWidthSign { Question, '?' },
        FullWidthSign { Asterisk, '*' },
        FullWidthSign { Pipe, '|' },
        FullWidthSign { Hash, '#' },
        FullWidthSign { Percent, '%' },
        FullWidthSign { BackSlash, '\\' },
        FullWidthSign { SquareBracket, '[' },
        FullWidthSign { SquareBracket, ']' },
        FullWidthSign { Semicolon, ';' },
        FullWidthSign { Exclamation, '!' },
    };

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

    [[nodiscard]] bool has(NameEncoding encoding, std::uint32_t flag)
    {
        return (encoding.flags & flag) != 0;
    }

    // The character the backend stores in place of `c` anywhere in a name; `c` itself when none.
    [[nodiscard]] char32_t body_form(char32_t c, NameEncoding encoding)
    {
        if (c == 0)
            return kSymbolNull;
        if (c < 0x20 && (has(encoding, Ctl) || (has(encoding, CrLf) && (c == '\r' || c == '\n'))))
            return kSymbolNull + c;
        if (c == 0x7F && has(encoding, Del))
            return kSymbolDelete;
        for (const FullWidthSign& sign : kFullWidthSigns) {
            if (has(encoding, sign.flag) && c == static_cast<char32_t>(sign.sign))
                return c + kFullOffset;
        }
        return c;
    }

    // The character a stored form stands for anywhere in a name; none when it stands for itself.
    [[nodiscard]] std::optional<char32_t> body_meaning(char32_t c, NameEncoding encoding)
    {
        if (c == kSymbolNull)
            return 0;
        if (c > kSymbolNull && c < kSymbolSpace) {
            const char32_t control = c - kSymbolNull;
            if (has(encoding, Ctl) || (has(encoding, CrLf) && (control == '\r' || control == '\n')))
                return control;
        }
        if (c == kSymbolDelete && has(encoding, Del))
            return 0x7F;
        for (const FullWidthSign& sign : kFullWidthSigns) {
            if (has(encoding, sign.flag) && c == static_cast<char32_t>(sign.sign) + kFullOffset)
                return static_cast<char32_t>(sign.sign);
        }
        return std::nullopt;
    }

    // A rule for the first or the last character only: `plain` is stored as `stored`.
    struct EndRule {
        std::uint32_t flag;
        char32_t plain;
        char32_t stored;
    };
    constexpr std::array kLeftRules {
        EndRule { LeftSpace, ' ', kSymbolSpace },
        EndRule { LeftPeriod, '.', kFullStop },
        EndRule { LeftTilde, '~', kFullTilde },
        EndRule { LeftCrLfHtVt, '\t', kSymbolNull + '\t' },
        EndRule { LeftCrLfHtVt, '\n', kSymbolNull + '\n' },
        EndRule { LeftCrLfHtVt, '\v', kSymbolNull + '\v' },
        EndRule { LeftCrLfHtVt, '\r', kSymbolNull + '\r' },
    };
    constexpr std::array kRightRules {
        EndRule { RightSpace, ' ', kSymbolSpace },
        EndRule { RightPeriod, '.', kFullStop },
        EndRule { RightCrLfHtVt, '\t', kSymbolNull + '\t' },
        EndRule { RightCrLfHtVt, '\n', kSymbolNull + '\n' },
        EndRule { RightCrLfHtVt, '\v', kSymbolNull + '\v' },
        EndRule { RightCrLfHtVt, '\r', kSymbolNull + '\r' },
    };

    std::string utf8_of(char32_t c)
    {
        std::string out;
        kestrun_core::append_utf8(out, c);
        return out;
    }

    std::string quoted(char32_t c)
    {
        return utf8_of(kQuote) + utf8_of(c);
    }

    // The first end rule (rclone applies one at each end) that takes `c` as plain or as a stored form.
    template <std::size_t N>
    std::optional<std::string> end_encoding(
        const std::array<EndRule, N>& rules, char32_t c, NameEncoding encoding, std::uint32_t& taken)
    {
        for (const EndRule& rule : rules) {
            if (!has(encoding, rule.flag) || (taken != 0 && taken != rule.flag))
                continue;
            if (c == rule.plain) {
                taken = rule.flag;
                return utf8_of(rule.stored);
            }
            if (c == rule.stored) {
                taken = rule.flag;
                return quoted(rule.stored);
            }
        }
        return std::nullopt;
    }

    void append_body(std::string& out, std::string_view name, NameEncoding encoding)
    {
        for (std::size_t at = 0; at < name.size();) {
            const Unit unit = unit_at(name, at);
            const char32_t c = unit.character;
            if (c == kNoCharacter) {
                if (has(encoding, InvalidUtf8))
                    out += utf8_of(kQuote)
                        + fmt::format("{:02X}", static_cast<unsigned>(static_cast<unsigned char>(name[at])));
                else
                    out += name[at];
            } else if (c == kQuote || body_meaning(c, encoding)) {
                out += quoted(c);
            } else if (const char32_t form = body_form(c, encoding); form != c) {
                kestrun_core::append_utf8(out, form);
            } else {
                out.append(name.substr(at, unit.length));
            }
            at += unit.length;
        }
    }

    [[nodiscard]] int hex_value(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        const char lower = kestrun_core::ascii_lower_case(c);
        if (lower >= 'a' && lower <= 'f')
            return lower - 'a' + 10;
        return -1;
    }

    void append_decoded_body(std::string& out, std::string_view text, NameEncoding encoding)
    {
        bool quoted_next = false;
        for (std::size_t at = 0; at < text.size();) {
            const Unit unit = unit_at(text, at);
            const char32_t c = unit.character;
            const bool quoted_here = std::exchange(quoted_next, false);
            if (quoted_here && has(encoding, InvalidUtf8) && at + 1 < text.size() && hex_value(text[at]) >= 0
                && hex_value(text[at + 1]) >= 0) {
                out += static_cast<char>(hex_value(text[at]) * 16 + hex_value(text[at + 1]));
                at += 2;
                continue;
            }
            if (c == kQuote && !quoted_here) {
                quoted_next = true;
            } else if (quoted_here && (c == kQuote || body_meaning(c, encoding))) {
                out.append(text.substr(at, unit.length));
            } else {
                // A quote before a character nobody replaces stands for itself.
                if (quoted_here)
                    kestrun_core::append_utf8(out, kQuote);
                if (const auto meaning = body_meaning(c, encoding))
                    kestrun_core::append_utf8(out, *meaning);
                else
                    out.append(text.substr(at, unit.length));
            }
            at += unit.length;
        }
        if (quoted_next)
            kestrun_core::append_utf8(out, kQuote);
    }

    // The whole-name forms of "." and ".." under the Dot flag, both ways.
    std::optional<std::string> dot_name(std::string_view text, bool encoding_it)
    {
        const std::string stop = utf8_of(kFullStop);
        const std::string quote(kQuoteCharacter);
        const std::array<std::pair<std::string, std::string>, 4> pairs { {
            { ".", stop },
            { "..", stop + stop },
            { stop, quote + stop },
            { stop + stop, quote + stop + quote + stop },
        } };
        for (const auto& [plain, stored] : pairs) {
            if (text == (encoding_it ? plain : stored))
                return encoding_it ? stored : plain;
        }
        return std::nullopt;
    }

    // The stored form at one end of `text` that an end rule decodes, with its length; none when none.
    template <std::size_t N>
    std::optional<std::pair<char32_t, std::size_t>> decoded_end(
        const std::array<EndRule, N>& rules, std::string_view text, bool at_start, NameEncoding encoding)
    {
        const std::string quote(kQuoteCharacter);
        for (const EndRule& rule : rules) {
            if (!has(encoding, rule.flag))
                continue;
            const std::string stored = utf8_of(rule.stored);
            if (at_start) {
                if (text.starts_with(quote + stored))
                    return std::pair { rule.stored, quote.size() + stored.size() };
                if (text.starts_with(stored))
                    return std::pair { rule.plain, stored.size() };
            } else {
                if (text.ends_with(quote + stored))
                    return std::pair { rule.stored, quote.size() + stored.size() };
                if (text.ends_with(stored))
                    return std::pair { rule.plain, stored.size() };
            }
        }
        return std::nullopt;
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

NameEncoding standard_name_encoding()
{
    return { Slash | Ctl | Del | Dot };
}

NameEncoding local_name_encoding()
{
    return { Slash | Dot };
}

NameEncoding drive_name_encoding()
{
    return { InvalidUtf8 };
}

NameEncoding onedrive_name_encoding()
{
    return { Slash | LtGt | DoubleQuote | Colon | Question | Asterisk | Pipe | BackSlash | Del | Ctl
        | LeftSpace | LeftTilde | RightSpace | RightPeriod | InvalidUtf8 | Dot };
}

RcloneResult<NameEncoding> parse_name_encoding(std::string_view text)
{
    NameEncoding encoding;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view word = kestrun_core::trim_white_space(text.substr(start, comma - start));
        const auto* known = std::find_if(
            kFlagNames.begin(), kFlagNames.end(), [&](const FlagName& flag) { return flag.name == word; });
        if (known == kFlagNames.end())
            return std::unexpected(RcloneError::message(fmt::format(
                "codificação de nomes do rclone desconhecida: {}", kestrun_core::quote_text(word))));
        encoding.flags |= known->flags;
        start = comma + 1;
    }
    return encoding;
}

std::optional<NameEncoding> backend_default_name_encoding(std::string_view type)
{
    if (type == "local")
        return local_name_encoding();
    if (type == "drive")
        return drive_name_encoding();
    if (type == "onedrive")
        return onedrive_name_encoding();
    return std::nullopt;
}

std::string encode_stored_name(std::string_view name, NameEncoding encoding)
{
    if (has(encoding, Dot)) {
        if (auto stored = dot_name(name, true))
            return std::move(*stored);
    }
    std::string prefix;
    std::string suffix;
    if (!name.empty()) {
        std::uint32_t taken = 0;
        const Unit first = unit_at(name, 0);
        if (auto stored = end_encoding(kLeftRules, first.character, encoding, taken)) {
            prefix = std::move(*stored);
            name.remove_prefix(first.length);
        }
    }
    if (!name.empty()) {
        // The last character: step back over continuation bytes to where it begins.
        std::size_t begin = name.size() - 1;
        while (begin > 0 && (static_cast<unsigned char>(name[begin]) & 0xC0U) == 0x80U)
            --begin;
        const Unit last = unit_at(name, begin);
        std::uint32_t taken = 0;
        if (begin + last.length == name.size()) {
            if (auto stored = end_encoding(kRightRules, last.character, encoding, taken)) {
                suffix = std::move(*stored);
                name.remove_suffix(last.length);
            }
        }
    }
    std::string out = std::move(prefix);
    out.reserve(out.size() + name.size() + suffix.size());
    append_body(out, name, encoding);
    out += suffix;
    return out;
}

std::string decode_stored_name(std::string_view stored, NameEncoding encoding)
{
    if (has(encoding, Dot)) {
        if (auto name = dot_name(stored, false))
            return std::move(*name);
    }
    std::string prefix;
    std::string suffix;
    if (const auto first = decoded_end(kLeftRules, stored, true, encoding)) {
        kestrun_core::append_utf8(prefix, first->first);
        stored.remove_prefix(first->second);
    }
    if (const auto last = decoded_end(kRightRules, stored, false, encoding)) {
        kestrun_core::append_utf8(suffix, last->first);
        stored.remove_suffix(last->second);
    }
    std::string out = std::move(prefix);
    append_decoded_body(out, stored, encoding);
    out += suffix;
    return out;
}

std::string encode_standard_name(std::string_view name)
{
    return encode_stored_name(name, standard_name_encoding());
}

std::string decode_standard_name(std::string_view text)
{
    return decode_stored_name(text, standard_name_encoding());
}

std::string encode_local_name(std::string_view name)
{
    return encode_stored_name(name, local_name_encoding());
}

std::string decode_local_name(std::string_view disk_name)
{
    return decode_stored_name(disk_name, local_name_encoding());
}

namespace {

    // The standard text for one stored name; none when rclone would store what it means under other
    // bytes, or when that meaning cannot be written in the standard encoding (it is not UTF-8).
    std::optional<std::string> stored_name_argument(std::string_view stored, NameEncoding encoding)
    {
        std::string meant = decode_stored_name(stored, encoding);
        if (!kestrun_core::is_valid_utf8(meant) || encode_stored_name(meant, encoding) != stored)
            return std::nullopt;
        return encode_standard_name(meant);
    }

} // namespace

RcloneResult<std::string> remote_path_argument(std::string_view path, NameEncoding encoding)
{
    KR_TRY(check_utf8(path));
    return per_segment(path, [&](std::string_view segment) -> RcloneResult<std::string> {
        if (auto argument = stored_name_argument(segment, encoding))
            return std::move(*argument);
        return std::unexpected(RcloneError::message(
            fmt::format("nome que o rclone guardaria na nuvem com outros bytes (chegaria renomeado): {}",
                kestrun_core::quote_text(path))));
    });
}

RcloneResult<std::string> local_path_argument(std::string_view path)
{
    KR_TRY(check_utf8(path));
    return per_segment(path, [&](std::string_view segment) -> RcloneResult<std::string> {
        if (auto argument = stored_name_argument(segment, local_name_encoding()))
            return std::move(*argument);
        return std::unexpected(RcloneError::message(
            fmt::format("nome com \"‛\" que o rclone não consegue abrir no disco local: {}",
                kestrun_core::quote_text(path))));
    });
}

std::optional<std::string> listed_path_bytes(std::string_view listed, NameEncoding encoding)
{
    if (listed.empty())
        return std::string();
    auto bytes = per_segment(listed, [&](std::string_view segment) -> RcloneResult<std::string> {
        // Empty, "." and ".." segments are kept as listed: the path rules refuse them where a path is used.
        if (segment.empty() || segment == "." || segment == "..")
            return std::string(segment);
        if (segment.find('\0') != std::string_view::npos)
            return std::unexpected(RcloneError::message({}));
        const std::string meant = decode_standard_name(segment);
        std::string stored = encode_stored_name(meant, encoding);
        // The stored bytes must lead rclone back to the name it listed.
        if (stored.find_first_of(std::string_view("/\0", 2)) != std::string::npos
            || !kestrun_core::is_valid_utf8(stored) || decode_stored_name(stored, encoding) != meant)
            return std::unexpected(RcloneError::message({}));
        return stored;
    });
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

bool decode_listed_path(std::string& listed, NameEncoding encoding)
{
    // Every character the standard encoding replaces is written with a lead byte of 0xE2 (U+201B,
    // U+2400-U+2421) or 0xEF (U+FF0E, U+FF0F); NUL marks bytes rclone could not show. Under an encoding
    // that only adds "/", the dot names and bytes that are not UTF-8, a text without them is its bytes.
    const bool plain_is_stored = (encoding.flags & ~(Slash | Dot | InvalidUtf8)) == 0;
    if (plain_is_stored && std::none_of(listed.begin(), listed.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte == 0xE2U || byte == 0xEFU || byte == 0U;
        }))
        return true;
    auto bytes = listed_path_bytes(listed, encoding);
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
    std::string path = KR_TRY(remote_path_argument(location.path, location.encoding));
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
