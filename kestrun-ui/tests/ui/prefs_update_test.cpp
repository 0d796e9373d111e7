// The preferences page and the update presentation, built in this process on a private X server.
#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbus_client.hpp"
#include "gtk_util.hpp"
#include "kestrun/core/config.hpp"
#include "kestrun/core/i18n.hpp"
#include "kestrun/core/paths.hpp"
#include "pages/prefs_page.hpp"
#include "support/fake_service.hpp"
#include "support/http_fake.hpp"
#include "support/main_loop.hpp"
#include "support/sandbox.hpp"
#include "update_ui/update_ui.hpp"

namespace fs = std::filesystem;
namespace pages = kestrun_cloud_sync::pages;
namespace update_ui = kestrun_cloud_sync::update_ui;
using kestrun_cloud_sync::ClientSlot;
using kestrun_cloud_sync::DaemonClient;
using kestrun_cloud_sync::GRef;
using kestrun_core::AppConfig;
using kestrun_core::AppPaths;
using kestrun_test::HttpFake;
using kestrun_test::pump_until;
using namespace std::chrono_literals;

namespace {

// Visits a widget before its children. The visitor is passed by reference so that one stateful
// callable serves the whole recursion.
template <class Visit> void walk(GtkWidget* widget, Visit& visit)
{
    visit(widget);
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
         child = gtk_widget_get_next_sibling(child))
        walk(child, visit);
}

// Matches subclasses of the type as well, and also widgets that a composite control builds inside
// itself. The result is in tree order, which the tests rely on when they pick an entry or switch
// by its position.
std::vector<GtkWidget*> all_of(GtkWidget* root, GType type)
{
    std::vector<GtkWidget*> found;
    auto visit = [&](GtkWidget* widget) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type))
            found.push_back(widget);
    };
    walk(root, visit);
    return found;
}

// Gives the first match, or null when there is none.
GtkWidget* button_labelled(GtkWidget* root, std::string_view label)
{
    for (GtkWidget* button : all_of(root, GTK_TYPE_BUTTON)) {
        // A button holding an icon or a child of its own has no label text, so null is ruled out
        // before the comparison.
        const char* text = gtk_button_get_label(GTK_BUTTON(button));
        if (text != nullptr && label == text)
            return button;
    }
    return nullptr;
}

// The last label of the page: its status line.
std::string status_of(GtkWidget* page)
{
    // The status line is known only by its position: a label added after it on the page would be
    // read in its place. A page with no labels gives an empty text.
    const auto labels = all_of(page, GTK_TYPE_LABEL);
    return labels.empty() ? "" : gtk_label_get_text(GTK_LABEL(labels.back()));
}

// The message dialogs currently open.
std::vector<AdwMessageDialog*> message_dialogs()
{
    std::vector<AdwMessageDialog*> found;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        // The list model hands out a new reference for each item, which the GRef releases at the
        // end of the round. The pointers collected are therefore borrowed and last only as long as
        // the dialogs themselves.
        auto window = GRef<GObject>::adopt(static_cast<GObject*>(g_list_model_get_item(toplevels, i)));
        // A dialog that is hidden but not yet destroyed is not counted as open.
        if (ADW_IS_MESSAGE_DIALOG(window.get()) && gtk_widget_get_visible(GTK_WIDGET(window.get())))
            found.push_back(ADW_MESSAGE_DIALOG(window.get()));
    }
    return found;
}

// Works on the copied list from message_dialogs, because destroying a window changes GTK's live
// list of top-level windows.
void close_dialogs()
{
    for (AdwMessageDialog* dialog : message_dialogs())
        gtk_window_destroy(GTK_WINDOW(dialog));
}

// The calls are recorded as JSON text. The closing quote is part of the search, so a member whose
// name merely begins with the one asked for does not match.
bool has_call(const kestrun_test::FakeService& fake, std::string_view member)
{
    for (const auto& call : fake.calls())
        if (call.find("\"member\":\"" + std::string(member) + "\"") != std::string::npos)
            return true;
    return false;
}

