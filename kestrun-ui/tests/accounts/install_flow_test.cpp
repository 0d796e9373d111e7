// A first run on a computer without rclone: the service starts without it, the components box installs
// it (a fake pkexec and apt-get that put a stand-in rclone on PATH), and the next sync works without the
// user restarting anything. The built service on a private session bus, the page in this process.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dbus_client.hpp"
#include "page_probe.hpp"
#include "pages/accounts_page.hpp"
#include "supervisor.hpp"
#include "support/private_bus.hpp"
#include "support/rclone_remote.hpp"
#include "window/engine_keeper.hpp"

namespace fs = std::filesystem;
namespace rd = kestrun_core::runtime_deps;
using kestrun_cloud_sync::ClientSlot;
using kestrun_cloud_sync::DaemonClient;
using kestrun_cloud_sync::EngineKeeper;
using kestrun_cloud_sync::pages::AccountsPage;
using namespace kestrun_test::pages;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAccountId = "44444444-4444-4444-8444-444444444444";
constexpr const char* kUbuntu = "NAME=Ubuntu\nID=ubuntu\nPRETTY_NAME=\"Ubuntu 24.04 LTS\"\n";

class InstallFlowTest : public kestrun_test::RcloneRemoteTest {
protected:
    void SetUp() override
    {
        RcloneRemoteTest::SetUp();
        set_env("NO_COLOR", "1");
        bus_ = std::make_unique<kestrun_test::PrivateSessionBus>();
        ASSERT_TRUE(bus_->started());
        set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
        // The service program where the desktop program looks for it in a bundle.
        fs::create_directories(root() / "bundle/usr/bin");
        fs::create_symlink(KESTRUN_DAEMON_BIN, root() / "bundle/usr/bin/kestrun-cloud-syncd");
        set_env("QUILLMERE_DIR", (root() / "bundle").string());
        set_env("RCLONE_PATH", std::nullopt);

        // Every program of the system but rclone: this computer has none yet.
        fs::create_directories(tools());
        fs::create_directories(user_bin());
        for (const char* dir : { "/usr/bin", "/bin" }) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(dir, error)) {
                const fs::path name = entry.path().filename();
                if (name != "rclone" && !fs::exists(fs::symlink_status(tools() / name)))
                    fs::create_symlink(entry.path(), tools() / name);
            }
        }
        set_env("PATH", user_bin().string() + ":" + tools().string());

        // The system folders pkexec and the package manager come from.
        setting_.os_release = root() / "os-release";
        write_file(setting_.os_release, kUbuntu);
        setting_.system_dirs = { system_dir() };
        program(system_dir(), "pkexec", "exec \"$@\"\n");
        program(system_dir(), "fusermount3", "exit 0\n");
        // "Installs" rclone as a package would: a program on the user's PATH, here the recording
        // stand-in for the real one.
        program(system_dir(), "apt-get",
            fmt::format("[ \"$1\" = install ] && ln -s '{}' '{}'\nexit 0\n", wrapper().string(),
                (user_bin() / "rclone").string()));

        write_file(config_home() / "kestrun-cloud-sync/config.toml",
            fmt::format(
                "mirror_interval_secs = 3600\n\n[[accounts]]\nid = \"{}\"\nprovider = \"google_drive\"\n"
                "rclone_remote = \"{}\"\nlabel = \"Drive de teste\"\nmount_path = \"{}\"\n"
                "sync_mode = \"online_only\"\nenabled = false\n",
                kAccountId, kRemote, (home() / "GoogleDrive").string()));
        write_file(cloud() / "Docs/a.txt", "conteúdo");
    }

    void TearDown() override
    {
        page_.reset();
        keeper_.reset();
        if (window_ != nullptr)
            gtk_window_destroy(window_);
        pump_for(50ms);
        kestrun_cloud_sync::supervisor::reclaim_bus();
        const auto log = kestrun_cloud_sync::supervisor::daemon_log_path();
        if (HasFailure() && log && fs::exists(*log))
            std::cerr << "--- service log ---\n" << kestrun_test::read_file(*log);
        bus_.reset();
        RcloneRemoteTest::TearDown();
    }

    [[nodiscard]] fs::path tools() const { return root() / "tools"; }
    [[nodiscard]] fs::path user_bin() const { return root() / "user-bin"; }
    [[nodiscard]] fs::path system_dir() const { return root() / "system"; }

    void program(const fs::path& dir, const std::string& name, const std::string& body)
    {
        write_file(dir / name, "#!/bin/sh\n" + body);
        fs::permissions(dir / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }

    // Runs the main loop, refreshing the page as the window's 2 s timer does (more often here).
    bool refresh_until(const std::function<bool()>& done, std::chrono::seconds limit)
    {
        auto last = std::chrono::steady_clock::now();
        return pump_until(
            [&] {
                if (std::chrono::steady_clock::now() - last > 500ms) {
                    last = std::chrono::steady_clock::now();
                    page_->refresh();
                }
                return done();
            },
            limit);
    }

    rd::SystemSetting setting_;
    std::unique_ptr<kestrun_test::PrivateSessionBus> bus_;
    std::shared_ptr<EngineKeeper> keeper_;
    std::unique_ptr<AccountsPage> page_;
    GtkWindow* window_ = nullptr;
    std::vector<std::string> notices_;
};

