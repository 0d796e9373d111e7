// The whole product as a user meets it: the desktop program under a private X server, the real
// service it starts itself, the real rclone with a local folder standing in for the cloud, a tray host
// on the private session bus, and the program driven through AT-SPI like an assistive tool would.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/background.hpp"
#include "support/bus_call.hpp"
#include "support/desktop_program.hpp"
#include "support/offline_drive.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/tray_host.hpp"

namespace fs = std::filesystem;
using kestrun_test::read_file;
using kestrun_test::wait_for;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = KESTRUN_UI_BIN;

class WholeProductTest : public kestrun_test::DesktopProgramTest {
protected:
    void SetUp() override
    {
        DesktopProgramTest::SetUp();
        if (HasFatalFailure())
            return;
        set_env("QUILLMERE_LOG", "info");
        for (const char* name : { "APPIMAGE", "RCLONE_PATH" })
            set_env(name, std::nullopt);
        // Nothing answers there: the update check fails at once, without the network.
        set_env("QUILLMERE_UPDATE_SITE", "http://127.0.0.1:9");
        // The built service stands where the desktop program looks for it, in its bundle.
        set_env("QUILLMERE_DIR", kestrun_test::bundle_with_service(root(), KESTRUN_DAEMON_BIN).string());

        // Nothing runs on the session bus but a tray host's watcher.
        use_watcher_bus();
        if (HasFatalFailure())
            return;

        drive_ = std::make_unique<kestrun_test::OfflineDrive>(bin_dir(), cloud(), root() / "offline");
        ASSERT_TRUE(drive_->ready());
        set_env("RCLONE_DRIVE_AUTH_URL", drive_->auth_url());
        set_env("RCLONE_DRIVE_TOKEN_URL", drive_->token_url());
        write_file(cloud() / "Docs/relatório.txt", "conteúdo da nuvem");
        write_file(cloud() / "notas.txt", "versão 1");
        // The shortest tick the service allows, so the conflict step sees a cycle within its wait.
        write_file(config_home() / "kestrun-cloud-sync/config.toml", "mirror_interval_secs = 30\n");
    }

    void TearDown() override
    {
        if (HasFailure()) {
            if (program_)
                std::cerr << "--- desktop program ---\n" << program_->out() << program_->err();
            if (fs::exists(service_log()))
                std::cerr << "--- service log ---\n" << read_file(service_log());
        }
        program_.reset();
        stop_service();
        bus_.reset();
        DesktopProgramTest::TearDown();
    }

    [[nodiscard]] fs::path cloud() const { return root() / "cloud"; }
    [[nodiscard]] fs::path mirror() const { return home() / "GoogleDrive"; }
    [[nodiscard]] fs::path service_log() const { return data_home() / "kestrun-cloud-sync/logs/daemon.log"; }

    static void save_screenshot(const std::string& window, const std::string& name)
    {
        const auto shot = screenshot(window, name);
        EXPECT_TRUE(shot.has_value()) << shot.error();
    }

    [[nodiscard]] std::string status_json() const
    {
        const auto reply = kestrun_test::gdbus_call(bus_->address(), "GetStatus", {}, 30s);
        return reply.ok ? reply.text : "";
    }

    [[nodiscard]] static bool has_file(const fs::path& path, const std::string& content)
    {
        std::error_code error;
        return fs::is_regular_file(path, error) && read_file(path) == content;
    }

    // The whole name of the first node whose tree line starts with `start` (role, tab, name start).
    [[nodiscard]] static std::string named_after(const std::string& tree_text, const std::string& start)
    {
        const auto at = tree_text.find(start);
        if (at == std::string::npos)
            return {};
        const auto name = tree_text.find('\t', at) + 1;
        return tree_text.substr(name, tree_text.find('\n', name) - name);
    }

    std::unique_ptr<kestrun_test::OfflineDrive> drive_;
    std::unique_ptr<kestrun_test::BackgroundProcess> program_;
};

} // namespace

