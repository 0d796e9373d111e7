// Times uploads over cloud files, with a local folder standing in for the cloud:
// - a batch of uploads through the engine's transfers (run_transfers), each replacing a listed cloud
//   file, small files and large ones, against the same files sent by `rclone copyto` runs, 8 at a time,
//   measured side by side in paired rounds whose order alternates;
// - the gap left between the check of a cloud file and the start of the copy over it, the moment the
//   stand-in's folder sees its first change (inotify): the engine's order of calls through a running
//   copy server (a stat, then the copy), against a listing run followed by a `copyto` run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kestrun/core/guarded.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/rclone/copy_server.hpp"
#include "kestrun/rclone/run.hpp"
#include "mirror/jobs.hpp"
#include "mirror/progress.hpp"
#include "support/bench.hpp"

namespace {

namespace fs = std::filesystem;
namespace mirror = kestrun_cloud_syncd::mirror;
using Clock = std::chrono::steady_clock;
using kestrun_test::load_average;
using kestrun_test::median;
using kestrun_test::millis;

constexpr const char* kRemote = "kestrun-gdrive";
constexpr const char* kAccount = "6b0f3c2a-1d4e-4f5a-8b9c-0d1e2f3a4b5c";
constexpr int kRounds = 5;
constexpr int kGapSamples = 30;

bool ok(const std::vector<std::string>& argv)
{
    const auto run = kestrun_rclone::run_captured(argv, { .timeout = std::chrono::minutes(10) });
    if (!run || !run->status.success()) {
        std::fprintf(stderr, "failed: %s: %s\n", argv.front().c_str(), run ? run->err.c_str() : "");
        return false;
    }
    return true;
}

void write_bytes(const fs::path& path, std::size_t size, char fill)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

std::string sh_quote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The moment the folder sees its first change after `armed` is called.
class FirstChange {
public:
    explicit FirstChange(const fs::path& folder)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd_ >= 0)
            ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_OPEN | IN_MODIFY | IN_MOVED_TO);
    }
    ~FirstChange()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FirstChange(const FirstChange&) = delete;
    FirstChange& operator=(const FirstChange&) = delete;

    void drain()
    {
        char buffer[4096];
        while (::read(fd_, buffer, sizeof buffer) > 0) { }
    }
    // Waits (bounded) for the next event; the time it came.
    [[nodiscard]] Clock::time_point next()
    {
        pollfd wanted { fd_, POLLIN, 0 };
        if (::poll(&wanted, 1, 60000) <= 0)
            return Clock::now();
        const auto seen = Clock::now();
        drain();
        return seen;
    }

private:
    int fd_;
};

struct Paired {
    std::vector<double> ours;
    std::vector<double> reference;
    std::vector<double> ratios;
};

void report(const std::string& name, const Paired& timed, const char* reference)
{
    std::printf("BENCH %s ours_ms=%.1f %s_ms=%.1f ratio=%.2f goal=- load=%.2f\n", name.c_str(),
        median(timed.ours), reference, median(timed.reference), median(timed.ratios), load_average());
}

} // namespace

