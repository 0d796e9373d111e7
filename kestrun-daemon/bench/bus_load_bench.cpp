// Times the built service's answers on a private bus under load: 2,000 concurrent GetStatus calls with
// the service mutex free and while it is held (drain time, service threads, memory before, at the peak
// and after), and GetStatus while a cycle downloads a conflict copy and while a resolution uploads. The
// rclone and mountpoint first on PATH are stand-ins that slow down or hold exactly those steps and hand
// everything else to the real tools.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gio/gio.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "kestrun/rclone/run.hpp"
#include "support/bench.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrun_test::BenchClient;
using kestrun_test::percentile;
using kestrun_test::proc_status_field;

constexpr int kBurst = 2000;
constexpr int kSlowSecs = 6;
constexpr int kCallTimeoutMs = 600000;
constexpr const char* kRemote = kestrun_test::kBenchRemote;
constexpr const char* kAccount = kestrun_test::kBenchAccount;

void write_text(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void write_script(const fs::path& path, const std::string& text)
{
    write_text(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

[[nodiscard]] std::string which(const char* program)
{
    const auto found
        = kestrun_rclone::run_captured({ "which", program }, { .timeout = std::chrono::seconds(10) });
    if (!found || !found->status.success())
        return {};
    return found->out.substr(0, found->out.find('\n'));
}

struct Burst {
    double drain_ms = -1.0; // from the release (or the first call) to the last answer
    long most_threads = 0;
    long rss_before_kb = 0;
    long rss_peak_kb = 0;
    long rss_after_kb = 0;
    int failed = 0;
};

// Sends kBurst GetStatus calls at once. With a holder, `hold` runs before they are sent and `release`
// once they have piled up behind it, and the drain is timed from the release; otherwise from the first.
template <typename Hold, typename Release>
Burst burst(BenchClient& client, pid_t service, bool held, Hold hold, Release release)
{
    Burst result;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    struct Tally {
        int answered = 0;
        int failed = 0;
    } tally;
    const auto on_reply = [](GObject* source, GAsyncResult* outcome, gpointer data) {
        auto* counts = static_cast<Tally*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), outcome, &error);
        ++counts->answered;
        if (reply != nullptr)
            g_variant_unref(reply);
        else {
            ++counts->failed;
            g_error_free(error);
        }
    };
    result.rss_before_kb = proc_status_field("VmRSS", service);
    const auto sample = [&] {
        result.most_threads = std::max(result.most_threads, proc_status_field("Threads", service));
        result.rss_peak_kb = std::max(result.rss_peak_kb, proc_status_field("VmRSS", service));
    };
    if (held)
        hold();
    auto start = Clock::now();
    for (int i = 0; i < kBurst; ++i)
        g_dbus_connection_call(client.get(), "com.kestrun.CloudSync.Daemon", "/com/kestrun/CloudSync",
            "com.kestrun.CloudSync1", "GetStatus", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
            nullptr, on_reply, &tally);
    if (held) {
        // Let the calls reach the service and pile up behind the holder.
        for (int i = 0; i < 50; ++i) {
            while (g_main_context_iteration(context, FALSE)) { }
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        release();
        start = Clock::now();
    }
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    while (tally.answered < kBurst && Clock::now() < deadline) {
        while (g_main_context_iteration(context, FALSE)) { }
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (tally.answered == kBurst)
        result.drain_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    result.failed = tally.failed + (kBurst - tally.answered);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    // Memory once the calls are gone: give the service a moment to free what they held.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    result.rss_after_kb = proc_status_field("VmRSS", service);
    return result;
}

void report_burst(const char* name, const Burst& result)
{
    std::printf("BENCH %s ours_ms=%.1f reference=goal reference_ms=2000 ratio=%.2f goal=1.00\n", name,
        result.drain_ms, result.drain_ms / 2000.0);
    std::printf("BENCH-INFO %s calls=%d drain_ms=%.1f failed=%d most_threads=%ld rss_kb before=%ld peak=%ld "
                "after=%ld (after/before %.2f; goal threads<=48, after within 10%%)\n",
        name, kBurst, result.drain_ms, result.failed, result.most_threads, result.rss_before_kb,
        result.rss_peak_kb, result.rss_after_kb,
        result.rss_before_kb > 0
            ? static_cast<double>(result.rss_after_kb) / static_cast<double>(result.rss_before_kb)
            : 0.0);
}

// GetStatus over and over while the flag file exists (after waiting for it to appear).
std::vector<double> status_while(BenchClient& client, const fs::path& flag)
{
    std::vector<double> samples;
    const auto appear = Clock::now() + std::chrono::seconds(120);
    while (!fs::exists(flag) && Clock::now() < appear)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (fs::exists(flag)) {
        const double took = client.timed("GetStatus");
        if (took < 0)
            return {};
        samples.push_back(took);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return samples;
}

void report_latency(const char* name, const std::vector<double>& samples, double goal_ms)
{
    const double p99 = percentile(samples, 0.99);
    std::printf("BENCH %s ours_ms=%.2f reference=goal reference_ms=%.0f ratio=%.2f goal=1.00\n", name, p99,
        goal_ms, p99 / goal_ms);
    std::printf("BENCH-INFO %s p50=%.2fms p99=%.2fms max=%.2fms n=%zu; goal p99<%.0fms\n", name,
        percentile(samples, 0.5), p99, percentile(samples, 1.0), samples.size(), goal_ms);
}

} // namespace

int main()
{
    const fs::path base = kestrun_test::make_bench_folder();
    if (base.empty())
        return 1;
    const fs::path home = base / "home";
    const fs::path cloud = base / "cloud";
    const fs::path bin = base / "bin";
    const fs::path mirror = home / "GoogleDrive";
    const fs::path hold = base / "hold";
    const fs::path held = base / "held";
    const fs::path downloading = base / "downloading";
    const fs::path uploading = base / "uploading";
    kestrun_test::use_bench_home(home);
    ::setenv("QUILLMERE_LOG", "info", 1);
    ::setenv("NO_COLOR", "1", 1);

    const std::string real_rclone = which("rclone");
    const std::string real_mountpoint = which("mountpoint");
    if (real_rclone.empty() || real_mountpoint.empty())
        return 1;
    // A copy into the conflict folder, or up to the cloud, takes kSlowSecs longer, flagged meanwhile.
    write_script(bin / "rclone",
        fmt::format(R"(#!/bin/sh
seen=0
dst=""
for arg in "$@"; do
    if [ $seen = 2 ]; then dst=$arg; seen=3; fi
    if [ $seen = 1 ]; then seen=2; fi
    if [ $seen = 0 ] && [ "$arg" = copyto ]; then seen=1; fi
done
flag=""
case "$dst" in
    */.kestrun-conflicts/*) flag="{0}" ;;
    {1}:*) flag="{2}" ;;
esac
if [ -n "$flag" ]; then
    : > "$flag"
    sleep {3}
    "{4}" "$@"
    status=$?
    rm -f "$flag"
    exit $status
fi
exec "{4}" "$@"
)",
            downloading.string(), kRemote, uploading.string(), kSlowSecs, real_rclone));
    // Preparing a mirror asks this about the folder with the service mutex held; it waits while told to.
    write_script(bin / "mountpoint",
        fmt::format("#!/bin/sh\nif [ -e \"{0}\" ]; then\n    : > \"{1}\"\n    while [ -e \"{0}\" ]; do sleep "
                    "0.02; done\nfi\nexec \"{2}\" \"$@\"\n",
            hold.string(), held.string(), real_mountpoint));
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);

    // One file changed on both sides: the first cycle sets it aside as a conflict.
    write_text(cloud / "notas.txt", "a versão da nuvem");
    write_text(mirror / "notas.txt", "a versão do PC, mais longa que a outra");
    if (!kestrun_test::set_up_bench_account(home, cloud, mirror, real_rclone, false))
        return 1;

    int status = 1;
    {
        kestrun_test::BenchService service(KESTRUN_DAEMON_BIN, base);
        BenchClient client(service.address());
        if (!service.ready() || !client.connected())
            return 1;

        std::atomic<bool> ok { true };
        // The service's memory after busy minutes is bus_storm_bench's.
        // The mutex free: the calls only queue behind each other.
        const Burst free_burst = burst(
            client, service.pid(), false, [] {}, [] {});
        ok = ok && free_burst.failed == 0;

        // The mutex held by StartMirror's preparation until every call has been sent and queued.
        std::thread starter;
        const Burst held_burst = burst(
            client, service.pid(), true,
            [&] {
                write_text(hold, "");
                starter = std::thread([&] {
                    BenchClient runner(service.address());
                    if (runner.timed("StartMirror", g_variant_new("(s)", kAccount)) < 0)
                        ok = false;
                });
                const auto until = Clock::now() + std::chrono::seconds(30);
                while (!fs::exists(held) && Clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            },
            [&] { fs::remove(hold); });
        ok = ok && held_burst.failed == 0;
        starter.join();

        // StartMirror's cycle now fetches the cloud's version of notas.txt into the conflict folder.
        const std::vector<double> during_download = status_while(client, downloading);
        ok = ok && !during_download.empty();
        std::string conflicts;
        std::string id;
        for (int attempt = 0; attempt < 600 && id.empty(); ++attempt) {
            ok = ok && client.timed("ListConflicts", nullptr, kCallTimeoutMs, &conflicts) >= 0;
            const auto at = conflicts.find("\"id\": ");
            if (at != std::string::npos)
                id = conflicts.substr(at + 6, conflicts.find_first_of(",\n", at) - at - 6);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ok = ok && !id.empty();
        // "Manter local" uploads the local version, kSlowSecs longer than rclone alone.
        std::vector<double> during_upload;
        if (ok) {
            std::thread resolver([&] {
                BenchClient runner(service.address());
                if (runner.timed("ResolveConflict", g_variant_new("(xs)", std::stoll(id), "local")) < 0)
                    ok = false;
            });
            during_upload = status_while(client, uploading);
            resolver.join();
        }
        ok = ok && !during_upload.empty();

        if (ok) {
            report_burst("status_burst_free", free_burst);
            report_burst("status_burst_held", held_burst);
            report_latency("status_conflict_dl", during_download, 100.0);
            report_latency("status_resolve_up", during_upload, 100.0);
            status = 0;
        } else {
            service.print_output();
        }
        fs::remove(hold);
        service.stop();
    }
    std::error_code error;
    fs::remove_all(base, error);
    return status;
}
