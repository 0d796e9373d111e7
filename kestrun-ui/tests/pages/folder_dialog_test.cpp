// The folder selection dialog with the scripted fake service: what it shows, what it stores, and that
// its caller hears of the outcome exactly once.
#include <cstdlib>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vector>

#include "dbus_client.hpp"
#include "page_harness.hpp"
#include "pages/folder_dialog.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

using namespace std::chrono_literals;
using kestrun_cloud_sync::DaemonClient;
using nlohmann::json;

namespace {

// Every lookup of the dialog goes by this exact title, including the one that decides whether it
// has closed.
constexpr const char* kTitle = "Pastas sincronizadas";

// Each test scripts a service with serve(), brings the dialog up with open(), acts on its widgets,
// then compares outcomes_ and the fake's call log with what it expects. Replies and closings are
// only seen after one of the pump helpers has run the main loop, so a check right after a click
// sees just what the click handler did itself.
class FolderDialogTest : public kestrun_test::SandboxTest {
protected:
    // Some tests end with the dialog still up, and a failed ASSERT can leave it up too, so it is
    // destroyed here before the things it works with.
    void TearDown() override
    {
        if (GtkWindow* window = page_test::window_titled(kTitle))
            gtk_window_destroy(window);
        // Callbacks still queued by the closing get their turn while the client and the fake
        // exist.
        page_test::pump_for(50ms);
        // The client goes before the fake whose bus it is connected to, and the sandbox that holds
        // the fake's folder goes last.
        client_.reset();
        fake_.reset();
        SandboxTest::TearDown();
    }

    // Starts a fake that answers by `members`, a map from method name to a scripted reply, error
    // or delay, and connects a new client to it. An ASSERT in here leaves only this function, not
    // the test that called it. Calling it again replaces both fake and client, which the
    // table-driven tests do once per row.
    void serve(const json& members)
    {
        // Each fake keeps its own call log.
        fake_ = std::make_unique<kestrun_test::FakeService>(
            root() / ("fake-" + std::to_string(++fakes_)), json { { "members", members } }.dump());
        ASSERT_TRUE(fake_->started());
        // The address has to be in the environment before connecting, because connect_proxy() is
        // given none.
        set_env("DBUS_SESSION_BUS_ADDRESS", fake_->address());
        auto proxy = DaemonClient::connect_proxy();
        ASSERT_TRUE(proxy) << proxy.error().message();
        client_ = std::make_shared<const DaemonClient>(std::move(*proxy));
    }

    // The reply is JSON text inside JSON, as the service sends its list as one string. For {"A"}
    // the result is {"reply": "[{\"name\":\"A\",\"path\":\"A\"}]"}. Name and path are equal
    // because these are folders directly in the root.
    static json folders_reply(const std::vector<std::string>& names)
    {
        json list = json::array();
        for (const auto& name : names)
            list.push_back({ { "name", name }, { "path", name } });
        return { { "reply", list.dump() } };
    }

    // Opens the dialog and waits until it shows.
    GtkWidget* open(bool enable)
    {
        // Each report is appended, so a second one would show up as a second element instead of
        // overwriting the first.
        kestrun_cloud_sync::pages::open_sync_folders_dialog(
            client_, "acc-1", enable, [this](bool saved) { outcomes_.push_back(saved); });
        // The window opens at once while the folders load; it is ready once the folders are shown.
        GtkWindow* window = nullptr;
        // The "Selecionar tudo" box marks the end of loading. A load that fails shows no such box,
        // which is why the tests of failed loads open the dialog themselves instead of coming
        // through here.
        EXPECT_TRUE(page_test::pump_until(
            [&] {
                window = page_test::window_titled(kTitle);
                return window != nullptr
                    && page_test::check_labelled(GTK_WIDGET(window), "Selecionar tudo") != nullptr;
            },
            10s));
        return window != nullptr ? GTK_WIDGET(window) : nullptr;
    }

