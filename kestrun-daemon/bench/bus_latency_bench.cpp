// Times GetSyncProgress and GetStatus answers of the built service on a private bus while a mirror cycle
// over 100,000 files (QUILLMERE_BENCH_FILES) runs, against the same calls with no cycle running, in the same
// run. The cycle finds every file on both sides with no index row, so it holds the service mutex for its
// scans, its plan and its index rows: the longest locked phases a cycle has.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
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
#include "kestrun/rclone/run.hpp"
#include "support/background.hpp"
#include "support/bus_call.hpp"
#include "support/private_bus.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFilesPerFolder = 20;
constexpr int kDefaultFiles = 100000;
constexpr int kRounds = 3;
constexpr std::int64_t kFileTime = 1700000000;
constexpr const char* kRemote = "kestrun-gdrive";
constexpr const char* kAccount = "6b0f3c2a-1d4e-4f5a-8b9c-0d1e2f3a4b5c";
constexpr const char* kSkipped = "ciclo já em andamento — ignorado";

void write_text(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    const timespec times[2] = { { kFileTime, 0 }, { kFileTime, 0 } };
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

[[nodiscard]] double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[at];
}

// Calls over a connection of the bench's own; none of them carries arguments but RunMirrorNow's id.
class Client {
public:
    explicit Client(const std::string& address)
        : connection_(kestrun_test::open_bus_connection(address))
    {
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client()
    {
        if (connection_ != nullptr)
            g_object_unref(connection_);
    }
    [[nodiscard]] bool connected() const { return connection_ != nullptr; }

    // Milliseconds the answer took; negative when the call failed.
    double timed(const char* method, GVariant* arguments = nullptr, int timeout_ms = 60000)
    {
        const auto start = Clock::now();
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, "com.kestrun.CloudSync.Daemon",
            "/com/kestrun/CloudSync", "com.kestrun.CloudSync1", method, arguments, nullptr,
            G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (reply == nullptr) {
            std::fprintf(stderr, "%s failed: %s\n", method, error != nullptr ? error->message : "?");
            g_clear_error(&error);
            return -1.0;
        }
        g_variant_unref(reply);
        return took;
    }

private:
    GDBusConnection* connection_;
};

struct Samples {
    std::vector<double> progress;
    std::vector<double> status;
};

// Alternates the two calls, a few milliseconds apart, until `keep_going` says stop.
template <typename Predicate> bool sample(Client& client, Samples& into, Predicate keep_going)
{
    while (keep_going()) {
        const double progress = client.timed("GetSyncProgress");
        const double status = client.timed("GetStatus");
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
    std::printf("BENCH %s ours_ms=%.2f reference=no_cycle reference_ms=%.2f ratio=%.2f goal=-\n", name,
        during_p99, idle_p99, idle_p99 > 0 ? during_p99 / idle_p99 : 0.0);
    std::printf("BENCH %s_goal ours_ms=%.2f reference=goal reference_ms=%.0f ratio=%.2f goal=1.00\n", name,
        during_p99, goal_p99_ms, during_p99 / goal_p99_ms);
    std::printf("BENCH-INFO %s during_cycle p50=%.2fms p99=%.2fms max=%.2fms n=%zu; no_cycle p50=%.2fms "
                "p99=%.2fms max=%.2fms n=%zu; goal p99<%.0fms\n",
        name, percentile(during, 0.5), during_p99, percentile(during, 1.0), during.size(),
        percentile(idle, 0.5), idle_p99, percentile(idle, 1.0), idle.size(), goal_p99_ms);
}

} // namespace

int main()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillmere-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return 1;
    const fs::path base = pattern;
    const fs::path home = base / "home";
    const fs::path cloud = base / "cloud";
    const fs::path mirror = home / "GoogleDrive";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::setenv("RCLONE_CONFIG", (home / ".config/rclone/rclone.conf").c_str(), 1);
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
    const auto created = kestrun_rclone::run_captured(
        { "rclone", "config", "create", kRemote, "alias", "remote=" + cloud.string() },
        { .timeout = std::chrono::minutes(1) });
    if (!created || !created->status.success())
        return 1;
    write_text(home / ".config/kestrun-cloud-sync/config.toml",
        fmt::format(
            "mirror_interval_secs = 3600\n\n[[accounts]]\nid = \"{}\"\nprovider = \"google_drive\"\n"
            "rclone_remote = \"{}\"\nlabel = \"Drive\"\nmount_path = \"{}\"\nsync_mode = \"mirrored\"\n"
            "enabled = true\ninitial_mirror_done = true\n",
            kAccount, kRemote, mirror.string()));

    int status = 1;
    {
        const kestrun_test::PrivateSessionBus bus({ "sleep", "3600" });
        if (!bus.started())
            return 1;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        kestrun_test::BackgroundProcess service(
            { KESTRUN_DAEMON_BIN, "serve" }, base / "service.out", base / "service.err");
        Client client(bus.address());
        if (!service.started()
            || !kestrun_test::wait_until_service_answers(bus.address(), std::chrono::seconds(60))
            || !client.connected())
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
            for (int attempt = 0; attempt < 600; ++attempt) {
                const std::size_t before = skipped();
                Client runner(bus.address());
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
        Samples idle;
        std::vector<double> cycle_ms;
        bool ok = true;
        for (int round = 0; round < kRounds && ok; ++round) {
            ok = clear_index(state_file);
            const std::size_t skipped_before = skipped();
            std::atomic<bool> running { true };
            double took = -1.0;
            std::thread cycle([&] {
                Client runner(bus.address());
                took = runner.timed("RunMirrorNow", g_variant_new("(s)", kAccount), 600000);
                running = false;
            });
            const std::size_t before = during.progress.size();
            ok = ok && sample(client, during, [&] { return running.load(); });
            cycle.join();
            ok = ok && took > 0 && skipped() == skipped_before;
            cycle_ms.push_back(took);
            // As many calls with no cycle running.
            const std::size_t idle_target = idle.progress.size() + (during.progress.size() - before);
            ok = ok && sample(client, idle, [&] { return idle.progress.size() < idle_target; });
        }
        if (ok) {
            report("progress_p99", during.progress, idle.progress, 50.0);
            report("status_p99", during.status, idle.status, 100.0);
            std::printf("BENCH-INFO bus_latency files=%d cycles_ms=", folders * kFilesPerFolder);
            for (const double took : cycle_ms)
                std::printf("%.0f,", took);
            std::printf("\n");
            status = 0;
        } else {
            std::fprintf(stderr, "%s\n%s\n", service.out().c_str(), service.err().c_str());
        }
        service.send(SIGINT);
        static_cast<void>(service.wait(std::chrono::seconds(30)));
    }
    std::error_code error;
    fs::remove_all(base, error);
    return status;
}
