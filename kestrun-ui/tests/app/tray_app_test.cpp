// The desktop program's tray icon as a tray host uses it: the program under Xvfb, a scripted service
// and a stand-in watcher on one private session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/background.hpp"
#include "support/bus_call.hpp"
#include "support/desktop_program.hpp"
#include "support/tray_host.hpp"

using testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = KESTRUN_UI_BIN;

class TrayAppTest : public kestrun_test::DesktopProgramTest {
protected:
    void SetUp() override
    {
        DesktopProgramTest::SetUp();
        if (HasFatalFailure())
            return;
        use_fake_service();
    }

    void start_watcher()
    {
        watcher_ = std::make_unique<kestrun_test::BackgroundProcess>(
            kestrun_test::sni_watcher_command(), root() / "watcher.out", root() / "watcher.err");
        ASSERT_TRUE(kestrun_test::wait_for_bus_name(fake_->address(), "org.kde.StatusNotifierWatcher"))
            << watcher_->err();
    }

    // Starts the program and waits until its item is registered.
    void launch_with_tray(const std::vector<std::string>& options)
    {
        launch(options);
        host_ = std::make_unique<kestrun_test::TrayHost>(fake_->address());
        ASSERT_TRUE(host_->wait_for_item(30s)) << program_->out() << program_->err();
    }

    void launch(const std::vector<std::string>& options)
    {
        std::vector<std::string> argv { kProgram };
        argv.insert(argv.end(), options.begin(), options.end());
        program_
            = std::make_unique<kestrun_test::BackgroundProcess>(argv, root() / "app.out", root() / "app.err");
    }

    // The members the service was called with, in order, among those given.
    [[nodiscard]] std::vector<std::string> calls_of(const std::vector<std::string>& members) const
    {
        std::vector<std::string> seen;
        for (const auto& call : fake_->calls()) {
            for (const auto& member : members) {
                if (call.find("\"member\":\"" + member + "\"") != std::string::npos)
                    seen.push_back(member);
            }
        }
        return seen;
    }

    [[nodiscard]] std::string owner_of(const std::string& name) const
    {
        GDBusConnection* connection = kestrun_test::open_bus_connection(fake_->address());
        if (connection == nullptr)
            return "";
        GVariant* reply
            = kestrun_test::call_bus_daemon(connection, "GetNameOwner", g_variant_new("(s)", name.c_str()));
        std::string owner;
        if (reply != nullptr) {
            const char* unique = nullptr;
            g_variant_get(reply, "(&s)", &unique);
            owner = unique;
            g_variant_unref(reply);
        }
        g_object_unref(connection);
        return owner;
    }

    std::unique_ptr<kestrun_test::BackgroundProcess> watcher_;
    std::unique_ptr<kestrun_test::BackgroundProcess> program_;
    std::unique_ptr<kestrun_test::TrayHost> host_;
};

TEST_F(TrayAppTest, WithoutAWatcherTheProgramWarnsAndTheWindowGoesOnWorking)
{
    launch({});
    ASSERT_TRUE(kestrun_test::wait_for(window_mapped, 30s, 100ms)) << program_->out() << program_->err();
    EXPECT_THAT(program_->out(), HasSubstr("bandeja StatusNotifier indisponível"));
    // Several ticks of the command timer find the closed channel; the program just goes on.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(program_->wait(0ms).has_value()) << program_->err();
    EXPECT_TRUE(window_mapped());
    EXPECT_THAT(program_->err(), testing::Not(HasSubstr("CRITICAL")));
}

TEST_F(TrayAppTest, ATrayHostThatComesLaterGetsTheIconAndAgainAfterItRestarts)
{
    launch({});
    ASSERT_TRUE(kestrun_test::wait_for(window_mapped, 30s, 100ms)) << program_->out() << program_->err();
    ASSERT_TRUE(kestrun_test::wait_for(
        [&] { return program_->out().find("bandeja StatusNotifier indisponível") != std::string::npos; },
        30s))
        << program_->out();

    // The panel starts after the program (an autostart race at login).
    start_watcher();
    host_ = std::make_unique<kestrun_test::TrayHost>(fake_->address());
    ASSERT_TRUE(host_->wait_for_item(30s)) << program_->out() << program_->err();
    ASSERT_TRUE(host_->activate()) << host_->last_error();

    // The panel restarts: its new watcher knows no item until the program tells it again.
    host_.reset();
    watcher_.reset();
    ASSERT_TRUE(
        kestrun_test::wait_for([&] { return owner_of("org.kde.StatusNotifierWatcher").empty(); }, 15s));
    start_watcher();
    host_ = std::make_unique<kestrun_test::TrayHost>(fake_->address());
    ASSERT_TRUE(host_->wait_for_item(30s)) << program_->out() << program_->err();
    EXPECT_FALSE(program_->wait(0ms).has_value()) << program_->err();
}

