// Drills of names that rclone shows in its own encoding (control characters as control pictures, a
// literal picture or "‛" quoted): each one created on the PC and in the cloud arrives byte for byte and
// once, or fails by name every cycle; nothing is copied twice and the cycles after the first are idle.
#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kestrun/core/text.hpp"
#include "support/drill.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun_test::read_file;

struct NameRow {
    const char* label;
    std::string name;
    // Fragment of the name that a failure line must show; empty when the name is carried.
    std::string refused_as;
};

const std::vector<NameRow>& name_rows()
{
    static const std::vector<NameRow> rows {
        { "tab", "tab\tx.txt", "" },
        { "newline", "new\nline.txt", "" },
        { "carriage return (a macOS Icon file)", "Icon\r", "" },
        { "0x01", "ctl\x01x.txt", "" },
        { "0x7f", "del\x7fx.txt", "" },
        { "literal control picture", "lit␊x.txt", "" },
        { "leading dash", "-dash.txt", "" },
        // rclone's local backend (the cloud behind the alias) reads these stored bytes as other names:
        // they arrive as the same bytes all the same, never with a quote added or refused.
        { "full-width slash", "fw／slash.txt", "" },
        { "symbol for NUL", "nul␀.txt", "" },
        { "lone full stop", "．", "" },
        { "two full stops", "．．", "" },
        { "doubled quote", "q‛‛q.txt", "" },
        { "blanks at both ends", " both .txt ", "" },
        { "colon", "a:b.txt", "" },
        // rclone's local backend cannot open "quote‛x.txt" on disk (it reads it as a name it would write
        // as "quote‛‛x.txt"), on the PC as in the local folder standing in for the cloud.
        { "literal quote", "quote‛x.txt", "quote" },
        { "not UTF-8", "bad\xffx.txt", "bad" },
    };
    return rows;
}

// The names in a folder, as bytes.
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().native());
    return names;
}

// How many lines of the cycle's log hold every one of the texts.
std::size_t lines_with(const std::string& log, const std::vector<std::string>& texts)
{
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < log.size()) {
        const std::size_t end = std::min(log.find('\n', start), log.size());
        const std::string_view line(log.data() + start, end - start);
        if (std::all_of(texts.begin(), texts.end(),
                [&](const std::string& text) { return line.find(text) != std::string_view::npos; }))
            ++count;
        start = end + 1;
    }
    return count;
}

std::string hex_of(std::string_view bytes)
{
    std::string hex;
    for (const char c : bytes)
        hex += fmt::format("{:02X}", static_cast<unsigned char>(c));
    return hex;
}

class NamesDrill : public kestrun_test::DrillTest {
protected:
    // The table's names on both sides, then three cycles. `fillers` more cloud files make the first
    // cycle's transfers go through one copy server (remote-control calls) instead of one copyto each.
    void run_table(std::size_t fillers);
};

TEST_F(NamesDrill, EveryNameArrivesByteExactOnceOrFailsByNameEveryCycle)
{
    run_table(0);
}

TEST_F(NamesDrill, TheSameThroughTheCopyServer)
{
    run_table(40);
}

// The first download copies the whole account in one rclone run into staging and places each file
// under the name rclone meant, not the bytes its local backend wrote there.
TEST_F(NamesDrill, TheFirstDownloadPlacesEveryNameUnderItsOwnBytes)
{
    const fs::path folder = "from-cloud";
    std::set<std::string> carried;
    for (const NameRow& row : name_rows()) {
        // The local folder standing in for the cloud cannot hand over a lone quote (rclone reads that
        // name as one it would store otherwise), which fails the whole one-run copy; a real cloud can.
        if (row.refused_as == "quote")
            continue;
        write_file(cloud() / folder / row.name, fmt::format("written in the cloud: {}", row.label));
        if (row.refused_as.empty())
            carried.insert(row.name);
    }
    // The stand-in cloud holds these bytes, which rclone's local backend reads as "fw／x.txt": the file
    // arrives under the bytes the cloud holds.
    write_file(cloud() / folder / "fw‛／x.txt", "written in the cloud: full-width slash");
    carried.insert("fw‛／x.txt");
    write_account(false);
    const auto first = run_cycle();
    ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
    for (int cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE(fmt::format("cycle {}", cycle));
        if (cycle > 1) {
            const auto result = run_cycle();
            // The name that cannot be carried fails the command every cycle, by count and name.
            ASSERT_EQ(result.exit_status, 1) << result.out << result.err;
            EXPECT_NE(result.err.find("1 transferência(s) falharam"), std::string::npos) << result.err;
            EXPECT_EQ(lines_with(result.out + result.err, { "job de espelho falhou", "from-cloud/bad" }), 1U)
                << result.out << result.err;
            EXPECT_EQ(cycle_events().back(), "up=0 down=0 del=0 conflicts=0");
        }
        EXPECT_EQ(names_in(mirror() / folder), carried);
        EXPECT_EQ(read_file(mirror() / folder / "fw‛／x.txt"), "written in the cloud: full-width slash");
        for (const NameRow& row : name_rows()) {
            if (carried.contains(row.name)) {
                SCOPED_TRACE(row.label);
                EXPECT_EQ(read_file(mirror() / folder / row.name),
                    fmt::format("written in the cloud: {}", row.label));
            }
        }
    }
}

