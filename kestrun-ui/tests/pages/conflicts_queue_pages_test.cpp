// The conflicts and queue pages with the scripted fake service: what they show from its records, what
// their buttons send, and how they behave while the service is slow or away.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dbus_client.hpp"
#include "page_harness.hpp"
#include "pages/conflicts_page.hpp"
#include "pages/queue_page.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

using namespace std::chrono_literals;
using kestrun_cloud_sync::ClientSlot;
using kestrun_cloud_sync::DaemonClient;
using nlohmann::json;

namespace {

// Builds one record as the service lists it. For a missing copy only the readable fields change,
// to "ausente" and "—", while the sizes in bytes stay at 1536 and 2048; a page that used the raw
// numbers would show a size for a file that is not there. The creation time is fixed so that tests
// can match its formatted text.
json conflict_record(std::int64_t id, const std::string& path, bool local_exists, bool remote_exists)
{
    return {
        { "id", id },
        { "account_id", "acc-1" },
        { "account_label", "Drive & Cia" },
        { "relative_path", path },
        { "local_copy", "/tmp/nao-existe/" + std::to_string(id) + ".local" },
        { "remote_copy", "/tmp/nao-existe/" + std::to_string(id) + ".remote" },
        { "created_at", "2026-12-14T17:23:53+00:00" },
        { "resolved", false },
        { "local_exists", local_exists },
        { "local_size", 1536 },
        { "local_size_human", local_exists ? "1.5 KiB" : "ausente" },
        { "local_mtime", local_exists ? "14/12/2026 10:00" : "—" },
        { "remote_exists", remote_exists },
        { "remote_size", 2048 },
        { "remote_size_human", remote_exists ? "2.0 KiB" : "ausente" },
        { "remote_mtime", remote_exists ? "14/12/2026 11:30" : "—" },
    };
}

// Builds the progress of one account. The counts agree with each other, 1 of 4 files and 10 of 40
// bytes being 25 percent, and the id is derived from the label, so accounts in one reply need
// different labels. Both queue and recent take arrays of item().
json progress_record(
    const std::string& label, const std::string& phase, const json& queue, const json& recent)
{
    return {
        { "account_id", label + "-id" },
        { "account_label", label },
        { "phase", phase },
        { "current_file", "" },
        { "files_done", 1 },
        { "files_total", 4 },
        { "bytes_done", 10 },
        { "bytes_total", 40 },
        { "percent", 25.0 },
        { "message", "Sincronizando" },
        { "queue", queue },
        { "recent", recent },
        { "last_sync_at", "2025-03-01T14:05:09Z" },
    };
}

// The same shape serves waiting and finished files; only the state and the array that holds it
// tell them apart.
json item(const std::string& path, const std::string& action, const std::string& state)
{
    return { { "path", path }, { "action", action }, { "state", state } };
}

// Runs real pages against a scripted service. A test calls serve() first, then shows a page, and
// lets the main loop run through the page_test helpers, since the answers reach the page only
// while it is pumped.
class PagesTest : public kestrun_test::SandboxTest {
protected:
    void TearDown() override
    {
        // Windows go first, then the loop runs briefly so that work left over from closing them
        // finishes while the page objects still exist. The fake service goes after the pages that
        // call it.
        for (GtkWindow* window : windows_)
            gtk_window_destroy(window);
        page_test::pump_for(50ms);
        conflicts_.reset();
        queue_.reset();
        fake_.reset();
        SandboxTest::TearDown();
    }

