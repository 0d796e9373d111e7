// The conflicts and queue pages against the built service on a private session bus, with a local folder
// standing in for the cloud: a file edited on both sides becomes a card that one click settles, and
// the transfers of a running cycle show in the queue.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

#include "dbus_client.hpp"
#include "page_harness.hpp"
#include "pages/conflicts_page.hpp"
#include "pages/queue_page.hpp"
#include "supervisor.hpp"
#include "support/background.hpp"
#include "support/private_bus.hpp"
#include "support/rclone_remote.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun_cloud_sync::ClientSlot;
using kestrun_cloud_sync::DaemonClient;

namespace {

// The same id goes into config.toml and into every call that names the account, so the service
// finds the account the fixture wrote.
constexpr const char* kAccountId = "22222222-2222-4222-8222-222222222222";

using kestrun_test::set_mtime;

// Runs the real service as a child process on its own session bus and gives the pages a client of
// it through slot_. The account starts disabled, so each test chooses when mirroring begins.
// Start-up goes bus, configuration, service, client; TearDown takes these down in reverse, with
// the windows and pages going first.
class RealServicePagesTest : public kestrun_test::RcloneRemoteTest {
protected:
    void SetUp() override
    {
        RcloneRemoteTest::SetUp();
        set_env("NO_COLOR", "1");
        set_env("QUILLMERE_LOG", "info");
        bus_ = std::make_unique<kestrun_test::PrivateSessionBus>();
        ASSERT_TRUE(bus_->started());
        // The address is exported before start_service, because both the child process and this
        // process's own client look up the session bus through it.
        set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
        // With enabled = false the service has nothing to mirror until mirror_account switches the
        // account on, which leaves room to restart it with other behaviour first.
        write_file(config_home() / "kestrun-cloud-sync/config.toml",
            fmt::format("\n[[accounts]]\nid = \"{}\"\nprovider = \"google_drive\"\nrclone_remote = \"{}\"\n"
                        "label = \"Google Drive\"\nmount_path = \"{}\"\nsync_mode = \"online_only\"\n"
                        "enabled = false\n",
                kAccountId, kRemote, mirror().string()));
        write_file(cloud() / "Docs/plano.txt", "primeira versão");
        // A fixed starting time for the cloud file. The conflict test later sets its edits 600 and
        // 900 seconds after it, so both count as newer whatever the clock says.
        set_mtime(cloud() / "Docs/plano.txt", 1'700'000'000);
        start_service();
    }

    // The service and a client of it; the rclone stand-in's behaviour is read from the environment the
    // service starts with.
    void start_service()
    {
        service_ = std::make_unique<kestrun_test::BackgroundProcess>(
            std::vector<std::string> { KESTRUN_DAEMON_BIN, "serve" }, root() / "service.out",
            root() / "service.err");
        // The process being up is not enough: connecting makes sense once its interface answers on
        // the bus. A failed assertion here leaves only this helper, so a caller must check
        // HasFatalFailure to stop as well.
        ASSERT_TRUE(kestrun_test::wait_for([] { return kestrun_cloud_sync::interface_ready(); }, 30s))
            << service_->out() << service_->err();
        auto proxy = DaemonClient::connect_proxy();
        ASSERT_TRUE(proxy) << proxy.error().message();
        client_ = std::make_shared<const DaemonClient>(std::move(*proxy));
        // The pages are built on slot_ and not on client_, so the client has to be placed there
        // before a page refreshes.
        slot_.replace(client_);
    }

    void TearDown() override
    {
        // The windows go first and the loop then runs briefly, so that work still queued for the
        // widgets is handled while the page objects and the client exist.
        for (GtkWindow* window : windows_)
            gtk_window_destroy(window);
        page_test::pump_for(50ms);
        conflicts_.reset();
        queue_.reset();
        slot_.replace(nullptr);
        client_.reset();
        kestrun_cloud_sync::supervisor::reclaim_bus();
        // The output is read through service_, so it has to be printed before the reset below.
        if (HasFailure() && service_)
            std::cerr << "--- service ---\n" << service_->out() << service_->err();
        service_.reset();
        bus_.reset();
        RcloneRemoteTest::TearDown();
    }

    [[nodiscard]] fs::path mirror() const { return home() / "GoogleDrive"; }

    // Ends the service and starts it again with the stand-in behaving as given.
    void restart_service_with(const kestrun_test::RcloneWrapperBehaviour& behaviour)
    {
        // The slot and client_ each hold the client, so both are emptied before the service is
        // ended and the bus connection is given up.
        slot_.replace(nullptr);
        client_.reset();
        service_.reset();
        kestrun_cloud_sync::supervisor::reclaim_bus();
        set_wrapper_behaviour(behaviour);
        start_service();
    }

    // Switches the account on and waits for its first full download to end.
    void mirror_account()
    {
        const auto enabled = client_->set_account_enabled(kAccountId, true);
        ASSERT_TRUE(enabled) << enabled.error().message();
        ASSERT_TRUE(kestrun_test::wait_for(
            [&] {
                // A failed call counts as not yet. A recorded sync time alone would not do, as
                // another cycle may already be running, so the phase must have left scanning and
                // syncing and the file must be on disk.
                const auto progress = client_->sync_progress();
                return progress && progress->size() == 1 && !progress->front().last_sync_at.empty()
                    && progress->front().phase != "syncing" && progress->front().phase != "scanning"
                    && fs::exists(mirror() / "Docs/plano.txt");
            },
            60s, 200ms))
            << service_->out();
    }

    // One cycle now: StartMirror prepares the mirror again and starts a cycle in the background.
    void run_cycle() const
    {
        // Success here means only that the cycle was started; the tests wait for its effects on
        // the page.
        const auto started = client_->proxy().call_empty("StartMirror", g_variant_new("(s)", kAccountId));
        ASSERT_TRUE(started) << started.error().message();
    }

    std::unique_ptr<kestrun_test::PrivateSessionBus> bus_;
    std::unique_ptr<kestrun_test::BackgroundProcess> service_;
    std::shared_ptr<const DaemonClient> client_;
    ClientSlot slot_;
    std::unique_ptr<kestrun_cloud_sync::pages::ConflictsPage> conflicts_;
    std::unique_ptr<kestrun_cloud_sync::pages::QueuePage> queue_;
    // Borrowed pointers: GTK keeps a top-level window alive until gtk_window_destroy, which
    // TearDown calls for each one.
    std::vector<GtkWindow*> windows_;
};

} // namespace

TEST_F(RealServicePagesTest, AFileEditedOnBothSidesIsSettledFromItsCard)
{
    // The first download gives both sides the same version, so that the two edits below are
    // changes from a common start.
    mirror_account();
    write_file(mirror() / "Docs/plano.txt", "editado neste PC");
    // The two edits differ in time (600 against 900 seconds after the first version) and in length
    // (16 against 32 bytes), so they cannot be taken for the same file.
    set_mtime(mirror() / "Docs/plano.txt", 1'700'000'600);
    write_file(cloud() / "Docs/plano.txt", "editado na nuvem, bem mais longo");
    set_mtime(cloud() / "Docs/plano.txt", 1'700'000'900);
    run_cycle();

    conflicts_ = std::make_unique<kestrun_cloud_sync::pages::ConflictsPage>(slot_);
    GtkWidget* page = conflicts_->widget();
    windows_.push_back(page_test::show_in_window(page, "conflitos reais", 780, 640));
    // The window's 2-second refresh, sped up.
    auto last = std::chrono::steady_clock::now();
    // The page is asked again at most every 500 ms, while the loop keeps running in between so
    // that answers can reach the widgets.
    const bool shown = page_test::pump_until(
        [&] {
            if (std::chrono::steady_clock::now() - last > 500ms) {
                conflicts_->refresh();
                last = std::chrono::steady_clock::now();
            }
            return page_test::has_label(page, "1 conflito(s) aberto(s)");
        },
        60s);
    ASSERT_TRUE(shown) << testing::PrintToString(page_test::label_texts(page)) << service_->out();
    EXPECT_TRUE(page_test::has_label(page, "plano.txt"));
    EXPECT_TRUE(page_test::has_label(page, "Arquivo disponível"));
    // Only the start of the subtitle is compared; what follows the # is left open.
    const auto subtitle_found = [&] {
        for (const auto& text : page_test::label_texts(page))
            if (text.starts_with("Google Drive · Docs · #"))
                return true;
        return false;
    };
    EXPECT_TRUE(subtitle_found()) << testing::PrintToString(page_test::label_texts(page));

    // With no such button, at(0) throws and the test fails here instead of clicking an invalid
    // pointer.
    page_test::click(page_test::buttons_labelled(page, "Manter ambos").at(0));
    // No refresh is called in this wait: the page has to update its count by itself after the
    // click.
    ASSERT_TRUE(
        page_test::pump_until([&] { return page_test::has_label(page, "0 conflito(s) aberto(s)"); }, 30s))
        << testing::PrintToString(page_test::label_texts(page)) << service_->out();
    // The service is asked directly too, so a count changed only on the page would not pass.
    const auto open = client_->conflicts();
    ASSERT_TRUE(open) << open.error().message();
    EXPECT_TRUE(open->empty());
    // Both versions stay in the folder.
    std::set<std::string> contents;
    // Contents are compared and not file names, so the test does not depend on how the second copy
    // is named. The first version, \"primeira versão\", must be gone.
    for (const auto& entry : fs::directory_iterator(mirror() / "Docs"))
        contents.insert(kestrun_test::read_file(entry.path()));
    EXPECT_EQ(contents, (std::set<std::string> { "editado na nuvem, bem mais longo", "editado neste PC" }));
}

TEST_F(RealServicePagesTest, TheQueueShowsTheTransfersOfARunningCycle)
{
    // Each single-file transfer takes a while, so the cycle can be seen at work.
    restart_service_with({ .when_arg = "copyto", .sleep_secs = 3 });
    // An assertion that fails inside the restart returns from that helper only, so the test has to
    // stop itself here.
    ASSERT_FALSE(HasFatalFailure());
    mirror_account();
    for (const char* name : { "novo-1.txt", "novo-2.txt", "novo-3.txt", "novo-4.txt" })
        write_file(mirror() / "Fotos" / name, std::string("conteúdo de ") + name);
    run_cycle();

    queue_ = std::make_unique<kestrun_cloud_sync::pages::QueuePage>(slot_);
    GtkWidget* page = queue_->widget();
    windows_.push_back(page_test::show_in_window(page, "fila real", 780, 560));
    // Counts labels and not occurrences: a label holding the text twice still adds one.
    const auto labels_with = [&](const std::string& part) {
        std::size_t found = 0;
        for (const auto& text : page_test::label_texts(page))
            found += text.find(part) != std::string::npos ? 1 : 0;
        return found;
    };
    auto last = std::chrono::steady_clock::now();
    // Both waits below share last, so the 300 ms spacing between refreshes carries over from one
    // to the other.
    const auto refreshing = [&](const std::function<bool()>& done) {
        return page_test::pump_until(
            [&] {
                if (std::chrono::steady_clock::now() - last > 300ms) {
                    queue_->refresh();
                    last = std::chrono::steady_clock::now();
                }
                return done();
            },
            60s);
    };
    const bool running
        = refreshing([&] { return labels_with("Google Drive · Fotos · Enviar · Em andamento") > 0; });
    // Copied while a transfer is under way, since the page will show other texts by the time the
    // second wait ends.
    std::vector<std::string> seen = page_test::label_texts(page);
    // Exactly four, one for each file written above; a finished row for only some of them keeps
    // the wait going.
    const bool settled
        = refreshing([&] { return labels_with("Google Drive · Fotos · Enviar · Atualizado") == 4; });
    ASSERT_TRUE(running) << testing::PrintToString(page_test::label_texts(page)) << service_->out();
    // Either the first or the last name will do, so the check does not rest on the order in which
    // the files are taken.
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), "novo-1.txt") != seen.end()
        || std::find(seen.begin(), seen.end(), "novo-4.txt") != seen.end())
        << testing::PrintToString(seen);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& text) {
        return text.find(" em andamento · ") != std::string::npos;
    })) << testing::PrintToString(seen);
    EXPECT_TRUE(settled) << testing::PrintToString(page_test::label_texts(page)) << service_->out();
    // The page's word is checked against the folder that stands for the cloud.
    EXPECT_TRUE(fs::exists(cloud() / "Fotos/novo-4.txt"));
}