    // Gives the arguments of each logged call to `member`, in log order. The log is read afresh on
    // each call, so it can be polled from pump_until while requests are still arriving.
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

    // With "Documentos" and "Fotos" in the root and only the first ticked, the result is {false,
    // true, false}. An account without folders gives a single element.
    static std::vector<bool> ticks(GtkWidget* dialog)
    {
        std::vector<bool> out;
        for (GtkCheckButton* check : page_test::check_buttons(dialog))
            out.push_back(gtk_check_button_get_active(check) == TRUE);
        return out; // "Selecionar tudo" first, then the folders in root order
    }

    // The dialog counts as closed once no toplevel carries its title, so the widget pointers a
    // test holds must not be used after this returns true.
    bool wait_closed() const
    {
        return page_test::pump_until([] { return page_test::window_titled(kTitle) == nullptr; }, 10s);
    }

    std::unique_ptr<kestrun_test::FakeService> fake_;
    // Numbers the fakes' folders: the first serve() of a test uses fake-1, the next fake-2, so
    // calls() for one row does not count those of the row before.
    int fakes_ = 0;
    std::shared_ptr<const DaemonClient> client_;
    // What the dialog reported, in order. Empty means it has not reported yet, and {true} means
    // exactly one report of a save. Tests with several rows clear it between rows.
    std::vector<bool> outcomes_;
};

} // namespace

// The stored choice says "documentos" while the root lists "Documentos": the box must come up
// ticked despite the different case, and the save must send the root's spelling.
TEST_F(FolderDialogTest, TickingAFolderAndConfirmingStoresTheWholeChoiceOnce)
{
    struct Row {
        const char* name;
        bool enable;
        // The calls expected from the save onwards, in order. The loading calls before it are left
        // out.
        std::vector<std::string> members_after;
    };
    // Both rows make the same choice. With `enable` set, switching the account on must follow the
    // save, not come before it.
    const std::vector<Row> rows {
        { "from an account card", false, { "SetSyncFolders" } },
        { "right after a sign-in", true, { "SetSyncFolders", "SetAccountEnabled" } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        outcomes_.clear();
        serve({ { "ListRootFolders", folders_reply({ "Documentos", "Fotos" }) },
            { "GetSyncFolders", { { "reply", R"({"sync_all": false, "folders": ["documentos"]})" } } } });
        GtkWidget* dialog = open(row.enable);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(page_test::has_label(dialog,
            "Escolha as pastas da raiz que entram no PC. Arquivos soltos na raiz sempre sincronizam. "
            "Desmarcar "
            "uma pasta para o sync e deixa os arquivos no disco."));
        EXPECT_FALSE(page_test::has_label(dialog, "Nenhuma pasta na raiz (só arquivos soltos)."));
        // The order is "Selecionar tudo", "Documentos", "Fotos": only the stored folder is ticked.
        EXPECT_EQ(ticks(dialog), (std::vector<bool> { false, true, false }));
        EXPECT_EQ(gtk_window_get_modal(GTK_WINDOW(dialog)), TRUE);
        // The dialog is opened without a parent window, so it is modal but transient for none.
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);

        gtk_check_button_set_active(page_test::check_labelled(dialog, "Fotos"), TRUE);
        EXPECT_FALSE(gtk_check_button_get_active(page_test::check_labelled(dialog, "Selecionar tudo")))
            << "a single folder's tick leaves \"Selecionar tudo\" alone";
        const auto confirm = page_test::buttons_labelled(dialog, "Confirmar");
        ASSERT_EQ(confirm.size(), 1U);
        page_test::click(confirm[0]);
        // No pump has run since the click, so the button must be switched off by the click handler
        // itself and not later, when the save is under way.
        EXPECT_FALSE(gtk_widget_get_sensitive(confirm[0]));
        page_test::click(confirm[0]); // a second click during the save sends nothing
        ASSERT_TRUE(wait_closed());
        // Leaves time after the closing for a wrong second report to arrive before the outcomes
        // are compared.
        page_test::pump_for(100ms);
        EXPECT_EQ(outcomes_, std::vector<bool> { true });

        const auto saved = calls("SetSyncFolders");
        ASSERT_EQ(saved.size(), 1U);
        // The folder list travels as a JSON string, in root order. The flag before it is true
        // here, with both folders ticked although "Selecionar tudo" is off, and false in the tests
        // that store an empty list.
        EXPECT_EQ(saved[0], (json { "acc-1", true, R"(["Documentos","Fotos"])" }));
        std::vector<std::string> members;
        // Turns true at the first SetSyncFolders and stays so. From the log ListRootFolders,
        // GetSyncFolders, SetSyncFolders, SetAccountEnabled, only the last two are kept, so calls
        // made while loading do not matter.
        bool after_save = false;
        for (const auto& line : fake_->calls()) {
            const auto member = json::parse(line)["member"].get<std::string>();
            after_save = after_save || member == "SetSyncFolders";
            if (after_save)
                members.push_back(member);
        }
        EXPECT_EQ(members, row.members_after);
        if (row.enable) {
            EXPECT_EQ(calls("SetAccountEnabled").at(0), (json { "acc-1", true }));
        }
    }
}

