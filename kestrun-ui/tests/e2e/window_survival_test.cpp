// The main window as an assistive tool meets it, under Xvfb with the accessibility bus on: closing it
// while a client keeps asking the program for its first child, keyboard focus across refreshes, and
// a service that dies or stops under an open window.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/background.hpp"
#include "support/bus_call.hpp"
#include "support/desktop_program.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/tray_host.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kestrun_test::wait_for;
using namespace std::chrono_literals;

namespace {

// The pixels of a picture whose colour lies between `low` and `high` on every channel (RGB).
long pixels_between(const fs::path& picture, std::array<int, 3> low, std::array<int, 3> high)
{
    GdkPixbuf* image = gdk_pixbuf_new_from_file(picture.c_str(), nullptr);
    if (image == nullptr)
        return -1;
    const int channels = gdk_pixbuf_get_n_channels(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    const guchar* data = gdk_pixbuf_read_pixels(image);
    long count = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
            const guchar* pixel = data + (static_cast<std::ptrdiff_t>(y) * stride)
                + (static_cast<std::ptrdiff_t>(x) * channels);
            bool inside = true;
            for (std::size_t c = 0; c < 3; ++c)
                inside = inside && pixel[c] >= low[c] && pixel[c] <= high[c];
            count += inside ? 1 : 0;
        }
    }
    g_object_unref(image);
    return count;
}

constexpr const char* kProgram = KESTRUN_UI_BIN;
const fs::path kAtspiDir = fs::path(KESTRUN_TEST_SUPPORT_DIR) / "atspi";
constexpr const char* kAccountId = "33333333-3333-4333-8333-333333333333";

json account(const std::string& label)
{
    return { { "id", "acc-1" }, { "label", label }, { "provider", "google_drive" }, { "remote", "r" },
        { "mount_path", "/tmp/nowhere" }, { "sync_mode", "mirrored" }, { "enabled", true },
        { "mounted", true }, { "sync_all", true } };
}

class WindowSurvivalTest : public kestrun_test::DesktopProgramTest {
protected:
    void TearDown() override
    {
        if (HasFailure() && program_)
            std::cerr << "--- desktop program ---\n" << program_->out() << program_->err();
        if (HasFailure() && fs::exists(service_log()))
            std::cerr << "--- service log ---\n" << kestrun_test::read_file(service_log());
        poller_.reset();
        program_.reset();
        stop_service();
        watcher_.reset();
        bus_.reset();
        DesktopProgramTest::TearDown();
    }

    // The scripted service, with a tray host's watcher on its bus.
    void serve(const json& members)
    {
        use_fake_service(json { { "members", members } }.dump());
        address_ = fake_->address();
        start_watcher();
    }

    // A bus with nothing but the tray host's watcher; `with_service` puts the built service where the
    // program looks for it, with one account that is not kept on this computer.
    void empty_bus(bool with_service)
    {
        use_watcher_bus();
        if (HasFatalFailure())
            return;
        address_ = bus_->address();
        set_env("QUILLMERE_UPDATE_SITE", "http://127.0.0.1:9");
        if (!with_service)
            return;
        set_env("QUILLMERE_DIR", kestrun_test::bundle_with_service(root(), KESTRUN_DAEMON_BIN).string());
        write_account_label("Drive de teste");
    }

    void write_account_label(const std::string& label)
    {
        write_file(config_home() / "kestrun-cloud-sync/config.toml",
            fmt::format(
                "\n[[accounts]]\nid = \"{}\"\nprovider = \"google_drive\"\nrclone_remote = \"gdrive_t\"\n"
                "label = \"{}\"\nmount_path = \"{}\"\nsync_mode = \"online_only\"\nenabled = false\n",
                kAccountId, label, (home() / "GoogleDrive").string()));
    }

    void start_watcher()
    {
        watcher_ = std::make_unique<kestrun_test::BackgroundProcess>(
            kestrun_test::sni_watcher_command(), root() / "watcher.out", root() / "watcher.err");
        ASSERT_TRUE(kestrun_test::wait_for_bus_name(address_, "org.kde.StatusNotifierWatcher"))
            << watcher_->err();
    }