TEST_F(TrayAppTest, APrimaryClickOnTheIconShowsTheHiddenWindow)
{
    start_watcher();
    launch_with_tray({ "--hidden" });
    // The item is served on a connection of its own, apart from the application's.
    EXPECT_NE(owner_of(host_->item_name()), owner_of("com.kestrun.CloudSync"));
    EXPECT_NE(owner_of("com.kestrun.CloudSync"), "");
    EXPECT_FALSE(window_mapped());
    ASSERT_TRUE(host_->activate()) << host_->last_error();
    EXPECT_TRUE(kestrun_test::wait_for(window_mapped, 10s, 100ms)) << program_->out() << program_->err();
}

TEST_F(TrayAppTest, ThePauseEntryClickedTwicePausesThenResumesTheService)
{
    start_watcher();
    launch_with_tray({ "--hidden" });
    const int pause = host_->id_of("Pausar sync");
    ASSERT_NE(pause, 0) << host_->last_error();

    ASSERT_TRUE(host_->click(pause)) << host_->last_error();
    EXPECT_TRUE(kestrun_test::wait_for([&] { return !calls_of({ "PauseSync" }).empty(); }, 10s))
        << program_->out();
    // The entry changes once the service's answer is back, a moment after the call reached it.
    const auto entry_reads = [&](const std::string& label) {
        return kestrun_test::wait_for(
            [&] {
                const auto layout = host_->layout();
                return layout && layout->entries.size() > 3 && layout->entries.at(3).label == label;
            },
            10s);
    };
    ASSERT_TRUE(entry_reads("Retomar sync")) << program_->out();

    ASSERT_TRUE(host_->click(pause)) << host_->last_error();
    EXPECT_TRUE(kestrun_test::wait_for([&] { return !calls_of({ "ResumeSync" }).empty(); }, 10s))
        << program_->out();
    EXPECT_TRUE(entry_reads("Pausar sync")) << program_->out();
    EXPECT_EQ(
        calls_of({ "PauseSync", "ResumeSync" }), (std::vector<std::string> { "PauseSync", "ResumeSync" }));
    EXPECT_EQ(host_->layout_updates(2).size(), 2U);
}

TEST_F(TrayAppTest, OpenFolderHandsThePreferredCloudFolderToTheDesktopsFolderOpener)
{
    // A folder opener of our own, made the default for folders in the sandbox's desktop settings.
    const auto opened = root() / "opened.txt";
    const auto opener
        = write_script("record-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
    write_file(data_home() / "applications/recorder.desktop",
        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + opener.string()
            + " %f\nMimeType=inode/directory;\n");
    write_file(config_home() / "mimeapps.list", "[Default Applications]\ninode/directory=recorder.desktop\n");
    std::filesystem::create_directories(home() / "OneDrive");

    start_watcher();
    launch_with_tray({ "--hidden" });
    ASSERT_TRUE(host_->click(host_->id_of("Abrir pasta Kestrun"))) << host_->last_error();
    // The opener's shell creates the file before it writes the line: wait for the whole line.
    ASSERT_TRUE(kestrun_test::wait_for([&] { return kestrun_test::read_file(opened).ends_with('\n'); }, 10s))
        << program_->out();
    EXPECT_EQ(kestrun_test::read_file(opened), (home() / "OneDrive").string() + "\n");
}

TEST_F(TrayAppTest, SairEndsTheProgramWithStatusZeroAndLeavesTheServiceRunning)
{
    start_watcher();
    launch_with_tray({});
    ASSERT_TRUE(kestrun_test::wait_for(window_mapped, 10s, 100ms));
    ASSERT_TRUE(host_->click(host_->id_of("Sair"))) << host_->last_error();
    EXPECT_EQ(program_->wait(10s), std::optional<int>(0)) << program_->out() << program_->err();
    EXPECT_TRUE(kestrun_test::service_answers(fake_->address()));
    EXPECT_TRUE(kestrun_test::wait_for([&] { return host_->registered_items().empty(); }))
        << "the item leaves the bus with the program";
}

} // namespace
