// Times the initial download against its durable floor, `rclone copy` of the same tree with the same flags
// (parallelism, guards and exclusions) followed by a sync of the destination's file system (what `sync -f`
// does), and also against that copy alone and a copy with only the same parallelism, in the same run, against
// a local folder standing in for the cloud: once for a tree of 10,000 small files (the cost per file) and
// once for a few large files (the cost per byte: staging, checks and renames).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/rclone/rules.hpp"
#include "kestrun/rclone/run.hpp"
#include "mirror/initial_copy.hpp"
#include "service.hpp"
#include "support/bench.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrun_test::median;
using kestrun_test::millis;

constexpr int kTopFolders = 25;
constexpr int kSubFolders = 19; // 25 + 25 * 19 = 500 folders
constexpr int kFilesPerFolder = 20; // 10,000 files
constexpr int kLargeFiles = 24;
constexpr std::size_t kLargeFileBytes = std::size_t { 16 } << 20U; // 24 x 16 MiB
constexpr int kRounds = 7;
constexpr const char* kRemote = "kestrun-gdrive";
constexpr const char* kAccount = "6b0f3c2a-1d4e-4f5a-8b9c-0d1e2f3a4b5c";

void write_text(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void fill(const fs::path& folder, int index)
{
    for (int file = 0; file < kFilesPerFolder; ++file)
        write_text(
            folder / fmt::format("arquivo-{:02}-{}.txt", file, index), std::string(100 + file * 13, 'q'));
}

bool ok(const std::vector<std::string>& argv)
{
    const auto run = kestrun_rclone::run_captured(argv, { .timeout = std::chrono::minutes(10) });
    if (!run || !run->status.success()) {
        std::fprintf(stderr, "failed: %s %s\n", argv[0].c_str(), run ? run->err.c_str() : "");
        return false;
    }
    return true;
}

// The flags our copy passes rclone besides its source and destination (its guards, parallelism and
// exclusions), or only the parallelism.
std::vector<std::string> copy_args(const std::string& rclone, const fs::path& to, bool same_flags)
{
    std::vector<std::string> args { rclone, "copy", std::string(kRemote) + ":", to.string() };
    if (same_flags)
        for (auto& arg : kestrun_rclone::hang_guard_args())
            args.push_back(std::move(arg));
    args.insert(args.end(), { "--checkers", "16", "--transfers", "8" });
    if (same_flags)
        for (auto& arg : kestrun_cloud_syncd::mirror::copy_extra_args(false))
            args.push_back(std::move(arg));
    return args;
}

// One side of the comparison: made ready untimed, then timed from a disk with nothing left to write, so
// that no side pays for what the one before it left in memory.
struct Side {
    std::function<bool()> prepare;
    std::function<bool()> run;
    std::vector<double> times;

    bool once()
    {
        if (prepare && !prepare())
            return false;
        ::sync();
        const auto start = Clock::now();
        if (!run())
            return false;
        times.push_back(millis(Clock::now() - start));
        return true;
    }
};

// A reference side: its name in the report and its times.
struct Reference {
    std::string name;
    Side side;
};

// Rounds of our side and the references, the order turning each round, so that load from elsewhere falls
// on every side alike; the ratios are those of each round's own times. The first reference is the goal's.
bool compare(const std::string& name, Side& ours, std::vector<Reference>& references)
{
    std::vector<Side*> sides { &ours };
    for (Reference& reference : references)
        sides.push_back(&reference.side);
    for (int round = 0; round < kRounds; ++round)
        for (std::size_t i = 0; i < sides.size(); ++i)
            if (!sides[(i + static_cast<std::size_t>(round)) % sides.size()]->once())
                return false;
    const auto ratios = [&](const Side& reference) {
        std::vector<double> each;
        each.reserve(ours.times.size());
        for (std::size_t round = 0; round < ours.times.size(); ++round)
            each.push_back(ours.times[round] / reference.times[round]);
        return each;
    };
    const Reference& goal = references.front();
    const std::vector<double> to_goal = ratios(goal.side);
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    std::printf(
        "BENCH %s rounds=%zu ours_ms=%.1f reference=%s reference_ms=%.1f ratio=%.2f goal=1.10 load=%.2f\n",
        name.c_str(), ours.times.size(), median(ours.times), goal.name.c_str(), median(goal.side.times),
        median(to_goal), load);
    std::printf("BENCH-INFO %s", name.c_str());
    for (std::size_t i = 1; i < references.size(); ++i)
        std::printf(" %s_ms=%.1f ratio_to_%s=%.2f", references[i].name.c_str(),
            median(references[i].side.times), references[i].name.c_str(), median(ratios(references[i].side)));
    std::printf(" round_ratios=");
    for (const double ratio : to_goal)
        std::printf("%.2f,", ratio);
    std::printf(" min_ours_ms=%.1f min_reference_ms=%.1f load=%.1f\n",
        *std::min_element(ours.times.begin(), ours.times.end()),
        *std::min_element(goal.side.times.begin(), goal.side.times.end()), load);
    return true;
}

// The whole run for one cloud tree: rounds of ours and of the two reference copies; false when one
// failed.
bool measure(const std::string& name, const fs::path& base, const fs::path& cloud, std::size_t files)
{
    if (!ok({ "rclone", "config", "create", kRemote, "alias", "remote=" + cloud.string() }))
        return false;
    const fs::path home = base / "home";
    const fs::path mirror = home / "GoogleDrive";
    const fs::path config_file = home / ".config/kestrun-cloud-sync/config.toml";
    const std::string config_text
        = fmt::format("[[accounts]]\nid = \"{}\"\nprovider = \"google_drive\"\nrclone_remote = \"{}\"\n"
                      "label = \"Drive\"\nmount_path = \"{}\"\nsync_mode = \"mirrored\"\nenabled = true\n",
            kAccount, kRemote, mirror.string());
    write_text(config_file, config_text);
    auto opened = kestrun_cloud_syncd::SyncService::open();
    if (!opened || !opened->rclone()) {
        std::fprintf(stderr, "the service did not open\n");
        return false;
    }
    const auto rclone = *opened->rclone();
    auto service = kestrun_cloud_syncd::SyncService::share(std::move(*opened));

    kestrun_cloud_syncd::mirror::InitialCopyRequest request;
    request.service = service;
    request.progress = service->lock()->progress();
    request.rclone = rclone;
    request.account_id = kAccount;
    request.account_label = "Drive";
    request.remote = kRemote;
    request.mirror_root = mirror;

    // Each reference copy writes a folder of its own, removed untimed before the next: with our flags,
    // with only our parallelism, and with our flags followed by a sync of the disk (what any download
    // that keeps its files through a power cut must at least wait for).
    int copies = 0;
    fs::path copied;
    const auto references = [&] {
        const auto reference = [&](std::string reference_name, bool same_flags, bool synced) {
            return Reference { std::move(reference_name),
                Side {
                    .prepare =
                        [&] {
                            fs::remove_all(copied);
                            copied = base / fmt::format("plain-{}", copies++);
                            return true;
                        },
                    .run =
                        [&, same_flags, synced] {
                            if (!ok(copy_args(rclone.path.string(), copied, same_flags)))
                                return false;
                            if (!synced)
                                return true;
                            const int folder = ::open(copied.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                            const bool done = folder >= 0 && ::syncfs(folder) == 0;
                            if (folder >= 0)
                                ::close(folder);
                            return done;
                        },
                    .times = {},
                } };
        };
        // The goal is set against the first: the durable floor, since no download of ours may record a file
        // before its bytes are on the disk.
        return std::vector<Reference> { reference("copy_then_sync", true, true),
            reference("rclone_copy_same_flags", true, false), reference("plain_copy", false, false) };
    };

    std::size_t rows = 0;
    Side ours {
        .prepare =
            [&] {
                fs::remove_all(mirror);
                fs::create_directories(mirror / ".kestrun-conflicts");
                if (auto purged = service->lock()->state().purge_all(); !purged) {
                    std::fprintf(stderr, "state purge failed: %s\n", purged.error().display().c_str());
                    return false;
                }
                return true;
            },
        .run =
            [&] {
                if (auto done = kestrun_cloud_syncd::mirror::initial_mirror_copy(request); !done) {
                    std::fprintf(stderr, "initial copy failed: %s\n", done.error().message().c_str());
                    return false;
                }
                return true;
            },
        .times = {},
    };
    auto in_process = references();
    if (!compare(name, ours, in_process))
        return false;
    rows = service->lock()
               ->state()
               .list_mirror_index(kAccount)
               .value_or(std::vector<kestrun_core::MirrorIndexEntry> {})
               .size();
    // The command line below starts from no state at all: this process lets go of it first.
    request = {};
    service.reset();

    // As a user's first download runs: the command-line cycle of a home that has never run, so its
    // start (finding rclone and its version, creating the state, the mount checks) is paid every round.
    Side cli {
        .prepare =
            [&] {
                fs::remove_all(mirror);
                // An empty folder: the cycle downloads everything again. The state and the version
                // rclone told are forgotten, as in a home that never ran.
                std::error_code error;
                fs::remove_all(home / ".cache", error);
                fs::remove_all(home / ".local/share/kestrun-cloud-sync", error);
                write_text(config_file, config_text);
                return true;
            },
        .run =
            [&] {
                return ok({ KESTRUN_DAEMON_BIN, "mirror-now", "--account", kAccount });
            },
        .times = {},
    };
    auto for_cli = references();
    const bool done = compare(name + "_cli", cli, for_cli);
    fs::remove_all(mirror);
    fs::remove_all(copied);
    if (!done)
        return false;
    if (rows != files)
        std::fprintf(stderr, "%s: %zu index rows, %zu files in the cloud\n", name.c_str(), rows, files);
    return rows == files;
}

} // namespace

int main()
{
    kestrun_core::log::configure(kestrun_core::log::Filter::parse("warn"), false, 2);
    const fs::path base = kestrun_test::make_bench_folder();
    if (base.empty())
        return 1;
    const fs::path home = base / "home";
    kestrun_test::use_bench_home(home);
    fs::create_directories(home);

    const fs::path small = base / "cloud-small";
    int index = 0;
    for (int top = 0; top < kTopFolders; ++top) {
        const fs::path top_folder = small / fmt::format("Pasta {:02}", top);
        fill(top_folder, index++);
        for (int sub = 0; sub < kSubFolders; ++sub)
            fill(top_folder / fmt::format("sub-{:02}", sub), index++);
    }
    const fs::path large = base / "cloud-large";
    std::string bytes(kLargeFileBytes, '\0');
    for (int file = 0; file < kLargeFiles; ++file) {
        // Each file its own bytes, so no layer can share them.
        for (std::size_t at = 0; at < bytes.size(); at += 4096)
            bytes[at] = static_cast<char>(file + at / 4096);
        write_text(large / fmt::format("Vídeos/gravação-{:02}.bin", file), bytes);
    }

    bool done = measure("initial_copy", base, small,
                    static_cast<std::size_t>(kTopFolders) * (kSubFolders + 1) * kFilesPerFolder)
        && measure("initial_copy_large", base, large, static_cast<std::size_t>(kLargeFiles));
    // KESTRUN_BENCH_HUGE=1 adds one file of 1 GiB (the cost of one long transfer).
    if (const char* huge = std::getenv("KESTRUN_BENCH_HUGE");
        done && huge != nullptr && std::string(huge) == "1") {
        const fs::path one = base / "cloud-huge";
        std::string chunk(std::size_t { 1 } << 20U, '\0');
        fs::create_directories(one / "Backup");
        std::ofstream out(one / "Backup/imagem.bin", std::ios::binary);
        for (std::size_t mib = 0; mib < 1024; ++mib) {
            for (std::size_t at = 0; at < chunk.size(); at += 4096)
                chunk[at] = static_cast<char>(mib + at / 4096);
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        out.close();
        done = measure("initial_copy_huge", base, one, 1);
    }
    std::error_code error;
    fs::remove_all(base, error);
    return done ? 0 : 1;
}
