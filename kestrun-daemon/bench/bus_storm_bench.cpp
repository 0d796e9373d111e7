// The built service's memory after busy minutes: kStormClients bus connections of their own, for
// KESTRUN_BENCH_STORM_SECS (60 by default), mixing every read method with harmless writes (switching
// the account off and on, the folder selection, RunMirrorNow, ReloadConfig, a pin, pause and resume) on
// an account of KESTRUN_BENCH_STORM_FILES files (100,000 by default). Its resident memory on the
// settled service, a minute after the storm and a minute after a second storm, as ratios of the first.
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
#include <thread>
#include <vector>

#include "kestrun/rclone/run.hpp"
#include "support/bench.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrun_test::BenchClient;
using kestrun_test::proc_status_field;

constexpr int kStormClients = 50;
constexpr int kCallTimeoutMs = 120000;
constexpr const char* kAccount = kestrun_test::kBenchAccount;
// This is the file that make_large_account writes for i = 0, so it exists on both sides as soon as
// the account holds at least one file. The pin, unpin and ResolvePath steps all rely on that.
constexpr const char* kPinned = "pasta0/arquivo0.txt";

// The fallback serves both an unset variable and one set to an empty string. Other text goes
// through atoi, which reads the leading digits, so "500x" gives 500.
int env_number(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

[[nodiscard]] std::string which(const char* program)
{
    const auto found
        = kestrun_rclone::run_captured({ "which", program }, { .timeout = std::chrono::seconds(10) });
    if (!found || !found->status.success())
        return {};
    // The output ends in a newline that must not become part of the path. Without one, find gives
    // npos and substr keeps the whole text.
    return found->out.substr(0, found->out.find('\n'));
}

std::string load_average()
{
    // The first three fields are the averages over 1, 5 and 15 minutes. If the file can't be read,
    // the strings stay empty and the result is just the two spaces.
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The same files on both sides with the same times, a thousand to a folder: the first cycle finds them
// in agreement and only indexes them.
void make_large_account(const fs::path& cloud, const fs::path& mirror, int files)
{
    // Taken once before the loop so that both copies of every file get the same time. Reading the
    // clock per file would make the two sides differ.
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (int i = 0; i < files; ++i) {
        // File 1234 becomes pasta1/arquivo234.txt, and 100,000 files fill pasta0 to pasta99.
        const std::string relative = fmt::format("pasta{}/arquivo{}.txt", i / 1000, i % 1000);
        const std::string content = fmt::format("conteúdo do arquivo {}\n", i);
        for (const fs::path& side : { cloud, mirror }) {
            const fs::path path = side / relative;
            // The folder is made only for the first file of each thousand, which works because i
            // rises in order: i = 1000 creates pasta1 before 1001 needs it.
            if (i % 1000 == 0)
                fs::create_directories(path.parent_path());
            // The temporary stream is closed at the end of this statement, so the content is
            // written out before the time is set. A stream still open could flush later and move
            // the time forward.
            std::ofstream(path, std::ios::binary) << content;
            fs::last_write_time(path, when);
        }
    }
}

// One call of the bench's own, quiet: a refusal ("sync pausado" while another client paused) is part
// of the storm and only counted.
bool call(GDBusConnection* connection, const char* method, GVariant* arguments)
{
    GError* error = nullptr;
    // A floating arguments variant is consumed by this call, so callers build a new one each time
    // and never free it. The reply belongs to this function, which drops it unread.
    GVariant* reply = g_dbus_connection_call_sync(connection, "com.kestrun.CloudSync.Daemon",
        "/com/kestrun/CloudSync", "com.kestrun.CloudSync1", method, arguments, nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        g_error_free(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

// The arguments are kept as a function rather than a ready GVariant because each call consumes its
// own. One table entry can then be used many times and by many threads.
struct Step {
    const char* method;
    GVariant* (*arguments)();
};

GVariant* no_arguments()
{
    return nullptr;
}
GVariant* the_account()
{
    return g_variant_new("(s)", kAccount);
}

// Every read method, in turn; the writes come one in every kReadsPerWrite calls.
const std::vector<Step>& reads()
{
    // Built once, on first use, with initialisation that C++ makes thread-safe. After that the
    // storm threads only read it, so they need no lock.
    static const std::vector<Step> steps {
        { "GetStatus", no_arguments },
        { "GetSyncProgress", no_arguments },
        { "ListAccounts", no_arguments },
        { "ListPins", the_account },
        { "ListConflicts", no_arguments },
        { "ListRootFolders", the_account },
        { "GetSyncFolders", the_account },
        { "ResolvePath",
            [] {
                const char* home = std::getenv("HOME");
                // g_variant_new copies the text for "s", so the temporary string may go away when
                // the statement ends.
                return g_variant_new("(s)", fmt::format("{}/GoogleDrive/{}", home, kPinned).c_str());
            } },
    };
    return steps;
}

// Writes that leave the account as they found it once each pair has run.
const std::vector<Step>& writes()
{
    // Order matters, because a client walks this list in sequence and the undoing step has to
    // follow its partner. Clients interleave, though, so another client's call can land between
    // the two halves of a pair.
    static const std::vector<Step> steps {
        { "SetAccountEnabled", [] { return g_variant_new("(sb)", kAccount, FALSE); } },
        { "SetAccountEnabled", [] { return g_variant_new("(sb)", kAccount, TRUE); } },
        { "SetSyncFolders", [] { return g_variant_new("(sbs)", kAccount, TRUE, "[]"); } },
        { "RunMirrorNow", the_account },
        { "ReloadConfig", no_arguments },
        { "PinPath", [] { return g_variant_new("(ss)", kAccount, kPinned); } },
        { "UnpinPath", [] { return g_variant_new("(ssb)", kAccount, kPinned, FALSE); } },
        { "PauseSync", no_arguments },
        { "ResumeSync", no_arguments },
    };
    return steps;
}

constexpr int kReadsPerWrite = 4;

// calls includes the refused ones, and refused counts every call that returned an error, timeouts
// too. connected turns false if even one client failed to reach the bus.
struct Storm {
    long calls = 0;
    long refused = 0;
    long peak_kb = 0;
    bool connected = true;
};

Storm storm(const std::string& address, pid_t service, int secs)
{
    Storm result;
    std::atomic<long> calls { 0 };
    std::atomic<long> refused { 0 };
    std::atomic<bool> connected { true };
    // Set before the threads start, so connecting uses up part of the time. A client checks it
    // only between calls, so one already under way is finished and the storm can run past this
    // point.
    const auto end = Clock::now() + std::chrono::seconds(secs);
    std::vector<std::thread> clients;
    clients.reserve(kStormClients);
    for (int c = 0; c < kStormClients; ++c)
        clients.emplace_back([&, c] {
            BenchClient own(address);
            if (!own.connected()) {
                connected = false;
                return;
            }
            // Starting at the client's number spreads the clients over both tables. With 8 reads
            // and 9 writes, client 10 begins at read 2 (ListAccounts) and write 1 (switching the
            // account on).
            std::size_t read = static_cast<std::size_t>(c);
            std::size_t write = static_cast<std::size_t>(c);
            for (int n = 0; Clock::now() < end; ++n) {
                // In each run of five calls, n % 5 from 0 to 3 picks a read and 4 picks a write.
                // The two counters advance separately, so neither table skips an entry.
                const Step& step = n % (kReadsPerWrite + 1) == kReadsPerWrite
                    ? writes()[write++ % writes().size()]
                    : reads()[read++ % reads().size()];
                if (!call(own.get(), step.method, step.arguments()))
                    ++refused;
                ++calls;
            }
        });
    // This thread samples memory while the clients work. The peak therefore covers only the time
    // up to end, and a spike shorter than 250 ms can be missed.
    while (Clock::now() < end) {
        result.peak_kb = std::max(result.peak_kb, proc_status_field("VmRSS", service));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // The threads hold references to this function's locals, so all must finish before the totals
    // are read and the function returns.
    for (std::thread& one : clients)
        one.join();
    result.calls = calls.load();
    result.refused = refused.load();
    result.connected = connected.load();
    return result;
}

// The account as it was before the storm (a client may have ended it paused or switched off), then
// the service left alone until no cycle runs.
bool settle(BenchClient& client, std::chrono::seconds limit)
{
    if (!call(client.get(), "ResumeSync", nullptr))
        return false;
    // The result is dropped on purpose: a refused unpin does not stop the settling, whereas
    // failing to resume or to switch the account on does.
    static_cast<void>(call(client.get(), "UnpinPath", g_variant_new("(ssb)", kAccount, kPinned, FALSE)));
    if (!call(client.get(), "SetAccountEnabled", g_variant_new("(sb)", kAccount, TRUE)))
        return false;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        std::string progress;
        if (client.timed("GetSyncProgress", nullptr, kCallTimeoutMs, &progress) < 0)
            return false;
        // A plain text search over the whole reply: the service counts as idle once neither quoted
        // word appears anywhere in it.
        if (progress.find("\"scanning\"") == std::string::npos
            && progress.find("\"syncing\"") == std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

double ratio(long ours, long reference)
{
    // A reference of zero or less gives 0.0 instead of a division by zero.
    return reference > 0 ? static_cast<double>(ours) / static_cast<double>(reference) : 0.0;
}

double mib(long kb)
{
    return static_cast<double>(kb) / 1024.0;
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
    ::setenv("QUILLMERE_LOG", "warn", 1);
    ::setenv("NO_COLOR", "1", 1);
    const int files = env_number("KESTRUN_BENCH_STORM_FILES", 100000);
    const int secs = env_number("KESTRUN_BENCH_STORM_SECS", 60);
    const std::string real_rclone = which("rclone");
    if (real_rclone.empty())
        return 1;
    std::printf("BENCH-INFO storm load_average_start=%s\n", load_average().c_str());
    const auto made = Clock::now();
    make_large_account(cloud, mirror, files);
    if (!kestrun_test::set_up_bench_account(home, cloud, mirror, real_rclone, true))
        return 1;
    // The time covers set_up_bench_account as well as writing the files, since the clock was read
    // before both.
    std::printf("BENCH-INFO storm files=%d made_in_s=%.1f\n", files,
        std::chrono::duration<double>(Clock::now() - made).count());

    // Stays 1 unless both storms connect and settle. The block below ends the client and the
    // service before the folder they use is deleted.
    int status = 1;
    {
        // Another build of the service program (an older one, to compare with) when named.
        const char* program = std::getenv("KESTRUN_BENCH_SERVICE");
        kestrun_test::BenchService service(
            program != nullptr && *program != '\0' ? program : KESTRUN_DAEMON_BIN, base);
        BenchClient client(service.address());
        if (!service.ready() || !client.connected())
            return 1;
        // The start's own cycle indexes every file first.
        if (!settle(client, std::chrono::minutes(20))) {
            service.print_output();
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // The baseline for both reported ratios, so it is read only after the first indexing has
        // ended.
        const long before_kb = proc_status_field("VmRSS", service.pid());

        const Storm first = storm(service.address(), service.pid(), secs);
        const bool first_settled = settle(client, std::chrono::minutes(10));
        // The minute starts when settle returns, not when the storm ends, so a slow last cycle
        // does not eat into it.
        std::this_thread::sleep_for(std::chrono::seconds(60));
        const long after_first_kb = proc_status_field("VmRSS", service.pid());

        const Storm second = storm(service.address(), service.pid(), secs);
        const bool second_settled = settle(client, std::chrono::minutes(10));
        std::this_thread::sleep_for(std::chrono::seconds(60));
        const long after_second_kb = proc_status_field("VmRSS", service.pid());

        // Only connecting and settling decide success. A ratio above 1.50 is still printed with
        // its goal and leaves the exit status at 0.
        if (first.connected && second.connected && first_settled && second_settled) {
            std::printf(
                "BENCH storm_rss_after_minute ours_ms=%.1f reference=rss_before_mib reference_ms=%.1f "
                "ratio=%.2f goal=1.50\n",
                mib(after_first_kb), mib(before_kb), ratio(after_first_kb, before_kb));
            std::printf(
                "BENCH storm_rss_after_second ours_ms=%.1f reference=rss_before_mib reference_ms=%.1f "
                "ratio=%.2f goal=1.50\n",
                mib(after_second_kb), mib(before_kb), ratio(after_second_kb, before_kb));
            // second/first separates growth that happens once from growth that goes on. With 100
            // MiB before, 140 after the first storm and 141 after the second, the ratios are 1.40
            // and 1.41 but second/first is 1.01.
            std::printf("BENCH-INFO storm clients=%d secs=%d files=%d rss_mib before=%.1f peak=%.1f "
                        "minute_after=%.1f second_peak=%.1f minute_after_second=%.1f second/first=%.2f "
                        "calls=%ld+%ld refused=%ld+%ld load_average_end=%s (the ours_ms/reference_ms columns "
                        "of these rows are MiB)\n",
                kStormClients, secs, files, mib(before_kb), mib(first.peak_kb), mib(after_first_kb),
                mib(second.peak_kb), mib(after_second_kb), ratio(after_second_kb, after_first_kb),
                first.calls, second.calls, first.refused, second.refused, load_average().c_str());
            status = 0;
        } else {
            service.print_output();
        }
        service.stop();
    }
    std::error_code error;
    // The error_code overload reports a failed removal without throwing, so leftovers don't change
    // the status returned.
    fs::remove_all(base, error);
    return status;
}
