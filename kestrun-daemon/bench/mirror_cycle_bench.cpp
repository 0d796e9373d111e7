// Times the mirror cycle against rclone itself on the same trees, in the same run, with a local folder
// standing in for the cloud:
// - a cycle with nothing to do against `rclone lsjson -R remote: > file`, and against that listing plus
//   a stat walk of the local folder (`find -printf`) run one after the other;
// - the listing alone (RcloneBinary::lsjson) against the same `rclone lsjson -R > file`;
// - a cycle that uploads 1,000 changed files against 1,000 `rclone copyto` runs, 8 at a time;
// - for comparison only, a no-change `rclone bisync` of the same trees.
// Rounds are paired and their order alternates, so load from elsewhere falls on both sides alike; each
// ratio is the median of the rounds' ratios.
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
#include <string_view>
#include <unistd.h>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/core/onedrive.hpp"
#include "kestrun/rclone/rules.hpp"
#include "kestrun/rclone/run.hpp"
#include "service.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFilesPerFolder = 20;
constexpr int kFileBytes = 1024;
constexpr int kRounds = 5;
constexpr int kChanged = 1000;
constexpr int kChangeRounds = 3;
constexpr const char* kRemote = "kestrun-gdrive";
// Where the uploads by hand go: a remote of their own, so the cycle never sees them.
constexpr const char* kByHandRemote = "kestrun-by-hand";

[[nodiscard]] double millis(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

[[nodiscard]] double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

[[nodiscard]] long status_kib(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":"))
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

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

[[nodiscard]] std::string sh_quote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// KESTRUN_BENCH_NO_CHANGE_ONLY=1 leaves out the changed-files and bisync parts (minutes on a busy machine).
[[nodiscard]] bool no_change_only()
{
    const char* value = std::getenv("KESTRUN_BENCH_NO_CHANGE_ONLY");
    return value != nullptr && std::string_view(value) == "1";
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
    std::printf("BENCH %s files=%d ours_ms=%.1f reference=%s reference_ms=%.1f ratio=%.2f goal=%s\n",
        name.c_str(), files, median(timed.ours), reference, median(timed.reference), median(timed.ratios),
        goal);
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
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    const fs::path rclone_conf = home / ".config/rclone/rclone.conf";
    ::setenv("RCLONE_CONFIG", rclone_conf.c_str(), 1);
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

    const std::string listing_command = fmt::format("{} lsjson -R {}: > {}", sh_quote(rclone.path.string()),
        kRemote, sh_quote((base / "listing.json").string()));
    const std::string find_command = fmt::format("find {} -printf '%s %T@ %p\\n' > {}",
        sh_quote(mirror.string()), sh_quote((base / "find.txt").string()));
    const auto listing_by_hand = [&] { return ok({ "/bin/sh", "-c", listing_command }); };
    // The same run with the arguments RcloneBinary::lsjson passes (guards, files only, the vault
    // filters), written to a file: what the listing costs rclone itself, without our reading.
    std::string same_args_command = fmt::format("{} lsjson {}:", sh_quote(rclone.path.string()), kRemote);
    std::vector<std::string> same_args = kestrun_rclone::list_hang_guard_args();
    for (const char* arg : { "--recursive", "--files-only", "--ignore-case" })
        same_args.emplace_back(arg);
    for (auto& arg : kestrun_core::rclone_vault_exclude_args())
        same_args.push_back(std::move(arg));
    for (const auto& arg : same_args)
        same_args_command += " " + sh_quote(arg);
    same_args_command += " > " + sh_quote((base / "listing-same-args.json").string());
    const auto listing_and_find = [&] { return listing_by_hand() && ok({ "/bin/sh", "-c", find_command }); };

    Timed against_listing;
    Timed against_sum;
    Timed listing_alone;
    Timed listing_same_args;
    for (int round = 0; round < kRounds; ++round) {
        const auto no_change = [&] { return cycle("up=0 down=0 del=0 conflicts=0"); };
        const auto our_listing = [&] {
            const auto listing = rclone.lsjson(kRemote, "");
            return listing && listing->complete && listing->entries.size() == static_cast<std::size_t>(files);
        };
        if (!paired(against_listing, round, no_change, listing_by_hand)
            || !paired(against_sum, round, no_change, listing_and_find)
            || !paired(listing_alone, round, our_listing, listing_by_hand)
            || !paired(listing_same_args, round, our_listing, [&] {
                   return ok({ "/bin/sh", "-c", same_args_command });
               }))
            return 1;
    }
    const long peak_kib = status_kib("VmHWM");
    report(fmt::format("cycle_vs_lsjson_{}", files), files, against_listing, "rclone_lsjson", "1.10");
    report(fmt::format("cycle_vs_lsjson_find_{}", files), files, against_sum, "lsjson+find", "1.00");
    report(fmt::format("lsjson_{}", files), files, listing_alone, "rclone_lsjson", "1.10");
    report(fmt::format("lsjson_same_args_{}", files), files, listing_same_args, "rclone_lsjson_our_args",
        "1.10");
    std::printf("BENCH-INFO mirror_cycle_%d peak_rss_mib=%.1f goal_mib=200\n", files, peak_kib / 1024.0);

    // 1,000 changed files: the cycle's uploads against the same files sent by hand, 8 at a time, to a
    // folder standing in for the same cloud.
    if (files <= 20000 && !no_change_only()) {
        Timed changed;
        for (int round = 0; round < kChangeRounds; ++round) {
            const std::string content(static_cast<std::size_t>(kFileBytes + 1 + round), 'c');
            std::string list;
            for (int i = 0; i < kChanged; ++i) {
                const std::string rel = relative_file(i * (files / kChanged));
                write_bytes(mirror / rel, content);
                list += rel + '\n';
            }
            std::ofstream(base / "changed.txt") << list;
            const std::string copy_command = fmt::format(
                "cd {} && tr '\\n' '\\0' < {} | xargs -0 -P 8 -I{{}} {} copyto {{}} {}:by-hand-{}/{{}}",
                sh_quote(mirror.string()), sh_quote((base / "changed.txt").string()),
                sh_quote(rclone.path.string()), kByHandRemote, round);
            const auto uploads
                = [&] { return cycle(fmt::format("up={} down=0 del=0 conflicts=0", kChanged)); };
            const auto by_hand = [&] { return ok({ "/bin/sh", "-c", copy_command }); };
            if (!paired(changed, round, uploads, by_hand))
                return 1;
            fs::remove_all(base / "by-hand");
        }
        report(fmt::format("cycle_1000_changed_{}", files), files, changed, "copyto_x8", "1.20");
    }

    // For comparison only: rclone's own two-way sync of the same trees, nothing changed since its first
    // run. Its first run alone takes minutes on the larger tree, so only the smaller one.
    if (files > 20000 || no_change_only()) {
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
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillmere-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return 1;
    const fs::path base = pattern;
    // KESTRUN_BENCH_FILES picks one size (for a quick look); by default both.
    std::vector<int> sizes { 10000, 100000 };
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