// Gives each test a configuration file in the sandbox, a fake service when it calls serve, and one
// window. The tests change the file through store and read it back through stored, which makes the
// page's effect on the disk visible.
class PrefsUpdateTest : public kestrun_test::SandboxTest {
protected:
    void TearDown() override
    {
        close_dialogs();
        if (window_ != nullptr)
            gtk_window_destroy(window_);
        // The tests find buttons and compare messages by their Portuguese texts, and one of them
        // stores the locale \"en\", so the language is put back for whichever test runs next.
        kestrun_core::i18n::init_from_config("pt");
        SandboxTest::TearDown();
    }

    [[nodiscard]] static AppPaths paths() { return *AppPaths::resolve(); }
    // Loads the file anew on every call, so it shows what the page has just written and not an
    // earlier copy.
    [[nodiscard]] static AppConfig stored() { return *AppConfig::load(paths()); }
    static void store(const AppConfig& config) { ASSERT_TRUE(config.save(paths())); }

    // A slot holding a client of the fake service on this process's bus.
    ClientSlot serve()
    {
        fake_ = std::make_unique<kestrun_test::FakeService>(root() / "fake", R"({"members": {}})");
        EXPECT_TRUE(fake_->started());
        // The address must be set before connect_proxy, which would otherwise look for the service
        // on another bus.
        set_env("DBUS_SESSION_BUS_ADDRESS", fake_->address());
        auto proxy = DaemonClient::connect_proxy();
        // EXPECT and not ASSERT, because the fatal form cannot be used in a function that returns
        // a value. A failed connection then gives a slot with no client.
        EXPECT_TRUE(proxy);
        return ClientSlot(proxy ? std::make_shared<const DaemonClient>(std::move(*proxy)) : nullptr);
    }

    // The page inside a window, as the main window holds it.
    GtkWidget* page_in_window(ClientSlot slot)
    {
        // Kept in window_ so that TearDown destroys it together with the page. The window is not
        // presented here; a test that needs the page mapped does that itself.
        window_ = GTK_WINDOW(gtk_window_new());
        GtkWidget* page = pages::PreferencesPage::with_client(std::move(slot));
        gtk_window_set_child(window_, page);
        return page;
    }

    std::unique_ptr<kestrun_test::FakeService> fake_;
    GtkWindow* window_ = nullptr;
};

// The running version is fixed at 0.2.8, which is the number the expected banner and dialog texts
// contain.
update_ui::UpdateInfo release(const char* version, const char* notes = "")
{
    update_ui::UpdateInfo info;
    info.version = version;
    info.running_version = "0.2.8";
    info.download_url = "https://example.test/Quillmere.AppImage";
    info.page_url = "https://example.test/quillmere";
    info.notes = notes;
    return info;
}

} // namespace

TEST_F(PrefsUpdateTest, ThePageShowsTheStoredValuesOrTheDefaults)
{
    AppConfig config;
    config.autostart = false;
    config.locale = "pt_BR";
    // A single space is a value like any other here: it has to appear in its field untrimmed.
    config.bandwidth_limit = " ";
    config.mirror_interval_secs = 45;
    config.mount_timeout_secs = 7;
    config.rclone_path = "/opt/rclone";
    store(config);
    // The page is built with no client in the slot, as showing the stored values needs no service.
    // It has no parent either, so the GRef owns it.
    auto page = GRef<GtkWidget>::ref_sink(pages::PreferencesPage::with_client(ClientSlot()));
    // The form scrolls; the save button stays below it, outside the scroller, always in view.
    GtkWidget* form = gtk_widget_get_first_child(page.get());
    ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(form));
    const auto buttons = all_of(page.get(), GTK_TYPE_BUTTON);
    const auto save = std::find_if(buttons.begin(), buttons.end(), [](GtkWidget* b) {
        return std::string_view(
                   gtk_button_get_label(GTK_BUTTON(b)) ? gtk_button_get_label(GTK_BUTTON(b)) : "")
            == "Salvar preferências";
    });
    ASSERT_NE(save, buttons.end());
    EXPECT_FALSE(gtk_widget_is_ancestor(*save, form));
    auto switches = all_of(page.get(), GTK_TYPE_SWITCH);
    ASSERT_EQ(switches.size(), 2U);
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(switches[0])));
    // The configuration above sets only autostart to false, so the second switch still shows its
    // default.
    EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(switches[1])));
    auto drops = all_of(page.get(), GTK_TYPE_DROP_DOWN);
    ASSERT_EQ(drops.size(), 1U);
    // The stored \"pt_BR\" selects entry 1 of the language list; the page built from defaults
    // further down selects entry 0.
    EXPECT_EQ(gtk_drop_down_get_selected(GTK_DROP_DOWN(drops[0])), 1U);
    // The fields come in the order bandwidth limit, mirror interval, mount timeout, rclone path.
    // The other tests address them by these positions, 1 for the interval and 3 for the path.
    std::vector<std::string> entries;
    for (GtkWidget* entry : all_of(page.get(), GTK_TYPE_ENTRY))
        entries.emplace_back(gtk_editable_get_text(GTK_EDITABLE(entry)));
    EXPECT_EQ(entries, (std::vector<std::string> { " ", "45", "7", "/opt/rclone" }));

    // A file that is not valid TOML must not stop the page from opening: a new page shows the
    // defaults, with 120 for the interval, 20 for the timeout and both text fields empty.
    write_file(paths().config_file(), "not = [toml\n");
    auto defaults = GRef<GtkWidget>::ref_sink(pages::PreferencesPage::with_client(ClientSlot()));
    for (GtkWidget* toggle : all_of(defaults.get(), GTK_TYPE_SWITCH))
        EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(toggle)));
    entries.clear();
    for (GtkWidget* entry : all_of(defaults.get(), GTK_TYPE_ENTRY))
        entries.emplace_back(gtk_editable_get_text(GTK_EDITABLE(entry)));
    EXPECT_EQ(entries, (std::vector<std::string> { "", "120", "20", "" }));
    drops = all_of(defaults.get(), GTK_TYPE_DROP_DOWN);
    EXPECT_EQ(gtk_drop_down_get_selected(GTK_DROP_DOWN(drops[0])), 0U);
}

