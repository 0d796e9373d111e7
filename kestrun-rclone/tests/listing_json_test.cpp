/*
 * Compares the listing reader with nlohmann's general JSON parser by running both over the same
 * text and comparing acceptance and reported events. Both report to handlers that write events
 * down as lines; the reader gets its text through a source that cuts it into pieces, the general
 * parser gets it whole. The tables therefore hold no expected results: the general parser decides
 * them at run time. Fixed texts cover chosen edge cases, generated listings and damaged copies add
 * random ones, and a last test checks that a handler can stop the reading.
 */
#include "listing_json.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using kestrun_rclone::listing_json::Reader;

// Every event as one line, so that two readers can be compared event by event.
struct Events {
    std::vector<std::string> seen;
    // Returning true tells the parser to go on, so recording an event does not end a reading.
    bool note(std::string event)
    {
        seen.push_back(std::move(event));
        return true;
    }
    bool null() { return note("null"); }
    bool boolean(bool value) { return note(value ? "true" : "false"); }
    // Signed and unsigned integers get different words, so a reader that reports the same value
    // through the other function is caught: "int 1" is not "uint 1".
    bool number_integer(std::int64_t value) { return note(fmt::format("int {}", value)); }
    bool number_unsigned(std::uint64_t value) { return note(fmt::format("uint {}", value)); }
    // The number's source text stays out of the event, so the values have to agree but not the
    // text passed along with them.
    bool number_float(double value, const std::string& /*text*/)
    {
        return note(fmt::format("float {}", value));
    }
    bool string(std::string& value) { return note("string " + value); }
    bool key(std::string& value) { return note("key " + value); }
    bool start_object() { return note("{"); }
    bool end_object() { return note("}"); }
    bool start_array() { return note("["); }
    bool end_array() { return note("]"); }
};

// The same events from the general parser the listing reader stands in for.
struct ReferenceEvents : Events {
    using json = nlohmann::json;
    bool number_float(json::number_float_t value, const json::string_t& text)
    {
        return Events::number_float(value, text);
    }
    // The general parser passes a size with these events and the listing reader does not, so it is
    // dropped to keep the lines comparable.
    bool start_object(std::size_t /*size*/) { return Events::start_object(); }
    bool start_array(std::size_t /*size*/) { return Events::start_array(); }
    // JSON text has no binary values; the function is here because nlohmann's handler interface
    // requires it.
    bool binary(json::binary_t& /*value*/) { return false; }
    // Returning false makes sax_parse return false, which reference() records as a refusal.
    bool parse_error(
        std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& /*error*/)
    {
        return false;
    }
};

// Hands the text over in pieces of the given sizes (the last piece takes the rest), with empty pieces
// between them, as a pipe may.
class Pieces {
public:
    // Keeps a view of the text, which must outlive this object.
    Pieces(std::string_view text, std::vector<std::size_t> sizes)
        : text_(text)
        , sizes_(std::move(sizes))
    {
    }
    // Returns false at the end of the text, which for an empty text is the very first call. For
    // "[1,2]" with sizes {1}, the calls give "", "[", "", "1,2]" and then false.
    bool next(std::string_view& piece)
    {
        if (offset_ >= text_.size())
            return false;
        if (empty_next_) {
            empty_next_ = false;
            piece = {};
            return true;
        }
        empty_next_ = true;
        // A size of 0 is raised to 1, so this branch hands over at least one byte. Once the sizes
        // run out it asks for the full length, and substr cuts that down to what remains.
        const std::size_t size
            = index_ < sizes_.size() ? std::max<std::size_t>(1, sizes_[index_++]) : text_.size();
        piece = text_.substr(offset_, size);
        offset_ += piece.size();
        return true;
    }

private:
    std::string_view text_;
    std::vector<std::size_t> sizes_;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;
    // Starts true, so a non-empty text begins with an empty piece, which a reader must not take
    // for the end.
    bool empty_next_ = true;
};

struct Outcome {
    bool ok = false;
    std::vector<std::string> events;
};

// Without sizes the text comes as one empty piece and then whole. A refusal must also leave an
// error text behind.
Outcome ours(std::string_view text, std::vector<std::size_t> sizes = {})
{
    Events events;
    Pieces source(text, std::move(sizes));
    Reader reader(source, events);
    Outcome outcome;
    outcome.ok = reader.read();
    if (!outcome.ok) {
        EXPECT_FALSE(reader.error().empty());
    }
    outcome.events = std::move(events.seen);
    return outcome;
}