GtkWidget* first_row(const AccountsPage& page)
{
    return gtk_widget_get_first_child(GTK_WIDGET(page.account_list()));
}

std::string subtitle_of(GtkWidget* row)
{
    GtkWidget* title = find_first(
        row, [](GtkWidget* w) { return gtk_widget_has_css_class(w, "quillmere-account-title") == TRUE; });
    return text_of(GTK_LABEL(gtk_widget_get_next_sibling(title)));
}

} // namespace

TEST_F(InstallFlowTest, InstallingRcloneFromTheBoxMakesTheNextSyncWorkWithoutARestartByHand)
{
    // The service starts while rclone is missing, as on a first run.
    auto connected = DaemonClient::connect();
    ASSERT_TRUE(connected) << connected.error().message();
    const ClientSlot slot(std::make_shared<const DaemonClient>(std::move(*connected)));
    const auto before = slot.current();
    const auto listed = before->list_root_folders(kAccountId);
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().message().find("rclone"), std::string::npos) << listed.error().message();

    window_ = GTK_WINDOW(gtk_window_new());
    page_ = std::make_unique<AccountsPage>(
        slot, [] {}, kestrun_cloud_sync::pages::AccountsPageOptions { .system = setting_ });
    // The window's own keeper of the service, as the main window builds it.
    keeper_ = EngineKeeper::create(slot, page_->widget(),
        { .notice = [this](const std::string& text, kestrun_cloud_sync::NoticeTone,
                        std::optional<unsigned>) { notices_.push_back(text); },
            .connected = [this] { page_->refresh(); },
            .lost = [this] { page_->mark_unknown(); } });
    gtk_window_set_child(window_, page_->widget());
    gtk_window_present(window_);
    const auto& box = page_->setup_box();
    ASSERT_TRUE(pump_until([&] { return text_of(page_->count_line()) == "1 conta(s)"; }));
    ASSERT_TRUE(shown(box.widget()));
    EXPECT_EQ(text_of(box.status_label()), "Falta instalar: rclone.");

    click(GTK_WIDGET(box.install_button()));
    ASSERT_TRUE(pump_until([&] { return sensitive(GTK_WIDGET(box.install_button())); }, 30s));
    EXPECT_EQ(text_of(box.progress()), "Concluído") << text_of(box.hint_label());
    ASSERT_TRUE(fs::exists(user_bin() / "rclone"));

    // The window sees rclone and replaces the service, saying so; nobody restarts anything by hand.
    ASSERT_TRUE(refresh_until([&] { return slot.current() != before; }, 90s))
        << (notices_.empty() ? std::string("no notice") : notices_.back());
    ASSERT_GE(notices_.size(), 2U);
    EXPECT_EQ(notices_[0], "O rclone foi instalado — reiniciando o motor do Quillmere…");
    EXPECT_EQ(notices_.back(), "O rclone foi instalado — motor reiniciado; já está valendo.");
    EXPECT_FALSE(shown(box.widget()));

    // The sync works: the first download runs through the rclone just placed on PATH.
    ASSERT_TRUE(refresh_until([&] { return first_row(*page_) != nullptr; }, 30s));
    GtkWidget* toggle = find_first(first_row(*page_), [](GtkWidget* w) { return GTK_IS_SWITCH(w); });
    ASSERT_NE(toggle, nullptr);
    ASSERT_TRUE(refresh_until([&] { return sensitive(toggle); }, 30s));
    gtk_switch_set_active(GTK_SWITCH(toggle), TRUE);
    const bool synced = refresh_until(
        [&] {
            GtkWidget* row = first_row(*page_);
            return row != nullptr && fs::exists(home() / "GoogleDrive/Docs/a.txt")
                && subtitle_of(row) == "Em dia · todas as pastas";
        },
        120s);
    ASSERT_TRUE(synced) << text_of(page_->status_line()) << " / "
                        << (first_row(*page_) ? subtitle_of(first_row(*page_)) : "no card");
    EXPECT_EQ(kestrun_test::read_file(home() / "GoogleDrive/Docs/a.txt"), "conteúdo");
    EXPECT_FALSE(recorded_calls().empty());
    EXPECT_EQ(text_of(page_->status_line()), "");
}