    // Starts a fake with the given script and points slot_ at it. It may be called again with a
    // page on show: the new fake is built before the old one is destroyed, hence a numbered
    // directory for each, and the page uses the new client from its next refresh. An ASSERT that
    // fails in here ends only this helper, not the test.
    void serve(const json& members)
    {
        // Each fake keeps its own call log.
        fake_ = std::make_unique<kestrun_test::FakeService>(
            root() / ("fake-" + std::to_string(++fakes_)), json { { "members", members } }.dump());
        ASSERT_TRUE(fake_->started());
        // The address must be set before connect_proxy(), which is given no address of its own.
        set_env("DBUS_SESSION_BUS_ADDRESS", fake_->address());
        auto proxy = DaemonClient::connect_proxy();
        ASSERT_TRUE(proxy) << proxy.error().message();
        slot_.replace(std::make_shared<const DaemonClient>(std::move(*proxy)));
    }

    // Returns the arguments of each call to one member, in the order logged. Only the current fake
    // is read, so counts start again from zero after every serve().
    [[nodiscard]] std::vector<json> calls(const std::string& member) const
    {
        std::vector<json> found;
        for (const auto& line : fake_->calls()) {
            auto call = json::parse(line);
            if (call["member"] == member)
                found.push_back(call["args"]);
        }
        return found;
    }

    // The page is kept in the fixture so that tests can call refresh() on it. The title matters
    // for screenshots, which find the window by it.
    GtkWidget* show_conflicts(const std::string& title = "conflitos")
    {
        conflicts_ = std::make_unique<kestrun_cloud_sync::pages::ConflictsPage>(slot_);
        windows_.push_back(page_test::show_in_window(conflicts_->widget(), title, 780, 640));
        return conflicts_->widget();
    }

    GtkWidget* show_queue(const std::string& title = "fila")
    {
        queue_ = std::make_unique<kestrun_cloud_sync::pages::QueuePage>(slot_);
        windows_.push_back(page_test::show_in_window(queue_->widget(), title, 780, 560));
        return queue_->widget();
    }

    // Pumps the main loop while it waits; a plain sleep would keep the answer from ever being
    // shown.
    bool wait_label(GtkWidget* page, const std::string& text, std::chrono::milliseconds timeout = 10s)
    {
        return page_test::pump_until([&] { return page_test::has_label(page, text); }, timeout);
    }

    // Declared before the pages, which are built on it, so that it is destroyed after them.
    ClientSlot slot_;
    std::unique_ptr<kestrun_test::FakeService> fake_;
    int fakes_ = 0;
    std::unique_ptr<kestrun_cloud_sync::pages::ConflictsPage> conflicts_;
    std::unique_ptr<kestrun_cloud_sync::pages::QueuePage> queue_;
    // TearDown destroys every window listed here, so a test that closes one itself must also
    // remove it from the list.
    std::vector<GtkWindow*> windows_;
};

} // namespace

TEST_F(PagesTest, ConflictCardsShowBothCopiesWithNamesAsTheyAre)
{
    // The first path has a backslash and characters that are special in markup. The card must
    // split it into the folder "Docs" and the name "R&D <v2>.txt", shown literally. The second has
    // no folder, so its subtitle goes straight from the account to the number.
    const json records = json::array({ conflict_record(9, "Docs\\R&D <v2>.txt", true, false),
        conflict_record(4, "topo.txt", true, true) });
    serve({ { "ListConflicts", { { "reply", records.dump() } } } });
    GtkWidget* page = show_conflicts();
    ASSERT_TRUE(wait_label(page, "2 conflito(s) aberto(s)"))
        << testing::PrintToString(page_test::label_texts(page));

    // Several texts are derived: "2026-12-14T17:23:53+00:00" becomes "14/12/2026 17:23", and
    // "Tamanho: ausente" comes from the missing cloud copy of #9.
    for (const char* text :
        { "R&D <v2>.txt", "Drive & Cia · Docs · #9", "Drive & Cia · #4", "Detectado em 14/12/2026 17:23",
            "Cópia ausente neste momento", "Tamanho: ausente", "Modificado: —", "Tamanho: 2.0 KiB",
            "Arquivo disponível", "Neste computador", "Online (nuvem)" })
        EXPECT_TRUE(page_test::has_label(page, text)) << text;
    // The missing cloud copy of #9 cannot be opened; every other copy can.
    const auto open_remote = page_test::buttons_labelled(page, "Abrir online");
    // Buttons are found in card order, so index 0 belongs to #9 and index 1 to #4, and both must
    // exist before they are indexed.
    ASSERT_EQ(open_remote.size(), 2U);
    EXPECT_FALSE(gtk_widget_get_sensitive(open_remote[0]));
    EXPECT_TRUE(gtk_widget_get_sensitive(open_remote[1]));
    EXPECT_TRUE(gtk_widget_get_sensitive(page_test::buttons_labelled(page, "Abrir local").at(0)));
    EXPECT_TRUE(gtk_widget_has_css_class(
        page_test::buttons_labelled(page, "Manter local").at(0), "suggested-action"));
}

