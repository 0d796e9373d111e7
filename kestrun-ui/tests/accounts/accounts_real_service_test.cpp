// The accounts page against the built service on a private session bus, with a local folder standing
// in for the cloud: switching an account on from its card runs the first download.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbus_client.hpp"
#include "kestrun/core/config.hpp"
#include "kestrun/core/paths.hpp"
#include "page_probe.hpp"
#include "pages/accounts_page.hpp"
#include "supervisor.hpp"
#include "support/background.hpp"
#include "support/private_bus.hpp"
#include "support/rclone_remote.hpp"

namespace fs = std::filesystem;
using kestrun_cloud_sync::ClientSlot;
using kestrun_cloud_sync::DaemonClient;
using kestrun_cloud_sync::pages::AccountsPage;
using namespace kestrun_test::pages;
using namespace std::chrono_literals;

namespace {

// A fixture prepares one disabled account and two cloud files, and the single test flips that
// account's switch, then waits until the files on disk, the card's text and its progress bar
// agree. The page lives in the test process and the service in a child process, so they meet
// through the private bus and the folders under the test's root. Widgets are driven by pumping the
// main loop in this thread, while waits that involve no widget use wait_for. The helpers look
// widgets up from the current first card, so no check relies on a card surviving a refresh.
constexpr const char* kAccountId = "22222222-2222-4222-8222-222222222222";

class AccountsRealServiceTest : public kestrun_test::RcloneRemoteTest {
protected:
    void SetUp() override
    {
        RcloneRemoteTest::SetUp();
        set_env("NO_COLOR", "1");
        bus_ = std::make_unique<kestrun_test::PrivateSessionBus>();
        ASSERT_TRUE(bus_->started());
        // Must be set before the service is started, because the child inherits this environment
        // and has to reach the same bus as the page.
        set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
        // The account starts with enabled = false, so a download can only follow from the test
        // turning the switch on.
        write_file(config_home() / "kestrun-cloud-sync/config.toml",
            fmt::format("\n[[accounts]]\nid = \"{}\"\nprovider = \"google_drive\"\nrclone_remote = \"{}\"\n"
                        "label = \"Drive de teste\"\nmount_path = \"{}\"\nsync_mode = \"online_only\"\n"
                        "enabled = false\n",
                kAccountId, kRemote, (home() / "GoogleDrive").string()));
        write_file(cloud() / "Docs/a.txt", "conteúdo");
        write_file(cloud() / "raiz.txt", "na raiz");
    }

    void TearDown() override
    {
        // The page goes before its window, and the short pump lets GTK finish pending work while
        // the bus still exists.
        page_.reset();
        if (window_ != nullptr)
            gtk_window_destroy(window_);
        pump_for(50ms);
        kestrun_cloud_sync::supervisor::reclaim_bus();
        // Printed before the reset below; service_ is null when SetUp failed before the test body
        // ran.
        if (HasFailure() && service_)
            std::cerr << "--- service output ---\n" << service_->out() << service_->err();
        service_.reset();
        bus_.reset();
        RcloneRemoteTest::TearDown();
    }

    std::unique_ptr<kestrun_test::PrivateSessionBus> bus_;
    std::unique_ptr<kestrun_test::BackgroundProcess> service_;
    std::unique_ptr<AccountsPage> page_;
    GtkWindow* window_ = nullptr;
};

GtkWidget* first_row(const AccountsPage& page)
{
    return gtk_widget_get_first_child(GTK_WIDGET(page.account_list()));
}

std::string subtitle_of(GtkWidget* row)
{
    // Relies on the card's layout: the subtitle must be the widget right after the title, and the
    // row must not be null.
    GtkWidget* title = find_first(
        row, [](GtkWidget* w) { return gtk_widget_has_css_class(w, "quillmere-account-title") == TRUE; });
    return text_of(GTK_LABEL(gtk_widget_get_next_sibling(title)));
}

GtkProgressBar* bar_of(GtkWidget* row)
{
    return GTK_PROGRESS_BAR(find_first(row, [](GtkWidget* w) { return GTK_IS_PROGRESS_BAR(w); }));
}

} // namespace

TEST_F(AccountsRealServiceTest, SwitchingAnAccountOnDownloadsItAndTheCardShowsItDone)
{
    service_ = std::make_unique<kestrun_test::BackgroundProcess>(
        std::vector<std::string> { KESTRUN_DAEMON_BIN, "serve" }, root() / "service.out",
        root() / "service.err");
    ASSERT_TRUE(kestrun_test::wait_for([] { return kestrun_cloud_sync::interface_ready(); }, 30s));
    auto proxy = DaemonClient::connect_proxy();
    ASSERT_TRUE(proxy) << proxy.error().message();
    const ClientSlot slot(std::make_shared<const DaemonClient>(std::move(*proxy)));

    page_ = std::make_unique<AccountsPage>(slot, [] {});
    window_ = GTK_WINDOW(gtk_window_new());
    gtk_window_set_child(window_, page_->widget());
    gtk_window_present(window_);
    // Fatal on timeout, since the next line reads a card that must exist by then.
    ASSERT_TRUE(pump_until([&] { return text_of(page_->count_line()) == "1 conta(s)"; }));
    ASSERT_EQ(subtitle_of(first_row(*page_)), "Somente nuvem — ative Manter no PC");

    GtkWidget* toggle = find_first(first_row(*page_), [](GtkWidget* w) { return GTK_IS_SWITCH(w); });
    gtk_switch_set_active(GTK_SWITCH(toggle), TRUE);

    // The window's timer refreshes the page every 2 s; here the test does it more often.
    auto last = std::chrono::steady_clock::now();
    const bool done = pump_until(
        [&] {
            // The condition is polled often, so this caps refreshes at about two a second, at most
            // 180 in the 90 s limit.
            if (std::chrono::steady_clock::now() - last > 500ms) {
                last = std::chrono::steady_clock::now();
                page_->refresh();
            }
            GtkWidget* row = first_row(*page_);
            // The null check comes first so that the card helpers never receive an empty list's
            // row.
            return row != nullptr && fs::exists(home() / "GoogleDrive/Docs/a.txt")
                && fs::exists(home() / "GoogleDrive/raiz.txt")
                && subtitle_of(row) == "Em dia · todas as pastas" && text_of(bar_of(row)) == "ok";
        },
        90s);
    ASSERT_TRUE(done) << text_of(page_->count_line()) << " / "
                      << (first_row(*page_) ? subtitle_of(first_row(*page_)) : "no card");
    EXPECT_EQ(kestrun_test::read_file(home() / "GoogleDrive/Docs/a.txt"), "conteúdo");
    GtkWidget* row = first_row(*page_);
    EXPECT_TRUE(
        gtk_switch_get_active(GTK_SWITCH(find_first(row, [](GtkWidget* w) { return GTK_IS_SWITCH(w); }))));
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar_of(row)), 1.0);
    EXPECT_EQ(text_of(page_->count_line()), "1 conta(s)");
    // The service recorded the first download as done.
    EXPECT_TRUE(kestrun_test::wait_for(
        [&] {
            // Loaded afresh on each attempt because another process writes it; a failed load
            // counts as not done yet and is retried.
            const auto config = kestrun_core::AppConfig::load(*kestrun_core::AppPaths::resolve());
            return config && config->accounts.size() == 1U && config->accounts[0].initial_mirror_done;
        },
        30s));
}