// Begins with everything synced and ends with nothing ticked, which is a choice that must be
// stored and not treated as no choice at all.
TEST_F(FolderDialogTest, UntickingEverythingThroughSelectAllStoresOnlyTheRootFiles)
{
    serve({ { "ListRootFolders", folders_reply({ "A", "B", "C" }) },
        { "GetSyncFolders", { { "reply", R"({"sync_all": true, "folders": []})" } } } });
    GtkWidget* dialog = open(false);
    ASSERT_NE(dialog, nullptr);
    // With sync_all set, the empty folder list does not mean that nothing is chosen: the main box
    // and all three folders come up ticked, four in total.
    EXPECT_EQ(ticks(dialog), (std::vector<bool> { true, true, true, true }));

    GtkCheckButton* all = page_test::check_labelled(dialog, "Selecionar tudo");
    gtk_check_button_set_active(all, FALSE);
    EXPECT_EQ(ticks(dialog), (std::vector<bool> { false, false, false, false }));
    // Off, on and off again shows that the main box carries the folders along in both directions,
    // and leaves them unticked for the save.
    gtk_check_button_set_active(all, TRUE);
    EXPECT_EQ(ticks(dialog), (std::vector<bool> { true, true, true, true }));
    gtk_check_button_set_active(all, FALSE);

    page_test::click(page_test::buttons_labelled(dialog, "Confirmar").at(0));
    ASSERT_TRUE(wait_closed());
    page_test::pump_for(50ms);
    EXPECT_EQ(outcomes_, std::vector<bool> { true });
    // An empty choice is sent as the text "[]" with the flag false, in exactly one call.
    EXPECT_EQ(calls("SetSyncFolders"), (std::vector<json> { json { "acc-1", false, "[]" } }));
}

// Both ways out must end alike: one false and no call that changes anything.
TEST_F(FolderDialogTest, CancellingOrClosingSavesNothingAndReportsFalseOnce)
{
    struct Row {
        const char* name;
        bool by_button;
    };
    for (const auto& row : { Row { "Cancelar", true }, Row { "the window's close button", false } }) {
        SCOPED_TRACE(row.name);
        outcomes_.clear();
        serve({ { "ListRootFolders", folders_reply({ "Fotos" }) } });
        // Opened with `enable` true, since otherwise the missing SetAccountEnabled call below
        // would prove nothing.
        GtkWidget* dialog = open(true);
        ASSERT_NE(dialog, nullptr);
        if (row.by_button)
            page_test::click(page_test::buttons_labelled(dialog, "Cancelar").at(0));
        else
            gtk_window_close(GTK_WINDOW(dialog));
        ASSERT_TRUE(wait_closed());
        // A duplicate report could come after the window has gone, so the loop runs a little
        // longer before counting.
        page_test::pump_for(100ms);
        EXPECT_EQ(outcomes_, std::vector<bool> { false });
        EXPECT_TRUE(calls("SetSyncFolders").empty());
        EXPECT_TRUE(calls("SetAccountEnabled").empty());
    }
}

