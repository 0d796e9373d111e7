#pragma once

#include <chrono>
#include <filesystem>
#include <gio/gio.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/background.hpp"
#include "support/private_bus.hpp"

// What the benchmarks share: a folder of their own, a home in it, the built service on a private bus,
// a connection that times its answers, and the figures they print.
namespace kestrun_test {

// A new folder $TMPDIR/quillmere-bench-XXXXXX (/tmp without TMPDIR); empty when none could be made.
[[nodiscard]] std::filesystem::path make_bench_folder();

// Points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and RCLONE_CONFIG below `home`, for the
// rest of the process: the service and rclone then read and write only there.
void use_bench_home(const std::filesystem::path& home);

// The one mirrored Google Drive account the service benches run, past its first download, its folder
// `mirror`: an alias remote kBenchRemote of `cloud` made with `rclone`, and the service's configuration
// below `home` (one cycle an hour, so that only the bench's own requests start one). False when rclone
// failed.
inline constexpr const char* kBenchRemote = "kestrun-gdrive";
inline constexpr const char* kBenchAccount = "6b0f3c2a-1d4e-4f5a-8b9c-0d1e2f3a4b5c";
[[nodiscard]] bool set_up_bench_account(const std::filesystem::path& home, const std::filesystem::path& cloud,
    const std::filesystem::path& mirror, const std::string& rclone, bool enabled);

[[nodiscard]] double millis(std::chrono::steady_clock::duration duration);
// The load average of the last minute, printed beside every ratio: the machines are shared.
[[nodiscard]] double load_average();
// `text` as one word of a POSIX shell line.
[[nodiscard]] std::string sh_quote(const std::string& text);
// The floor of a cycle with nothing to do, as one shell line: `rclone lsjson -R remote:` and a stat walk of
// the files of `folder` (`find -type f -printf '%s %T@\n'`) started together, both into /dev/null.
[[nodiscard]] std::string no_change_floor_command(
    const std::string& rclone, const std::string& remote, const std::filesystem::path& folder);
// The middle value (the upper one of an even count).
[[nodiscard]] double median(std::vector<double> values);
// The value at `share` (0 to 1) of the sorted values; 0 when there are none.
[[nodiscard]] double percentile(std::vector<double> values, double share);

// A number field of /proc/<pid>/status ("VmHWM", "VmRSS" in KiB, "Threads"), of this process when `pid`
// is 0; -1 when there is none.
[[nodiscard]] long proc_status_field(const std::string& field, pid_t pid = 0);

// A bus connection of the bench's own to the service's object.
class BenchClient {
public:
    explicit BenchClient(const std::string& address);
    BenchClient(const BenchClient&) = delete;
    BenchClient& operator=(const BenchClient&) = delete;
    ~BenchClient();

    [[nodiscard]] bool connected() const { return connection_ != nullptr; }
    [[nodiscard]] GDBusConnection* get() const { return connection_; }

    // Milliseconds the answer of com.kestrun.CloudSync1's `method` took; negative when the call failed
    // (said on standard error). A reply of one string is put in `text`, when given.
    double timed(const char* method, GVariant* arguments = nullptr, int timeout_ms = 600000,
        std::string* text = nullptr);

private:
    GDBusConnection* connection_;
};

// The built service (`program serve`) on a private session bus of its own, which becomes this
// process's session bus; its output in `folder`/service.out and service.err.
class BenchService {
public:
    BenchService(const std::filesystem::path& program, const std::filesystem::path& folder);

    // Started, and answering on the bus within the time.
    [[nodiscard]] bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    [[nodiscard]] const std::string& address() const { return bus_.address(); }
    [[nodiscard]] pid_t pid() const { return service_ ? service_->pid() : -1; }
    [[nodiscard]] std::string out() const { return service_ ? service_->out() : std::string(); }
    // Both outputs on standard error: what a failed run leaves to read.
    void print_output() const;
    // Ends it as Ctrl+C would and waits (bounded) for it.
    void stop();

private:
    PrivateSessionBus bus_;
    std::optional<BackgroundProcess> service_;
};

} // namespace kestrun_test