Outcome reference(const std::string& text)
{
    ReferenceEvents events;
    Outcome outcome;
    try {
        // The last argument asks for strict reading: anything but blanks after the first value is
        // refused, as in "[] x".
        outcome.ok = nlohmann::json::sax_parse(text, &events, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        // An exception counts as a refusal, the same as a false return.
        outcome.ok = false;
    }
    outcome.events = std::move(events.seen);
    return outcome;
}

// Accepted or refused alike, and when accepted with the same events.
void expect_alike(const std::string& text, const std::vector<std::size_t>& sizes = {})
{
    // An ASSERT returns from this helper and not from the calling test, so the texts after a
    // mismatch are still tried.
    const Outcome expected = reference(text);
    const Outcome got = ours(text, sizes);
    ASSERT_EQ(got.ok, expected.ok) << text;
    // Events before a fault are not compared, since two readers may notice the same fault after
    // reporting different numbers of them.
    if (expected.ok) {
        EXPECT_EQ(got.events, expected.events) << text;
    }
}

TEST(ListingJsonTest, ReadsAndRefusesWhatTheGeneralParserDoes)
{
    // The number rows sit on type borders: 18446744073709551615 is 2^64 - 1 and still an unsigned
    // integer, while 18446744073709551616 is reported as a float. Below zero, -9223372036854775808
    // is the last that fits a signed integer.
    static const auto kTexts = std::to_array<std::string_view>({
        R"([])",
        R"({})",
        R"( [ ] )",
        "\n\t[\r\n]\n",
        R"([{"Path":"a/b c.txt","Name":"b c.txt","Size":12,"IsDir":false}])",
        R"([{"a":{"b":[1,[2,[3,{}]]]},"c":[]}])",
        R"("text")",
        R"(17)",
        R"(true)",
        R"(null)",
        // Escapes, surrogate pairs, the NUL the listing reader marks lost bytes with.
        R"(["\" \\ \/ \b \f \n \r \t"])",
        R"(["\u00e9\u00C9\u20ac"])",
        R"(["\ud83d\ude00"])",
        R"(["\u0000x"])",
        R"(["\ud83d"])",
        R"(["\ude00"])",
        R"(["\ud83d\u0041"])",
        R"(["\ud83dx"])",
        R"(["\u12"])",
        R"(["\u12G4"])",
        R"(["\x"])",
        R"(["é€😀 plain"])",
        // Numbers at and past every edge of 64 bits.
        R"([0,-0,1,-1,9223372036854775807,-9223372036854775808,18446744073709551615])",
        R"([18446744073709551616,-9223372036854775809,123456789012345678901234567890])",
        R"([1.5,-0.25,1e3,1E-3,2.5e+10,0.0])",
        R"([01])",
        R"([-])",
        R"([1.])",
        R"([.5])",
        R"([1e])",
        R"([1e+])",
        R"([+1])",
        R"([-a])",
        R"([1.5e3.2])",
        // Broken structure.
        R"()",
        R"(   )",
        R"([)",
        R"(])",
        R"([1,])",
        R"([,1])",
        R"([1 2])",
        R"({"a"})",
        R"({"a":})",
        R"({"a":1,})",
        R"({a:1})",
        R"({"a":1 "b":2})",
        R"([] x)",
        R"([][])",
        R"(["unterminated)",
        R"([tru])",
        R"([nul])",
        R"([falsey])",
        R"([True])",
        R"({"a":1}})",
        R"([}])",
        R"({])",
        // Raw control characters inside a text, and around one.
        "[\"a\tb\"]",
        "[\"a\nb\"]",
        "[\"a\x01\"]",
        "[\t\"ok\"\n]",
        // Not UTF-8 inside a text, and outside one.
        "[\"a\xFF\"]",
        "[\"\xC3\"]",
        "[\xC3\xA9]",
    });
    for (const std::string_view text : kTexts) {
        SCOPED_TRACE(text);
        expect_alike(std::string(text));
        // The same text one byte per piece: nothing depends on where a piece ends.
        expect_alike(std::string(text), std::vector<std::size_t>(text.size(), 1));
    }
}

