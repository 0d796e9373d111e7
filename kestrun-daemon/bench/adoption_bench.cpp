// Times the first cycle of a mirror folder that already holds the cloud's files but has no index (a new
// machine given a copy, or a lost state database): every pair is on both sides with no row, so the cycle
// compares each pair's content and writes every row. Against unison's first run over the same two
// trees, which hashes every file on both sides, side by side in the same run, with a local folder
// standing in for the cloud. Each of our runs is the command-line `mirror-now` with the state database
// removed before it; each of unison's starts with its archive folder removed.
//
// KESTRUN_BENCH_ADOPT_FILES: the sizes, comma-separated (default 100000; 300000 takes many minutes).
// KESTRUN_BENCH_ADOPT_ROUNDS: paired rounds per size (default 1).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/rclone/run.hpp"
#include "support/bench.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrun_test::median;
using kestrun_test::millis;

constexpr int kFilesPerFolder = 20;
constexpr int kFileBytes = 1024;

bool ok(
    const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {})
{
    kestrun_rclone::CaptureOptions options { .timeout = std::chrono::hours(2) };
    for (const auto& [name, value] : env)
        options.env.emplace_back(name, value);
    const auto run = kestrun_rclone::run_captured(argv, options);
    if (!run || !run->status.success()) {
        std::fprintf(stderr, "failed: %s: %s\n", argv[0].c_str(), run ? run->err.c_str() : "");
        return false;
    }
    return true;
}

std::string relative_file(int index)
{
    const int folder = index / kFilesPerFolder;
    return fmt::format("Pasta {:02}/sub-{:03}/arquivo-{:06}.txt", folder % 50, folder / 50, index);
}

// Distinct contents of the same size, so that a comparison that looked at the wrong file would fail.
void build_trees(const fs::path& cloud, const fs::path& mirror, int files)
{
    for (int i = 0; i < files; ++i) {
        const fs::path path = cloud / relative_file(i);
        if (i % kFilesPerFolder == 0)
            fs::create_directories(path.parent_path());
        std::string content = fmt::format("{:010}", i);
        content.resize(kFileBytes, 'q');
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            std::exit(1);
        static_cast<void>(::write(fd, content.data(), content.size()));
        ::close(fd);
    }
    if (!ok({ "cp", "-a", cloud.string(), mirror.string() }))
        std::exit(1);
}

std::string sqlite_value(const fs::path& state_file, const std::string& query)
{
    const auto run = kestrun_rclone::run_captured({ "sqlite3", state_file.string(), query });
    std::string text = run && run->status.success() ? run->out : std::string();
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

double load_average()
{
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

int run_size(const fs::path& base, int files, int rounds)
{
    const fs::path home = base / fmt::format("home-{}", files);
    const fs::path cloud = base / fmt::format("cloud-{}", files);
    const fs::path mirror = home / "GoogleDrive";
    kestrun_test::use_bench_home(home);
    const auto setup_start = Clock::now();
    fs::create_directories(home);
    build_trees(cloud, mirror, files);
    if (!kestrun_test::set_up_bench_account(home, cloud, mirror, "rclone", true))
        return 1;
    const fs::path state_file = home / ".local/share/kestrun-cloud-sync/state.db";
    const fs::path unison_dir = base / "unison";
    std::printf("BENCH-INFO adoption_%d setup_s=%.1f\n", files,
        std::chrono::duration<double>(Clock::now() - setup_start).count());

    const auto ours = [&] {
        std::error_code error;
        for (const char* suffix : { "", "-wal", "-shm" })
            fs::remove(state_file.string() + suffix, error);
        if (!ok({ KESTRUN_DAEMON_BIN, "mirror-now", "--account", kestrun_test::kBenchAccount }))
            return false;
        const std::string rows = sqlite_value(state_file, "SELECT count(*) FROM mirror_index");
        const std::string event = sqlite_value(state_file,
            "SELECT message FROM sync_events WHERE kind = 'mirror_cycle' ORDER BY id DESC LIMIT 1");
        if (rows != std::to_string(files) || event != "up=0 down=0 del=0 conflicts=0") {
            std::fprintf(stderr, "the first cycle did not adopt the tree: rows=%s event=%s\n", rows.c_str(),
                event.c_str());
            return false;
        }
        return true;
    };
    const auto unison = [&] {
        std::error_code error;
        fs::remove_all(unison_dir, error);
        fs::create_directories(unison_dir);
        return ok({ "unison", mirror.string(), cloud.string(), "-batch", "-auto", "-silent", "-times",
                      "-ignore", "Name .kestrun-conflicts" },
            { { "UNISON", unison_dir.string() } });
    };

    std::vector<double> ours_ms;
    std::vector<double> unison_ms;
    std::vector<double> ratios;
    std::vector<double> loads;
    for (int round = 0; round < rounds; ++round) {
        const auto time = [](const std::function<bool()>& run, std::vector<double>& into) {
            const auto start = Clock::now();
            if (!run())
                return false;
            into.push_back(millis(Clock::now() - start));
            return true;
        };
        loads.push_back(load_average());
        const bool done = round % 2 == 0 ? time(unison, unison_ms) && time(ours, ours_ms)
                                         : time(ours, ours_ms) && time(unison, unison_ms);
        if (!done)
            return 1;
        ratios.push_back(ours_ms.back() / unison_ms.back());
        loads.push_back(load_average());
    }
    std::printf("BENCH adoption_vs_unison_%d files=%d ours_ms=%.1f reference=unison_first_run "
                "reference_ms=%.1f ratio=%.2f goal=1.20 load=%.2f\n",
        files, files, median(ours_ms), median(unison_ms), median(ratios), median(loads));
    std::printf("BENCH-INFO adoption_vs_unison_%d load=%.1f\n", files, median(loads));
    std::error_code error;
    fs::remove_all(cloud, error);
    fs::remove_all(home, error);
    return 0;
}

} // namespace

int main()
{
    kestrun_core::log::configure(kestrun_core::log::Filter::parse("error"), false, 2);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!ok({ "unison", "-version" })) {
        std::fprintf(stderr, "unison is not installed (scripts/bench.sh installs it)\n");
        return 1;
    }
    const fs::path base = kestrun_test::make_bench_folder();
    if (base.empty())
        return 1;
    std::vector<int> sizes;
    std::stringstream listed(std::getenv("KESTRUN_BENCH_ADOPT_FILES") != nullptr
            ? std::getenv("KESTRUN_BENCH_ADOPT_FILES")
            : "100000");
    for (std::string item; std::getline(listed, item, ',');)
        if (!item.empty())
            sizes.push_back(std::atoi(item.c_str()));
    int rounds = 1;
    if (const char* value = std::getenv("KESTRUN_BENCH_ADOPT_ROUNDS"); value != nullptr && *value != '\0')
        rounds = std::max(1, std::atoi(value));
    int status = 0;
    for (const int files : sizes) {
        if (files <= 0 || run_size(base, files, rounds) != 0) {
            status = 1;
            break;
        }
    }
    std::error_code error;
    fs::remove_all(base, error);
    return status;
}
