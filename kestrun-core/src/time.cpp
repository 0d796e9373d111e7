/*
 * Converts between UTC instants with nanosecond precision and their ISO 8601 text. Formatting
 * writes the offset as +00:00 and the shortest of no, three, six or nine fraction digits that
 * loses nothing. Parsing walks one position through the text with small readers, checks the
 * ranges, then shifts the local time to UTC; whatever it cannot read exactly gives no value.
 */
#include "kestrun/core/time.hpp"

#include <cstdint>
#include <fmt/format.h>

using namespace std::chrono;

namespace kestrun_core {

std::string format_time(UtcTime time)
{
    // floor rounds down before 1970 as well, so the time of day is not negative: one second before
    // the epoch is 23:59:59 on 1969-12-31.
    const auto day = floor<days>(time);
    const year_month_day date { day };
    const hh_mm_ss clock { floor<nanoseconds>(time - day) };
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
        clock.minutes().count(), clock.seconds().count());
    const std::int64_t fraction = clock.subseconds().count();
    // A fraction of 500,000,000 gives ".500", 250,000 gives ".000250", and 1,500 gives
    // ".000001500".
    if (fraction % 1'000'000 == 0) {
        if (fraction != 0)
            text += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
        text += fmt::format(".{:06}", fraction / 1'000);
    } else {
        text += fmt::format(".{:09}", fraction);
    }
    text += "+00:00";
    return text;
}

UtcTime now_utc()
{
    return time_point_cast<nanoseconds>(system_clock::now());
}

std::string now_time_text()
{
    return format_time(now_utc());
}

namespace {

    // Reads exactly `count` ASCII digits at `at`, advancing it.
    bool read_digits(std::string_view text, std::size_t& at, std::size_t count, int& value)
    {
        // Testing at against the size first keeps the unsigned subtraction from wrapping.
        if (at > text.size() || text.size() - at < count)
            return false;
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text[at + i];
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        at += count;
        return true;
    }

    bool read_char(std::string_view text, std::size_t& at, std::string_view accepted)
    {
        // Takes one character, which may be any of those in accepted.
        if (at >= text.size() || accepted.find(text[at]) == std::string_view::npos)
            return false;
        ++at;
        return true;
    }

} // namespace

std::optional<UtcTime> parse_time(std::optional<std::string_view> maybe_text)
{
    if (!maybe_text)
        return std::nullopt;
    const std::string_view text = *maybe_text;
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_digits(text, at, 4, year) || !read_char(text, at, "-") || !read_digits(text, at, 2, month)
        || !read_char(text, at, "-") || !read_digits(text, at, 2, day) || !read_char(text, at, "Tt ")
        || !read_digits(text, at, 2, hour) || !read_char(text, at, ":") || !read_digits(text, at, 2, minute)
        || !read_char(text, at, ":") || !read_digits(text, at, 2, second))
        return std::nullopt;

    std::int64_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits past the nanosecond are read and dropped.
            if (digits < 9)
                nanos = nanos * 10 + (text[at] - '0');
            ++digits;
            ++at;
        }
        if (digits == 0)
            return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".5" reads as 5 with one digit, and eight
        // multiplications make it 500,000,000.
        for (std::size_t i = digits; i < 9; ++i)
            nanos *= 10;
    }

    int offset_seconds = 0;
    if (read_char(text, at, "Zz")) {
        offset_seconds = 0;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '-' ? -1 : 1;
        ++at;
        int offset_hours = 0, offset_minutes = 0;
        if (!read_digits(text, at, 2, offset_hours) || !read_char(text, at, ":")
            || !read_digits(text, at, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59)
            return std::nullopt;
        offset_seconds = sign * (offset_hours * 3600 + offset_minutes * 60);
    } else {
        return std::nullopt;
    }
    // Anything left after the offset makes the whole text invalid.
    if (at != text.size())
        return std::nullopt;

    // Built unchecked; ok() below refuses dates such as 02-30, and must do so before sys_days is
    // used.
    const year_month_day date { std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
        std::chrono::day(static_cast<unsigned>(day)) };
    // A leap second (:60) is read as the first instant of the next minute.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;

    // The offset is subtracted to reach UTC: 12:00 at -03:00 has an offset of -10800 seconds and
    // becomes 15:00.
    const std::int64_t seconds = static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * 86400
        + std::int64_t { hour } * 3600 + std::int64_t { minute } * 60 + second - offset_seconds;
    std::int64_t total = 0;
    // 64 bits of nanoseconds reach only from about 1677 to 2262, so a well-formed date in the year
    // 9999 gives no value.
    if (__builtin_mul_overflow(seconds, std::int64_t { 1'000'000'000 }, &total)
        || __builtin_add_overflow(total, nanos, &total))
        return std::nullopt;
    return UtcTime(nanoseconds(total));
}

} // namespace kestrun_core