TEST_F(FolderDialogTest, AFailedSaveKeepsTheDialogOpenWithTheChoiceIntact)
{
    // Has to exist before the save fails, as it collects the warnings that are checked further
    // down.
    kestrun_test::LogCapture log(root() / "log.txt", "warn");
    serve({ { "ListRootFolders", folders_reply({ "Documentos", "Fotos" }) },
        { "GetSyncFolders", { { "reply", R"({"sync_all": false, "folders": ["Fotos"]})" } } },
        { "SetSyncFolders",
            { { "error",
                { { "name", "org.freedesktop.DBus.Error.Failed" }, { "message", "disco cheio" } } } } } });
    GtkWidget* dialog = open(true);
    ASSERT_NE(dialog, nullptr);
    gtk_check_button_set_active(page_test::check_labelled(dialog, "Documentos"), TRUE);
    GtkWidget* confirm = page_test::buttons_labelled(dialog, "Confirmar").at(0);
    page_test::click(confirm);
    // The click switched the button off at once, so its being sensitive again means that the error
    // has come back and been handled.
    ASSERT_TRUE(page_test::pump_until([&] { return gtk_widget_get_sensitive(confirm) == TRUE; }, 10s));

    EXPECT_EQ(page_test::window_titled(kTitle), GTK_WINDOW(dialog));
    // "Fotos" was ticked from the stored choice and "Documentos" by the test. Neither tick may be
    // reset by the error.
    EXPECT_EQ(ticks(dialog), (std::vector<bool> { false, true, true })) << "the user's ticks stay";
    // A failed save is not an outcome, because the user can still try again or cancel.
    EXPECT_TRUE(outcomes_.empty());
    EXPECT_TRUE(calls("SetAccountEnabled").empty()) << "no switching on after a failed save";
    const std::string logged = log.text();
    EXPECT_NE(logged.find("salvar pastas"), std::string::npos) << logged;
    EXPECT_NE(logged.find("disco cheio"), std::string::npos) << logged;

    // Confirming again tries again; cancelling then reports false once.
    page_test::click(confirm);
    // Two waits are needed: the first sees the second request reach the service, the second sees
    // its failure handled. Cancelling before that would test closing during a save instead.
    ASSERT_TRUE(page_test::pump_until([&] { return calls("SetSyncFolders").size() == 2; }, 10s));
    ASSERT_TRUE(page_test::pump_until([&] { return gtk_widget_get_sensitive(confirm) == TRUE; }, 10s));
    page_test::click(page_test::buttons_labelled(dialog, "Cancelar").at(0));
    ASSERT_TRUE(wait_closed());
    // Two failed saves and one cancel give a single false.
    EXPECT_EQ(outcomes_, std::vector<bool> { false });
}

// The fake holds its answer back for 600 ms, which leaves room to close the window while the save
// is still open.
TEST_F(FolderDialogTest, ClosingDuringASaveReportsFalseAndTheLateAnswerIsDropped)
{
    serve(
        { { "ListRootFolders", folders_reply({ "Fotos" }) }, { "SetSyncFolders", { { "delay_ms", 600 } } } });
    GtkWidget* dialog = open(false);
    ASSERT_NE(dialog, nullptr);
    page_test::click(page_test::buttons_labelled(dialog, "Confirmar").at(0));
    // Waits until the request is in the log, so the window is closed after the save went out and
    // not before.
    ASSERT_TRUE(page_test::pump_until([&] { return calls("SetSyncFolders").size() == 1; }, 10s));
    gtk_window_close(GTK_WINDOW(dialog));
    ASSERT_TRUE(wait_closed());
    // Runs well past the 600 ms delay, so the late answer arrives while the loop is turning. A
    // report made from it would appear as a second element.
    page_test::pump_for(1200ms);
    EXPECT_EQ(outcomes_, std::vector<bool> { false });
}

