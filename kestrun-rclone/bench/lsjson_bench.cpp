// Measures the listing path: reading a 100,000-entry lsjson output, and listing a local remote of
// 100,000 files through RcloneBinary::lsjson against running `rclone lsjson -R` by hand on the same tree.
// Prints its figures; fails only when a run itself fails.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/core/onedrive.hpp"
#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/lsjson.hpp"
#include "kestrun/rclone/run.hpp"
#include "support/bench.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrun_test::median;

namespace {

constexpr int kEntries = 100000;
constexpr int kFolders = 100;
constexpr int kRounds = 5;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds the text in memory, one JSON object per line, so the parser can be timed without rclone
// or a disk. Entry 205, for example, is "Pasta 005/sub/arquivo-000205.txt" with size 1205. The
// doubled braces are fmt's escape for single ones.
std::string synthetic_listing()
{
    std::string out = "[\n";
    for (int i = 0; i < kEntries; ++i) {
        out += fmt::format(
            R"({{"Path":"Pasta {:03}/sub/arquivo-{:06}.txt","Name":"arquivo-{:06}.txt","Size":{},)"
            R"("MimeType":"text/plain; charset=utf-8","ModTime":"2026-12-16T04:19:12.944652722Z",)"
            R"("IsDir":false}})",
            i % kFolders, i, i, 1000 + i);
        // JSON allows no comma after the last element, so the final entry gets only a line break.
        out += i + 1 < kEntries ? ",\n" : "\n";
    }
    out += "]\n";
    return out;
}

// A program that could not be run and one that ended with an error both count as failed; only the
// program's name is printed.
bool run_ok(const std::vector<std::string>& argv)
{
    const auto result = kestrun_rclone::run_captured(argv);
    if (!result || !result->status.success()) {
        fmt::print(stderr, "falhou: {}\n", argv.front());
        return false;
    }
    return true;
}

} // namespace