    // Starts the program, waits for its window and its tray item, and starts the polling client.
    void launch()
    {
        program_ = std::make_unique<kestrun_test::BackgroundProcess>(
            std::vector<std::string> { kProgram }, root() / "app.out", root() / "app.err");
        ASSERT_TRUE(wait_for([] { return window_mapped(); }, 60s, 200ms));
        host_ = std::make_unique<kestrun_test::TrayHost>(address_);
        ASSERT_TRUE(host_->wait_for_item(30s)) << host_->last_error();
        poller_ = std::make_unique<kestrun_test::BackgroundProcess>(
            std::vector<std::string> {
                "/usr/bin/python3", (kAtspiDir / "poll_first_child.py").string(), "kestrun-cloud-sync" },
            root() / "poller.out", root() / "poller.err");
        ASSERT_TRUE(wait_for([&] { return answers_after(0, "frame") > 0; }, 30s, 100ms)) << poller_->err();
    }

    // How many of the poller's answers after the first `skip` read `what` (all when empty).
    [[nodiscard]] std::size_t answers_after(std::size_t skip, const std::string& what = "") const
    {
        const std::string out = poller_->out();
        std::size_t seen = 0;
        std::size_t index = 0;
        std::size_t start = 0;
        while (start < out.size()) {
            const auto end = out.find('\n', start);
            if (end == std::string::npos)
                break;
            if (index++ >= skip && (what.empty() || out.compare(start, end - start, what) == 0))
                ++seen;
            start = end + 1;
        }
        return seen;
    }
    [[nodiscard]] std::size_t answers() const { return answers_after(0); }

    [[nodiscard]] bool alive() const { return !program_->wait(0ms).has_value(); }

    // Closes the window with its own close button and waits until the client has asked 20 times since.
    void close_window()
    {
        ASSERT_TRUE(wait_for(
            [] { return press("push button", "Close") || press("push button", "Fechar"); }, 20s, 250ms))
            << tree();
        ASSERT_TRUE(wait_for([] { return !window_mapped(); }, 20s, 100ms));
        const std::size_t before = answers();
        ASSERT_TRUE(wait_for([&] { return !alive() || answers_after(before) >= 20; }, 30s, 100ms));
        ASSERT_TRUE(alive()) << "the program ended after its window was closed";
    }

    void open_from_tray()
    {
        const int open = host_->id_of("Abrir Quillmere");
        ASSERT_NE(open, 0) << host_->last_error();
        ASSERT_TRUE(host_->click(open)) << host_->last_error();
        ASSERT_TRUE(wait_for([] { return window_mapped(); }, 20s, 100ms));
    }

    [[nodiscard]] std::size_t calls_of(const std::string& member) const
    {
        std::size_t count = 0;
        for (const auto& line : fake_->calls())
            count += json::parse(line)["member"] == member ? 1 : 0;
        return count;
    }

    [[nodiscard]] static std::string focused()
    {
        const auto result = kestrun_test::run_process(
            { "/usr/bin/python3", (kAtspiDir / "focused.py").string(), "kestrun-cloud-sync" }, {}, 20s);
        std::string line = result.exit_status == 0 ? result.out : "";
        while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
            line.pop_back();
        return line;
    }

    // Presses Tab until the focus is on the node with that role and name (at most 40 presses).
    [[nodiscard]] static bool tab_to(const std::string& role, const std::string& name)
    {
        const std::string wanted = role + "\t" + name;
        for (int press = 0; press < 40; ++press) {
            if (focused() == wanted)
                return true;
            if (!send_key("Tab"))
                return false;
        }
        return focused() == wanted;
    }

    [[nodiscard]] fs::path service_log() const { return data_home() / "kestrun-cloud-sync/logs/daemon.log"; }

    [[nodiscard]] std::size_t program_threads() const
    {
        std::error_code error;
        std::size_t count = 0;
        for (auto it
             = fs::directory_iterator(fs::path("/proc") / std::to_string(program_->pid()) / "task", error);
             !error && it != fs::directory_iterator(); it.increment(error))
            ++count;
        return count;
    }