// The list reply is text that does not parse as JSON, and the dialog is expected to treat it like
// an empty root instead of showing an error.
TEST_F(FolderDialogTest, AnAccountWithoutFoldersSaysSoAndStoresNoFolders)
{
    serve({ { "ListRootFolders", { { "reply", "not json" } } } });
    GtkWidget* dialog = open(false);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(page_test::has_label(dialog, "Nenhuma pasta na raiz (só arquivos soltos)."));
    // Only "Selecionar tudo" is left, and with no folder below it it stays unticked.
    EXPECT_EQ(ticks(dialog), std::vector<bool> { false });
    page_test::click(page_test::buttons_labelled(dialog, "Confirmar").at(0));
    ASSERT_TRUE(wait_closed());
    EXPECT_EQ(calls("SetSyncFolders"), (std::vector<json> { json { "acc-1", false, "[]" } }));
}

// Unlike a failed save, a failed load does settle the outcome: false is reported while the window
// stays open to show the error.
TEST_F(FolderDialogTest, ALoadShowsItRunsAndAFailureIsShownAndReportsFalse)
{
    kestrun_test::LogCapture log(root() / "log.txt", "warn");
    serve({ { "ListRootFolders",
        { { "error", { { "name", "org.freedesktop.DBus.Error.Failed" }, { "message", "sem rede" } } } } } });
    kestrun_cloud_sync::pages::open_sync_folders_dialog(
        client_, "acc-1", true, [this](bool saved) { outcomes_.push_back(saved); });
    // At once, before the service answered: the window says what it waits for.
    GtkWindow* window = page_test::window_titled(kTitle);
    // Nothing has pumped the loop since the call, so the window must have been made before
    // open_sync_folders_dialog() returned.
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(page_test::has_label(GTK_WIDGET(window), "Carregando as pastas da nuvem…"));
    ASSERT_TRUE(page_test::pump_until([&] { return !outcomes_.empty(); }, 10s));
    page_test::pump_for(100ms);
    EXPECT_EQ(outcomes_, std::vector<bool> { false });
    // The same window now shows the error. It was not closed and opened anew.
    ASSERT_EQ(page_test::window_titled(kTitle), window);
    EXPECT_TRUE(
        page_test::has_label(GTK_WIDGET(window), "Não foi possível ler as pastas da nuvem: sem rede"));
    // The stored choice is asked for only once the root has been listed, so a failed listing means
    // that this call is not made.
    EXPECT_TRUE(calls("GetSyncFolders").empty());
    EXPECT_NE(log.text().find("listar pastas da nuvem"), std::string::npos) << log.text();
    // Escape runs this action; the outcome was already given.
    gtk_widget_activate_action(GTK_WIDGET(window), "window.close", nullptr);
    ASSERT_TRUE(wait_closed());
    // Closing would report false by itself, so the dialog has to remember that it already did.
    EXPECT_EQ(outcomes_, std::vector<bool> { false });
}

