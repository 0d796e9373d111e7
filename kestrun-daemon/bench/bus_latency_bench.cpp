// Times GetSyncProgress and GetStatus answers of the built service on a private bus while a mirror cycle
// over 100,000 files (QUILLMERE_BENCH_FILES) runs, against the same calls with no cycle running, in the same
// run. By default the cycle finds every file on both sides with no index row, so it compares them all and
// writes every index row: the longest locked phases a cycle has. With QUILLMERE_BENCH_NO_CHANGE=1 each
// cycle finds nothing to do, as the periodic cycles of a settled account do, and is also timed against
// `rclone lsjson -R` alone and against the floor of such a cycle (that listing beside a `find` stat walk).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gio/gio.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "kestrun/core/state.hpp"
#include "support/bench.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun_test::BenchClient;
using kestrun_test::percentile;

constexpr int kFilesPerFolder = 20;
constexpr int kDefaultFiles = 100000;
constexpr int kRounds = 3;
// A cycle with nothing to do is short: more of them, for as many samples.
constexpr int kNoChangeRounds = 10;
constexpr std::int64_t kFileTime = 1700000000;
// The window after each cycle in which its end is sampled (frees aside, memory given back).
constexpr int kAfterSeconds = 3;
constexpr const char* kAccount = kestrun_test::kBenchAccount;
constexpr const char* kSkipped = "ciclo já em andamento — ignorado";
constexpr const char* kCycleDone = "ciclo concluído";
// How long a sampled call may take; a cycle's RunMirrorNow is given ten minutes.
constexpr int kSampleTimeoutMs = 60000;