TEST_F(PrefsUpdateTest, PurgeWithoutAServiceSaysSoAndAsksNothing)
{
    GtkWidget* page = page_in_window(ClientSlot());
    // Emitting the signal runs its handlers before it returns, so the status can be read on the
    // next line without running the loop.
    g_signal_emit_by_name(button_labelled(page, "Apagar todos os dados locais do Quillmere"), "clicked");
    EXPECT_EQ(status_of(page), "Motor indisponível — abra o app com o daemon ativo.");
    EXPECT_TRUE(message_dialogs().empty());
}

TEST_F(PrefsUpdateTest, PurgeAsksFirstAndCallsTheServiceOnlyWhenConfirmed)
{
    GtkWidget* page = page_in_window(serve());
    GtkWidget* purge = button_labelled(page, "Apagar todos os dados locais do Quillmere");

    g_signal_emit_by_name(purge, "clicked");
    auto dialogs = message_dialogs();
    ASSERT_EQ(dialogs.size(), 1U);
    // Pressing Enter in the dialog must not erase anything, so the default answer is the harmless
    // one.
    EXPECT_STREQ(adw_message_dialog_get_default_response(dialogs[0]), "cancel");
    adw_message_dialog_response(dialogs[0], "cancel");
    // A call that should not happen cannot be waited for, so the loop runs for half a second to
    // let a wrong one arrive before the check.
    kestrun_test::pump_for(500ms);
    EXPECT_FALSE(has_call(*fake_, "PurgeAllLocalData"));
    EXPECT_EQ(status_of(page), "");
    close_dialogs();

    // The second round starts with the first dialog closed, so a count of one again means that a
    // new question was asked.
    g_signal_emit_by_name(purge, "clicked");
    dialogs = message_dialogs();
    ASSERT_EQ(dialogs.size(), 1U);
    adw_message_dialog_response(dialogs[0], "purge");
    // The purge is answered over the bus, so its result shows only after the loop has run. Once
    // the status reports it, the fake service must have recorded the call.
    EXPECT_TRUE(pump_until([&] { return status_of(page) == kestrun_cloud_sync::pages::kPurgedText; }))
        << status_of(page);
    EXPECT_TRUE(has_call(*fake_, "PurgeAllLocalData"));
}