    std::string address_;
    std::unique_ptr<kestrun_test::BackgroundProcess> watcher_;
    std::unique_ptr<kestrun_test::BackgroundProcess> program_;
    std::unique_ptr<kestrun_test::BackgroundProcess> poller_;
    std::unique_ptr<kestrun_test::TrayHost> host_;
};

constexpr std::array<const char*, 5> kTabs { "Contas", "Conflitos", "Fila", "Releases", "Preferências" };

} // namespace

TEST_F(WindowSurvivalTest, ClosingOnEveryTabWithAServiceLeavesTheProgramInTheTray)
{
    serve({ { "ListAccounts", { { "reply", json::array({ account("Drive de teste") }).dump() } } } });
    launch();
    for (const char* tab : kTabs) {
        SCOPED_TRACE(tab);
        ASSERT_TRUE(wait_for([&] { return act("page tab", tab); }, 20s, 250ms));
        close_window();
        EXPECT_FALSE(host_->registered_items().empty());
        open_from_tray();
    }
    // Closed once more, the program stays for as long as the client keeps asking (10 s).
    close_window();
    const std::size_t before = answers();
    ASSERT_TRUE(wait_for([&] { return !alive() || answers_after(before) >= 100; }, 60s, 200ms));
    ASSERT_TRUE(alive());
    EXPECT_FALSE(host_->registered_items().empty());
    open_from_tray();
    std::string shown;
    EXPECT_TRUE(tree_shows("Drive de teste", shown, 20s)) << shown;
    EXPECT_EQ(program_->err().find("g_variant_new_object_path"), std::string::npos) << program_->err();
}

TEST_F(WindowSurvivalTest, ClosingWithoutAServiceLeavesTheProgramInTheTray)
{
    empty_bus(false);
    launch();
    for (const char* tab : { "Contas", "Fila" }) {
        SCOPED_TRACE(tab);
        ASSERT_TRUE(wait_for([&] { return act("page tab", tab); }, 20s, 250ms));
        close_window();
        open_from_tray();
    }
    close_window();
    const std::size_t before = answers();
    ASSERT_TRUE(wait_for([&] { return !alive() || answers_after(before) >= 100; }, 60s, 200ms));
    ASSERT_TRUE(alive());
    EXPECT_FALSE(host_->registered_items().empty());
    open_from_tray();
}

