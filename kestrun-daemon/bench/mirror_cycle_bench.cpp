// Times the mirror cycle against rclone itself on the same trees, in the same run, with a local folder
// standing in for the cloud, at 10,000, 100,000 and 300,000 files (time and memory per file for each, so
// that a step worse than linear shows):
// - a cycle with nothing to do, in process and as the user runs it (the command-line `mirror-now`, its
//   peak memory measured), against `rclone lsjson -R remote: > /dev/null`, and against that listing plus
//   a stat walk of the mirror folder's files (`find -type f -printf '%s %T@\n' > /dev/null`) run one
//   after the other;
// - the same cycles against the floor of a cycle with nothing to do: that listing and that stat walk
//   started together, wall time and CPU time (ours with rclone's);
// - the listing alone (RcloneBinary::lsjson) against the same `rclone lsjson -R > /dev/null`;
// - the service's resident memory after 20 cycles in a row against its size before them;
// - 1,000 changed files (500 edited here, 500 in the cloud) against unison and `rclone bisync` of twin
//   pairs of trees given the same edits, and against the 500 uploads by `rclone copyto` runs, 8 at a
//   time; our CPU time per changed file;
// - for comparison only, a no-change `rclone bisync` of the same trees.
// Rounds are paired and their order alternates, so load from elsewhere falls on both sides alike; each
// ratio is the median of the rounds' ratios. KESTRUN_BENCH_LOAD=N keeps N busy loops running beside the
// timed rounds, for the figures on a loaded machine; KESTRUN_BENCH_DAEMON runs another build of the
// service as the command-line cycle (an earlier one, to compare).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/core/onedrive.hpp"
#include "kestrun/rclone/rules.hpp"
#include "kestrun/rclone/run.hpp"
#include "service.hpp"
#include "support/bench.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrun_test::load_average;
using kestrun_test::median;
using kestrun_test::millis;
using kestrun_test::proc_status_field;
using kestrun_test::sh_quote;

constexpr int kFilesPerFolder = 20;
constexpr int kFileBytes = 1024;
constexpr int kRounds = 5;
constexpr int kChanged = 1000;
constexpr int kChangeRounds = 3;
constexpr const char* kRemote = "kestrun-gdrive";
// Where the uploads by hand go: a remote of their own, so the cycle never sees them.
constexpr const char* kByHandRemote = "kestrun-by-hand";

// Peak memory of the command-line cycles, by size, to show how it grows per file.
std::vector<std::pair<int, long>> cli_peaks;

void write_bytes(const fs::path& path, const std::string& content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        std::exit(1);
    static_cast<void>(::write(fd, content.data(), content.size()));
    ::close(fd);
}

bool ok(const std::vector<std::string>& argv)
{
    const auto run = kestrun_rclone::run_captured(argv, { .timeout = std::chrono::minutes(30) });
    if (!run || !run->status.success()) {
        std::fprintf(stderr, "failed: %s %s\n", argv.size() > 2 ? argv[2].c_str() : argv[0].c_str(),
            run ? run->err.c_str() : "");
        return false;
    }
    return true;
}

[[nodiscard]] std::string relative_file(int index)
{
    const int folder = index / kFilesPerFolder;
    return fmt::format("Pasta {:02}/sub-{:03}/arquivo-{:06}.txt", folder % 50, folder / 50, index);
}

// The cloud tree, and the same tree (times included) as the mirror folder.
void build_trees(const fs::path& cloud, const fs::path& mirror, int files)
{
    const std::string content(kFileBytes, 'q');
    for (int i = 0; i < files; ++i) {
        const fs::path path = cloud / relative_file(i);
        if (i % kFilesPerFolder == 0)
            fs::create_directories(path.parent_path());
        write_bytes(path, content);
    }
    fs::create_directories(mirror);
    if (!ok({ "cp", "-a", (cloud / ".").string(), mirror.string() }))
        std::exit(1);
    fs::create_directories(mirror / ".kestrun-conflicts");
}

// KESTRUN_BENCH_NO_CHANGE_ONLY=1 leaves out the changed-files and bisync parts (minutes on a busy machine).
[[nodiscard]] bool no_change_only()
{
    const char* value = std::getenv("KESTRUN_BENCH_NO_CHANGE_ONLY");
    return value != nullptr && std::string_view(value) == "1";
}

