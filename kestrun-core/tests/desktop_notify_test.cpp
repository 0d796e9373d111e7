#include "kestrun/core/desktop_notify.hpp"

#include <array>
#include <gtest/gtest.h>
#include <string_view>

namespace {

// Every body that reaches a service reading markup passes here, texts from file names and the
// download site included: none may carry markup of its own or break the D-Bus string.
TEST(DesktopNotify, MarkupIsEscapedAndTextRepaired)
{
    struct Row {
        const char* name;
        std::string_view text;
        std::string_view markup;
    };
    const std::array<Row, 4> rows { {
        { "plain text untouched", "Docs/a.txt \u2014 ok", "Docs/a.txt \u2014 ok" },
        { "quotes", "it's \"x\"", "it&apos;s &quot;x&quot;" },
        { "ill-formed byte repaired before escaping", "a\xff<b", "a\xEF\xBF\xBD&lt;b" },
        { "cut sequence at the end", "x&\xC3", "x&amp;\xEF\xBF\xBD" },
    } };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrun_core::desktop_notify::escape_markup(row.text), row.markup);
    }
}

} // namespace
