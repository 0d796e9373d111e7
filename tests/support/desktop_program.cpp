/*
 * Gives a desktop program under test its display and session bus, then reads and drives it from
 * outside through child processes. SetUp fixes the environment first; use_fake_service or
 * use_watcher_bus then points the session bus address at a private bus, and the later call wins.
 * The accessible tree and input go through run_atspi, windows through xwininfo and import.
 * service_pid and stop_service look at bus_ alone, so they do nothing for a test that has only the
 * fake service.
 */
#include "support/desktop_program.hpp"

#include <csignal>
#include <vector>

#include "support/bus_call.hpp"
#include "support/process.hpp"
#include "support/tray_host.hpp"

namespace kestrun_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

    const fs::path kAtspiDir = fs::path(KESTRUN_TEST_SUPPORT_DIR) / "atspi";
    constexpr const char* kArtefacts = KESTRUN_TEST_ARTEFACTS;
    constexpr const char* kApplication = "kestrun-cloud-sync";

    ProcessResult run_atspi(const std::string& script, const std::vector<std::string>& args)
    {
        // Each argument is its own argv entry, so names with spaces need no quoting.
        std::vector<std::string> argv { "/usr/bin/python3", (kAtspiDir / script).string() };
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, {}, 20s);
    }

} // namespace

fs::path bundle_with_service(const fs::path& root, const fs::path& program)
{
    const fs::path bundle = root / "bundle";
    fs::create_directories(bundle / "usr/bin");
    // create_symlink throws when the name is already there, so one root can take only one bundle.
    fs::create_symlink(program, bundle / "usr/bin/kestrun-cloud-syncd");
    return bundle;
}

void DesktopProgramTest::SetUp()
{
    SandboxTest::SetUp();
    ASSERT_TRUE(display_.started()) << "Xvfb did not start";
    set_env("DISPLAY", display_.display());
    // GTK tries Wayland before X11, so a value left here could put the window on another display
    // than Xvfb, where xwininfo would not find it.
    set_env("WAYLAND_DISPLAY", std::nullopt);
    // Xvfb has no GL: draw with cairo so that screenshots show the window.
    set_env("GSK_RENDERER", "cairo");
    set_env("NO_COLOR", "1");
    // The folders of a bundle the tests themselves may run from must not reach the program.
    set_env("QUILLMERE_DIR", std::nullopt);
    set_env("APPDIR", std::nullopt);
}

void DesktopProgramTest::use_fake_service(const std::string& script)
{
    fake_ = std::make_unique<FakeService>(root() / "fake", script);
    // A failed ASSERT returns from this helper only; the test body goes on unless it checks
    // HasFatalFailure.
    ASSERT_TRUE(fake_->started());
    set_env("DBUS_SESSION_BUS_ADDRESS", fake_->address());
}

void DesktopProgramTest::use_watcher_bus()
{
    bus_ = std::make_unique<PrivateSessionBus>(sni_watcher_command());
    ASSERT_TRUE(bus_->started());
    // A running bus does not yet mean a watcher on it. A program started before the name is owned
    // could find no tray host.
    ASSERT_TRUE(bus_->wait_for_name("org.kde.StatusNotifierWatcher"));
    set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
}