TEST_F(PrefsUpdateTest, SavingTellsTheRunningServiceToReadTheFileAgain)
{
    store(AppConfig {});
    GtkWidget* page = page_in_window(serve());
    auto entries = all_of(page, GTK_TYPE_ENTRY);
    // Entry 1 is the mirror interval. The typed 10 is stored as 30, so too short an interval is
    // raised instead of being refused.
    gtk_editable_set_text(GTK_EDITABLE(entries[1]), "10");
    g_signal_emit_by_name(button_labelled(page, "Salvar preferências"), "clicked");
    EXPECT_EQ(stored().mirror_interval_secs, 30U);
    // The file is written by the time the click returns, while the call to the service follows
    // through the loop and has to be awaited.
    EXPECT_TRUE(pump_until([&] { return has_call(*fake_, "ReloadConfig"); })) << status_of(page);
    EXPECT_TRUE(status_of(page).starts_with("Salvo.")) << status_of(page);
}

// The page is left open while the service (or a hand edit followed by ReloadConfig) changes the file:
// a later save must not write back what the page read before, and showing the tab again shows the file.
TEST_F(PrefsUpdateTest, TheTabShowsTheFileAsItIsAndASaveWritesOnlyWhatTheUserChanged)
{
    store(AppConfig {});
    GtkWidget* page = page_in_window(serve());
    gtk_window_present(window_);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(page) == TRUE; }));
    // Collects the entries again at each call, so it does not depend on the page keeping the same
    // widgets.
    const auto text_of_entries = [page] {
        std::vector<std::string> texts;
        for (GtkWidget* entry : all_of(page, GTK_TYPE_ENTRY))
            texts.emplace_back(gtk_editable_get_text(GTK_EDITABLE(entry)));
        return texts;
    };
    EXPECT_EQ(text_of_entries(), (std::vector<std::string> { "", "120", "20", "" }));

    // Starts from the stored configuration, so that only these three values differ from what the
    // page has read.
    AppConfig meanwhile = stored();
    meanwhile.bandwidth_limit = "8M";
    meanwhile.mirror_interval_secs = 600;
    meanwhile.locale = "en";
    store(meanwhile);

    // The user changes one switch only and saves.
    const auto switches = all_of(page, GTK_TYPE_SWITCH);
    ASSERT_EQ(switches.size(), 2U);
    // The user's one change. The fields still hold the old texts at this point, among them an
    // empty limit and 120.
    gtk_switch_set_active(GTK_SWITCH(switches[0]), FALSE);
    g_signal_emit_by_name(button_labelled(page, "Salvar preferências"), "clicked");
    AppConfig after = stored();
    EXPECT_FALSE(after.autostart);
    // Writing the whole form back would have put the empty limit and 120 over 8M and 600.
    EXPECT_EQ(after.bandwidth_limit, "8M") << status_of(page);
    EXPECT_EQ(after.mirror_interval_secs, 600U);
    EXPECT_EQ(after.locale, "en");
    // The page now shows what was saved, the values written meanwhile included.
    EXPECT_EQ(text_of_entries(), (std::vector<std::string> { "8M", "600", "20", "" }));

    // A hand edit while another tab is shown: the tab shows it when it comes back.
    after.bandwidth_limit = "4M";
    // after already carries the switched-off autostart, so the only difference from the saved file
    // is the new limit.
    store(after);
    // Hiding and showing the page stands for leaving the tab and coming back. The wait for it to
    // be unmapped makes sure that the second wait sees a new mapping and not the old one.
    gtk_widget_set_visible(page, FALSE);
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(page) == FALSE; }));
    gtk_widget_set_visible(page, TRUE);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(page) == TRUE; }));
    EXPECT_EQ(text_of_entries(), (std::vector<std::string> { "4M", "600", "20", "" }));
    // Reading the file again must also keep the switch as it was saved.
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(switches[0])));
}