int main()
{
    kestrun_core::log::configure(kestrun_core::log::Filter::parse("error"), false, 2);

    // 1. Reading the output.
    const std::string listing_text = synthetic_listing();
    // Stands in for the captured output of an rclone run that succeeded, which is what the parser
    // takes.
    kestrun_rclone::CaptureOutput output;
    output.status.code = 0;
    output.out = listing_text;
    std::vector<double> parse_times;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        const auto parsed = kestrun_rclone::parse_lsjson_output("bench:", output);
        parse_times.push_back(seconds_since(start));
        // Checked after the clock is read, so the check costs no measured time; a parse that lost
        // entries would otherwise pass as a fast one.
        if (!parsed || parsed->entries.size() != kEntries) {
            fmt::print(stderr, "leitura falhou\n");
            return 1;
        }
    }
    fmt::print("parse_lsjson_output: {} entradas, {:.1f} MB, mediana {:.3f} s (min {:.3f} s)\n", kEntries,
        static_cast<double>(listing_text.size()) / 1e6, median(parse_times),
        *std::ranges::min_element(parse_times));

    // 2. Listing a local remote.
    const auto found = kestrun_rclone::find_rclone(std::nullopt);
    if (!found) {
        fmt::print(stderr, "{}\n", found.error().display());
        return 1;
    }
    const fs::path root = kestrun_test::make_bench_folder();
    if (root.empty())
        return 1;
    const fs::path cloud = root / "cloud";
    const auto fill_start = Clock::now();
    for (int i = 0; i < kEntries; ++i) {
        const fs::path folder = cloud / fmt::format("Pasta {:03}", i % kFolders) / "sub";
        // The first 100 values of i meet each remainder once, so every folder exists before its
        // first file and is created only once. Each folder ends up with 1,000 files.
        if (i < kFolders)
            fs::create_directories(folder);
        std::ofstream(folder / fmt::format("arquivo-{:06}.txt", i)) << 'x';
    }
    fmt::print("árvore local: {} arquivos em {} pastas, criada em {:.1f} s\n", kEntries, kFolders,
        seconds_since(fill_start));
    ::setenv("RCLONE_CONFIG", (root / "rclone.conf").c_str(), 1);
    const std::string rclone = found->path.string();
    // The alias makes "kestrun-bench:" stand for the local tree. It must come after RCLONE_CONFIG
    // is set, or rclone would write the remote into the user's own config.
    if (!run_ok({ rclone, "config", "create", "kestrun-bench", "alias", "remote=" + cloud.string() }))
        return 1;

    std::vector<double> ours;
    std::vector<double> by_hand;
    std::vector<double> capture_only;
    // Arguments for the capture-only run, put together by hand to match those of
    // RcloneBinary::lsjson, so that the gap between the two times is mostly the parsing. A change
    // to the arguments there has to be repeated here.
    std::vector<std::string> same_args { "lsjson", "kestrun-bench:" };
    for (auto& arg : kestrun_rclone::list_hang_guard_args())
        same_args.push_back(arg);
    for (const char* arg : { "--recursive", "--files-only", "--no-mimetype", "--ignore-case" })
        same_args.emplace_back(arg);
    for (auto& arg : kestrun_core::rclone_vault_folder_exclude_args())
        same_args.push_back(arg);
    // Plain -R has none of the filters in same_args, so its output also holds folder entries and
    // MIME types. It goes to a file and is never parsed.
    const std::string by_hand_command
        = fmt::format("'{}' lsjson -R kestrun-bench: > '{}'", rclone, (root / "out.json").string());
    // The three ways take turns within each round, so a slow spell of the machine or a warming
    // file cache does not fall on one of them alone.
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        const auto listing = found->lsjson("kestrun-bench", "");
        ours.push_back(seconds_since(start));
        if (!listing || listing->entries.size() != kEntries || !listing->complete) {
            fmt::print(
                stderr, "lsjson falhou: {}\n", listing ? "contagem errada" : listing.error().display());
            return 1;
        }
        start = Clock::now();
        if (!run_ok({ "/bin/sh", "-c", by_hand_command }))
            return 1;
        by_hand.push_back(seconds_since(start));
        start = Clock::now();
        const auto captured
            = kestrun_rclone::rclone_output(found->path, same_args, std::chrono::seconds(900));
        capture_only.push_back(seconds_since(start));
        if (!captured || !captured->status.success())
            return 1;
    }
    // The ratio is our time over the reference, so below 1 means ours is faster: 0.6 s against 0.5
    // s prints 1.20.
    const double ours_median = median(ours);
    const double by_hand_median = median(by_hand);
    fmt::print(
        "RcloneBinary::lsjson: mediana {:.3f} s; rclone lsjson -R à mão: mediana {:.3f} s; razão {:.2f}\n",
        ours_median, by_hand_median, ours_median / by_hand_median);
    fmt::print(
        "rclone_output com os mesmos argumentos, sem leitura: mediana {:.3f} s\n", median(capture_only));
    fmt::print("BENCH lsjson ours_ms={:.1f} reference=rclone ratio={:.2f} reference_ms={:.1f} goal=-\n",
        ours_median * 1000.0, ours_median / by_hand_median, by_hand_median * 1000.0);

    // Timed once and not over kRounds, so this figure is a single sample and no median.
    const auto walk_start = Clock::now();
    const auto walk = found->lsjson_walk_skip_hanging("kestrun-bench", std::nullopt);
    if (!walk || walk->entries.size() != kEntries) {
        fmt::print(stderr, "walk falhou\n");
        return 1;
    }
    fmt::print("RcloneBinary::lsjson_walk_skip_hanging ({} pastas): {:.3f} s\n", kFolders,
        seconds_since(walk_start));

    // With an error code remove_all reports failure without throwing, so a cleanup that fails does
    // not turn a finished benchmark into a failed one.
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
