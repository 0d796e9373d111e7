// The update notice and the preferences page in the program itself: a private X server and session bus,
// a sandboxed home, the download site played by a loopback server, and the program read and driven
// through AT-SPI.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/background.hpp"
#include "support/desktop_program.hpp"
#include "support/http_fake.hpp"
#include "support/notification_fake.hpp"

namespace fs = std::filesystem;
using kestrun_test::HttpFake;
using kestrun_test::read_file;
using namespace std::chrono_literals;

namespace {

// Each test prepares everything the program will meet (environment, configuration, desktop
// handlers, the manifest on the loopback site) and only then launches it, because a child process
// gets its environment when it starts. The checks then look at the program from outside: its
// accessibility tree and windows, the files it writes, its output, and what the fake service,
// notification service and site received. Results arrive from another process, so they are polled
// for; a check that something did not happen comes after a pause or a later event.
constexpr const char* kProgram = KESTRUN_UI_BIN;
// Only a test build lets the loopback server stand in for the download site.
constexpr bool kLoopbackBuild = KESTRUN_TEST_UPDATE_LOOPBACK != 0;
// A macro and not a function, since GTEST_SKIP returns from the function it is written in and has
// to leave the test body itself. The preferences test goes without it: it expects no request in
// either kind of build.
#define SKIP_WITHOUT_LOOPBACK_SITE()                                                                         \
    if (!kLoopbackBuild)                                                                                     \
    GTEST_SKIP() << "built without KESTRUN_UPDATE_LOOPBACK_HTTP"

class UpdatePrefsAppTest : public kestrun_test::DesktopProgramTest {
protected:
    void SetUp() override
    {
        DesktopProgramTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be asked
        // for here before building on a half-made fixture.
        if (HasFatalFailure())
            return;
        set_env("QUILLMERE_LOG", "info,kestrun_cloud_sync::update_ui=debug");
        // The AppImage runtime exports this variable to what it starts. A value inherited from the
        // session running the tests could reach the program, while the autostart check expects the
        // path in kProgram.
        set_env("APPIMAGE", std::nullopt);
        use_fake_service();
    }

    // The download site, announcing `version` in its manifest.
    void serve_release(const std::string& version, const std::string& more_keys = "")
    {
        // Both arguments are pasted into the JSON unescaped. more_keys follows the closing quote
        // of the version, so it must begin with a comma: "0.3.0" and `, "a": 1` give {"version":
        // "0.3.0", "a": 1}.
        site_ = std::make_unique<HttpFake>(
            std::vector { HttpFake::Route::answer("/downloads/quillmere/latest.json", 200,
                R"({"version": ")" + version + "\"" + more_keys + "}") },
            root() / "site");
        ASSERT_TRUE(site_->started());
        // The base URL exists only once the server is up, and the program must find it in its
        // environment, so call this before launch.
        set_env("QUILLMERE_UPDATE_SITE", site_->base_url());
    }

    // The caller owns the process. Held as a local of the test body, it is destroyed before the
    // fixture's members, so site_ outlives it.
    std::unique_ptr<kestrun_test::BackgroundProcess> launch(const std::vector<std::string>& options)
    {
        std::vector<std::string> argv { kProgram };
        argv.insert(argv.end(), options.begin(), options.end());
        return std::make_unique<kestrun_test::BackgroundProcess>(
            argv, root() / "app.out", root() / "app.err");
    }

    [[nodiscard]] fs::path config_file() const { return config_home() / "kestrun-cloud-sync/config.toml"; }

    // Searches the raw call text, so it depends on the record having no space after the colon. The
    // closing quote keeps a longer member name with the same beginning from matching.
    [[nodiscard]] bool called(std::string_view member) const
    {
        for (const auto& call : fake_->calls())
            if (call.find("\"member\":\"" + std::string(member) + "\"") != std::string::npos)
                return true;
        return false;
    }

    // Null until serve_release runs; tests that read it call that first.
    std::unique_ptr<HttpFake> site_;
};

} // namespace

