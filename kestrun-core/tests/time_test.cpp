/*
 * Checks how UTC times are turned into text and read back. Fixed instants go through tables of
 * rows, and each row is traced by name so that a failure tells which one broke. Well-formed text
 * must come back as the same instant to the nanosecond, and malformed text as no value. The last
 * test has no fixed instant and compares with the running clock instead.
 */
#include "kestrun/core/time.hpp"

#include <array>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

using kestrun_core::UtcTime;

TEST(TimeText, FormatAndParse)
{
    using std::chrono::nanoseconds;
    const UtcTime base = std::chrono::sys_days(std::chrono::year(2024) / 3 / 9) + std::chrono::hours(7)
        + std::chrono::minutes(5) + std::chrono::seconds(3);
    struct Row {
        const char* name;
        UtcTime time;
        const char* text;
    };
    // The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 120 ms gives .120
    // and 1 microsecond gives .000001. The row before 1970 lies 86,399.5 seconds before the epoch,
    // so rounding towards zero would give the wrong second.
    const std::array rows {
        Row { "whole seconds", base, "2024-03-09T07:05:03+00:00" },
        Row { "120 ms", base + nanoseconds(120'000'000), "2024-03-09T07:05:03.120+00:00" },
        Row { "1 microsecond", base + nanoseconds(1'000), "2024-03-09T07:05:03.000001+00:00" },
        Row { "1 nanosecond", base + nanoseconds(1), "2024-03-09T07:05:03.000000001+00:00" },
        Row { "before 1970",
            UtcTime(std::chrono::sys_days(std::chrono::year(1969) / 12 / 31)) + nanoseconds(500'000'000),
            "1969-12-31T00:00:00.500+00:00" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrun_core::format_time(row.time), row.text);
        EXPECT_EQ(kestrun_core::parse_time(row.text), row.time);
    }
}

TEST(TimeText, ParseAnyOffsetAndRejectInvalid)
{
    const UtcTime noon = std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + std::chrono::hours(12);
    struct Row {
        const char* name;
        const char* text;
        std::optional<UtcTime> expected;
    };
    // The offset is subtracted to reach UTC: 14:00 at +02:00 and 08:30 at -03:30 are both 12:00. A
    // tenth fraction digit is dropped, not refused. 2023 has no 29 February, and a signed 64-bit
    // count of nanoseconds from 1970 ends in 2262, long before 9999.
    const std::array rows {
        Row { "+02:00 offset", "2024-02-29T14:00:00+02:00", noon },
        Row { "-03:30 offset across midnight", "2024-02-29T08:30:00-03:30", noon },
        Row { "Z", "2024-02-29T12:00:00Z", noon },
        Row { "lower-case t and z", "2024-02-29t12:00:00z", noon },
        Row { "long fraction cut at the nanosecond", "2024-02-29T12:00:00.1234567891+00:00",
            noon + std::chrono::nanoseconds(123'456'789) },
        Row { "invalid date", "2023-02-29T12:00:00+00:00", std::nullopt },
        Row { "month 13", "2024-13-01T12:00:00+00:00", std::nullopt },
        Row { "hour 24", "2024-02-29T24:00:00+00:00", std::nullopt },
        Row { "no offset", "2024-02-29T12:00:00", std::nullopt },
        Row { "no seconds", "2024-02-29T12:00+00:00", std::nullopt },
        Row { "empty fraction", "2024-02-29T12:00:00.+00:00", std::nullopt },
        Row { "trailing text", "2024-02-29T12:00:00+00:00x", std::nullopt },
        Row { "offset without colon", "2024-02-29T12:00:00+0000", std::nullopt },
        Row { "date only", "2024-02-29", std::nullopt },
        Row { "empty", "", std::nullopt },
        Row { "outside the nanosecond range", "9999-12-31T23:59:59+00:00", std::nullopt },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrun_core::parse_time(row.text), row.expected);
    }
    EXPECT_EQ(kestrun_core::parse_time(std::nullopt), std::nullopt);
}

TEST(TimeText, NowIsUtcWithNumericOffset)
{
    const std::string text = kestrun_core::now_time_text();
    EXPECT_TRUE(text.ends_with("+00:00")) << text;
    const auto parsed = kestrun_core::parse_time(text);
    ASSERT_TRUE(parsed.has_value());
    // The clock is read twice, so the two times differ a little. Local time wrongly marked +00:00
    // would be off by its whole offset, well over a minute.
    EXPECT_LT(std::chrono::abs(*parsed - kestrun_core::now_utc()), std::chrono::minutes(1));
}

} // namespace