// A mistyped "Caminho do rclone" would stop every account: it is refused, the field says why and the
// stored path stays in force; nothing asks for a new service.
TEST_F(PrefsUpdateTest, AMistypedRclonePathIsRefusedWithTheReasonAndTheOldOneStays)
{
    const fs::path program = home() / "bin/rclone";
    write_file(program, "#!/bin/sh\n");
    // The script gets its execute bit, so the path stored first names a program that could be run.
    fs::permissions(program, fs::perms::owner_all);
    AppConfig config;
    config.rclone_path = program;
    store(config);
    GtkWidget* page = page_in_window(serve());
    gtk_window_present(window_);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(page) == TRUE; }));
    // Entry 3 is the rclone path; at() throws if the page has fewer fields.
    GtkWidget* path_entry = all_of(page, GTK_TYPE_ENTRY).at(3);
    EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(path_entry))), program.string());

    gtk_editable_set_text(GTK_EDITABLE(path_entry), "/opt/nada/rclone");
    g_signal_emit_by_name(button_labelled(page, "Salvar preferências"), "clicked");
    // The file is compared first: the refused path must not have replaced the working one.
    EXPECT_EQ(stored().rclone_path, program);
    const std::string reason = "O caminho do rclone não foi salvo: o arquivo “/opt/nada/rclone” não existe. "
                               "Continua valendo “"
        + program.string() + "”.";
    // The status line contains the same reason, so the last label is left out. What remains must
    // be a visible label whose whole text is the reason.
    GtkWidget* shown_reason = nullptr;
    for (GtkWidget* label : all_of(page, GTK_TYPE_LABEL))
        if (gtk_widget_get_visible(label) == TRUE && reason == gtk_label_get_text(GTK_LABEL(label))
            && label != all_of(page, GTK_TYPE_LABEL).back())
            shown_reason = label;
    ASSERT_NE(shown_reason, nullptr) << "the reason stands by the field";
    EXPECT_TRUE(gtk_widget_has_css_class(path_entry, "error"));
    EXPECT_NE(status_of(page).find(reason), std::string::npos) << status_of(page);
    // The refused save must not announce a restart, as nothing changed for the service.
    EXPECT_EQ(status_of(page).find("reiniciado"), std::string::npos) << status_of(page);
    // What was typed stays, for the user to mend.
    EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(path_entry))), "/opt/nada/rclone");

    // Mended: stored, the mark goes.
    gtk_editable_set_text(GTK_EDITABLE(path_entry), "");
    // An emptied field removes the setting altogether: the stored path has no value, which is
    // different from holding an empty path.
    g_signal_emit_by_name(button_labelled(page, "Salvar preferências"), "clicked");
    EXPECT_FALSE(stored().rclone_path.has_value());
    EXPECT_FALSE(gtk_widget_has_css_class(path_entry, "error"));
    // The pointer found earlier is used again, so the page has to hide that label and not destroy
    // it.
    EXPECT_FALSE(gtk_widget_get_visible(shown_reason));
}

TEST(UpdateDialogBody, NotesOrTheDownloadFolderText)
{
    // The address shown in the second text is this base with /quillmere added, and not the page
    // address that release fills in.
    const update_ui::UpdateSite site { "https://downloads.example.test" };
    EXPECT_EQ(update_ui::dialog_body(release("0.3.0", "Correções\n- fila"), site),
        "Há uma nova versão do Quillmere (0.3.0) — você tem 0.2.8.\n\nCorreções\n- fila");
    // Notes made only of spaces and line breaks count as no notes, so the text with the download
    // address is used.
    EXPECT_EQ(update_ui::dialog_body(release("0.3.0", " \n "), site),
        "Há uma nova versão do Quillmere (0.3.0) na pasta de downloads da Kestrun.\nVocê está com a "
        "0.2.8.\n\n"
        "Baixe o AppImage em https://downloads.example.test/quillmere e substitua o arquivo atual.");
}