TEST_F(UpdatePrefsAppTest, AHiddenStartSendsOneNotificationAndShowsNoDialog)
{
    SKIP_WITHOUT_LOOPBACK_SITE();
    kestrun_test::NotificationFake notifications(fake_->address(), root() / "notify", "body body-markup");
    ASSERT_TRUE(notifications.started());
    // Manifest text reaches the body; a service that reads markup must get it escaped.
    serve_release("0.3.0 <b>");
    const auto program = launch({ "--hidden" });
    ASSERT_TRUE(kestrun_test::wait_for([&] { return !notifications.received().empty(); }, 30s, 200ms))
        << program->out() << program->err();
    // Leaves time for a second notification to arrive, without which the count of one would prove
    // little.
    std::this_thread::sleep_for(2s);
    const auto received = notifications.received();
    // Fatal, because received[0] is read next.
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].app_name, "Quillmere");
    EXPECT_EQ(received[0].icon, "com.kestrun.CloudSync");
    EXPECT_EQ(received[0].summary, "Atualização do Quillmere");
    // The manifest's "0.3.0 <b>" arrives as "0.3.0 &lt;b&gt;", while the output line checked below
    // keeps the raw text. This manifest names no download page, and the address expected is the
    // site's own /quillmere.
    EXPECT_EQ(received[0].body,
        "A versão 0.3.0 &lt;b&gt; está disponível. Abra o Quillmere ou baixe em " + site_->base_url()
            + "/quillmere.");
    EXPECT_EQ(received[0].timeout_ms, 12000);
    EXPECT_FALSE(mapped_window().has_value()) << "a hidden start shows neither the window nor a dialog";
    EXPECT_NE(program->out().find("aviso de atualização exibido remote=\"0.3.0 <b>\""), std::string::npos)
        << program->out();
}

TEST_F(UpdatePrefsAppTest, EscapeInTheDialogStoresTheVersionAndHidesTheBanner)
{
    SKIP_WITHOUT_LOOPBACK_SITE();
    serve_release("0.3.0");
    const auto program = launch({});
    std::string shown;
    ASSERT_TRUE(tree_shows("Atualização disponível", shown)) << shown << program->out() << program->err();
    EXPECT_NE(shown.find("Nova versão 0.3.0 disponível — você tem 0.2.8"), std::string::npos) << shown;
    std::this_thread::sleep_for(500ms); // the dialog takes the keyboard focus as it is mapped
    ASSERT_TRUE(send_key("Escape"));
    // The file may not exist until the program stores the dismissal, so existence is tested before
    // reading.
    ASSERT_TRUE(kestrun_test::wait_for(
        [&] {
            return fs::exists(config_file())
                && read_file(config_file()).find("dismissed_update_version = \"0.3.0\"") != std::string::npos;
        },
        15s, 100ms))
        << program->out();
    EXPECT_TRUE(kestrun_test::wait_for([&] { return called("ReloadConfig"); }, 10s));
    EXPECT_TRUE(kestrun_test::wait_for(
        [&] {
            shown = tree();
            // An empty tree contains neither text either, so without the first condition a failed
            // read would pass as a hidden banner.
            return !shown.empty() && shown.find("Nova versão 0.3.0") == std::string::npos
                && shown.find("Atualização disponível") == std::string::npos;
        },
        10s, 250ms))
        << shown;
}

