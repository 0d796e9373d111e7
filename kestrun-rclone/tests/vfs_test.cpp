/*
 * Checks how rclone's JSON answers are turned into values. read_core_stats() gives either a filled
 * struct or an error text naming the key or struct that did not fit, and it treats a missing key
 * differently from one of the wrong type. pending_uploads() gives a sum, or no value when the
 * answer does not hold both counts. Both take parsed JSON, so no rclone runs here.
 */
#include "kestrun/rclone/vfs.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <gtest/gtest.h>

using kestrun_rclone::read_core_stats;
using nlohmann::json;

TEST(CoreStatsReader, ReadsWhatRcloneSends)
{
    // As rclone 1.60 answers "/core/stats" during a transfer (speed and percentage as integers).
    const auto value = json::parse(R"({
        "bytes": 1048576, "checks": 3, "deletedDirs": 1, "deletes": 2, "elapsedTime": 12.5,
        "errors": 0, "eta": null, "fatalError": false, "renames": 4, "retryError": false,
        "speed": 2048, "totalBytes": 4194304, "totalChecks": 3, "totalTransfers": 2,
        "transferTime": 1.25, "transfers": 1, "bytesPerSec": 512.5,
        "transferring": [
            {"bytes": 1024, "eta": null, "group": "global_stats", "name": "docs/a.txt",
             "percentage": 25, "size": 4096, "speed": 100.5, "speedAvg": 90}
        ]})");
    // Whole numbers must be accepted where a double is stored, as with "speed": 2048 and
    // "percentage": 25. Keys that are not read back below, such as "eta" with its null, must not
    // make the reading fail.
    const auto stats = read_core_stats(value);
    ASSERT_TRUE(stats.has_value()) << stats.error();
    EXPECT_EQ(stats->bytes, 1048576U);
    EXPECT_EQ(stats->errors, 0U);
    EXPECT_EQ(stats->transfers, 1U);
    EXPECT_EQ(stats->checks, 3U);
    EXPECT_EQ(stats->deleted_dirs, 1U);
    EXPECT_EQ(stats->deletes, 2U);
    EXPECT_EQ(stats->renames, 4U);
    EXPECT_DOUBLE_EQ(stats->transfer_time, 1.25);
    EXPECT_DOUBLE_EQ(stats->speed, 2048.0);
    EXPECT_DOUBLE_EQ(stats->elapsed_time, 12.5);
    // Asserted before the dereference, as an empty optional has no value to read.
    ASSERT_TRUE(stats->bytes_per_sec.has_value());
    EXPECT_DOUBLE_EQ(*stats->bytes_per_sec, 512.5);
    ASSERT_TRUE(stats->transferring.has_value());
    ASSERT_EQ(stats->transferring->size(), 1U);
    const auto& entry = stats->transferring->front();
    EXPECT_EQ(entry.name, "docs/a.txt");
    EXPECT_EQ(entry.size, 4096U);
    EXPECT_EQ(entry.bytes, 1024U);
    EXPECT_DOUBLE_EQ(entry.percentage, 25.0);
    EXPECT_DOUBLE_EQ(entry.speed, 100.5);
}