// Each choice gets a fresh service and page. The list is asked for at least three times per row:
// when the page opens, by the explicit refresh, and after the answer.
TEST_F(PagesTest, EachButtonSendsItsChoiceOnceAndStaysInsensitiveUntilTheAnswer)
{
    struct Row {
        const char* label;
        const char* choice;
    };
    for (const auto& row : { Row { "Manter local", "local" }, Row { "Manter remoto", "remote" },
             Row { "Manter ambos", "both" } }) {
        SCOPED_TRACE(row.label);
        // The 700 ms delay keeps the answer out while the 300 ms of pumping below lets the calls
        // reach the fake, so the checks in between see the waiting state.
        serve({ { "ListConflicts",
                    { { "reply", json::array({ conflict_record(7, "a.txt", true, true) }).dump() } } },
            { "ResolveConflict", { { "delay_ms", 700 } } } });
        GtkWidget* page = show_conflicts();
        ASSERT_TRUE(wait_label(page, "1 conflito(s) aberto(s)"));
        GtkWidget* button = page_test::buttons_labelled(page, row.label).at(0);
        page_test::click(button);
        // No main loop runs between the two clicks, so the page must block the second one at once
        // and not when the answer comes.
        page_test::click(button);
        // A refresh meanwhile keeps the card, and its buttons stay insensitive while the answer is out.
        conflicts_->refresh();
        page_test::pump_for(300ms);
        EXPECT_EQ(calls("ResolveConflict").size(), 1U);
        for (const auto& label : { "Manter local", "Manter remoto", "Manter ambos" })
            EXPECT_FALSE(gtk_widget_get_sensitive(page_test::buttons_labelled(page, label).at(0))) << label;
        // A third click, now on the card as it stands after the refresh, must not get through
        // either.
        for (GtkWidget* again : page_test::buttons_labelled(page, row.label))
            page_test::click(again);

        // The button is looked up again on each try, because a refresh may have replaced the card
        // and left the earlier pointer stale.
        ASSERT_TRUE(page_test::pump_until(
            [&] {
                return gtk_widget_get_sensitive(page_test::buttons_labelled(page, row.label).at(0)) == TRUE;
            },
            10s));
        // Three clicks on the same choice leave one call, for "Manter local" with the arguments
        // [7, "local"].
        EXPECT_EQ(calls("ResolveConflict"), (std::vector<json> { json { 7, row.choice } }));
        // The answer brings a refresh of its own.
        EXPECT_TRUE(page_test::pump_until([&] { return calls("ListConflicts").size() >= 3; }, 10s));
        // Closed before the next row replaces the page, and taken off the list so that TearDown
        // does not destroy it twice.
        gtk_window_destroy(windows_.back());
        windows_.pop_back();
    }
}