TEST_F(FolderDialogTest, TheScreenshotShowsTheFoldersAndThePrimaryButton)
{
    // The third name holds characters that Pango markup treats specially. Taken as markup it would
    // be changed or rejected, and the box would not be found under its own name.
    serve({ { "ListRootFolders", folders_reply({ "Documentos", "Fotos", "R&D <v2>" }) },
        { "GetSyncFolders", { { "reply", R"({"sync_all": false, "folders": ["Fotos"]})" } } } });
    GtkWidget* dialog = open(false);
    ASSERT_NE(dialog, nullptr);
    EXPECT_NE(page_test::check_labelled(dialog, "R&D <v2>"), nullptr) << "folder names are shown as they are";
    // Gives the window time to be laid out and painted before the picture is taken.
    page_test::pump_for(800ms);
    const auto shot = page_test::screenshot(kTitle, "folder-dialog.png");
    ASSERT_FALSE(shot.empty());
    const long total = page_test::pixel_total(shot);
    // The total is -1 for a picture that cannot be read, so this also shows that the file loaded.
    ASSERT_GT(total, 0);
    // "Confirmar" is painted with the primary gradient, from #0077a8 to #00c2e8.
    EXPECT_GT(page_test::count_pixels_between(shot, { 0, 0x70, 0xa0 }, { 0x10, 0xc8, 0xf0 }), 500) << shot;
    // The one ticked folder's box is filled with the accent blue.
    EXPECT_GT(page_test::count_pixels_between(shot, { 0x28, 0x70, 0xd0 }, { 0x45, 0x95, 0xf5 }), 60) << shot;
    // Texts are drawn in light colours on the dark surface.
    EXPECT_GT(page_test::count_pixels_between(shot, { 0xc0, 0xc0, 0xc0 }, { 0xff, 0xff, 0xff }), 200) << shot;
}

// Without a network the service answers with rclone's whole English log line: the dialog says what
// happened in its own words, keeps that line folded away, and asks again when told to.
TEST_F(FolderDialogTest, OfflineTheDialogSaysSoInItsOwnWordsAndOffersAnotherTry)
{
    const std::string rclone_line
        = "rclone retornou erro: 2026/12/18 06:00:00 CRITICAL: Failed to create file system for \"gdrive:\": "
          "couldn't find root directory ID: Get \"https://www.googleapis.com/drive/v3/files/root\": dial "
          "tcp: "
          "lookup www.googleapis.com on 127.0.0.53:53: server misbehaving";
    serve({ { "ListRootFolders",
        { { "error", { { "name", "org.freedesktop.DBus.Error.Failed" }, { "message", rclone_line } } } } } });
    kestrun_cloud_sync::pages::open_sync_folders_dialog(
        client_, "acc-1", false, [this](bool saved) { outcomes_.push_back(saved); });
    ASSERT_TRUE(page_test::pump_until([&] { return !outcomes_.empty(); }, 10s));
    GtkWindow* window = page_test::window_titled(kTitle);
    ASSERT_NE(window, nullptr);
    const std::string own = "Não foi possível ler as pastas da nuvem: sem conexão com a internet ou com o "
                            "serviço de nuvem. Confira a rede e tente de novo.";
    // The outcome may be reported before the label is set, so the text is waited for. On failure
    // all labels are printed to show what the window said instead.
    ASSERT_TRUE(page_test::pump_until([&] { return page_test::has_label(GTK_WIDGET(window), own); }, 5s))
        << ::testing::PrintToString(page_test::label_texts(GTK_WIDGET(window)));

    // The detail is there, folded away.
    GtkExpander* details = nullptr;
    // The expander has no name to look it up by, so the whole tree is searched for its type.
    for (GtkWidget* widget : page_test::descendants(GTK_WIDGET(window)))
        if (GTK_IS_EXPANDER(widget))
            details = GTK_EXPANDER(widget);
    ASSERT_NE(details, nullptr);
    EXPECT_FALSE(gtk_expander_get_expanded(details));
    EXPECT_STREQ(gtk_expander_get_label(details), "Detalhes");
    GtkWidget* detail = gtk_expander_get_child(details);
    ASSERT_TRUE(GTK_IS_LABEL(detail));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(detail)), rclone_line);
    // The label exists with its text even while folded, so only its not being mapped shows that
    // the user does not see it.
    EXPECT_FALSE(gtk_widget_get_mapped(detail)) << "folded away";
    EXPECT_EQ(page_test::buttons_labelled(GTK_WIDGET(window), "Fechar").size(), 1U);

    // Another try asks the service again in the same window.
    const auto retry = page_test::buttons_labelled(GTK_WIDGET(window), "Tentar de novo");
    ASSERT_EQ(retry.size(), 1U);
    page_test::click(retry[0]);
    // One listing came from opening, so a count of two means that the button sent exactly one
    // more.
    ASSERT_TRUE(page_test::pump_until([&] { return calls("ListRootFolders").size() == 2; }, 10s));
    ASSERT_TRUE(page_test::pump_until(
        [&] { return page_test::buttons_labelled(GTK_WIDGET(window), "Tentar de novo").size() == 1; }, 10s));
    EXPECT_EQ(page_test::window_titled(kTitle), window);
    // The second attempt failed as well, but the caller has had its false and hears nothing
    // further.
    EXPECT_EQ(outcomes_, std::vector<bool> { false });
}

