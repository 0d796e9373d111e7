/*
 * Checks UTF-8 validation and white space trimming through tables of byte strings, many of them
 * ill-formed. Validation has to reject any bad sequence wherever it stands, while trimming has to
 * cope with bad bytes and leave them in place.
 */
#include <array>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

#include "kestrun/core/text.hpp"

using namespace std::string_view_literals;

TEST(Text, ValidUtf8)
{
    struct Row {
        const char* name;
        std::string_view bytes;
        bool valid;
    };
    const std::string long_ascii(100, 'a');
    // The rows hold only views, so these strings must be named variables that outlive the table.
    // The bad byte comes after 100 ASCII bytes, so a scan that skips ASCII in blocks must still
    // reach it.
    const std::string ascii_then_bad = long_ascii + "\xFF";
    const std::string ascii_then_cut = long_ascii + "\xE2\x82";
    // The sv suffix keeps the NUL inside the view. Literals such as "a\x80" "b" are split because
    // a hex escape would otherwise take in the following letter as another digit.
    const std::array rows {
        Row { "empty", "", true },
        Row { "ASCII", "Pasta 00/arquivo.txt", true },
        Row { "ASCII with a NUL", "a\0b"sv, true },
        Row { "two-byte character between ASCII", "Relat\xC3\xB3rio", true },
        Row { "four-byte character at the end", "x\xF0\x9F\x98\x80", true },
        Row { "long ASCII run then an ill-formed byte", ascii_then_bad, false },
        Row { "long ASCII run then a cut sequence", ascii_then_cut, false },
        Row { "lone continuation byte",
            "a\x80"
            "b",
            false },
        Row { "sequence cut by ASCII",
            "\xE2\x82"
            "a",
            false },
        Row { "overlong slash", "\xC0\xAF", false },
        Row { "surrogate", "\xED\xA0\x80", false },
        Row { "above the last code point", "\xF4\x90\x80\x80", false },
        Row { "ill-formed byte first, ASCII after",
            "\xFF"
            "abc",
            false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrun_core::is_valid_utf8(row.bytes), row.valid);
    }
}

TEST(Text, TrimWhiteSpace)
{
    struct Row {
        const char* name;
        std::string_view text;
        std::string_view trimmed;
    };
    const std::array rows {
        Row {
            "visible ASCII at both ends keeps what lies between", "a\xE3\x80\x80 \tb", "a\xE3\x80\x80 \tb" },
        Row { "ill-formed byte inside, ASCII at both ends", "x\xC3/y", "x\xC3/y" },
        Row { "ASCII blank at the end", "Docs ", "Docs" },
        Row { "ideographic space at the end", "Docs\xE3\x80\x80", "Docs" },
        Row { "no-break space at the start",
            "\xC2\xA0"
            "Docs",
            "Docs" },
        Row { "ill-formed byte at the end stays", "Docs\xFF", "Docs\xFF" },
        Row { "control character at the ends is not white space", "\x01x\x7F", "\x01x\x7F" },
        Row { "only blanks", " \t\xE3\x80\x80", "" },
        Row { "one visible character", "a", "a" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrun_core::trim_white_space(row.text), row.trimmed);
        // One more blank at the end must not change the result, even after an ill-formed byte:
        // "Docs\xFF " loses only the blank.
        EXPECT_EQ(kestrun_core::trim_white_space_end(std::string(row.text) + " "),
            kestrun_core::trim_white_space_end(row.text));
    }
}