TEST(CoreStatsReader, MissingAndNullKeysTakeTheirDefaults)
{
    struct Row {
        const char* name;
        const char* text;
        bool has_rate;
        bool has_list;
        std::size_t list_size;
    };
    // For the two optional keys, null counts as missing. An empty list is still a list and a rate
    // of 0 is still a rate, so both have a value. An entry without keys is kept, with an empty
    // name and zeros.
    static const std::array rows = {
        Row { "empty object", "{}", false, false, 0 },
        Row { "both optional keys null", R"({"bytesPerSec": null, "transferring": null})", false, false, 0 },
        Row { "no list, null rate", R"({"bytes": 5, "bytesPerSec": null})", false, false, 0 },
        Row { "empty list, integer rate", R"({"bytesPerSec": 0, "transferring": []})", true, true, 0 },
        Row { "entry with no keys", R"({"transferring": [{}]})", false, true, 1 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto stats = read_core_stats(json::parse(row.text));
        ASSERT_TRUE(stats.has_value()) << stats.error();
        EXPECT_EQ(stats->bytes_per_sec.has_value(), row.has_rate);
        EXPECT_EQ(stats->transferring.has_value(), row.has_list);
        if (stats->transferring) {
            ASSERT_EQ(stats->transferring->size(), row.list_size);
            for (const auto& entry : *stats->transferring) {
                EXPECT_EQ(entry.name, "");
                EXPECT_EQ(entry.size, 0U);
                EXPECT_DOUBLE_EQ(entry.percentage, 0.0);
            }
        }
        // Turned into a std::string because comparing two const char* would compare addresses, not
        // text.
        if (std::string(row.name) == "empty object") {
            EXPECT_EQ(stats->bytes, 0U);
            EXPECT_DOUBLE_EQ(stats->speed, 0.0);
            EXPECT_DOUBLE_EQ(stats->elapsed_time, 0.0);
        }
    }
}

TEST(CoreStatsReader, RejectsValuesOfTheWrongType)
{
    struct Row {
        const char* name;
        const char* text;
        const char* error_part;
    };
    // A missing counter takes its default, but one given as null is refused. 18446744073709551616
    // is 2^64, one more than an unsigned 64-bit counter can hold, and must be an error rather than
    // wrap to 0. A wrong key is named in quotes in the error, whereas a value of the wrong shape
    // is named by the struct it should have filled.
    static const std::array rows = {
        Row { "fraction in a counter", R"({"bytes": 1.5})", "\"bytes\"" },
        Row { "negative counter", R"({"errors": -1})", "\"errors\"" },
        Row { "counter as text", R"({"transfers": "3"})", "\"transfers\"" },
        Row { "counter null", R"({"checks": null})", "\"checks\"" },
        Row { "counter beyond 64 bits", R"({"bytes": 18446744073709551616})", "\"bytes\"" },
        Row { "rate as text", R"({"speed": "fast"})", "\"speed\"" },
        Row { "optional rate as bool", R"({"bytesPerSec": true})", "\"bytesPerSec\"" },
        Row { "list as object", R"({"transferring": {}})", "\"transferring\"" },
        Row { "entry not an object", R"({"transferring": [3]})", "struct Transferring" },
        Row { "entry name a number", R"({"transferring": [{"name": 7}]})", "\"name\"" },
        Row { "entry size negative", R"({"transferring": [{"size": -4}]})", "\"size\"" },
        Row { "whole value an array", "[]", "struct CoreStats" },
        Row { "whole value null", "null", "struct CoreStats" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto stats = read_core_stats(json::parse(row.text));
        ASSERT_FALSE(stats.has_value());
        // Looks for a part only, so the rest of the error's wording may change freely.
        EXPECT_NE(stats.error().find(row.error_part), std::string::npos) << stats.error();
    }
}

TEST(PendingUploads, CountsWhatIsQueuedOrUploading)
{
    struct Row {
        const char* name;
        const char* answer;
        std::optional<std::uint64_t> pending;
    };
    // The result is the sum of both counts, 2 + 3 = 5 in the first row. No value means "not known"
    // and differs from 0, "nothing left": a caller waiting for uploads to end must not take a
    // missing or negative count for an empty queue.
    static constexpr std::array<Row, 6> rows { {
        { "both counts", R"({"diskCache":{"uploadsInProgress":2,"uploadsQueued":3,"files":9}})", 5 },
        { "nothing left", R"({"diskCache":{"uploadsInProgress":0,"uploadsQueued":0}})", 0 },
        { "no disk cache (cache mode off)", R"({"fs":"/x","inUse":1})", std::nullopt },
        { "a count missing", R"({"diskCache":{"uploadsQueued":1}})", std::nullopt },
        { "a negative count", R"({"diskCache":{"uploadsInProgress":-1,"uploadsQueued":1}})", std::nullopt },
        { "not an object", "null", std::nullopt },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Comparing the optionals directly covers both cases at once: two empty ones are equal,
        // and an empty one never equals 0.
        EXPECT_EQ(kestrun_rclone::pending_uploads(json::parse(row.answer)), row.pending);
    }
}