void NamesDrill::run_table(std::size_t fillers)
{
    std::map<std::string, std::string> seeded { { "seed.txt", "seed" } };
    start_in_sync(seeded);
    ASSERT_FALSE(HasFatalFailure());
    for (std::size_t i = 0; i < fillers; ++i)
        write_file(cloud() / fmt::format("filler/{:02}.txt", i), fmt::format("filler {}", i));
    const fs::path from_pc = "from-pc";
    const fs::path from_cloud = "from-cloud";
    std::size_t carried = 0;
    for (const NameRow& row : name_rows()) {
        write_file(mirror() / from_pc / row.name, fmt::format("written on the PC: {}", row.label));
        write_file(cloud() / from_cloud / row.name, fmt::format("written in the cloud: {}", row.label));
        if (row.refused_as.empty())
            ++carried;
    }

    for (int cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE(fmt::format("cycle {}", cycle));
        const std::size_t servers = event_count(" rcd ");
        const auto result = run_cycle();
        // Each name that cannot be carried is one failed transfer: the command says so and exits 1.
        ASSERT_EQ(result.exit_status, 1) << result.out << result.err;
        EXPECT_NE(
            result.err.find(fmt::format("{} transferência(s) falharam", 2 * (name_rows().size() - carried))),
            std::string::npos)
            << result.err;
        if (cycle == 1) {
            EXPECT_EQ(event_count(" rcd ") > servers, fillers > 0) << events();
        }
        const std::string log = result.out + result.err;

        std::set<std::string> both_pc;
        std::set<std::string> both_cloud;
        std::set<std::string> only_pc;
        std::set<std::string> only_cloud;
        for (const NameRow& row : name_rows()) {
            SCOPED_TRACE(row.label);
            const std::string pc_text = fmt::format("written on the PC: {}", row.label);
            const std::string cloud_text = fmt::format("written in the cloud: {}", row.label);
            EXPECT_EQ(read_file(mirror() / from_pc / row.name), pc_text);
            EXPECT_EQ(read_file(cloud() / from_cloud / row.name), cloud_text);
            if (row.refused_as.empty()) {
                // Byte for byte, under its own name, on the other side.
                EXPECT_EQ(read_file(cloud() / from_pc / row.name), pc_text);
                EXPECT_EQ(read_file(mirror() / from_cloud / row.name), cloud_text);
                // The log writes names quoted, with control characters escaped.
                const std::string quoted = kestrun_core::quote_text(row.name);
                EXPECT_EQ(lines_with(log, { "falhou", quoted.substr(1, quoted.size() - 2) }), 0U) << log;
                both_pc.insert(row.name);
                both_cloud.insert(row.name);
            } else {
                // One failure per side and cycle that names the file; nothing reaches the other side.
                EXPECT_EQ(lines_with(log, { "job de espelho falhou", "from-pc/" + row.refused_as }), 1U)
                    << log;
                EXPECT_EQ(lines_with(log, { "job de espelho falhou", "from-cloud/" + row.refused_as }), 1U)
                    << log;
                only_pc.insert(row.name);
                only_cloud.insert(row.name);
            }
        }
        // Nothing else: no second copy under an encoded name on either side.
        std::set<std::string> pc_side = both_pc;
        pc_side.insert(only_pc.begin(), only_pc.end());
        std::set<std::string> cloud_side = both_cloud;
        cloud_side.insert(only_cloud.begin(), only_cloud.end());
        EXPECT_EQ(names_in(mirror() / from_pc), pc_side);
        EXPECT_EQ(names_in(cloud() / from_pc), both_pc);
        EXPECT_EQ(names_in(mirror() / from_cloud), both_cloud);
        EXPECT_EQ(names_in(cloud() / from_cloud), cloud_side);

        const auto events = cycle_events();
        ASSERT_FALSE(events.empty());
        if (cycle == 1)
            EXPECT_EQ(
                events.back(), fmt::format("up={} down={} del=0 conflicts=0", carried, carried + fillers));
        else
            EXPECT_EQ(events.back(), "up=0 down=0 del=0 conflicts=0") << "cycle " << cycle << " was not idle";
        EXPECT_EQ(conflicts_recorded(), 0U);
    }

    // The index holds the names as they are on disk.
    std::set<std::string> indexed;
    const std::string rows = sql(fmt::format(
        "SELECT hex(relative_path) FROM mirror_index WHERE account_id = '{}' ORDER BY 1", kAccount));
    for (std::size_t start = 0; start < rows.size();) {
        const std::size_t end = std::min(rows.find('\n', start), rows.size());
        if (end > start)
            indexed.insert(rows.substr(start, end - start));
        start = end + 1;
    }
    std::set<std::string> expected { hex_of("seed.txt") };
    for (std::size_t i = 0; i < fillers; ++i)
        expected.insert(hex_of(fmt::format("filler/{:02}.txt", i)));
    for (const NameRow& row : name_rows()) {
        if (!row.refused_as.empty())
            continue;
        expected.insert(hex_of((from_pc / row.name).native()));
        expected.insert(hex_of((from_cloud / row.name).native()));
    }
    EXPECT_EQ(indexed, expected);
}

} // namespace