void write_text(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    const timespec times[2] = { { kFileTime, 0 }, { kFileTime, 0 } };
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

struct Samples {
    std::vector<double> progress;
    std::vector<double> status;
};

// Alternates the two calls, a few milliseconds apart, until `keep_going` says stop.
template <typename Predicate> bool sample(BenchClient& client, Samples& into, Predicate keep_going)
{
    while (keep_going()) {
        const double progress = client.timed("GetSyncProgress", nullptr, kSampleTimeoutMs);
        const double status = client.timed("GetStatus", nullptr, kSampleTimeoutMs);
        if (progress < 0 || status < 0)
            return false;
        into.progress.push_back(progress);
        into.status.push_back(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool clear_index(const fs::path& state_file)
{
    auto state = kestrun_core::AppState::open_path(state_file);
    if (!state)
        return false;
    const auto rows = state->list_mirror_index(kAccount);
    if (!rows)
        return false;
    std::vector<std::string> paths;
    for (const auto& row : *rows)
        paths.push_back(row.relative_path);
    return state->apply_mirror_index(kAccount, {}, paths).has_value();
}

void report(
    const char* name, const std::vector<double>& during, const std::vector<double>& idle, double goal_p99_ms)
{
    const double during_p99 = percentile(during, 0.99);
    const double idle_p99 = percentile(idle, 0.99);
    std::printf("BENCH %s ours_ms=%.2f reference=no_cycle reference_ms=%.2f ratio=%.2f goal=- load=%.2f\n",
        name, during_p99, idle_p99, idle_p99 > 0 ? during_p99 / idle_p99 : 0.0, kestrun_test::load_average());
    std::printf(
        "BENCH %s_goal ours_ms=%.2f reference=goal reference_ms=%.0f ratio=%.2f goal=1.00 load=%.2f\n", name,
        during_p99, goal_p99_ms, during_p99 / goal_p99_ms, kestrun_test::load_average());
    std::printf("BENCH-INFO %s during_cycle p50=%.2fms p99=%.2fms max=%.2fms n=%zu; no_cycle p50=%.2fms "
                "p99=%.2fms max=%.2fms n=%zu; goal p99<%.0fms\n",
        name, percentile(during, 0.5), during_p99, percentile(during, 1.0), during.size(),
        percentile(idle, 0.5), idle_p99, percentile(idle, 1.0), idle.size(), goal_p99_ms);
}

} // namespace

int main()
{
    const fs::path base = kestrun_test::make_bench_folder();
    if (base.empty())
        return 1;
    const fs::path home = base / "home";
    const fs::path cloud = base / "cloud";
    const fs::path mirror = home / "GoogleDrive";
    kestrun_test::use_bench_home(home);
    // Information lines too: they tell a cycle that ran from one that was skipped.
    ::setenv("QUILLMERE_LOG", "info", 1);
    ::setenv("NO_COLOR", "1", 1);

    const char* files_text = std::getenv("QUILLMERE_BENCH_FILES");
    const int files = files_text != nullptr && *files_text != '\0' ? std::atoi(files_text) : kDefaultFiles;
    const int folders = std::max(1, files / kFilesPerFolder);
    // The same files, with the same times, in the cloud and in the mirror folder.
    for (int folder = 0; folder < folders; ++folder) {
        const fs::path relative = fmt::format("Pasta {:02}/sub-{:03}", folder / 20, folder);
        for (int file = 0; file < kFilesPerFolder; ++file) {
            const fs::path name = relative / fmt::format("arquivo-{:02}.txt", file);
            const std::string text(100 + file * 13, 'q');
            write_text(cloud / name, text);
            write_text(mirror / name, text);
        }
    }
    if (!kestrun_test::set_up_bench_account(home, cloud, mirror, "rclone", true))
        return 1;

    int status = 1;
    {
        // KESTRUN_BENCH_DAEMON runs another build of the service (an earlier one, to compare).
        const char* other_daemon = std::getenv("KESTRUN_BENCH_DAEMON");
        kestrun_test::BenchService service(other_daemon != nullptr && *other_daemon != '\0'
                ? fs::path(other_daemon)
                : fs::path(KESTRUN_DAEMON_BIN),
            base);
        BenchClient client(service.address());
        if (!service.ready() || !client.connected())
            return 1;
        const fs::path state_file = home / ".local/share/kestrun-cloud-sync/state.db";
        // The cycles at start (restore and tick) index everything first; a request made while one of
        // them runs is skipped, or refused once it has waited 5 s for the account: both are tried again.
        const auto skipped = [&] {
            const std::string out = service.out();
            std::size_t count = 0;
            for (auto at = out.find(kSkipped); at != std::string::npos; at = out.find(kSkipped, at + 1))
                ++count;
            return count;
        };
        const auto settle = [&] {
            // The first of them compares every pair; a request sent before it ends only waits for the
            // account and is refused.
            for (int waited = 0; waited < 3600 && service.out().find(kCycleDone) == std::string::npos;
                 ++waited)
                std::this_thread::sleep_for(std::chrono::seconds(1));
            for (int attempt = 0; attempt < 600; ++attempt) {
                const std::size_t before = skipped();
                BenchClient runner(service.address());
                if (runner.timed("RunMirrorNow", g_variant_new("(s)", kAccount), 600000) >= 0
                    && skipped() == before)
                    return true;
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            return false;
        };
        if (!settle())
            return 1;

        Samples during;
        Samples after;
        Samples idle;
        std::vector<double> cycle_ms;
        std::vector<double> listing_ms;
        std::vector<double> floor_ms;
        bool ok = true;
        const char* no_change_text = std::getenv("QUILLMERE_BENCH_NO_CHANGE");
        const bool no_change = no_change_text != nullptr && std::string(no_change_text) == "1";
        for (int round = 0; round < (no_change ? kNoChangeRounds : kRounds) && ok; ++round) {
            if (!no_change)
                ok = clear_index(state_file);
            const std::size_t skipped_before = skipped();
            // A no-change cycle is also timed against one `rclone lsjson -R` of the same remote, the order
            // alternating with the round.
            const auto time_listing = [&] {
                const auto start = std::chrono::steady_clock::now();
                const auto listed = kestrun_test::run_process(
                    { "/bin/sh", "-c",
                        fmt::format("rclone lsjson -R {}: > /dev/null", kestrun_test::kBenchRemote) },
                    {}, std::chrono::minutes(10));
                listing_ms.push_back(kestrun_test::millis(std::chrono::steady_clock::now() - start));
                return listed.exit_status == 0;
            };
            // And against the floor of such a cycle: that listing and a stat walk of the mirror folder
            // started together.
            const auto time_floor = [&] {
                const auto start = std::chrono::steady_clock::now();
                const auto listed = kestrun_test::run_process(
                    { "/bin/sh", "-c",
                        kestrun_test::no_change_floor_command("rclone", kestrun_test::kBenchRemote, mirror) },
                    {}, std::chrono::minutes(10));
                floor_ms.push_back(kestrun_test::millis(std::chrono::steady_clock::now() - start));
                return listed.exit_status == 0;
            };
            if (no_change && round % 2 == 0)
                ok = ok && time_listing() && time_floor();
            std::atomic<bool> running { true };
            double took = -1.0;
            std::thread cycle([&] {
                BenchClient runner(service.address());
                took = runner.timed("RunMirrorNow", g_variant_new("(s)", kAccount), 600000);
                running = false;
            });
            const std::size_t before = during.progress.size();
            ok = ok && sample(client, during, [&] { return running.load(); });
            cycle.join();
            ok = ok && took > 0 && skipped() == skipped_before;
            cycle_ms.push_back(took);
            if (no_change && round % 2 == 1)
                ok = ok && time_listing() && time_floor();
            // The seconds right after the cycle returned, while its maps are freed and memory given back.
            const auto ended = std::chrono::steady_clock::now();
            ok = ok && sample(client, after, [&] {
                return std::chrono::steady_clock::now() - ended < std::chrono::seconds(kAfterSeconds);
            });
            // As many calls with no cycle running.
            const std::size_t idle_target = idle.progress.size() + (during.progress.size() - before);
            ok = ok && sample(client, idle, [&] { return idle.progress.size() < idle_target; });
        }
        if (ok) {
            report(
                no_change ? "progress_p99_no_change" : "progress_p99", during.progress, idle.progress, 50.0);
            report(no_change ? "status_p99_no_change" : "status_p99", during.status, idle.status, 100.0);
            std::vector<double> at_end = after.status;
            at_end.insert(at_end.end(), after.progress.begin(), after.progress.end());
            const double end_p99 = percentile(at_end, 0.99);
            const double end_max = percentile(at_end, 1.0);
            std::printf("BENCH status_after_cycle_p99 ours_ms=%.2f reference=goal reference_ms=50 ratio=%.2f "
                        "goal=1.00 load=%.2f\n",
                end_p99, end_p99 / 50.0, kestrun_test::load_average());
            std::printf(
                "BENCH status_after_cycle_max ours_ms=%.2f reference=goal reference_ms=250 ratio=%.2f "
                "goal=1.00 load=%.2f\n",
                end_max, end_max / 250.0, kestrun_test::load_average());
            std::printf("BENCH-INFO status_after_cycle first %ds after each cycle: p50=%.2fms p99=%.2fms "
                        "max=%.2fms n=%zu\n",
                kAfterSeconds, percentile(at_end, 0.5), end_p99, end_max, at_end.size());
            if (no_change) {
                std::vector<double> ratios;
                for (std::size_t i = 0; i < cycle_ms.size() && i < listing_ms.size(); ++i)
                    ratios.push_back(cycle_ms[i] / listing_ms[i]);
                std::printf(
                    "BENCH bus_cycle_vs_lsjson_%d ours_ms=%.1f reference=rclone_lsjson reference_ms=%.1f "
                    "ratio=%.2f goal=1.10 load=%.2f\n",
                    folders * kFilesPerFolder, kestrun_test::median(cycle_ms),
                    kestrun_test::median(listing_ms), kestrun_test::median(ratios),
                    kestrun_test::load_average());
                std::vector<double> floor_ratios;
                for (std::size_t i = 0; i < cycle_ms.size() && i < floor_ms.size(); ++i)
                    floor_ratios.push_back(cycle_ms[i] / floor_ms[i]);
                std::printf(
                    "BENCH bus_cycle_vs_floor_%d ours_ms=%.1f reference=lsjson||find reference_ms=%.1f "
                    "ratio=%.2f goal=1.10 load=%.2f\n",
                    folders * kFilesPerFolder, kestrun_test::median(cycle_ms), kestrun_test::median(floor_ms),
                    kestrun_test::median(floor_ratios), kestrun_test::load_average());
            }
            std::printf("BENCH-INFO bus_latency files=%d no_change=%d cycles_ms=", folders * kFilesPerFolder,
                no_change ? 1 : 0);
            for (const double took : cycle_ms)
                std::printf("%.0f,", took);
            std::printf("\n");
            status = 0;
        } else {
            service.print_output();
        }
        service.stop();
    }
    std::error_code error;
    fs::remove_all(base, error);
    return status;
}
