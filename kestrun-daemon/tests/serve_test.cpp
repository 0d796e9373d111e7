/*
 * Runs the daemon as a child process on a test bus and checks what it leaves visible from outside:
 * exit status, stdout and stderr, the owner of the bus name, the mount table and the rows in
 * state.db. Configuration and environment are written before a service starts, then the test waits
 * on log text or on the process's end. Set-up failures are timed by comparing the UTC stamps in
 * the log with the system clock, which is why line_time parses log lines. The last two tests start
 * nothing: they feed tables of numbers to the functions that turn the configured interval into a
 * period and a timer wait.
 */
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>

#include "bus_fixture.hpp"
#include "dbus/serve.hpp"
#include "kestrun/rclone/mount.hpp"
#include "support/sandbox.hpp"

namespace {

using namespace kestrun_bus_test;
using Clock = std::chrono::system_clock;

// The time of the last log line holding the text ("2026-01-02T03:04:05.123456Z  WARN ...").
std::optional<Clock::time_point> line_time(const std::string& log, const std::string& text)
{
    // Searches from the end, so a text that was logged several times gives its newest time.
    const auto at = log.rfind(text);
    if (at == std::string::npos)
        return std::nullopt;
    const auto start = log.rfind('\n', at);
    // A stamp is 27 characters with its Z: 19 of date and time, a dot, six digits and the Z. When
    // no newline precedes the hit, the line is the first one and starts at 0.
    const std::string line = log.substr(start == std::string::npos ? 0 : start + 1, 27);
    std::tm parts {};
    // Parsing stops at the dot, which the format does not name. A line that does not begin with a
    // stamp gives nullopt.
    if (::strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &parts) == nullptr)
        return std::nullopt;
    // timegm reads the fields as UTC, as the Z in the log says. mktime would apply the local zone
    // and shift every difference by its offset.
    const auto seconds = Clock::from_time_t(::timegm(&parts));
    // Index 19 is the dot, so the microseconds start at 20: ".123456Z" gives 123456.
    const long micros = std::stol(line.substr(20, 6));
    return seconds + std::chrono::microseconds(micros);
}

// The last log line's time, whatever it says.
std::optional<Clock::time_point> last_line_time(const std::string& log)
{
    // Trailing newlines are stepped over first; otherwise the search below would stop at the final
    // one and yield an empty last line.
    auto end = log.size();
    while (end > 0 && log[end - 1] == '\n')
        --end;
    // For an empty log, end - 1 wraps to npos; the search then finds nothing, line_time gets an
    // empty line and the result is nullopt.
    const auto start = log.rfind('\n', end - 1);
    return line_time(log.substr(0, end), log.substr(start == std::string::npos ? 0 : start + 1, 27));
}