TEST_F(PagesTest, AFailedResolutionIsLoggedShownAndFollowedByARefresh)
{
    kestrun_test::LogCapture log(root() / "log.txt", "warn");
    // The delay on the list holds back the refresh that follows the failure. The error text would
    // otherwise be replaced by the count before the wait could see it.
    serve({ { "ListConflicts",
                { { "delay_ms", 300 },
                    { "reply", json::array({ conflict_record(7, "a.txt", true, true) }).dump() } } },
        { "ResolveConflict",
            { { "error",
                { { "name", "org.freedesktop.DBus.Error.Failed" },
                    { "message", "conflito já resolvido" } } } } } });
    GtkWidget* page = show_conflicts();
    ASSERT_TRUE(wait_label(page, "1 conflito(s) aberto(s)"));
    // Counted before the click, so that any later growth comes from the refresh after the failure.
    const auto listed = calls("ListConflicts").size();
    page_test::click(page_test::buttons_labelled(page, "Manter ambos").at(0));
    ASSERT_TRUE(wait_label(page, "Erro: conflito já resolvido"))
        << testing::PrintToString(page_test::label_texts(page));
    ASSERT_TRUE(wait_label(page, "1 conflito(s) aberto(s)"))
        << "the refresh that follows shows the count again";
    EXPECT_GT(calls("ListConflicts").size(), listed);
    EXPECT_NE(log.text().find("resolve conflict"), std::string::npos) << log.text();
}

TEST_F(PagesTest, ARefreshAskedForWhileOneRunsIsNotSentAlongsideIt)
{
    // Slow answers: building the windows on a loaded machine must not outlast the first refresh.
    serve({ { "ListConflicts", { { "delay_ms", 6000 } } }, { "GetSyncProgress", { { "delay_ms", 6000 } } } });
    GtkWidget* conflicts = show_conflicts();
    GtkWidget* queue = show_queue();
    // Ten requests arrive while both first reads are still out. Each page must fold its five into
    // one further read, which makes two calls per service method in total.
    for (int i = 0; i < 5; ++i) {
        conflicts_->refresh();
        queue_->refresh();
    }
    page_test::pump_for(100ms);
    EXPECT_EQ(calls("ListConflicts").size(), 1U);
    EXPECT_EQ(calls("GetSyncProgress").size(), 1U);
    // The requests that came meanwhile give one more refresh each, after the first.
    ASSERT_TRUE(wait_label(conflicts, "0 conflito(s) aberto(s)", 20s));
    // The limit of 20 seconds leaves room for the first answer, which takes six, before the second
    // call can appear in the log.
    ASSERT_TRUE(page_test::pump_until([&] { return calls("ListConflicts").size() == 2; }, 20s));
    ASSERT_TRUE(page_test::pump_until([&] { return calls("GetSyncProgress").size() == 2; }, 20s));
    // Gives a surplus request time to show up before the counts are checked again.
    page_test::pump_for(4s);
    EXPECT_EQ(calls("ListConflicts").size(), 2U);
    EXPECT_EQ(calls("GetSyncProgress").size(), 2U);
    EXPECT_TRUE(
        page_test::has_label(queue, "Nenhuma conta com espelho ativo. Ative “Manter no PC” em Contas."));
}

TEST_F(PagesTest, WithoutAServiceThePagesSaySoAndKeepTheirRows)
{
    serve({ { "ListConflicts",
                { { "reply", json::array({ conflict_record(7, "a.txt", true, true) }).dump() } } },
        { "GetSyncProgress",
            { { "reply",
                json::array({ progress_record("Drive", "syncing",
                                json::array({ item("x.txt", "upload", "queued") }), json::array()) })
                    .dump() } } } });
    GtkWidget* conflicts = show_conflicts();
    GtkWidget* queue = show_queue();
    ASSERT_TRUE(wait_label(conflicts, "1 conflito(s) aberto(s)"));
    ASSERT_TRUE(wait_label(queue, "x.txt"));

    // Only the client is taken away. The fake keeps running, so its log can still show whether a
    // click sent something.
    slot_.replace(nullptr);
    conflicts_->refresh();
    queue_->refresh();
    // Checked without pumping the loop, so refresh() itself has to put up the message when there
    // is no client.
    EXPECT_TRUE(page_test::has_label(conflicts, "Daemon indisponível"));
    EXPECT_TRUE(
        page_test::has_label(queue, "Motor indisponível — a fila aparece quando o Quillmere estiver ativo."));
    EXPECT_TRUE(page_test::has_label(conflicts, "a.txt")) << "the cards stay";
    EXPECT_TRUE(page_test::has_label(queue, "x.txt")) << "the rows stay";
    const auto before = calls("ResolveConflict").size();
    page_test::click(page_test::buttons_labelled(conflicts, "Manter ambos").at(0));
    page_test::pump_for(300ms);
    EXPECT_EQ(calls("ResolveConflict").size(), before) << "a card's button does nothing without a service";
}