TEST_F(PrefsUpdateTest, DecliningHidesTheBannerAndStoresTheVersion)
{
    store(AppConfig {});
    // Shared ownership, because present_update is given the chrome as a shared pointer as well.
    auto chrome = std::make_shared<update_ui::UpdateChrome>(serve());
    window_ = GTK_WINDOW(gtk_window_new());
    gtk_window_set_child(window_, chrome->root());
    EXPECT_FALSE(gtk_widget_get_visible(chrome->root()));
    EXPECT_TRUE(gtk_widget_has_css_class(chrome->banner(), "quillmere-update-banner"));

    // The last argument tells whether the program started hidden. With false, both the banner and
    // the dialog appear.
    update_ui::present_update(chrome, window_, release("0.3.0"), false);
    EXPECT_TRUE(gtk_widget_get_visible(chrome->root()));
    EXPECT_EQ(chrome->title(), "Nova versão 0.3.0 disponível — você tem 0.2.8");
    auto dialogs = message_dialogs();
    ASSERT_EQ(dialogs.size(), 1U);
    EXPECT_STREQ(adw_message_dialog_get_heading(dialogs[0]), "Atualização disponível");
    EXPECT_STREQ(adw_message_dialog_get_default_response(dialogs[0]), "download");
    // Closing the dialog without choosing counts as \"later\", the same answer that is given
    // below.
    EXPECT_STREQ(adw_message_dialog_get_close_response(dialogs[0]), "later");
    adw_message_dialog_response(dialogs[0], "later");
    // Declining takes effect at once: the banner is hidden and the version stored before any loop
    // runs, while the service hears of it afterwards.
    EXPECT_FALSE(gtk_widget_get_visible(chrome->root()));
    EXPECT_EQ(stored().dismissed_update_version, "0.3.0");
    EXPECT_TRUE(pump_until([&] { return has_call(*fake_, "ReloadConfig"); }));

    // The banner's own button does the same; a hidden start shows no dialog.
    close_dialogs();
    update_ui::present_update(chrome, window_, release("0.3.1"), true);
    EXPECT_TRUE(gtk_widget_get_visible(chrome->root()));
    EXPECT_TRUE(message_dialogs().empty());
    g_signal_emit_by_name(chrome->dismiss_button(), "clicked");
    EXPECT_FALSE(gtk_widget_get_visible(chrome->root()));
    // The newer refusal replaces the older one, so a single version is remembered.
    EXPECT_EQ(stored().dismissed_update_version, "0.3.1");
}

TEST_F(PrefsUpdateTest, TheScheduleAsksOnlyWhenAllowedAndAnnouncesOnlyNewerThanDismissed)
{
    // Nothing listens at this address, so the test cannot reach a service on a real session bus.
    set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    const std::string manifest = R"({"version": "0.3.0", "notes": "Nova fila"})";
    // The product page offers 0.9.9, higher than the manifest's 0.3.0. If it were consulted, the
    // last loop would find its request, and a title built from it would not match.
    HttpFake site({ HttpFake::Route::answer("/downloads/quillmere/latest.json", 200, manifest),
                      HttpFake::Route::answer("/quillmere", 200, "Quillmere-0.9.9-x86_64.AppImage") },
        root() / "site");
    ASSERT_TRUE(site.started());
    window_ = GTK_WINDOW(gtk_window_new());

    // requested tells whether the site must be contacted, announced whether the banner must
    // appear. The second row keeps them apart: 0.3.0 is fetched but stays quiet because that very
    // version was dismissed.
    struct Row {
        const char* name;
        bool check_updates;
        std::optional<std::string> dismissed;
        bool requested;
        bool announced;
    };
    const std::array rows {
        Row { "notices off: no request at all", false, std::nullopt, false, false },
        Row { "dismissed the same version", true, "0.3.0", true, false },
        Row { "dismissed an older version", true, "0.2.9", true, true },
        Row { "nothing dismissed", true, std::nullopt, true, true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AppConfig config;
        config.check_updates = row.check_updates;
        config.dismissed_update_version = row.dismissed;
        store(config);
        // The site keeps the requests of all rows, so each row compares with the count from before
        // its own start.
        const std::size_t before = site.requests().size();
        auto chrome = std::make_shared<update_ui::UpdateChrome>(ClientSlot());
        update_ui::schedule(chrome, window_, true, update_ui::UpdateSite { site.base_url() });
        if (row.requested) {
            // The request is seen before its answer has been handled. Without the extra time, the
            // row that must stay quiet would pass merely because the check came too early.
            EXPECT_TRUE(pump_until([&] { return site.requests().size() > before; }));
            kestrun_test::pump_for(300ms); // the completion step
        } else {
            // No event marks a request that is never made, so the loop runs for a while and the
            // count must not have moved.
            kestrun_test::pump_for(1500ms);
            EXPECT_EQ(site.requests().size(), before);
        }
        if (row.announced) {
            EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(chrome->root()) != FALSE; }));
            EXPECT_EQ(chrome->title(), "Nova versão 0.3.0 disponível — você tem 0.2.8");
        } else {
            EXPECT_FALSE(gtk_widget_get_visible(chrome->root()));
        }
    }
    // Runs over the requests of all rows together, so a single visit to the product page in any of
    // them fails the test.
    for (const auto& request : site.requests())
        EXPECT_EQ(request.path, "/downloads/quillmere/latest.json")
            << "a newer manifest needs no product page";
}