int main()
{
    kestrun_core::log::configure(kestrun_core::log::Filter::parse("warn"), false, 2);
    const fs::path base = kestrun_test::make_bench_folder();
    if (base.empty())
        return 1;
    const fs::path home = base / "home";
    const fs::path cloud = base / "cloud";
    const fs::path mirror_root = home / "GoogleDrive";
    kestrun_test::use_bench_home(home);
    fs::create_directories(cloud);
    fs::create_directories(mirror_root);
    if (!ok({ "rclone", "config", "create", kRemote, "alias", "remote=" + cloud.string() }))
        return 1;
    const auto found = kestrun_rclone::find_rclone(std::optional<fs::path>());
    if (!found)
        return 1;
    const kestrun_rclone::RcloneBinary& rclone = *found;

    // The batches: uploads over cloud files the listing showed, through the engine's transfers.
    struct Batch {
        const char* name;
        int files;
        std::size_t bytes;
    };
    for (const Batch batch : { Batch { "small", 24, std::size_t { 64 } << 10U },
             Batch { "large", 8, std::size_t { 16 } << 20U } }) {
        Paired timed;
        for (int round = 0; round < kRounds; ++round) {
            std::vector<mirror::MirrorJob> jobs;
            std::string list;
            for (int i = 0; i < batch.files; ++i) {
                const std::string rel = fmt::format("{}/f{:02}.bin", batch.name, i);
                write_bytes(cloud / rel, batch.bytes, 'c');
                write_bytes(mirror_root / rel, batch.bytes + 1 + static_cast<std::size_t>(round), 'l');
                const auto listed = rclone.lsjson_files(kRemote, { rel });
                if (!listed || listed->empty())
                    return 1;
                jobs.push_back(mirror::MirrorJob::upload(rel, mirror::remote_file_of(listed->front())));
                list += rel + '\n';
            }
            std::ofstream(base / "list.txt") << list;
            mirror::TransferContext context;
            context.account_id = kAccount;
            context.account_label = "Drive";
            context.mirror_root = mirror_root;
            context.remote = kRemote;
            context.rclone = rclone;
            context.state_file = base / "state.db";
            context.progress
                = std::make_shared<kestrun_core::Guarded<mirror::ProgressMap>>(mirror::ProgressMap {});
            context.queue = mirror::LiveQueue::from_jobs(jobs);
            context.counters = std::make_shared<mirror::TransferCounters>();
            context.files_total = jobs.size();
            const auto ours = [&] {
                const auto start = Clock::now();
                (void)mirror::run_transfers(context, jobs, 8);
                timed.ours.push_back(millis(Clock::now() - start));
                return context.counters->uploads.load() == static_cast<std::uint32_t>(batch.files);
            };
            const auto by_hand = [&] {
                const std::string command = fmt::format(
                    "cd {} && tr '\\n' '\\0' < {} | xargs -0 -P 8 -I{{}} {} copyto {{}} {}:by-hand/{{}}",
                    sh_quote(mirror_root.string()), sh_quote((base / "list.txt").string()),
                    sh_quote(rclone.path.string()), kRemote);
                const auto start = Clock::now();
                const bool done = ok({ "/bin/sh", "-c", command });
                timed.reference.push_back(millis(Clock::now() - start));
                return done;
            };
            const bool done = round % 2 == 0 ? ours() && by_hand() : by_hand() && ours();
            if (!done)
                return 1;
            timed.ratios.push_back(timed.ours.back() / timed.reference.back());
            fs::remove_all(cloud / "by-hand");
        }
        report(fmt::format("upload_batch_{}x{}k", batch.files, batch.bytes >> 10U), timed, "copyto_x8");
    }

    // The gap between the check and the start of the copy over the checked file.
    const fs::path gap_folder = cloud / "gap";
    fs::create_directories(gap_folder);
    write_bytes(mirror_root / "gap-source/g.bin", std::size_t { 64 } << 10U, 's');
    const kestrun_rclone::FileLocation source { (mirror_root / "gap-source").native(), "g.bin" };
    const kestrun_rclone::FileLocation target { std::string(kRemote) + ":", "gap/g.bin" };
    FirstChange changes(gap_folder);
    auto server = kestrun_rclone::CopyServer::start(rclone, std::nullopt, 8, kRemote);
    if (!server)
        return 1;
    std::vector<double> through_server;
    std::vector<double> by_processes;
    for (int i = 0; i < kGapSamples; ++i) {
        write_bytes(gap_folder / "g.bin", 1000 + static_cast<std::size_t>(i), 'o');
        changes.drain();
        // The engine's order: the check through the running server, then its copy.
        const auto entry = (*server)->stat(target);
        // What the check itself stirred in the folder is not the copy's start.
        changes.drain();
        const auto checked = Clock::now();
        std::atomic<bool> sent { false };
        std::thread send([&] {
            sent = (*server)
                       ->copy_file(source, target, std::chrono::seconds(60), false, 64U << 10U)
                       .has_value();
        });
        const auto started = changes.next();
        send.join();
        if (!entry || !sent)
            return 1;
        through_server.push_back(millis(started - checked));

        write_bytes(gap_folder / "g.bin", 2000 + static_cast<std::size_t>(i), 'o');
        changes.drain();
        const auto listed = mirror::look_up_cloud_targets(rclone, kRemote, { "gap/g.bin" });
        changes.drain();
        const auto checked_by_listing = Clock::now();
        std::atomic<bool> copied { false };
        std::thread copy([&] {
            copied = rclone.copyto_location(source, target, {}, std::chrono::seconds(60)).has_value();
        });
        const auto first = changes.next();
        copy.join();
        if (!listed || !copied)
            return 1;
        by_processes.push_back(millis(first - checked_by_listing));
    }
    std::printf("BENCH-INFO upload_check_to_copy_gap server_median_ms=%.2f server_p90_ms=%.2f "
                "listing_then_copyto_median_ms=%.1f listing_then_copyto_p90_ms=%.1f ratio=%.3f load=%.2f\n",
        median(through_server), kestrun_test::percentile(through_server, 0.9), median(by_processes),
        kestrun_test::percentile(by_processes, 0.9), median(through_server) / median(by_processes),
        load_average());
    server->reset();
    std::error_code error;
    fs::remove_all(base, error);
    return 0;
}
