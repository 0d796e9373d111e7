// Times the local scan of a large tree against `find` reading the same metadata of the same tree, in
// the same run, and reports the ratio, the first-file check and the peak memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/rclone/run.hpp"
#include "mirror/scan.hpp"
#include "support/bench.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrun_test::median;
using kestrun_test::millis;
using kestrun_test::proc_status_field;

// The three sizes multiply out to the expected count: 50 * (99 + 1) * 20 = 100,000. main checks
// its last walk against that product, so a change here needs no second edit there.
constexpr int kTopFolders = 50;
constexpr int kSubFolders = 99; // below each top folder: 50 + 50 * 99 = 5,000 folders
constexpr int kFilesPerFolder = 20; // 100,000 files
constexpr int kRounds = 5;

// The running index goes into each file name, so no two folders share a name: folder 0 holds
// "file-00-0.txt", folder 1 "file-00-1.txt".
void fill_folder(const fs::path& folder, int index)
{
    fs::create_directories(folder);
    for (int file = 0; file < kFilesPerFolder; ++file) {
        const fs::path path = folder / fmt::format("file-{:02}-{}.txt", file, index);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // A file that cannot be created is skipped here, and the count at the end of main then
        // turns the exit status to 1.
        if (fd >= 0) {
            // Sizes vary but repeat from run to run: file 0 is empty, file 13 has 481 bytes, and
            // file 14 wraps round to 518 - 512 = 6.
            const std::string content(static_cast<std::size_t>(file * 37 % 512), 'x');
            static_cast<void>(::write(fd, content.data(), content.size()));
            ::close(fd);
        }
    }
}

// The tree sits one level below the bench folder, which is why main removes the parent of the
// returned path.
[[nodiscard]] fs::path build_tree()
{
    const fs::path base = kestrun_test::make_bench_folder();
    if (base.empty())
        std::exit(1);
    const fs::path root = base / "mirror";
    int index = 0;
    for (int top = 0; top < kTopFolders; ++top) {
        const fs::path top_folder = root / fmt::format("Pasta {:02}", top);
        fill_folder(top_folder, index++);
        for (int sub = 0; sub < kSubFolders; ++sub)
            fill_folder(
                top_folder / fmt::format("sub-{:02}", sub % 10) / fmt::format("leaf-{:03}", sub), index++);
    }
    return root;
}

} // namespace

int main()
{
    kestrun_core::log::configure(kestrun_core::log::Filter::parse("warn"), false, 2);
    const fs::path root = build_tree();
    // Size and modification time make find read the metadata of every file, not just its name.
    const std::vector<std::string> find_argv { "find", root.string(), "-type", "f", "-printf", "%s %T@\n" };

    // One untimed pass of each so that both start from a warm cache.
    const auto warm = kestrun_rclone::run_captured(find_argv);
    if (!warm || !warm->status.success()) {
        std::fprintf(stderr, "find failed\n");
        return 1;
    }
    const long rss_before = proc_status_field("VmRSS");
    std::size_t found = 0;
    // The inner scope keeps the map alive while the memory is read and frees it before the timed
    // rounds. This walk is also the untimed pass for walk_local.
    long rss_holding = 0;
    {
        const auto map = kestrun_cloud_syncd::mirror::walk_local(root, true, {});
        found = map.size();
        rss_holding = proc_status_field("VmRSS");
    }

    std::vector<double> ours;
    std::vector<double> reference;
    // Both run in each round, so a change in machine load falls on both series. The clock is read
    // before the map is destroyed, so freeing it is not counted.
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        const auto listed = kestrun_rclone::run_captured(find_argv);
        reference.push_back(millis(Clock::now() - start));
        if (!listed || !listed->status.success())
            return 1;

        start = Clock::now();
        const auto map = kestrun_cloud_syncd::mirror::walk_local(root, true, {});
        ours.push_back(millis(Clock::now() - start));
        found = map.size();
    }
    // VmHWM is the highest resident size of the whole process so far, so it also covers the
    // captured output of find.
    const long peak = proc_status_field("VmHWM");

    std::vector<double> first_file;
    for (int round = 0; round < 50; ++round) {
        const auto start = Clock::now();
        const bool any = kestrun_cloud_syncd::mirror::has_any_file(root, true, {});
        first_file.push_back(millis(Clock::now() - start));
        if (!any)
            return 1;
    }

    const double ours_ms = median(ours);
    const double reference_ms = median(reference);
    // A ratio below 1 means faster than find. The goals are only printed: the exit status depends
    // on the file count and on failed steps, not on speed.
    std::printf(
        "BENCH walk_local files=%zu ours_ms=%.1f reference=find reference_ms=%.1f ratio=%.2f goal=1.20\n",
        found, ours_ms, reference_ms, ours_ms / reference_ms);
    std::printf(
        "BENCH has_any_file ours_ms=%.3f reference=limit reference_ms=5.0 ratio=%.3f goal=1.00 load=%.2f\n",
        median(first_file), median(first_file) / 5.0, kestrun_test::load_average());
    std::printf("BENCH-INFO walk_local peak_rss_mib=%.1f map_of_100k_files_mib=%.1f\n",
        static_cast<double>(peak) / 1024.0, static_cast<double>(rss_holding - rss_before) / 1024.0);

    std::error_code error;
    fs::remove_all(root.parent_path(), error);
    return found == static_cast<std::size_t>(kTopFolders) * (kSubFolders + 1) * kFilesPerFolder ? 0 : 1;
}