// KESTRUN_BENCH_CHANGED_ONLY=1 runs the changed-files part alone, for a quick look at the transfers.
[[nodiscard]] bool changed_only()
{
    const char* value = std::getenv("KESTRUN_BENCH_CHANGED_ONLY");
    return value != nullptr && std::string_view(value) == "1";
}

// CPU seconds of the children waited for: the command-line cycles, rclone and find.
double children_cpu_seconds()
{
    rusage children {};
    ::getrusage(RUSAGE_CHILDREN, &children);
    return static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec)
        + static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
}

// Busy loops in processes of their own, never waited for until they are stopped, so that their CPU
// time counts in none of the figures.
class BusyLoops {
public:
    explicit BusyLoops(int count)
    {
        for (int i = 0; i < count; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                while (true) {
                    // Spins until killed.
                    asm volatile("" ::: "memory");
                }
            }
            if (child > 0)
                children_.push_back(child);
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    ~BusyLoops()
    {
        for (const pid_t child : children_)
            ::kill(child, SIGKILL);
        for (const pid_t child : children_)
            ::waitpid(child, nullptr, 0);
    }

private:
    std::vector<pid_t> children_;
};

[[nodiscard]] int bench_load()
{
    const char* value = std::getenv("KESTRUN_BENCH_LOAD");
    return value != nullptr && *value != '\0' ? std::atoi(value) : 0;
}

[[nodiscard]] std::string cli_daemon()
{
    const char* other = std::getenv("KESTRUN_BENCH_DAEMON");
    return other != nullptr && *other != '\0' ? std::string(other) : std::string(KESTRUN_DAEMON_BIN);
}

// CPU seconds of this process, and of the children it has waited for.
struct Cpu {
    double self = 0;
    double children = 0;
    [[nodiscard]] double total() const { return self + children; }
    Cpu operator-(const Cpu& other) const { return { self - other.self, children - other.children }; }
};

Cpu cpu_now()
{
    const auto seconds = [](const rusage& usage) {
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    rusage self {};
    rusage children {};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return { seconds(self), seconds(children) };
}

double cpu_seconds()
{
    return cpu_now().total();
}

// The three load averages, as /proc/loadavg gives them.
[[nodiscard]] std::string load_average_text()
{
    std::string first;
    std::string second;
    std::string third;
    std::ifstream("/proc/loadavg") >> first >> second >> third;
    return first + "," + second + "," + third;
}

struct Timed {
    std::vector<double> ours;
    std::vector<double> reference;
    std::vector<double> ratios;
};

// One paired round: both sides timed, the order alternating with the round.
bool paired(
    Timed& timed, int round, const std::function<bool()>& ours, const std::function<bool()>& reference)
{
    const auto time = [](const std::function<bool()>& run, std::vector<double>& into) {
        const auto start = Clock::now();
        if (!run())
            return false;
        into.push_back(millis(Clock::now() - start));
        return true;
    };
    const bool done = round % 2 == 0 ? time(reference, timed.reference) && time(ours, timed.ours)
                                     : time(ours, timed.ours) && time(reference, timed.reference);
    if (done)
        timed.ratios.push_back(timed.ours.back() / timed.reference.back());
    return done;
}

void report(const std::string& name, int files, const Timed& timed, const char* reference, const char* goal)
{
    std::printf(
        "BENCH %s files=%d ours_ms=%.1f reference=%s reference_ms=%.1f ratio=%.2f goal=%s load=%.2f\n",
        name.c_str(), files, median(timed.ours), reference, median(timed.reference), median(timed.ratios),
        goal, load_average());
    std::printf("BENCH-INFO %s round_ratios=", name.c_str());
    for (const double ratio : timed.ratios)
        std::printf("%.2f,", ratio);
    std::printf(" min_ours_ms=%.1f min_reference_ms=%.1f\n",
        *std::min_element(timed.ours.begin(), timed.ours.end()),
        *std::min_element(timed.reference.begin(), timed.reference.end()));
}

int run_size(const fs::path& base, int files)
{
    const fs::path home = base / fmt::format("home-{}", files);
    const fs::path cloud = base / fmt::format("cloud-{}", files);
    const fs::path mirror = home / "GoogleDrive";
    kestrun_test::use_bench_home(home);
    fs::create_directories(home / ".config/kestrun-cloud-sync");

    const auto setup_start = Clock::now();
    build_trees(cloud, mirror, files);
    if (!ok({ "rclone", "config", "create", kRemote, "alias", "remote=" + cloud.string() })
        || !ok({ "rclone", "config", "create", kByHandRemote, "alias",
            "remote=" + (base / "by-hand").string() }))
        return 1;
    const std::string account = "6b0f3c2a-1d4e-4f5a-8b9c-0d1e2f3a4b5c";
    {
        std::ofstream(home / ".config/kestrun-cloud-sync/config.toml") << fmt::format(
            "[[accounts]]\nid = \"{}\"\nprovider = \"google_drive\"\nrclone_remote = \"{}\"\n"
            "label = \"Drive\"\nmount_path = \"{}\"\nsync_mode = \"mirrored\"\nenabled = true\n"
            "sync_all = true\ninitial_mirror_done = true\n",
            account, kRemote, mirror.string());
    }
    auto opened = kestrun_cloud_syncd::SyncService::open();
    if (!opened || !opened->rclone()) {
        std::fprintf(stderr, "the service did not open\n");
        return 1;
    }
    const auto rclone = *opened->rclone();
    const fs::path state_file = home / ".local/share/kestrun-cloud-sync/state.db";
    const auto service = kestrun_cloud_syncd::SyncService::share(std::move(*opened));

    const auto index_rows = [&] {
        return service->lock()
            ->state()
            .list_mirror_index(account)
            .value_or(std::vector<kestrun_core::MirrorIndexEntry> {})
            .size();
    };
    const auto last_event = [&] {
        const auto run = kestrun_rclone::run_captured({ "sqlite3", state_file.string(),
            "SELECT message FROM sync_events WHERE kind = 'mirror_cycle' ORDER BY id DESC LIMIT 1" });
        std::string text = run && run->status.success() ? run->out : std::string();
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    };
    const auto cycle = [&](const std::string& expected_event) {
        if (auto done = kestrun_cloud_syncd::run_mirror_cycle_shared(service, account); !done) {
            std::fprintf(stderr, "cycle failed: %s\n", done.error().render().c_str());
            return false;
        }
        if (const std::string event = last_event(); event != expected_event) {
            std::fprintf(stderr, "unexpected cycle: %s\n", event.c_str());
            return false;
        }
        return true;
    };

    // Both sides hold the same files and nothing is indexed: the first cycle only records the index.
    if (!cycle("up=0 down=0 del=0 conflicts=0") || index_rows() != static_cast<std::size_t>(files)) {
        std::fprintf(stderr, "the first cycle did not index the tree\n");
        return 1;
    }
    std::printf("BENCH-INFO mirror_cycle_%d setup_s=%.1f\n", files,
        std::chrono::duration<double>(Clock::now() - setup_start).count());

    // The no-change figures, the command-line cycle and the service's memory.
    if (!changed_only()) {
        const std::string listing_command
            = fmt::format("{} lsjson -R {}: > /dev/null", sh_quote(rclone.path.string()), kRemote);
        const std::string find_command
            = fmt::format("find {} -type f -printf '%s %T@\\n' > /dev/null", sh_quote(mirror.string()));
        const auto listing_by_hand = [&] { return ok({ "/bin/sh", "-c", listing_command }); };
        // The same run with the arguments RcloneBinary::lsjson passes (guards, files only, the vault
        // filters), written to a file: what the listing costs rclone itself, without our reading.
        std::string same_args_command = fmt::format("{} lsjson {}:", sh_quote(rclone.path.string()), kRemote);
        std::vector<std::string> same_args = kestrun_rclone::list_hang_guard_args();
        for (const char* arg : { "--recursive", "--files-only", "--no-mimetype", "--ignore-case" })
            same_args.emplace_back(arg);
        for (auto& arg : kestrun_core::rclone_vault_folder_exclude_args())
            same_args.push_back(std::move(arg));
        for (const auto& arg : same_args)
            same_args_command += " " + sh_quote(arg);
        same_args_command += " > /dev/null";
        const auto listing_and_find = [&] {
            return listing_by_hand() && ok({ "/bin/sh", "-c", find_command });
        };
        // The floor: the listing and the stat walk started together.
        const std::string floor_command
            = kestrun_test::no_change_floor_command(rclone.path.string(), kRemote, mirror);
        const auto floor = [&] { return ok({ "/bin/sh", "-c", floor_command }); };
        const BusyLoops load(bench_load());
        std::printf("BENCH-INFO mirror_cycle_%d busy_loops=%d load_average=%s\n", files, bench_load(),
            load_average_text().c_str());

        Timed against_listing;
        Timed against_floor;
        Timed against_sum;
        Timed listing_alone;
        Timed listing_same_args;
        for (int round = 0; round < kRounds; ++round) {
            const auto no_change = [&] { return cycle("up=0 down=0 del=0 conflicts=0"); };
            const auto our_listing = [&] {
                const auto listing = rclone.lsjson(kRemote, "");
                return listing && listing->complete
                    && listing->entries.size() == static_cast<std::size_t>(files);
            };
            if (!paired(against_listing, round, no_change, listing_by_hand)
                || !paired(against_floor, round, no_change, floor)
                || !paired(against_sum, round, no_change, listing_and_find)
                || !paired(listing_alone, round, our_listing, listing_by_hand)
                || !paired(listing_same_args, round, our_listing, [&] {
                       return ok({ "/bin/sh", "-c", same_args_command });
                   }))
                return 1;
        }
        const long peak_kib = proc_status_field("VmHWM");
        report(fmt::format("cycle_vs_lsjson_{}", files), files, against_listing, "rclone_lsjson", "1.10");
        report(fmt::format("cycle_vs_floor_{}", files), files, against_floor, "lsjson||find", "1.10");
        report(fmt::format("cycle_vs_lsjson_find_{}", files), files, against_sum, "lsjson+find", "1.00");
        report(fmt::format("lsjson_{}", files), files, listing_alone, "rclone_lsjson", "1.10");
        report(fmt::format("lsjson_same_args_{}", files), files, listing_same_args, "rclone_lsjson_our_args",
            "1.10");
        std::printf("BENCH-INFO mirror_cycle_%d peak_rss_mib=%.1f goal_mib=200 per_file_us=%.2f\n", files,
            static_cast<double>(peak_kib) / 1024.0, median(against_listing.ours) * 1000.0 / files);

        // As the user runs it: the command-line cycle, a process of its own from start to end.
        const fs::path peak_file = base / "cli-peak.txt";
        long cli_peak_kib = 0;
        const std::string daemon = cli_daemon();
        const auto cli_cycle = [&] {
            if (!ok({ "/usr/bin/time", "-f", "%M", "-o", peak_file.string(), daemon, "mirror-now",
                    "--account", account }))
                return false;
            std::ifstream(peak_file) >> cli_peak_kib;
            return last_event() == "up=0 down=0 del=0 conflicts=0";
        };
        // The same, with the CPU time each side took (the cycle's with its rclone's).
        Timed cli_cpu;
        const auto with_cpu = [](const std::function<bool()>& run, std::vector<double>& into) {
            return [run, &into] {
                const double before = children_cpu_seconds();
                const bool done = run();
                into.push_back((children_cpu_seconds() - before) * 1000.0);
                return done;
            };
        };
        Timed cli_against_listing;
        Timed cli_against_floor;
        std::vector<double> cli_peaks_mib;
        for (int round = 0; round < kRounds; ++round) {
            if (!paired(cli_against_listing, round, cli_cycle, listing_by_hand))
                return 1;
            cli_peaks_mib.push_back(static_cast<double>(cli_peak_kib) / 1024.0);
            if (!paired(cli_against_floor, round, with_cpu(cli_cycle, cli_cpu.ours),
                    with_cpu(floor, cli_cpu.reference)))
                return 1;
            cli_cpu.ratios.push_back(cli_cpu.ours.back() / cli_cpu.reference.back());
        }
        report(fmt::format("cli_cycle_vs_lsjson_{}", files), files, cli_against_listing, "rclone_lsjson",
            "1.10");
        report(fmt::format("cli_cycle_vs_floor_{}", files), files, cli_against_floor, "lsjson||find", "1.10");
        report(fmt::format("cli_cycle_cpu_vs_floor_{}", files), files, cli_cpu, "lsjson||find_cpu", "1.25");
        std::printf("BENCH-INFO mirror_cycle_%d load_average_after=%s\n", files, load_average_text().c_str());
        const double cli_peak_mib = median(cli_peaks_mib);
        std::printf("BENCH-INFO cli_cycle_%d peak_rss_mib=%.1f kib_per_file=%.3f per_file_us=%.2f\n", files,
            cli_peak_mib, cli_peak_mib * 1024.0 / files, median(cli_against_listing.ours) * 1000.0 / files);
        cli_peaks.emplace_back(files, static_cast<long>(cli_peak_mib * 1024.0));
        if (cli_peaks.size() >= 2) {
            const auto& [small_files, small_kib] = cli_peaks[cli_peaks.size() - 2];
            const double slope = static_cast<double>(cli_peak_mib * 1024.0 - static_cast<double>(small_kib))
                / (files - small_files);
            std::printf("BENCH-INFO cli_growth_%d_%d kib_per_file=%.3f goal=0.70 met=%s\n", small_files,
                files, slope, slope <= 0.70 ? "yes" : "NO");
        }

        // The long-running service: its resident memory after each of 20 cycles in a row, against its
        // size before them: read the moment each cycle returns (the cycle's maps may still be being freed
        // on a thread of their own) and again a second later, once they are.
        if (files <= 100000) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const long before_kib = proc_status_field("VmRSS");
            long most_kib = 0;
            long most_settled_kib = 0;
            for (int i = 0; i < 20; ++i) {
                if (!cycle("up=0 down=0 del=0 conflicts=0"))
                    return 1;
                most_kib = std::max(most_kib, proc_status_field("VmRSS"));
                std::this_thread::sleep_for(std::chrono::seconds(1));
                most_settled_kib = std::max(most_settled_kib, proc_status_field("VmRSS"));
            }
            const auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
            const double ratio = static_cast<double>(most_kib) / static_cast<double>(before_kib);
            const double settled = static_cast<double>(most_settled_kib) / static_cast<double>(before_kib);
            std::printf("BENCH-INFO service_rss_%d before_mib=%.1f most_at_cycle_end_mib=%.1f ratio=%.2f "
                        "most_1s_after_mib=%.1f ratio_1s_after=%.2f goal=1.20 met=%s\n",
                files, mib(before_kib), mib(most_kib), ratio, mib(most_settled_kib), settled,
                settled <= 1.20 ? "yes" : "NO");
        }
    }

    // Changed files, half edited here and half in the cloud: 1,000 in 10,000 (and 10,000 in 100,000
    // with KESTRUN_BENCH_CHANGED_100K=1): the cycle against unison given the same edits on a twin pair
    // of trees, and at the smaller size against rclone's own two-way sync of another twin pair and the
    // uploads sent by hand, 8 at a time, to a folder standing in for the same cloud. Our CPU time is
    // the process's and its children's (rclone) together.
    const bool changed_here
        = files <= 20000 || (files <= 100000 && std::getenv("KESTRUN_BENCH_CHANGED_100K") != nullptr);
    if (changed_here && !no_change_only()) {
        const int changed_files = files <= 20000 ? kChanged : files / 10;
        const bool with_bisync = files <= 20000;
        const fs::path twin_cloud = base / fmt::format("twin-cloud-{}", files);
        const fs::path twin_mirror = base / fmt::format("twin-mirror-{}", files);
        const fs::path twin_work = base / fmt::format("twin-bisync-{}", files);
        const fs::path unison_cloud = base / fmt::format("unison-cloud-{}", files);
        const fs::path unison_mirror = base / fmt::format("unison-mirror-{}", files);
        const fs::path unison_dir = base / fmt::format("unison-archive-{}", files);
        fs::create_directories(unison_dir);
        const std::vector<std::string> unison { "unison", unison_mirror.string(), unison_cloud.string(),
            "-batch", "-auto", "-silent", "-times", "-ignore", "Name .kestrun-conflicts" };
        const auto run_unison = [&] {
            const auto run = kestrun_rclone::run_captured(unison,
                { .timeout = std::chrono::minutes(30), .env = { { "UNISON", unison_dir.string() } } });
            if (!run || !run->status.success()) {
                std::fprintf(stderr, "unison failed: %s\n", run ? run->err.c_str() : "");
                return false;
            }
            return true;
        };
        if (!ok({ "cp", "-a", cloud.string(), unison_cloud.string() })
            || !ok({ "cp", "-a", mirror.string(), unison_mirror.string() }) || !run_unison())
            return 1;
        std::vector<std::string> twin_bisync;
        if (with_bisync) {
            if (!ok({ "cp", "-a", cloud.string(), twin_cloud.string() })
                || !ok({ "cp", "-a", mirror.string(), twin_mirror.string() })
                || !ok({ "rclone", "config", "create", "kestrun-twin", "alias",
                    "remote=" + twin_cloud.string() }))
                return 1;
            twin_bisync
                = { rclone.path.string(), "bisync", twin_mirror.string(), "kestrun-twin:", "--workdir",
                      twin_work.string(), "--exclude", ".kestrun-conflicts/**", "--exclude", ".directory" };
            std::vector<std::string> twin_resync = twin_bisync;
            twin_resync.emplace_back("--resync");
            if (!ok(twin_resync))
                return 1;
        }
        Timed changed;
        Timed against_unison;
        Timed uploads_by_hand;
        std::vector<double> cpu_ms_per_file;
        std::vector<double> unison_cpu_ms_per_file;
        // Of our CPU time, what the children (rclone) took.
        std::vector<double> rclone_cpu_ms_per_file;
        const int half = changed_files / 2;
        for (int round = 0; round < kChangeRounds; ++round) {
            // Sizes that grow with the round: every edit is seen as one by size alone.
            const std::string local_content(static_cast<std::size_t>(kFileBytes + 1 + round), 'c');
            const std::string cloud_content(static_cast<std::size_t>(kFileBytes + 100 + round), 'n');
            std::string list;
            for (int i = 0; i < changed_files; ++i) {
                const std::string rel = relative_file(i * (files / changed_files));
                const bool here = i % 2 == 0;
                write_bytes((here ? mirror : cloud) / rel, here ? local_content : cloud_content);
                write_bytes(
                    (here ? unison_mirror : unison_cloud) / rel, here ? local_content : cloud_content);
                if (with_bisync)
                    write_bytes(
                        (here ? twin_mirror : twin_cloud) / rel, here ? local_content : cloud_content);
                if (here)
                    list += rel + '\n';
            }
            std::ofstream(base / "changed.txt") << list;
            // Each side's CPU time is taken around its own run: the order of the two alternates.
            Cpu cycle_cpu;
            double unison_cpu = 0;
            const auto cycle_changed = [&] {
                const Cpu before = cpu_now();
                const bool done = cycle(fmt::format("up={} down={} del=0 conflicts=0", half, half));
                cycle_cpu = cpu_now() - before;
                return done;
            };
            const auto unison_changed = [&] {
                const double before = cpu_seconds();
                const bool done = run_unison();
                unison_cpu = cpu_seconds() - before;
                return done;
            };
            if (!paired(against_unison, round, cycle_changed, unison_changed))
                return 1;
            cpu_ms_per_file.push_back(cycle_cpu.total() * 1000.0 / changed_files);
            rclone_cpu_ms_per_file.push_back(cycle_cpu.children * 1000.0 / changed_files);
            unison_cpu_ms_per_file.push_back(unison_cpu * 1000.0 / changed_files);
            if (!with_bisync)
                continue;
            changed.ours.push_back(against_unison.ours.back());
            const auto start = Clock::now();
            if (!ok(twin_bisync))
                return 1;
            changed.reference.push_back(millis(Clock::now() - start));
            changed.ratios.push_back(changed.ours.back() / changed.reference.back());
            const std::string copy_command = fmt::format(
                "cd {} && tr '\\n' '\\0' < {} | xargs -0 -P 8 -I{{}} {} copyto {{}} {}:by-hand-{}/{{}}",
                sh_quote(mirror.string()), sh_quote((base / "changed.txt").string()),
                sh_quote(rclone.path.string()), kByHandRemote, round);
            // The uploads again, by hand, against the time the cycle took for both directions.
            const auto by_hand_start = Clock::now();
            if (!ok({ "/bin/sh", "-c", copy_command }))
                return 1;
            uploads_by_hand.reference.push_back(millis(Clock::now() - by_hand_start));
            uploads_by_hand.ours.push_back(changed.ours.back());
            uploads_by_hand.ratios.push_back(changed.ours.back() / uploads_by_hand.reference.back());
            fs::remove_all(base / "by-hand");
        }
        report(fmt::format("cycle_{}_changed_vs_unison_{}", changed_files, files), files, against_unison,
            "unison", files <= 20000 ? "1.50" : "1.20");
        const double cpu_per_file = median(cpu_ms_per_file);
        std::printf("BENCH-INFO cycle_%d_changed_%d cpu_ms_per_changed_file=%.2f goal=2.00 met=%s "
                    "of_which_rclone=%.2f unison_cpu_ms_per_changed_file=%.2f load=%.2f\n",
            changed_files, files, cpu_per_file, cpu_per_file <= 2.0 ? "yes" : "NO",
            median(rclone_cpu_ms_per_file), median(unison_cpu_ms_per_file), load_average());
        if (with_bisync) {
            report(fmt::format("cycle_{}_changed_{}", changed_files, files), files, changed, "rclone_bisync",
                "1.00");
            report(fmt::format("cycle_{}_vs_{}_copyto_{}", changed_files, half, files), files,
                uploads_by_hand, "copyto_x8", "-");
        }
        std::error_code error;
        for (const fs::path& folder : { twin_cloud, twin_mirror, unison_cloud, unison_mirror, unison_dir })
            fs::remove_all(folder, error);
    }

    // For comparison only: rclone's own two-way sync of the same trees, nothing changed since its first
    // run. Its first run alone takes minutes on the larger tree, so only the smaller one.
    if (files > 20000 || no_change_only() || changed_only()) {
        std::error_code error;
        fs::remove_all(cloud, error);
        fs::remove_all(home, error);
        return 0;
    }
    const fs::path workdir = base / fmt::format("bisync-{}", files);
    const std::vector<std::string> bisync { rclone.path.string(), "bisync", mirror.string(),
        std::string(kRemote) + ":", "--workdir", workdir.string(), "--exclude", ".kestrun-conflicts/**" };
    std::vector<std::string> resync = bisync;
    resync.emplace_back("--resync");
    if (ok(resync)) {
        Timed against_bisync;
        for (int round = 0; round < 3; ++round) {
            if (!paired(
                    against_bisync, round, [&] { return cycle("up=0 down=0 del=0 conflicts=0"); },
                    [&] { return ok(bisync); }))
                return 1;
        }
        report(fmt::format("cycle_vs_bisync_{}", files), files, against_bisync, "rclone_bisync", "-");
    }
    std::error_code error;
    fs::remove_all(cloud, error);
    fs::remove_all(home, error);
    return 0;
}

} // namespace

int main()
{
    kestrun_core::log::configure(kestrun_core::log::Filter::parse("error"), false, 2);
    // Each figure is printed as soon as it is known, also when the output is a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path base = kestrun_test::make_bench_folder();
    if (base.empty())
        return 1;
    // KESTRUN_BENCH_FILES picks one size (for a quick look); by default all three.
    std::vector<int> sizes { 10000, 100000, 300000 };
    if (const char* only = std::getenv("KESTRUN_BENCH_FILES"); only && *only)
        sizes = { std::atoi(only) };
    int status = 0;
    for (const int files : sizes) {
        if (files < kChanged || run_size(base, files) != 0) {
            status = 1;
            break;
        }
    }
    std::error_code error;
    fs::remove_all(base, error);
    return status;
}