std::optional<pid_t> DesktopProgramTest::service_pid() const
{
    if (!bus_)
        return std::nullopt;
    GDBusConnection* connection = open_bus_connection(bus_->address());
    if (connection == nullptr)
        return std::nullopt;
    // The daemon answers with an error when nobody owns the name, which arrives here as null and
    // ends as no pid.
    GVariant* reply = call_bus_daemon(
        connection, "GetConnectionUnixProcessID", g_variant_new("(s)", "com.kestrun.CloudSync.Daemon"));
    g_object_unref(connection);
    if (reply == nullptr)
        return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

void DesktopProgramTest::stop_service() const
{
    // A stopped process would leave SIGINT pending, so SIGCONT goes first.
    if (const auto pid = service_pid()) {
        ::kill(*pid, SIGCONT);
        ::kill(*pid, SIGINT);
        // Signal 0 only tests whether the pid exists. A zombie still does, so the wait also covers
        // its reaping by the parent. Running out of the 15 seconds is not reported.
        static_cast<void>(wait_for([&] { return ::kill(*pid, 0) != 0; }, 15s, 100ms));
    }
}

std::string DesktopProgramTest::unnamed_focusable()
{
    const auto result = run_atspi("unnamed_focusable.py", { kApplication });
    // Empty output means that no control lacks a name, so a failed read must return some text or
    // it would pass for a good result.
    return result.exit_status == 0 ? result.out : "(the application could not be read)";
}

std::string DesktopProgramTest::tree()
{
    const auto result = run_atspi("dump_tree.py", { kApplication });
    // Here a failed read may be empty: tree_shows takes it as "not shown yet" and tries again.
    return result.exit_status == 0 ? result.out : "";
}

bool DesktopProgramTest::tree_shows(
    const std::string& text, std::string& shown, std::chrono::milliseconds timeout)
{
    // Each pass runs the script anew. An empty `text` is found at once, even in an empty tree.
    return wait_for(
        [&] {
            shown = tree();
            return shown.find(text) != std::string::npos;
        },
        timeout, 250ms);
}

bool DesktopProgramTest::act(const std::string& role, const std::string& name, int times, int pause_ms)
{
    // All repeats share the 20 second limit of run_atspi, so 30 times with a pause of 1000 ms
    // cannot finish.
    return run_atspi("act.py", { kApplication, role, name, std::to_string(times), std::to_string(pause_ms) })
               .exit_status
        == 0;
}

bool DesktopProgramTest::press(const std::string& role, const std::string& text)
{
    return run_atspi("press.py", { kApplication, role, text }).exit_status == 0;
}

bool DesktopProgramTest::send_key(const std::string& key)
{
    return run_atspi("send_key.py", { key }).exit_status == 0;
}

std::optional<std::string> DesktopProgramTest::mapped_window()
{
    const auto info = run_process({ "xwininfo", "-name", "Quillmere" }, {}, 10s);
    // xwininfo also describes windows that are not mapped; only a viewable one counts.
    if (info.exit_status != 0 || info.out.find("IsViewable") == std::string::npos)
        return std::nullopt;
    const auto at = info.out.find("Window id: ");
    if (at == std::string::npos)
        return std::nullopt;
    // 11 is the length of "Window id: ". From 'Window id: 0x400003 "Quillmere"' this cuts out
    // "0x400003".
    return info.out.substr(at + 11, info.out.find(' ', at + 11) - at - 11);
}

std::expected<fs::path, std::string> DesktopProgramTest::screenshot(
    const std::string& window, const std::string& name)
{
    fs::create_directories(kArtefacts);
    fs::path shot = fs::path(kArtefacts) / name;
    const auto taken = run_process({ "/usr/bin/import", "-window", window, shot.string() }, {}, 20s);
    if (taken.exit_status != 0)
        return std::unexpected(taken.err);
    return shot;
}

std::expected<fs::path, std::string> DesktopProgramTest::settled_screenshot(
    const std::string& window, const std::string& name, std::chrono::milliseconds timeout)
{
    std::string last;
    std::string error;
    // Raw pixels (PPM), not a PNG, whose text chunks carry the time it was written.
    const bool settled = wait_for(
        [&] {
            const auto read = run_process({ "/usr/bin/import", "-window", window, "ppm:-" }, {}, 20s);
            if (read.exit_status != 0 || read.out.empty()) {
                error = read.err;
                return false;
            }
            // `last` starts empty and an empty reading is refused above, so at least two good
            // readings are needed. A failed reading leaves `last` alone, and the next good one is
            // compared with the one before the failure.
            const bool same = read.out == last;
            last = read.out;
            return same;
        },
        timeout, 250ms);
    // `error` is empty when each reading worked but the pixels kept changing.
    if (!settled)
        return std::unexpected("the window's pixels did not settle: " + error);
    // This is a new capture, taken after the two equal readings.
    return screenshot(window, name);
}

} // namespace kestrun_test