TEST_F(PagesTest, QueueRowsShowNamesAsTheyAreInStateOrder)
{
    // The items are given as queued, active, error, which is not the expected order, so the page
    // has to sort them: active, queued, error, then the finished ones from recent.
    const json records = json::array({
        progress_record("Drive & Cia", "syncing",
            json::array({ item("Docs/R&D <v2>.txt", "upload", "queued"),
                item("b/c.bin", "download", "active"), item("falhou.txt", "upload", "error") }),
            json::array({ item("feito.txt", "download", "done") })),
    });
    serve({ { "GetSyncProgress", { { "reply", records.dump() } } } });
    GtkWidget* page = show_queue();
    ASSERT_TRUE(wait_label(page, "R&D <v2>.txt")) << testing::PrintToString(page_test::label_texts(page));
    EXPECT_TRUE(page_test::has_label(page, "Drive & Cia · Docs · Enviar · Na fila"));
    // The summary expects 2 "na fila" although just one item has the state "queued". The last
    // sync, "2025-03-01T14:05:09Z", loses its seconds and keeps year-month-day order, unlike the
    // dates on the conflict cards.
    EXPECT_TRUE(page_test::has_label(
        page, "1 em andamento · 2 na fila · 1 recém-atualizado(s) · última sync 2025-03-01 14:05"));
    EXPECT_TRUE(page_test::has_label(page, "Fila"));

    std::vector<std::string> titles;
    std::vector<std::string> classes;
    // Descendants come in the order of the widget tree, so the collected titles and classes also
    // record the order of the rows.
    for (GtkWidget* widget : page_test::descendants(page)) {
        if (!ADW_IS_ACTION_ROW(widget))
            continue;
        // This reads the title as stored, so a name escaped for markup, such as "R&amp;D", would
        // fail the comparison.
        titles.emplace_back(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(widget)));
        // Each row adds every state class it carries. Four classes for four rows therefore also
        // rules out a row that kept a second one.
        for (const char* css : { "quillmere-queue-active", "quillmere-queue-queued", "quillmere-queue-error",
                 "quillmere-queue-done" })
            if (gtk_widget_has_css_class(widget, css))
                classes.emplace_back(css);
    }
    EXPECT_EQ(titles, (std::vector<std::string> { "c.bin", "R&D <v2>.txt", "falhou.txt", "feito.txt" }));
    EXPECT_EQ(classes,
        (std::vector<std::string> { "quillmere-queue-active", "quillmere-queue-queued",
            "quillmere-queue-error", "quillmere-queue-done" }));
}