// Listings of random names (escapes, multi-byte characters, quotes), random numbers and nested values
// the listing reader ignores, each also read after random single-byte damage, and in random pieces.
TEST(ListingJsonTest, RandomListingsAndTheirDamageReadAsTheGeneralParserReadsThem)
{
    // The seed is fixed, so a failing text comes up again when the same build is run again.
    std::mt19937 random(20261217);
    // Gives 0 to n - 1. n must not be 0, because n - 1 would then wrap round to the largest size.
    const auto pick
        = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    // The parts are JSON source, already escaped, so they can be joined in any order between
    // quotes: "\\\"" is the two characters backslash and quote.
    static const std::array<std::string_view, 14> kParts { "a", "Docs/", " ", "é", "€", "😀", "\\\"", "\\\\",
        "\\n", "\\u00e9", "\\ud83d\\ude00", "\\u0000", "/", "\\t" };
    const auto name = [&] {
        std::string text;
        // Zero to five parts, so empty names occur as well.
        for (std::size_t i = pick(6); i > 0; --i)
            text += kParts[pick(kParts.size())];
        return text;
    };
    // Mixes 32-bit values and their negatives, fractions with exponents from -20 to 19, and the
    // largest unsigned 64-bit value, so that signed, unsigned and float events all turn up.
    const auto number = [&]() -> std::string {
        switch (pick(5)) {
        case 0:
            return std::to_string(random());
        case 1:
            return "-" + std::to_string(random());
        case 2:
            return fmt::format("{}.{}e{}", pick(1000), pick(1000), static_cast<int>(pick(40)) - 20);
        case 3:
            return "18446744073709551615";
        default:
            return "-1";
        }
    };
    // A std::function, because the lambda has to call itself by name.
    std::function<std::string(int)> other = [&](int depth) -> std::string {
        // Cases 4 and 5 nest further. From depth 3 on only the first four can be picked, and those
        // are scalars, which ends the recursion.
        switch (depth > 2 ? pick(4) : pick(6)) {
        case 0:
            return "\"" + name() + "\"";
        case 1:
            return number();
        case 2:
            return pick(2) == 0 ? "true" : "null";
        case 3:
            return "false";
        case 4:
            return "[" + other(depth + 1) + "," + other(depth + 1) + "]";
        default:
            return "{\"k\":" + other(depth + 1) + ",\"" + name() + "\":" + other(depth + 1) + "}";
        }
    };
    // Structural characters, a raw control byte, a byte that does not occur in UTF-8, and "u",
    // which behind a backslash starts an escape that may lack its digits.
    static const std::array<char, 12> kDamage { '"', '\\', ',', ':', '[', ']', '{', '}', ' ', '\x01', '\xFF',
        'u' };
    for (int round = 0; round < 300; ++round) {
        std::string text = "[";
        // entry counts down to 1, so a comma follows all entries but the last: with two entries it
        // is added at 2 and not at 1. No entries leave "[]".
        for (std::size_t entry = pick(8); entry > 0; --entry) {
            text += fmt::format(
                R"({{"Path":"{}","Name":"{}","Size":{},"ModTime":"2024-05-01T10:00:00Z","IsDir":{},"Hashes":{}}})",
                name(), name(), number(), pick(2) == 0 ? "true" : "false", other(0));
            if (entry > 1)
                text += ",\n";
        }
        text += "]";
        // Up to nine pieces of 1 to 12 bytes, so the cuts fall within the first 108 bytes and the
        // rest arrives at once.
        std::vector<std::size_t> sizes;
        for (std::size_t i = pick(10); i > 0; --i)
            sizes.push_back(1 + pick(12));
        SCOPED_TRACE(text);
        expect_alike(text, sizes);
        std::string damaged = text;
        // The text has at least its two brackets, so pick is not given 0.
        const std::size_t at = pick(damaged.size());
        // Removes, inserts or replaces one byte. The result can still be valid JSON, for instance
        // with a space added between two values, so a refusal is not assumed.
        switch (pick(3)) {
        case 0:
            damaged.erase(at, 1);
            break;
        case 1:
            damaged.insert(at, 1, kDamage[pick(kDamage.size())]);
            break;
        default:
            damaged[at] = kDamage[pick(kDamage.size())];
        }
        expect_alike(damaged, sizes);
    }
}

// A handler that stops the reading is obeyed at once: nothing more is read or reported after it.
TEST(ListingJsonTest, AHandlerThatStopsEndsTheReading)
{
    // After "a" the list holds "[" and "string a", and 2 < 3 lets the reading go on; after "b" it
    // holds three entries and the handler returns false. Recording comes before the test, so the
    // event that stops the reading is in the list too.
    struct StopAtSecondString : Events {
        bool string(std::string& value)
        {
            Events::string(value);
            return seen.size() < 3;
        }
    } events;
    Pieces source(R"(["a","b","c"])", {});
    Reader reader(source, events);
    // A stop by the handler gives false, just as a refused text does, although this text is valid
    // JSON.
    EXPECT_FALSE(reader.read());
    EXPECT_EQ(events.seen, (std::vector<std::string> { "[", "string a", "string b" }));
}

} // namespace
