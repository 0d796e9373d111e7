/*
 * Gives benchmarks a home and account of their own, runs the service on a private bus and times
 * its answers. The order matters because setenv changes this process's environment, which the
 * service inherits: use_bench_home has to come before BenchService is built, and its constructor
 * sets the bus address before launching the program. BenchClient connects to the address it is
 * given, and its timings are plain milliseconds that median and percentile can take.
 */
#include "support/bench.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <unistd.h>

#include "support/bus_call.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

namespace kestrun_test {

fs::path make_bench_folder()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillmere-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so afterwards the pattern itself is the path of the new
    // folder.
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

void use_bench_home(const fs::path& home)
{
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::setenv("RCLONE_CONFIG", (home / ".config/rclone/rclone.conf").c_str(), 1);
}

bool set_up_bench_account(const fs::path& home, const fs::path& cloud, const fs::path& mirror,
    const std::string& rclone, bool enabled)
{
    const auto created
        = run_process({ rclone, "config", "create", kBenchRemote, "alias", "remote=" + cloud.string() }, {},
            std::chrono::minutes(1));
    if (created.exit_status != 0)
        return false;
    const fs::path config = home / ".config/kestrun-cloud-sync/config.toml";
    fs::create_directories(config.parent_path());
    std::ofstream(config, std::ios::binary) << fmt::format(
        "mirror_interval_secs = 3600\n\n[[accounts]]\nid = \"{}\"\nprovider = \"google_drive\"\n"
        "rclone_remote = \"{}\"\nlabel = \"Drive\"\nmount_path = \"{}\"\nsync_mode = \"mirrored\"\n"
        "enabled = {}\ninitial_mirror_done = true\n",
        kBenchAccount, kBenchRemote, mirror.string(), enabled ? "true" : "false");
    return true;
}

double load_average()
{
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

std::string sh_quote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
        // quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string no_change_floor_command(
    const std::string& rclone, const std::string& remote, const std::filesystem::path& folder)
{
    // The listing runs in the background while find runs in the foreground, and the final wait
    // holds the shell until both are done, so the line takes as long as the slower one.
    return fmt::format("{} lsjson -R {}: > /dev/null & find {} -type f -printf '%s %T@\\n' > /dev/null; wait",
        sh_quote(rclone), sh_quote(remote), sh_quote(folder.string()));
}

double millis(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // There must be at least one value, as no empty case is handled here. Four values give index
    // 2, the third smallest.
    return values[values.size() / 2];
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    // The cast drops the fraction, so the rank rounds down without interpolation: ten values at
    // 0.95 give 8.55, hence index 8, the ninth smallest.
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

long proc_status_field(const std::string& field, pid_t pid)
{
    std::ifstream status(
        pid == 0 ? fs::path("/proc/self/status") : fs::path("/proc") / std::to_string(pid) / "status");
    std::string line;
    // The colon makes the whole field name match, not just the start of a longer one. strtol then
    // skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
    while (std::getline(status, line))
        if (line.starts_with(field + ":"))
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

BenchClient::BenchClient(const std::string& address)
    : connection_(open_bus_connection(address))
{
}

BenchClient::~BenchClient()
{
    if (connection_ != nullptr)
        g_object_unref(connection_);
}

double BenchClient::timed(const char* method, GVariant* arguments, int timeout_ms, std::string* text)
{
    const auto start = std::chrono::steady_clock::now();
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "com.kestrun.CloudSync.Daemon",
        "/com/kestrun/CloudSync", "com.kestrun.CloudSync1", method, arguments, nullptr,
        G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    // Taken before the reply is unpacked, so that reading the text does not count.
    const double took = millis(std::chrono::steady_clock::now() - start);
    if (reply == nullptr) {
        std::fprintf(stderr, "%s failed: %s\n", method, error != nullptr ? error->message : "?");
        g_clear_error(&error);
        return -1.0;
    }
    if (text != nullptr && g_variant_n_children(reply) == 1) {
        GVariant* child = g_variant_get_child_value(reply, 0);
        *text = g_variant_get_string(child, nullptr);
        // The string belongs to the child, so it is copied into text before this reference is
        // dropped.
        g_variant_unref(child);
    }
    g_variant_unref(reply);
    return took;
}

// When the bus does not start, service_ stays empty, which makes ready() false and stop() do
// nothing. As bus_ is declared first it is destroyed last, so the service is gone before its bus.
BenchService::BenchService(const fs::path& program, const fs::path& folder)
    : bus_({ "sleep", "3600" })
{
    if (!bus_.started())
        return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    service_.emplace(std::vector<std::string> { program.string(), "serve" }, folder / "service.out",
        folder / "service.err");
}

bool BenchService::ready(std::chrono::milliseconds timeout)
{
    return service_ && service_->started() && wait_until_service_answers(bus_.address(), timeout);
}

void BenchService::print_output() const
{
    if (service_)
        std::fprintf(stderr, "%s\n%s\n", service_->out().c_str(), service_->err().c_str());
}

void BenchService::stop()
{
    if (!service_)
        return;
    service_->send(SIGINT);
    // The result is dropped because a service still running after 30 seconds is killed by the
    // BackgroundProcess destructor.
    static_cast<void>(service_->wait(std::chrono::seconds(30)));
}

} // namespace kestrun_test