TEST_F(PagesTest, AFailedQueueReadSaysWhyAndDropsRowsItCanNoLongerVouchFor)
{
    kestrun_test::LogCapture log(root() / "log.txt", "warn");
    serve({ { "GetSyncProgress",
        { { "reply",
            json::array({ progress_record("Drive", "syncing",
                            json::array({ item("x.txt", "upload", "queued") }), json::array()) })
                .dump() } } } });
    GtkWidget* page = show_queue();
    ASSERT_TRUE(wait_label(page, "x.txt"));
    // Replaces the service under the page already on show, so the same page goes from a good read
    // to a failed one.
    serve({ { "GetSyncProgress",
        { { "error", { { "name", "org.freedesktop.DBus.Error.Failed" }, { "message", "ocupado" } } } } } });
    queue_->refresh();
    ASSERT_TRUE(wait_label(page, "Erro ao ler a fila: ocupado"))
        << testing::PrintToString(page_test::label_texts(page));
    // Unlike the case without a service, where the rows stay, a read that was answered with an
    // error clears them and changes the heading.
    EXPECT_FALSE(page_test::has_label(page, "x.txt"));
    EXPECT_TRUE(page_test::has_label(page, "Fila desconhecida"));
    EXPECT_NE(log.text().find("sync queue"), std::string::npos) << log.text();
}

// Checks that the styles really reach the screen by counting pixels in colour ranges. The
// thresholds are lower bounds, so small shifts in layout do not fail the test.
TEST_F(PagesTest, ScreenshotsOfBothPagesWithSampleData)
{
    serve({ { "ListConflicts",
                { { "reply",
                    json::array({ conflict_record(9, "Docs/Relatório.odt", true, false),
                                    conflict_record(4, "Fotos/praia.jpg", true, true) })
                        .dump() } } },
        { "GetSyncProgress",
            { { "reply",
                json::array({ progress_record("Google Drive", "syncing",
                                json::array({ item("Docs/a.txt", "upload", "active"),
                                    item("b.txt", "download", "queued") }),
                                json::array({ item("c.txt", "download", "done") })) })
                    .dump() } } } });
    GtkWidget* conflicts = show_conflicts("Quillmere conflitos");
    GtkWidget* queue = show_queue("Quillmere fila");
    ASSERT_TRUE(wait_label(conflicts, "2 conflito(s) aberto(s)"));
    ASSERT_TRUE(wait_label(queue, "a.txt"));
    // The labels exist before the frame is necessarily drawn, so the windows get time to settle
    // before the shots.
    page_test::pump_for(800ms);

    const auto conflicts_shot = page_test::screenshot("Quillmere conflitos", "conflicts-page.png");
    // An empty path means there is no picture to count in, so the test stops here.
    ASSERT_FALSE(conflicts_shot.empty());
    // The window's own background, the cards' dark blue and the suggested "Manter local" button.
    EXPECT_GT(page_test::count_pixels(conflicts_shot, { 0x0a, 0x14, 0x24 }, 3), 5000) << conflicts_shot;
    EXPECT_GT(
        page_test::count_pixels_between(conflicts_shot, { 0x0a, 0x16, 0x26 }, { 0x14, 0x26, 0x3c }), 5000)
        << conflicts_shot;
    // The limit is far lower than for the surfaces because the suggested buttons cover only a
    // small part of the window.
    EXPECT_GT(
        page_test::count_pixels_between(conflicts_shot, { 0x20, 0x60, 0xb0 }, { 0x50, 0xa0, 0xff }), 300)
        << conflicts_shot;

    const auto queue_shot = page_test::screenshot("Quillmere fila", "queue-page.png");
    ASSERT_FALSE(queue_shot.empty());
    EXPECT_GT(page_test::count_pixels(queue_shot, { 0x0a, 0x14, 0x24 }, 3), 5000) << queue_shot;
    // The boxed list's surface, lighter than the window, holds the three rows.
    EXPECT_GT(page_test::count_pixels_between(queue_shot, { 0x0e, 0x19, 0x28 }, { 0x1a, 0x2a, 0x3c }), 5000)
        << queue_shot;
    // Near-white pixels cannot come from the dark surfaces counted above, so they show that light
    // content such as text was drawn on them.
    EXPECT_GT(page_test::count_pixels_between(queue_shot, { 0xc0, 0xc0, 0xc0 }, { 0xff, 0xff, 0xff }), 200)
        << queue_shot;
}