TEST_F(UpdatePrefsAppTest, ThePreferencesPageSavesAndKeepsTheAutostartEntry)
{
    // Notices off: the window opens without a banner, and the site is never asked.
    write_file(config_file(), "check_updates = false\nmirror_interval_secs = 45\n");
    // The site runs although notices are off, so that the empty request list at the end means
    // something.
    serve_release("0.3.0");
    const fs::path entry = config_home() / "autostart/quillmere.desktop";
    const auto program = launch({});
    std::optional<std::string> window;
    ASSERT_TRUE(kestrun_test::wait_for([&] { return (window = mapped_window()).has_value(); }, 25s, 100ms))
        << program->out() << program->err();
    EXPECT_TRUE(kestrun_test::wait_for([&] { return fs::exists(entry); }, 5s)) << "written at window start";
    EXPECT_NE(read_file(entry).find("Exec=" + std::string(kProgram) + " --hidden\n"), std::string::npos)
        << read_file(entry);

    std::string shown;
    ASSERT_TRUE(tree_shows("Preferências", shown)) << shown;
    ASSERT_TRUE(act("page tab", "Preferências")) << shown;
    ASSERT_TRUE(tree_shows("Salvar preferências", shown)) << shown;
    const auto shot = settled_screenshot(*window, "preferences-page.png");
    // The streamed part is evaluated only on failure, so error() is not called on a result that
    // holds a picture.
    EXPECT_TRUE(shot.has_value()) << shot.error();

    ASSERT_TRUE(act("push button", "Salvar preferências"));
    ASSERT_TRUE(tree_shows("Salvo. No login o app sobe na bandeja, sem abrir a janela.", shown)) << shown;
    EXPECT_TRUE(kestrun_test::wait_for([&] { return called("ReloadConfig"); }, 10s));
    const std::string saved = read_file(config_file());
    // Both values come from the file written before launch: saving an untouched page must carry
    // them over.
    EXPECT_NE(saved.find("mirror_interval_secs = 45"), std::string::npos) << saved;
    EXPECT_NE(saved.find("check_updates = false"), std::string::npos) << saved;
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(site_->requests().empty()) << "notices off: no request at all";
}

TEST_F(UpdatePrefsAppTest, TheDialogAndTheBannerOpenTheDownloadInTheBrowser)
{
    SKIP_WITHOUT_LOOPBACK_SITE();
    // The desktop's https handler is a script that records each address it is given.
    const fs::path opened = root() / "opened.txt";
    // Appends, so a second opening adds a line instead of replacing the first.
    const fs::path opener
        = write_script("record-uri", "printf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
    // The %u hands the address over as the script's $1, and mimeapps.list refers to this entry by
    // its file name.
    write_file(data_home() / "applications/recorder.desktop",
        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + opener.string()
            + " %u\nMimeType=x-scheme-handler/https;\n");
    write_file(
        config_home() / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n");
    const std::string bundle = "https://downloads.example.test/Quillmere-0.3.0-x86_64.AppImage";
    // The two addresses differ, so the recorded line tells which one was opened: the bundle is
    // expected from the dialog and the banner alike.
    serve_release(
        "0.3.0", ", \"appimage\": {\"url\": \"" + bundle + "\"}, \"download_page\": \"javascript:alert(1)\"");

    const auto program = launch({});
    std::string shown;
    ASSERT_TRUE(tree_shows("Baixar AppImage", shown)) << shown << program->out() << program->err();
    // libadwaita repeats a dialog button's label in its accessible name.
    ASSERT_TRUE(act("push button", "Baixar AppImage Baixar AppImage")) << shown;
    ASSERT_TRUE(
        kestrun_test::wait_for([&] { return fs::exists(opened) && read_file(opened) == bundle + "\n"; }, 10s))
        << (fs::exists(opened) ? read_file(opened) : "nothing opened") << program->out();
    ASSERT_TRUE(tree_shows("Nova versão 0.3.0 disponível — você tem 0.2.8", shown)) << "the banner stays";
    ASSERT_TRUE(act("push button", "Baixar")) << shown;
    // One line from the dialog and one from the banner, compared whole so that a half-written line
    // does not match.
    EXPECT_TRUE(
        kestrun_test::wait_for([&] { return read_file(opened) == bundle + "\n" + bundle + "\n"; }, 10s))
        << read_file(opened);
    EXPECT_EQ(read_file(config_file()).find("dismissed_update_version"), std::string::npos)
        << "downloading is not declining";
}