// Asks the bus itself which process owns the service's name, so the answer does not depend on what
// the daemon logs. A name without an owner makes the call fail, which gives nullopt.
std::optional<pid_t> name_owner_pid(const std::string& address)
{
    const auto run = kestrun_test::run_process(
        { "busctl", "--user", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", "s", "com.kestrun.CloudSync.Daemon" },
        { { "DBUS_SESSION_BUS_ADDRESS", address } }, 10s);
    // busctl prints the reply's type before its value, as in "u 4321"; cutting two characters
    // leaves the pid.
    if (run.exit_status != 0 || !run.out.starts_with("u "))
        return std::nullopt;
    return static_cast<pid_t>(std::stol(run.out.substr(2)));
}

// A connection of the test's own that owns the service's name and does not let it go.
class NameHolder {
public:
    // Failure to connect or to get the name does not throw: owner() just stays false, so a test
    // must check it before relying on the name being held.
    explicit NameHolder(const std::string& address)
    {
        connection_ = kestrun_test::open_bus_connection(address);
        if (connection_ == nullptr)
            return;
        // Do not queue, and no replacement allowed.
        GVariant* reply = kestrun_test::call_bus_daemon(
            connection_, "RequestName", g_variant_new("(su)", "com.kestrun.CloudSync.Daemon", 4u));
        if (reply != nullptr) {
            guint32 code = 0;
            g_variant_get(reply, "(u)", &code);
            // Reply code 1 means the caller became the primary owner. The other codes mean that it
            // is queued, that another connection has the name, or that it owned it already.
            owner_ = code == 1;
            g_variant_unref(reply);
        }
    }
    // A copy would close and unref the same connection a second time.
    NameHolder(const NameHolder&) = delete;
    NameHolder& operator=(const NameHolder&) = delete;
    ~NameHolder()
    {
        if (connection_ != nullptr) {
            // Closing the connection makes the bus drop the name, so a later service on the same
            // bus finds it free again.
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }

    [[nodiscard]] bool owner() const { return owner_; }

private:
    GDBusConnection* connection_ = nullptr;
    bool owner_ = false;
};

class ServeTest : public BusTest { };

TEST_F(ServeTest, AnswersAndHandsItsNameToALaterInstance)
{
    auto& first = start_ready_service();
    EXPECT_TRUE(contains(first.out(),
        "INFO kestrun_cloud_syncd::dbus: D-Bus pronto bus=\"com.kestrun.CloudSync.Daemon\" "
        "path=\"/com/kestrun/CloudSync\" iface=\"com.kestrun.CloudSync1\""));
    EXPECT_TRUE(
        contains(first.out(), "INFO kestrun_cloud_syncd: modo serve (D-Bus com.kestrun.CloudSync.Daemon)"));
    EXPECT_EQ(name_owner_pid(address()), first.pid());

    // Started while the first still runs. The test waits for the second's ready line before it
    // waits for the first to end, so the first exits because of the takeover and not for lack of a
    // bus.
    auto& second = start_service();
    ASSERT_TRUE(kestrun_test::wait_for([&] { return contains(second.out(), "D-Bus pronto"); }, 30s));
    // The first one lost its name and stops as it would on the interrupt: cleanly, status 0.
    EXPECT_EQ(first.wait(15s), 0);
    EXPECT_TRUE(contains(first.out(), "nome D-Bus assumido por outra instância"));
    EXPECT_EQ(first.err(), "");
    EXPECT_EQ(name_owner_pid(address()), second.pid());
    EXPECT_TRUE(kestrun_test::service_answers(address()));
    // A wait of 0 ms only polls: no status means the second service is still running.
    EXPECT_FALSE(second.wait(0ms).has_value());
}

// Which set-up failures are retried once after 800 ms, and what the process prints.
TEST_F(ServeTest, SetUpFailuresEndWithStatusOne)
{
    // error is compared as a prefix of stderr, so the first two rows leave the library's own
    // wording open. retried says whether the warning and the pause after it are expected.
    struct Row {
        const char* name;
        const char* address; // empty: the private bus
        bool hold_name;
        bool retried;
        const char* error;
    };
    static constexpr std::array<Row, 3> rows { {
        { "address that cannot be read", "no-such-transport:", false, false, "Error: " },
        { "no bus at the address", "unix:path=/nonexistent/kestrun-bus", false, true,
            "Error: não foi possível registrar no D-Bus: " },
        { "name held without replacement", "", true, true,
            "Error: não foi possível registrar no D-Bus: o nome com.kestrun.CloudSync.Daemon pertence a "
            "outra "
            "conexão, que não permite substituição\n" },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The child takes its bus address from the environment, so this must come before
        // start_service.
        set_env("DBUS_SESSION_BUS_ADDRESS", *row.address != '\0' ? std::string(row.address) : address());
        // Declared inside the loop, so the name is held until the row's service has ended and is
        // released before the next row.
        std::optional<NameHolder> holder;
        if (row.hold_name) {
            holder.emplace(address());
            ASSERT_TRUE(holder->owner());
        }
        auto& service = start_service();
        const auto status = service.wait(30s);
        // Read directly after the wait, before the output is fetched, to keep that work out of the
        // measured time.
        const auto ended_at = Clock::now();
        EXPECT_EQ(status, 1);
        const std::string out = service.out();
        const std::string err = service.err();
        EXPECT_TRUE(err.starts_with(row.error)) << err;
        EXPECT_FALSE(contains(err, "Caused by")) << err;
        EXPECT_FALSE(contains(out, "D-Bus pronto"));
        EXPECT_FALSE(contains(out, "restaurando espelhos"));
        const auto warning = line_time(out, "falha ao reivindicar D-Bus — tentando recuperar");
        EXPECT_EQ(warning.has_value(), row.retried) << out;
        if (row.retried && warning) {
            const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(ended_at - *warning);
            // 50 ms below the 800 ms pause, as slack between the log's stamp and this process's
            // clock.
            EXPECT_GE(after, 750ms);
            EXPECT_LT(after, 5s);
        } else if (const auto last = last_line_time(out)) {
            // Under 800 ms, so a pause that was made without its warning would show here too. A
            // log with no stamped line is not timed.
            EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended_at - *last), 700ms) << out;
        }
    }
}

TEST_F(ServeTest, InterruptReleasesEveryMountAndEndsWithStatusZero)
{
    if (!fuse_available())
        GTEST_SKIP() << "FUSE is not available";
    write_config({ google() });
    auto& service = start_ready_service();
    ASSERT_TRUE(call("Mount", { kestrun_test::bus_text(kGoogleId) }).ok);
    const fs::path folder = home() / "GoogleDrive";
    // Without this check a mount that never appeared would satisfy the later test that the folder
    // is no mount point.
    ASSERT_TRUE(kestrun_rclone::is_mountpoint(folder));

    service.send(SIGINT);
    EXPECT_EQ(service.wait(60s), 0);
    EXPECT_EQ(service.err(), "");
    EXPECT_TRUE(contains(service.out(), "INFO kestrun_cloud_syncd::dbus: sinal de parada"));
    EXPECT_TRUE(contains(service.out(), "desmontado account_id=\"" + std::string(kGoogleId) + "\""));
    EXPECT_FALSE(kestrun_rclone::is_mountpoint(folder));
    // The mount can leave the table a little before its rclone process has gone, hence the wait.
    EXPECT_TRUE(kestrun_test::wait_for(
        [&] { return kestrun_rclone::find_rclone_mount_processes(folder).empty(); }, 10s));
    EXPECT_EQ(sql("SELECT count(*) FROM mounts"), "0");
}

// The second tick comes 30 s after the first; its mount health check is made slow on purpose: the
// mount's rclone is killed, and the release of the dead mount that the check runs takes 4 s.
TEST_F(ServeTest, InterruptDuringATickStopsTheServiceWhenTheTickEnds)
{
    if (!fuse_available())
        GTEST_SKIP() << "FUSE is not available";
    const fs::path slow = root() / "slow";
    const fs::path record = root() / "fusermount3.log";
    write_script("fusermount3",
        fmt::format("#!/bin/sh\nif [ -e '{0}' ]; then echo start >> '{1}'; sleep 4; "
                    "echo end >> '{1}'; fi\nexec /usr/bin/fusermount3 \"$@\"\n",
            slow.string(), record.string()));
    // 30 s is the shortest period the service accepts, so a smaller value would not bring the tick
    // any sooner.
    write_config({ google() }, "mirror_interval_secs = 30\n");
    auto& service = start_ready_service();
    ASSERT_TRUE(call("Mount", { kestrun_test::bus_text(kGoogleId) }).ok);
    const fs::path folder = home() / "GoogleDrive";
    const auto serving = kestrun_rclone::find_rclone_mount_processes(folder);
    ASSERT_EQ(serving.size(), 1U);
    // Created only after the mount is up, so just the release that the health check runs is
    // slowed.
    write_file(slow, "");
    ASSERT_EQ(::kill(serving.front(), SIGKILL), 0);

    ASSERT_TRUE(
        kestrun_test::wait_for([&] { return contains(kestrun_test::read_file(record), "start"); }, 60s));
    // The script already running has passed its test for the flag and sleeps on; later calls of
    // fusermount3 go straight to the real tool.
    fs::remove(slow);
    service.send(SIGINT);
    // The interrupt ends the cycles' rclone runs at once, but a mount check in progress holds the
    // service until it ends; then the service stops.
    EXPECT_FALSE(service.wait(1500ms).has_value());
    EXPECT_EQ(service.wait(60s), 0);
    EXPECT_TRUE(contains(kestrun_test::read_file(record), "end"));
    EXPECT_TRUE(contains(service.out(), "sinal de parada"));
    EXPECT_FALSE(kestrun_rclone::mount_at(folder).has_value());
}

TEST_F(ServeTest, TerminateStopsTheServiceAtOnceAsTheInterruptDoes)
{
    auto& service = start_ready_service();
    service.send(SIGTERM);
    // 2 s is far below the shortest tick period of 30 s, so a service that looked at the signal
    // only at its next tick would fail here.
    EXPECT_EQ(service.wait(2s), 0);
    EXPECT_EQ(service.err(), "");
    EXPECT_TRUE(contains(service.out(), "sinal de parada"));
}

TEST(TickPeriod, IsTheIntervalButNeverUnderThirtySeconds)
{
    struct Row {
        std::uint64_t interval;
        std::uint64_t period;
    };
    // A year at most, so that no configured value overflows once counted in microseconds.
    static constexpr std::uint64_t year = 365ULL * 24 * 3600;
    // Values under 30 are raised and values over a year, 31,536,000 s, are cut to it. 9223372037
    // is the first whole number of seconds whose nanoseconds exceed a signed 64-bit count, and the
    // last row is the largest value the type holds.
    static constexpr std::array<Row, 8> rows { { { 0, 30 }, { 10, 30 }, { 30, 30 }, { 31, 31 }, { 120, 120 },
        { year, year }, { 9223372037, year }, { std::numeric_limits<std::uint64_t>::max(), year } } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.interval);
        EXPECT_EQ(kestrun_cloud_syncd::dbus::tick_period_secs(row.interval), row.period);
    }
}

// The loop's timer counts 32-bit milliseconds: a long period must not wrap into a short wait.
TEST(TickWait, RoundsUpToMillisecondsAndWaitsAtMostADay)
{
    struct Row {
        const char* name;
        std::int64_t due_in_us;
        std::uint32_t wait_ms;
    };
    static constexpr std::uint32_t day_ms = 24U * 3600 * 1000;
    // One microsecond must give 1 ms, since 0 would wake the loop before the tick is due. An
    // overdue tick is negative and must become 0, not a huge unsigned wait. In the last row
    // 4,294,975,000 ms less 2^32 (4,294,967,296) would leave 7,704 ms; the one-day limit is
    // applied before the narrowing can do that.
    static constexpr std::array<Row, 6> rows { {
        { "due now", 0, 0 },
        { "overdue", -5'000'000, 0 },
        { "one microsecond", 1, 1 },
        { "whole milliseconds", 120'000'000, 120'000 },
        { "just under a day", std::int64_t { day_ms } * 1000 - 1, day_ms },
        { "4294975 s, which wraps to 7.7 s in 32 bits", 4'294'975'000'000, day_ms },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrun_cloud_syncd::dbus::tick_wait_ms(row.due_in_us), row.wait_ms);
    }
}

} // namespace
