/*
 * Feeds TransferLog pieces of rclone's JSON log and checks its two outputs: statistics lines go to
 * the callback as TransferStats, and everything else builds up in text(). Pieces may end anywhere,
 * so the log has to hold an unfinished line until the rest arrives. The second test checks that
 * the kept text has an upper limit.
 */
#include "kestrun/rclone/transfer_log.hpp"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using kestrun_rclone::TransferLog;
using kestrun_rclone::TransferStats;

// The four figures all differ, so a reader that mixed up done and total, or bytes and files, would
// be caught.
constexpr const char* kStatsLine
    = R"({"level":"warning","msg":"\nTransferred: 2 MiB\n","source":"accounting/stats.go:482",)"
      R"("stats":{"bytes":2154496,"totalBytes":5000000,"totalTransfers":2,"transfers":1},)"
      R"("time":"2026-12-18T07:29:47.472691+00:00"})"
      "\n";

// Each piece of rclone's JSON log as its text log writes it, and statistics lines as figures only,
// however the output is cut into pieces.
TEST(TransferLogTest, StatisticsBecomeFiguresAndEveryOtherLineReadsAsRclonesText)
{
    struct Row {
        const char* name;
        std::vector<std::string> pieces;
        const char* text;
        std::size_t figures;
    };
    // The level "error" becomes "ERROR : " and "warning" becomes "NOTICE: ", with the object's
    // name in front of the message if there is one. Times change from
    // "2026-12-18T07:30:15.352884+00:00" to "2026/12/18 07:30:15", while "x", which has no such
    // form, is copied as it stands. The second row is cut inside the key "time". In the last row
    // text() must include a line whose end never came.
    const std::array rows {
        Row { "an error on a file",
            { R"({"level":"error","msg":"Failed to copy: mkdir /m: not a directory","object":"a.bin",)"
              R"("objectType":"*local.Object","time":"2026-12-18T07:30:15.352884+00:00"})"
              "\n" },
            "2026/12/18 07:30:15 ERROR : a.bin: Failed to copy: mkdir /m: not a directory\n", 0 },
        Row { "a notice without an object, then statistics, cut mid-line",
            { R"({"level":"warning","msg":"Config file not found","ti)",
                R"(me":"2026-12-18T07:30:10.48+00:00"})"
                "\n",
                kStatsLine },
            "2026/12/18 07:30:10 NOTICE: Config file not found\n", 1 },
        Row { "a line that is not JSON is kept as it is",
            { "Usage:\n  rclone copy\n", kStatsLine, kStatsLine }, "Usage:\n  rclone copy\n", 2 },
        Row { "a last line without its end", { R"({"level":"error","msg":"quota exceeded","time":"x"})" },
            "x ERROR : quota exceeded\n", 0 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<TransferStats> figures;
        TransferLog log([&](const TransferStats& stats) { figures.push_back(stats); });
        for (const std::string& piece : row.pieces)
            log.feed(piece);
        EXPECT_EQ(log.text(), row.text);
        // A count of 0 matters as much as the others: an ordinary log line must not trigger the
        // callback.
        ASSERT_EQ(figures.size(), row.figures);
        for (const TransferStats& stats : figures) {
            EXPECT_EQ(stats.bytes, 2154496U);
            EXPECT_EQ(stats.files, 1U);
            EXPECT_EQ(stats.total_bytes, 5000000U);
            EXPECT_EQ(stats.total_files, 2U);
        }
    }
}

// The text kept stays bounded whatever rclone writes.
TEST(TransferLogTest, WhatIsKeptStaysBounded)
{
    // An empty callback is allowed when only the text is wanted.
    TransferLog log({});
    const std::string line(std::size_t { 64 } << 10, 'e');
    // Writes 64 lines of 65537 bytes, a little over 4 MiB, to go past the limit with whole lines.
    for (int i = 0; i < 64; ++i)
        log.feed(line + "\n");
    // Another 3 MiB without a line end tests the unfinished line, which needs a bound of its own
    // account just as the finished ones do.
    log.feed(std::string(std::size_t { 3 } << 20, 'x'));
    const std::string kept = log.text();
    EXPECT_LE(kept.size(), std::size_t { 1 } << 20);
    // The newest output is what survives the cut, and an unfinished plain line gets no line end
    // added.
    EXPECT_TRUE(kept.ends_with("xxx"));
}

} // namespace