TEST_F(WindowSurvivalTest, KeyboardFocusOnACardStaysAcrossRefreshes)
{
    json conflict = { { "id", 42 }, { "account_id", "acc-1" }, { "account_label", "Drive de teste" },
        { "relative_path", "Docs/notas.txt" }, { "local_copy", "/tmp/x.local" },
        { "remote_copy", "/tmp/x.remote" }, { "created_at", "2026-12-14T17:23:53+00:00" },
        { "resolved", false }, { "local_exists", true }, { "local_size_human", "12 B" },
        { "local_mtime", "14/12/2026 14:00" }, { "remote_exists", true }, { "remote_size_human", "20 B" },
        { "remote_mtime", "14/12/2026 14:30" } };
    serve({ { "ListAccounts", { { "reply", json::array({ account("Drive de teste") }).dump() } } },
        { "ListConflicts", { { "reply", json::array({ conflict }).dump() } } } });
    launch();
    std::string shown;
    // The first reading of the tree waits as long as the window's start may take (sanitizer builds).
    ASSERT_TRUE(tree_shows("Em dia · todas as pastas", shown, 60s)) << shown;

    // For a look at the card at the default size.
    if (const auto window = mapped_window()) {
        EXPECT_TRUE(screenshot(*window, "accounts-card.png").has_value());
    }
    ASSERT_TRUE(tab_to("check box", "Manter no PC — Drive de teste")) << focused() << "\n" << tree();
    const std::size_t listed = calls_of("ListAccounts");
    ASSERT_TRUE(wait_for([&] { return calls_of("ListAccounts") >= listed + 3; }, 30s, 200ms));
    // The third answer has been shown too once the next call goes out.
    ASSERT_TRUE(wait_for([&] { return calls_of("ListAccounts") >= listed + 4; }, 30s, 200ms));
    EXPECT_EQ(focused(), "check box\tManter no PC — Drive de teste");

    // On Conflitos every resolve button is reached with Tab, across refreshes, and Enter sends one.
    ASSERT_TRUE(wait_for([] { return act("page tab", "Conflitos"); }, 20s, 250ms));
    ASSERT_TRUE(tree_shows("notas.txt", shown, 20s)) << shown;
    if (const auto window = mapped_window()) {
        EXPECT_TRUE(screenshot(*window, "conflicts-card.png").has_value());
    }
    for (const char* button : { "Manter local", "Manter remoto", "Manter ambos" }) {
        SCOPED_TRACE(button);
        EXPECT_TRUE(tab_to("push button", std::string(button) + " — notas.txt")) << focused() << "\n"
                                                                                 << tree();
    }
    const std::size_t conflicts_listed = calls_of("ListConflicts");
    ASSERT_TRUE(wait_for([&] { return calls_of("ListConflicts") >= conflicts_listed + 2; }, 30s, 200ms));
    ASSERT_EQ(focused(), "push button\tManter ambos — notas.txt");
    ASSERT_TRUE(send_key("Return"));
    ASSERT_TRUE(wait_for([&] { return calls_of("ResolveConflict") > 0; }, 20s, 100ms));
    const std::size_t after = calls_of("ListConflicts");
    ASSERT_TRUE(wait_for([&] { return calls_of("ListConflicts") >= after + 2; }, 30s, 200ms));
    EXPECT_EQ(calls_of("ResolveConflict"), 1U);
}