// The list of folders is drawn on the window's dark surface, not on the theme's light grey.
TEST_F(FolderDialogTest, TheFolderListIsDrawnOnTheDarkSurface)
{
    serve({ { "ListRootFolders", folders_reply({ "Documentos", "Fotos" }) },
        { "GetSyncFolders", { { "reply", R"({"sync_all": true})" } } } });
    // The stored reply has no "folders" member, and the list must still load from sync_all alone.
    GtkWidget* dialog = open(false);
    ASSERT_NE(dialog, nullptr);
    page_test::pump_for(500ms);
    GtkWidget* list = nullptr;
    for (GtkWidget* widget : page_test::descendants(dialog))
        if (GTK_IS_LIST_BOX(widget))
            list = widget;
    ASSERT_NE(list, nullptr);
    // A list that has not been laid out would have next to no pixels, and the shares below would
    // say nothing.
    ASSERT_GT(gtk_widget_get_height(list), 100);

    // The list's own drawing, pixel by pixel.
    GdkPaintable* paintable = gtk_widget_paintable_new(list);
    const int width = gtk_widget_get_width(list);
    const int height = gtk_widget_get_height(list);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    g_object_unref(paintable);
    // Frees the snapshot and hands over the node, which is null if nothing was drawn.
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    ASSERT_NE(node, nullptr);
    // Rendering needs the renderer of the window the list sits in, so the dialog must still be
    // shown here.
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(list));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, nullptr);
    gsk_render_node_unref(node);
    ASSERT_NE(texture, nullptr);
    // The size is asked of the texture and not taken from the widget, because it follows the
    // bounds of what was drawn.
    const int tw = gdk_texture_get_width(texture);
    const int th = gdk_texture_get_height(texture);
    // Four bytes per pixel and no padding between rows, matching the row length of tw * 4 given to
    // the download.
    std::vector<guchar> pixels(static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) * 4);
    gdk_texture_download(texture, pixels.data(), static_cast<gsize>(tw) * 4);
    g_object_unref(texture);
    long dark = 0;
    long light_grey = 0;
    const long total = static_cast<long>(tw) * th;
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
        // Cairo's order: B, G, R, A (premultiplied); a transparent pixel shows the dark window.
        const int b = pixels[i];
        const int g = pixels[i + 1];
        const int r = pixels[i + 2];
        const int a = pixels[i + 3];
        // A pixel with alpha below 40 of 255 counts as dark whatever its colour. An opaque (0xe0,
        // 0xe0, 0xe0) is light grey, being bright with nearly equal channels, while (0x80, 0x80,
        // 0x80) counts as neither.
        if (a < 40 || (r < 0x40 && g < 0x50 && b < 0x60))
            ++dark;
        else if (r > 0xb0 && g > 0xb0 && b > 0xb0 && std::abs(r - g) < 12 && std::abs(g - b) < 12)
            ++light_grey;
    }
    // Of 10000 pixels, more than 7000 must be dark and fewer than 1000 light grey. The rest is
    // room for texts, ticks and smoothed edges.
    EXPECT_GT(dark, total * 7 / 10) << "dark " << dark << " of " << total << ", grey " << light_grey;
    EXPECT_LT(light_grey, total / 10) << "grey " << light_grey << " of " << total;
}