TEST_F(WholeProductTest, FromAFirstStartToSairWithTheRealService)
{
    // 1. Nothing runs: the program starts the service itself, then shows its window and tray icon.
    EXPECT_FALSE(kestrun_test::service_answers(bus_->address()));
    program_ = std::make_unique<kestrun_test::BackgroundProcess>(
        std::vector<std::string> { kProgram }, root() / "app.out", root() / "app.err");
    std::optional<std::string> window;
    ASSERT_TRUE(wait_for([&] { return (window = mapped_window()).has_value(); }, 60s, 200ms));
    ASSERT_TRUE(kestrun_test::wait_until_service_answers(bus_->address(), 30s));
    // The service answers a moment before the program that started it logs so.
    EXPECT_TRUE(wait_for(
        [&] { return program_->out().find("motor Quillmere pronto") != std::string::npos; }, 30s, 200ms))
        << "the program started the service";
    kestrun_test::TrayHost host(bus_->address());
    ASSERT_TRUE(host.wait_for_item(30s)) << host.last_error();

    // 2. An account is linked through the sign-in (the offline fixture) and appears on the Accounts tab.
    // Long enough to watch the initial download on the Queue tab, also when a loaded machine makes each
    // reading of the window take seconds.
    drive_->delay_copies(20);
    std::string shown;
    ASSERT_TRUE(tree_shows("Conectar Google Drive", shown, 30s)) << shown;
    ASSERT_TRUE(press("push button", "Conectar Google Drive")) << tree();
    ASSERT_TRUE(tree_shows("Conta vinculada", shown, 90s)) << shown;
    // Screen readers name the connect buttons and the card's switch by their visible texts.
    EXPECT_NE(shown.find("push button\tConectar OneDrive"), std::string::npos) << shown;
    EXPECT_TRUE(tree_shows("check box\tManter no PC — ", shown, 10s)) << shown;

    // 3. It is switched on: through the folder choice that a sign-in opens when the program offers it,
    //    else with the card's "Manter no PC" switch; the initial download then shows on the Queue tab.
    if (tree_shows("Confirmar", shown, 5s)) {
        ASSERT_TRUE(act("push button", "Confirmar")) << shown;
    } else {
        ASSERT_TRUE(act("check box", named_after(shown, "check box\tManter no PC — "))) << shown;
    }
    ASSERT_TRUE(act("page tab", "Fila"));
    ASSERT_TRUE(tree_shows("Baixando espelho inicial", shown, 30s)) << shown;
    save_screenshot(*window, "queue-initial-download.png");
    ASSERT_TRUE(
        wait_for([&] { return has_file(mirror() / "Docs/relatório.txt", "conteúdo da nuvem"); }, 60s, 250ms));
    ASSERT_TRUE(wait_for([&] { return has_file(mirror() / "notas.txt", "versão 1"); }, 10s, 250ms));
    drive_->delay_copies(0);

    // 4. The same file changed on both sides: the next cycle sets a conflict aside, the Conflicts tab
    //    shows it, and "Manter local" settles it: the local version wins on both sides.
    const fs::path config = config_home() / "kestrun-cloud-sync/config.toml";
    ASSERT_TRUE(
        wait_for([&] { return read_file(config).find("initial_mirror_done = true") != std::string::npos; },
            30s, 250ms));
    // The queue says the mirror is up to date: the first download's count or, once the tick has run an
    // idle cycle after it, that nothing is pending.
    ASSERT_TRUE(wait_for(
        [&] {
            return tree_shows("no último ciclo", shown, 1s)
                || shown.find("Em dia — nenhum arquivo pendente") != std::string::npos;
        },
        15s, 250ms))
        << shown;
    write_file(cloud() / "notas.txt", "versão da nuvem");
    write_file(mirror() / "notas.txt", "versão local");
    ASSERT_TRUE(act("page tab", "Conflitos"));
    ASSERT_TRUE(tree_shows("notas.txt", shown, 90s)) << shown; // the tick runs a cycle at least every 30 s
    save_screenshot(*window, "conflicts-page.png");
    // The card stays across refreshes: one click settles it.
    ASSERT_TRUE(act("push button", "Manter local — notas.txt")) << tree();
    ASSERT_TRUE(wait_for([&] { return has_file(cloud() / "notas.txt", "versão local"); }, 30s, 250ms));
    EXPECT_TRUE(has_file(mirror() / "notas.txt", "versão local"));
    EXPECT_TRUE(wait_for(
        [&] {
            shown = tree();
            return !shown.empty() && shown.find("push button\tManter local") == std::string::npos;
        },
        15s, 250ms))
        << shown;
    const auto conflicts = kestrun_test::gdbus_call(bus_->address(), "ListConflicts");
    EXPECT_TRUE(conflicts.ok && conflicts.text.find("notas.txt") == std::string::npos) << conflicts.raw;

    // 5. Pause and resume from the tray menu reach the service.
    const int pause = host.id_of("Pausar sync");
    ASSERT_NE(pause, 0) << host.last_error();
    ASSERT_TRUE(host.click(pause)) << host.last_error();
    EXPECT_TRUE(
        wait_for([&] { return status_json().find("\"paused\": true") != std::string::npos; }, 10s, 200ms))
        << status_json();
    // As a user would: the entry is clicked again once it offers to resume.
    int resume = 0;
    ASSERT_TRUE(wait_for([&] { return (resume = host.id_of("Retomar sync")) != 0; }, 10s, 200ms))
        << host.last_error();
    ASSERT_TRUE(host.click(resume)) << host.last_error();
    EXPECT_TRUE(
        wait_for([&] { return status_json().find("\"paused\": false") != std::string::npos; }, 10s, 200ms))
        << status_json();

    // 6. "Sair" ends the program; the service keeps running and nothing is mounted.
    ASSERT_TRUE(host.click(host.id_of("Sair"))) << host.last_error();
    EXPECT_EQ(program_->wait(15s), std::optional<int>(0));
    EXPECT_TRUE(kestrun_test::service_answers(bus_->address()));
    const std::string mounts = read_file("/proc/self/mountinfo");
    EXPECT_EQ(mounts.find(home().string()), std::string::npos) << mounts;
    // A mirrored account is a plain folder ("mounted" in its record only says it is available).
    EXPECT_NE(kestrun_test::run_process({ "mountpoint", "-q", mirror().string() }, {}, 10s).exit_status, 0);
    EXPECT_TRUE(has_file(mirror() / "Docs/relatório.txt", "conteúdo da nuvem"));
}
