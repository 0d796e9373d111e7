// Drills of uploads going wrong with the real rclone: the user saving a file again while its newer
// version goes up (one large file, and several in a batch through the copy server), and an upload cut
// after the copy had already taken the cloud's file away. The cloud's copy is never lost, and the
// newest version reaches the cloud.
#include <array>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/drill.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun_test::DrillFault;
using kestrun_test::random_bytes;
using kestrun_test::read_file;

class UploadDrill : public kestrun_test::DrillTest {
protected:
    void SetUp() override
    {
        DrillTest::SetUp();
        if (HasFatalFailure())
            return;
        place_bystanders();
    }

    // Slows every copy down to the rate, so that a save lands while rclone still reads.
    void limit_bandwidth(const std::string& rate)
    {
        const fs::path config = config_home() / "kestrun-cloud-sync/config.toml";
        write_file(config, fmt::format("bandwidth_limit = \"{}\"\n{}", rate, read_file(config)));
    }
};

// A save that lands while rclone reads the file would make it fail and take the cloud's copy along;
// the upload reads a copy of the file instead. Each row saves again at its own moment of the upload.
TEST_F(UploadDrill, AFileSavedAgainWhileItUploadsKeepsTheCloudCopyAndGoesUpNext)
{
    constexpr std::size_t kSize = std::size_t { 6 } << 20U;
    struct Row {
        const char* name;
        std::size_t files; // from 33 on, the cycle's copies go through one copy server
        std::size_t saved_again;
        const char* started; // the stand-in's event once the copies have begun
        int passes;
        int pause_ms;
    };
    static constexpr std::array<Row, 2> kRows { {
        { "one large file, its own copyto", 1, 1, "copyto", 1, 700 },
        { "a batch through the copy server", 40, 8, " rcd ", 12, 200 },
    } };
    std::map<std::string, std::string> first;
    for (const Row& row : kRows)
        for (std::size_t i = 0; i < row.files; ++i)
            first[fmt::format("{}/report-{:02}.bin", row.files, i)]
                = random_bytes(row.files == 1 ? kSize : kSize / 32, static_cast<std::uint32_t>(i + 1));
    start_in_sync(first);
    ASSERT_FALSE(HasFatalFailure());
    limit_bandwidth("4M");
    std::uint32_t seed = 100;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        std::map<std::string, std::vector<std::string>> written;
        for (std::size_t i = 0; i < row.files; ++i) {
            const std::string path = fmt::format("{}/report-{:02}.bin", row.files, i);
            const std::string saved = random_bytes(first.at(path).size(), ++seed);
            write_file(mirror() / path, saved);
            written[path].push_back(saved);
        }
        const auto before = snapshot();
        const std::size_t seen = event_count(row.started);
        const pid_t cycle = start_cycle();
        ASSERT_GT(cycle, 0);
        ASSERT_TRUE(
            kestrun_test::wait_for([&] { return event_count(row.started) > seen; }, std::chrono::seconds(60)))
            << events() << cycle_log(cycle);
        // Saved again and again while the copies run, so that some save lands in the middle of one.
        for (int pass = 0; pass < row.passes; ++pass) {
            std::this_thread::sleep_for(std::chrono::milliseconds(row.pause_ms));
            for (std::size_t i = 0; i < row.files; i += row.files / row.saved_again) {
                const std::string path = fmt::format("{}/report-{:02}.bin", row.files, i);
                // Another size each time: rclone tells a moved source by its size and time.
                const std::string again
                    = random_bytes(first.at(path).size() + 1000 * static_cast<std::size_t>(pass + 1), ++seed);
                write_file(mirror() / path, again);
                written[path].push_back(again);
            }
        }
        EXPECT_EQ(wait_cycle(cycle), std::optional<int>(0)) << cycle_log(cycle);
        expect_safe(before, written);
        for (const auto& [path, versions] : written)
            EXPECT_TRUE(fs::exists(cloud() / path)) << path << " left the cloud\n" << cycle_log(cycle);
        expect_recovers_then_idle();
        expect_safe(before, written);
        // The newest save of each file is on both sides.
        for (const auto& [path, versions] : written) {
            SCOPED_TRACE(path);
            EXPECT_EQ(read_file(cloud() / path), versions.back());
            EXPECT_EQ(read_file(mirror() / path), versions.back());
        }
    }
    EXPECT_EQ(conflicts_recorded(), 0U);
}

// rclone takes the cloud's file away when a copy over it fails; the service is then killed before
// anything else happens. The next cycle uploads the file again instead of reading the missing cloud
// copy as the user's deletion.
TEST_F(UploadDrill, ACloudCopyGoneWithAnUploadOfOursIsUploadedAgain)
{
    start_in_sync({ { "Docs/report.txt", "first" }, { "Docs/other.txt", "other" } });
    ASSERT_FALSE(HasFatalFailure());
    write_file(mirror() / "Docs/report.txt", "saved here, second");
    const auto before = snapshot();
    set_faults({ DrillFault::hang({ "copyto" }).on_arg_containing("Docs/report.txt") });
    const std::size_t seen = event_count("hanging ");
    const pid_t cycle = start_cycle();
    ASSERT_GT(cycle, 0);
    ASSERT_TRUE(
        kestrun_test::wait_for([&] { return event_count("hanging ") > seen; }, std::chrono::seconds(60)))
        << events() << cycle_log(cycle);
    // What the failing copy does to the destination.
    fs::remove(cloud() / "Docs/report.txt");
    EXPECT_TRUE(kestrun_test::kill_group(cycle));
    EXPECT_TRUE(end_rclones());

    expect_recovers_then_idle();
    EXPECT_EQ(read_file(cloud() / "Docs/report.txt"), "saved here, second");
    EXPECT_EQ(read_file(mirror() / "Docs/report.txt"), "saved here, second");
    expect_safe(before, { { "Docs/report.txt", { "saved here, second" } } });
    EXPECT_EQ(conflicts_recorded(), 0U);

    // A file the user deletes in the cloud afterwards is kept here as before, and not sent back.
    fs::remove(cloud() / "Docs/other.txt");
    const auto kept = run_cycle();
    EXPECT_EQ(kept.exit_status, 0) << kept.out << kept.err;
    EXPECT_FALSE(fs::exists(cloud() / "Docs/other.txt"));
    EXPECT_EQ(read_file(mirror() / "Docs/other.txt"), "other");
}

} // namespace