TEST_F(WindowSurvivalTest, AKilledServiceIsStartedAgainAndNoStaleStatusShowsMeanwhile)
{
    empty_bus(true);
    launch();
    std::string shown;
    ASSERT_TRUE(tree_shows("Somente nuvem — ative Manter no PC", shown, 60s)) << shown;
    const auto first = service_pid();
    ASSERT_TRUE(first.has_value());

    ASSERT_EQ(::kill(*first, SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    // The next service reads the account under a new name: the card then shows what it says.
    write_account_label("Drive reiniciado");
    bool restarting_seen = false;
    bool restarted_seen = false;
    bool stale_seen = false;
    ASSERT_TRUE(wait_for(
        [&] {
            shown = tree();
            const bool restarting = shown.find("reiniciando o motor…") != std::string::npos;
            restarting_seen = restarting_seen || restarting;
            restarted_seen = restarted_seen || shown.find("Motor reiniciado.") != std::string::npos;
            // The card of the service that is gone still saying what that service said; the new one's
            // card (under its new name) may stand beside a restart notice that is not yet redrawn.
            if (restarting && shown.find("Drive de teste") != std::string::npos
                && shown.find("Somente nuvem") != std::string::npos)
                stale_seen = true;
            return shown.find("Drive reiniciado") != std::string::npos
                && shown.find("Somente nuvem — ative Manter no PC") != std::string::npos;
        },
        60s, 200ms))
        << shown;
    const auto took = std::chrono::steady_clock::now() - killed;
    std::cerr << "recovered in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms\n";
    // About 8 s on an idle machine (5 s for an instance that may already be starting, then the start);
    // each readiness probe is a process, so a loaded machine takes longer.
    EXPECT_LT(took, 60s);
    // The restarting text shows only while the restart runs: on a loaded machine a tree reading (seconds
    // each) can fall on both sides of it, so the program's log line (on its standard output) of that moment
    // stands in for it.
    EXPECT_TRUE(
        restarting_seen || program_->out().find("motor Quillmere parou; reiniciando") != std::string::npos)
        << program_->out();
    EXPECT_FALSE(stale_seen) << "a card showed a status while the service was gone";
    // Shown for 10 s from the restart, while tree readings take seconds each on a loaded machine: the
    // program's log line of that moment stands in for a reading that missed it, as above.
    EXPECT_TRUE(restarted_seen || program_->out().find("conectado ao motor Quillmere") != std::string::npos)
        << program_->out();
    const auto second = service_pid();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *first);
}

// Seconds since midnight (UTC) of the first log line at or after `from` that holds `text`, and where
// that line ends; nothing when there is none.
std::optional<std::pair<double, std::size_t>> logged_at(
    const std::string& log, const std::string& text, std::size_t from = 0)
{
    const std::size_t at = log.find(text, from);
    if (at == std::string::npos)
        return std::nullopt;
    const std::size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    // "2026-12-17T12:54:30.123456Z LEVEL target: message ..."
    const std::string stamp = log.substr(line, 27);
    if (stamp.size() < 26 || stamp[10] != 'T')
        return std::nullopt;
    const double seconds = std::stod(stamp.substr(11, 2)) * 3600 + std::stod(stamp.substr(14, 2)) * 60
        + std::stod(stamp.substr(17, 9));
    return std::pair(seconds, log.find('\n', at));
}

TEST_F(WindowSurvivalTest, AServiceSeenDyingIsReplacedWithoutWaitingForOneToComeUp)
{
    empty_bus(true);
    launch();
    std::string shown;
    ASSERT_TRUE(tree_shows("Somente nuvem — ative Manter no PC", shown, 60s)) << shown;
    const auto first = service_pid();
    ASSERT_TRUE(first.has_value());

    ASSERT_EQ(::kill(*first, SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for(
        [&] {
            const auto now = service_pid();
            return now && *now != *first;
        },
        60s, 100ms));
    const auto took = std::chrono::steady_clock::now() - killed;
    std::cerr << "back in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the kill\n";
    // From the moment the window saw the death to a service answering: no 5 s wait for an instance
    // that may be starting (the fault took 7-10 s here), only the reclaim and the start.
    std::optional<std::pair<double, std::size_t>> noticed;
    std::optional<std::pair<double, std::size_t>> ready;
    ASSERT_TRUE(wait_for(
        [&] {
            const std::string out = program_->out();
            noticed = logged_at(out, "motor Quillmere parou; reiniciando");
            ready = noticed ? logged_at(out, "motor Quillmere pronto", noticed->second) : std::nullopt;
            return ready.has_value();
        },
        30s, 100ms))
        << program_->out();
    const double seconds = ready->first - noticed->first;
    std::cerr << "replaced " << seconds << " s after the window saw it die\n";
    EXPECT_LT(seconds, 5.0) << program_->out();
    EXPECT_EQ(program_->out().find("motor Quillmere já estava no ar", noticed->second), std::string::npos)
        << program_->out();
    EXPECT_TRUE(tree_shows("Motor reiniciado.", shown, 30s)) << shown;
    // A restart that worked reads as done: the notice is green, not the amber of the restart under way.
    const auto window = mapped_window();
    ASSERT_TRUE(window.has_value());
    const auto shot = screenshot(*window, "engine-restarted-notice.png");
    ASSERT_TRUE(shot.has_value()) << shot.error();
    EXPECT_GT(pixels_between(*shot, { 0x05, 0x48, 0x28 }, { 0x1c, 0x6c, 0x4c }), 3000) << *shot;
    EXPECT_LT(pixels_between(*shot, { 0x60, 0x45, 0x00 }, { 0x82, 0x64, 0x14 }), 300) << *shot;
}

TEST_F(WindowSurvivalTest, WhilePausedTheCardAndTheQueueSaySoAndResumingClearsIt)
{
    empty_bus(true);
    // A switched-on account whose cloud is a local folder; no cycle of its own comes for an hour, so
    // only the resume can clear what the pause caused.
    write_file(root() / "cloud/nota.txt", "oi");
    write_file(
        rclone_config(), fmt::format("[gdrive_t]\ntype = alias\nremote = {}\n", (root() / "cloud").string()));
    write_file(config_home() / "kestrun-cloud-sync/config.toml",
        fmt::format("mirror_interval_secs = 3600\n\n[[accounts]]\nid = \"{}\"\nprovider = \"google_drive\"\n"
                    "rclone_remote = \"gdrive_t\"\nlabel = \"Drive de teste\"\nmount_path = \"{}\"\n"
                    "sync_mode = \"mirrored\"\nenabled = true\n",
            kAccountId, (home() / "GoogleDrive").string()));
    launch();
    std::string shown;
    ASSERT_TRUE(tree_shows("Em dia · todas as pastas", shown, 90s)) << shown;

    // Paused from elsewhere (the tray, another client); the remount then fails on the pause.
    ASSERT_TRUE(kestrun_test::gdbus_call(address_, "PauseSync").ok);
    ASSERT_TRUE(kestrun_test::gdbus_call(address_, "RemountEnabled").ok);
    const auto account = [&] {
        const auto listed = kestrun_test::gdbus_call(address_, "ListAccounts");
        return listed.ok ? json::parse(listed.text).at(0) : json();
    };
    ASSERT_TRUE(wait_for(
        [&] {
            const json one = account();
            return one.is_object() && one["last_error"].is_string()
                && one["last_error"].get<std::string>().starts_with("sync pausado");
        },
        30s, 200ms));
    // A tree reading takes seconds and may hold names from before the pause was shown: what is asserted
    // is that the card comes to say the pause and nothing else, not one reading's timing.
    EXPECT_TRUE(wait_for(
        [&] {
            shown = tree();
            return shown.find("Sync pausado — nada é enviado nem baixado até retomar") != std::string::npos
                && shown.find("Em dia · todas as pastas") == std::string::npos;
        },
        30s, 250ms))
        << shown;
    ASSERT_TRUE(wait_for([] { return act("page tab", "Fila"); }, 20s, 250ms));
    EXPECT_TRUE(tree_shows("Sync pausado — nada é enviado nem baixado até retomar.", shown, 30s)) << shown;
    // Nothing is compared while paused: nothing calls the files equal to the cloud.
    EXPECT_EQ(shown.find("iguais à nuvem"), std::string::npos) << shown;
    ASSERT_TRUE(wait_for([] { return act("page tab", "Contas"); }, 20s, 250ms));

    ASSERT_TRUE(press("push button", "Retomar sync")) << tree();
    // At once, not at the next cycle an hour away.
    EXPECT_TRUE(wait_for(
        [&] {
            shown = tree();
            return shown.find("Em dia · todas as pastas") != std::string::npos
                && shown.find("ausado") == std::string::npos;
        },
        30s, 250ms))
        << shown;
    EXPECT_TRUE(account()["last_error"].is_null()) << account();
}

TEST_F(WindowSurvivalTest, AStoppedServiceHoldsNoMoreThreadsAndIsNotReplaced)
{
    empty_bus(true);
    launch();
    std::string shown;
    ASSERT_TRUE(tree_shows("Somente nuvem — ative Manter no PC", shown, 60s)) << shown;
    const auto pid = service_pid();
    ASSERT_TRUE(pid.has_value());
    const std::size_t before = program_threads();

    ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
    std::size_t most = before;
    const auto stopped = std::chrono::steady_clock::now();
    // Sampled for the whole 30 s the service stays stopped.
    static_cast<void>(wait_for(
        [&] {
            most = std::max(most, program_threads());
            return std::chrono::steady_clock::now() - stopped >= 30s;
        },
        40s, 250ms));
    // Its calls have timed out by now: the card no longer claims a state.
    EXPECT_TRUE(tree_shows("Estado desconhecido", shown, 15s)) << shown;
    ASSERT_EQ(::kill(*pid, SIGCONT), 0);
    std::cerr << "threads before " << before << ", at most " << most << " while stopped\n";
    EXPECT_LE(most, before + 2);
    // It answers again: the same service, not a replacement.
    EXPECT_TRUE(tree_shows("Somente nuvem — ative Manter no PC", shown, 60s)) << shown;
    EXPECT_EQ(service_pid(), pid);
}
