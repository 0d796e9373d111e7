// The accounts page in this process under Xvfb, against the scripted fake service on a private bus.
#include <array>
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/paths.hpp"
#include "page_probe.hpp"
#include "pages/accounts_page.hpp"
#include "support/fake_service.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kestrun_cloud_sync::ClientSlot;
using kestrun_cloud_sync::DaemonClient;
using kestrun_cloud_sync::pages::AccountsPage;
using kestrun_cloud_sync::pages::AccountsPageOptions;
using namespace kestrun_test::pages;
using namespace std::chrono_literals;

namespace {

// Builds one record of the kind the fake's ListAccounts returns. The defaults describe an enabled,
// unmounted, mirrored account with no sync running and no error; passed alone, they make the card
// read "Em dia · todas as pastas" with an "ok" bar.
Json account(const std::string& id, const std::string& label, const std::string& provider,
    const Json& extra = Json::object())
{
    Json record = { { "id", id }, { "label", label }, { "provider", provider }, { "remote", "r-" + id },
        { "mount_path", "/home/u/" + id }, { "sync_mode", "mirrored" }, { "enabled", true },
        { "mounted", false } };
    // The merge is by top-level key: `extra` replaces a default of the same name and adds the
    // rest. `{ "enabled", false }` flips the default, while `sync_percent` exists just when a test
    // passes it.
    record.update(extra);
    return record;
}

// What one card shows.
struct Card {
    // The field order matters, because the expected cards in the table test are filled by
    // position.
    std::string title;
    std::string subtitle;
    std::string bar_text;
    // The bar's own 0 to 1 scale, not a percentage: 42.4 percent is 0.424 here.
    double fraction = 0;
    double opacity = 0;
    bool keep_on = false;
    bool picture = false;
    std::vector<std::string> buttons; // "label | tooltip"
};

// Returns the list's direct children in display order, so index i is the i-th card. The pointers
// are borrowed and a refresh may drop a row, which is why tests call this again after a wait
// instead of keeping the vector.
std::vector<GtkWidget*> rows_of(const AccountsPage& page)
{
    std::vector<GtkWidget*> rows;
    for (GtkWidget* row = gtk_widget_get_first_child(GTK_WIDGET(page.account_list())); row != nullptr;
         row = gtk_widget_get_next_sibling(row))
        rows.push_back(row);
    return rows;
}

// Gives null when no widget below `root` carries the class; read_card relies on that to tell a
// card without a provider picture.
GtkWidget* with_class(GtkWidget* root, const char* css_class)
{
    return find_first(
        root, [css_class](GtkWidget* w) { return gtk_widget_has_css_class(w, css_class) == TRUE; });
}

GtkWidget* switch_of(GtkWidget* row)
{
    return find_first(row, [](GtkWidget* w) { return GTK_IS_SWITCH(w); });
}

// Reads the card back from its widgets alone, so a test compares what the user sees and not the
// page's own data. The row must hold a title, a bar and a switch, since those results are used
// without a null check; the picture alone may be absent.
Card read_card(GtkWidget* row)
{
    Card card;
    GtkWidget* title = with_class(row, "quillmere-account-title");
    card.title = text_of(GTK_LABEL(title));
    // The subtitle is found by position, as the widget right after the title. Putting another
    // widget between the two would make each subtitle check read the wrong one.
    card.subtitle = text_of(GTK_LABEL(gtk_widget_get_next_sibling(title)));
    GtkWidget* bar = find_first(row, [](GtkWidget* w) { return GTK_IS_PROGRESS_BAR(w); });
    card.bar_text = text_of(GTK_PROGRESS_BAR(bar));
    card.fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar));
    card.opacity = gtk_widget_get_opacity(bar);
    card.keep_on = gtk_switch_get_active(GTK_SWITCH(switch_of(row))) == TRUE;
    card.picture = with_class(row, "quillmere-provider-icon") != nullptr;
    // Buttons are collected in the order of the widget tree, so a comparison with kCardButtons
    // also checks their order.
    for (GtkWidget* button : find_all(row, [](GtkWidget* w) { return GTK_IS_BUTTON(w); })) {
        const char* tooltip = gtk_widget_get_tooltip_text(button);
        // A button without a tooltip has a null text, which must not be appended to a std::string;
        // it becomes "label | " with nothing after the bar.
        card.buttons.push_back(std::string(gtk_button_get_label(GTK_BUTTON(button))) + " | "
            + (tooltip != nullptr ? tooltip : ""));
    }
    return card;
}

// Returns the arguments of each logged call to `member`, in log order, as compact JSON such as
// `["a1",true]`. The size of the result is the number of calls. The log belongs to the fake passed
// in, so after another `serve` the counts start again from zero.
std::vector<std::string> members_called(const kestrun_test::FakeService& fake, const std::string& member)
{
    std::vector<std::string> found;
    for (const auto& line : fake.calls()) {
        const auto call = Json::parse(line);
        if (call["member"] == member)
            found.push_back(call["args"].dump());
    }
    return found;
}

// Holds one window, one page and one fake service per test. The usual order is to adjust
// `options_`, call `serve`, then `open_page`; leaving out `serve` gives a page without a client. A
// test that loops over cases resets the page and then the fake before the next round.
class AccountsPageTest : public kestrun_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        fs::create_directories(root() / "system");
        fs::create_directories(path_dir());
        // An empty file is enough for the page to count rclone as found, and thus to leave the
        // connect buttons sensitive.
        write_file(path_dir() / "rclone", "");
        // The component search is pointed at folders in the sandbox, so the tools installed on the
        // machine running the tests do not decide what the page shows.
        options_.system.os_release = root() / "os-release";
        options_.system.system_dirs = { root() / "system" };
        options_.system.path_var = path_dir().string();
        window_ = GTK_WINDOW(gtk_window_new());
    }

    void TearDown() override
    {
        // The page goes first, while the window, the slot and the fake it works with still exist.
        // The sandbox goes last because the others keep their files in its folder.
        page_.reset();
        gtk_window_destroy(window_);
        // Gives the main loop time to run what the closing page and window left queued, before the
        // service disappears.
        pump_for(50ms);
        fake_.reset();
        SandboxTest::TearDown();
    }

    // The one folder on the page's search path. It is handed over in the options; the PATH of the
    // process itself stays as it was.
    [[nodiscard]] fs::path path_dir() const { return root() / "path"; }

    // Starts the fake with these member entries and connects a client to it.
    void serve(const Json& members)
    {
        // A fresh folder each time, so that the call log starts empty.
        fake_ = std::make_unique<kestrun_test::FakeService>(
            root() / ("fake-" + std::to_string(++services_)), Json { { "members", members } }.dump());
        // A failed ASSERT leaves `serve` alone, not the test that called it, and it needs a
        // function returning void. The test then goes on and fails at its next wait.
        ASSERT_TRUE(fake_->started());
        // Has to precede connect_proxy, which takes no address and so depends on the environment
        // to find the private bus.
        set_env("DBUS_SESSION_BUS_ADDRESS", fake_->address());
        auto proxy = DaemonClient::connect_proxy();
        ASSERT_TRUE(proxy) << proxy.error().message();
        // An open page uses the new client from its next refresh on. Tests call `serve` a second
        // time and then `refresh` to change the service's answers under the same page.
        slot_.replace(std::make_shared<const DaemonClient>(std::move(*proxy)));
    }

    // The records are dumped to text first, so the reply is a string holding JSON and not a nested
    // array.
    static Json list_reply(const Json& records) { return { { "reply", records.dump() } }; }

    void open_page()
    {
        // The options are passed here, so a test that replaces `open_folders` must do it before
        // this call. The callback just counts how often the page asks its owner for a refresh.
        page_ = std::make_unique<AccountsPage>(
            slot_, [this] { ++refresh_requests_; }, options_);
        // Setting the child replaces the previous page's widget in the same window. The window is
        // presented because visibility and focus checks need widgets that are really on screen.
        gtk_window_set_child(window_, page_->widget());
        gtk_window_present(window_);
    }

    // Waits for the count line to read `text`.
    [[nodiscard]] bool count_reads(const std::string& text, std::chrono::milliseconds timeout = 10s) const
    {
        // Runs the main loop until the text matches and gives false on a timeout. An empty `text`
        // proves little, as a line that was not filled yet may match too; tests of an empty list
        // therefore wait for the ListAccounts call first.
        return pump_until([&] { return text_of(page_->count_line()) == text; }, timeout);
    }

    AccountsPageOptions options_;
    ClientSlot slot_;
    // Resetting it in mid-test is how a test makes the service go away under an open page.
    std::unique_ptr<kestrun_test::FakeService> fake_;
    std::unique_ptr<AccountsPage> page_;
    GtkWindow* window_ = nullptr;
    int refresh_requests_ = 0;
    // Raised before use, so the folders are fake-1, fake-2 and so on, and two services of one test
    // do not share a call log.
    int services_ = 0;
};

// Finds the dialogs through GTK's list of toplevels, since the page hands out no pointer to them.
// A dialog that is listed but hidden does not count, so an empty result means that none is on
// screen. The returned pointers are borrowed.
std::vector<AdwMessageDialog*> visible_message_dialogs()
{
    std::vector<AdwMessageDialog*> found;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
        if (ADW_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(window))
            found.push_back(ADW_MESSAGE_DIALOG(window));
        // g_list_model_get_item returns a reference of its own, which has to be dropped for
        // dialogs and other windows alike. GTK keeps its own reference to a toplevel until it is
        // destroyed, so the collected pointers stay usable.
        g_object_unref(window);
    }
    return found;
}

const std::vector<std::string> kCardButtons {
    "Abrir pasta | Abrir a pasta local do espelho no Files",
    "Pastas… | Escolher quais pastas da raiz entram no espelho (desmarcar não apaga o disco)",
    "Remover | Desvincular a conta; da pasta local sai só o que já está na nuvem",
};

} // namespace

// One list holds a record for each case, and row i is compared with case i, so the test covers the
// order as well as the texts.
TEST_F(AccountsPageTest, CardsShowEachRecordsStateInOrder)
{
    struct Case {
        const char* name;
        Json record;
        Card card;
    };
    // The text and the bar follow different rules. 42.4 percent gives the text "42%" but the
    // fraction 0.424; 120 percent keeps "120%" while the bar stops at 1.0. An error replaces the
    // subtitle and leaves the bar at "ok". With `enabled` false the bar shows "—" at opacity 0.55
    // even when the account is mounted, whereas the subtitle then follows `mounted`. Opacity is
    // 1.0 while syncing and 0.85 when idle.
    const std::vector<Case> cases {
        { "syncing with a message",
            account("a1", "Trabalho", "google_drive",
                { { "syncing", true }, { "sync_percent", 42.4 }, { "sync_message", "baixando Docs/a.txt" } }),
            { "Trabalho", "42% — baixando Docs/a.txt", "42%", 0.424, 1.0, true, true, kCardButtons } },
        { "syncing past the end",
            account("a2", "B", "onedrive", { { "syncing", true }, { "sync_percent", 120 } }),
            { "B", "Sincronizando 120%", "120%", 1.0, 1.0, true, true, kCardButtons } },
        { "an error wins over the rest",
            account("a3", "C", "google_drive", { { "last_error", "rclone falhou: x" } }),
            { "C", "rclone falhou: x", "ok", 1.0, 0.85, true, true, kCardButtons } },
        { "switched off and not mounted", account("a4", "D", "onedrive", { { "enabled", false } }),
            { "D", "Somente nuvem — ative Manter no PC", "—", 0.0, 0.55, false, true, kCardButtons } },
        { "mounted although switched off",
            account("a5", "E", "onedrive", { { "enabled", false }, { "mounted", true } }),
            { "E", "Em dia · todas as pastas", "—", 0.0, 0.55, false, true, kCardButtons } },
        { "two chosen folders",
            account("a6", "F", "google_drive",
                { { "sync_all", false }, { "sync_folders", { "Docs", "Fotos" } } }),
            { "F", "Em dia · 2 pasta(s)", "ok", 1.0, 0.85, true, true, kCardButtons } },
        { "root files only", account("a7", "G", "google_drive", { { "sync_all", false } }),
            { "G", "Em dia · só arquivos da raiz", "ok", 1.0, 0.85, true, true, kCardButtons } },
        { "a name is not markup and an unknown provider has no picture",
            account("a8", "Fotos & <b>Férias</b>", "dropbox"),
            { "Fotos & <b>Férias</b>", "Em dia · todas as pastas", "ok", 1.0, 0.85, true, false,
                kCardButtons } },
    };
    Json records = Json::array();
    for (const auto& row : cases)
        records.push_back(row.record);
    serve({ { "ListAccounts", list_reply(records) } });
    open_page();
    // The number is the count of cases above and has to change with them.
    ASSERT_TRUE(count_reads("8 conta(s)")) << text_of(page_->count_line());

    const auto rows = rows_of(*page_);
    // Fatal on a mismatch, because the loop indexes `rows` by the number of cases.
    ASSERT_EQ(rows.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Card got = read_card(rows[i]);
        const Card& want = cases[i].card;
        EXPECT_EQ(got.title, want.title);
        EXPECT_EQ(got.subtitle, want.subtitle);
        EXPECT_EQ(got.bar_text, want.bar_text);
        EXPECT_DOUBLE_EQ(got.fraction, want.fraction);
        EXPECT_NEAR(got.opacity, want.opacity, 1.0 / 255); // kept as 8 bits
        EXPECT_EQ(got.keep_on, want.keep_on);
        EXPECT_EQ(got.picture, want.picture);
        EXPECT_EQ(got.buttons, want.buttons);
        EXPECT_TRUE(gtk_widget_has_css_class(rows[i], "quillmere-account-row"));
        EXPECT_FALSE(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(rows[i])));
    }
    // Both providers are linked: nothing is left to connect.
    EXPECT_FALSE(shown(page_->connect_row()));
    EXPECT_FALSE(shown(page_->empty_state()));
}

// A linked provider loses its button, and the whole row goes once both are linked. A missing
// rclone leaves the buttons visible but insensitive; a missing fusermount3 does not disable them,
// as the first case shows. Each case builds its folders, service and page anew.
TEST_F(AccountsPageTest, ConnectButtonsFollowTheLinkedProvidersAndRclone)
{
    struct Case {
        const char* name;
        std::vector<const char*> providers;
        bool rclone;
        bool fuse;
        const char* count;
        bool google_shown;
        bool onedrive_shown;
        bool row_shown;
        bool empty_shown;
        bool sensitive;
    };
    static const std::array kCases {
        Case { "no accounts", {}, true, false, "", true, true, true, true, true },
        Case { "one google account", { "google_drive" }, true, true, "1 conta(s)", false, true, true, false,
            true },
        Case { "both providers", { "onedrive", "google_drive" }, true, true, "2 conta(s)", false, false,
            false, false, true },
        Case { "rclone missing", {}, false, true, "", true, true, true, true, false },
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.name);
        // Both folders are emptied first, or a tool written for an earlier case would still be
        // found in "rclone missing".
        fs::remove_all(path_dir());
        fs::remove_all(root() / "system");
        fs::create_directories(path_dir());
        fs::create_directories(root() / "system");
        if (row.rclone)
            write_file(path_dir() / "rclone", "");
        if (row.fuse)
            write_file(root() / "system/fusermount3", "");
        Json records = Json::array();
        // Numbers the accounts id1, id2, so that two records in one list do not share an id.
        int n = 0;
        for (const char* provider : row.providers)
            records.push_back(account("id" + std::to_string(++n), "L", provider));
        serve({ { "ListAccounts", list_reply(records) } });
        open_page();
        // Two cases expect an empty count line, which would not prove that a reply came. Waiting
        // for the request first ties the checks below to this case's service.
        ASSERT_TRUE(pump_until([&] { return members_called(*fake_, "ListAccounts").size() == 1U; }));
        ASSERT_TRUE(count_reads(row.count)) << text_of(page_->count_line());
        EXPECT_EQ(shown(page_->connect_button("google_drive")), row.google_shown);
        EXPECT_EQ(shown(page_->connect_button("onedrive")), row.onedrive_shown);
        EXPECT_EQ(shown(page_->connect_row()), row.row_shown);
        EXPECT_EQ(shown(page_->empty_state()), row.empty_shown);
        EXPECT_EQ(sensitive(page_->connect_button("google_drive")), row.sensitive);
        EXPECT_EQ(sensitive(page_->connect_button("onedrive")), row.sensitive);
        page_.reset();
        fake_.reset();
    }
}

TEST_F(AccountsPageTest, AnRcloneOnlyAtTheConfiguredPathIsFound)
{
    // Nowhere on PATH nor in the system folders: only the preference "Caminho do rclone" names it.
    fs::remove(path_dir() / "rclone");
    // Provides the second component, so that the setup box has just rclone left to report on.
    write_file(root() / "system/fusermount3", "");
    const fs::path own = root() / "opt/rclone-1.66/rclone";
    write_file(own, "#!/bin/sh\nexit 0\n");
    // With the variable cleared, the saved preference is the one place left that can name this
    // rclone.
    set_env("RCLONE_PATH", std::nullopt);
    auto paths = kestrun_core::AppPaths::resolve();
    ASSERT_TRUE(paths);
    kestrun_core::AppConfig config;
    config.rclone_path = own;
    // Saved before anything looks for rclone: which_rclone takes no argument, so it can learn the
    // path just from stored configuration.
    ASSERT_TRUE(config.save(*paths));
    // What the sign-in asks before it starts anything, with a PATH that holds no rclone.
    const auto which_with_empty_path = [this] {
        const char* saved = g_getenv("PATH");
        // Copied because changing the environment may invalidate the pointer from g_getenv. PATH
        // is narrowed for this one call and then put back, so that the fake service started later
        // finds its programs.
        const std::string kept = saved != nullptr ? saved : "";
        set_env("PATH", path_dir().string());
        auto found = kestrun_cloud_sync::which_rclone();
        set_env("PATH", kept);
        return found;
    };

    EXPECT_EQ(which_with_empty_path(), own);
    serve({ { "ListAccounts", list_reply(Json::array()) } });
    open_page();
    ASSERT_TRUE(pump_until([&] { return members_called(*fake_, "ListAccounts").size() == 1U; }));
    EXPECT_TRUE(sensitive(page_->connect_button("google_drive")));
    EXPECT_TRUE(sensitive(page_->connect_button("onedrive")));
    // Both components found: the box that says what is missing stays hidden.
    EXPECT_FALSE(shown(page_->setup_box().widget()));

    // A path that names nothing is no rclone.
    config.rclone_path = root() / "opt/gone/rclone";
    ASSERT_TRUE(config.save(*paths));
    EXPECT_EQ(which_with_empty_path(), std::nullopt);
    // The two checks below follow without running the main loop, so `refresh` has to search for
    // the components again before it returns.
    page_->refresh();
    EXPECT_FALSE(sensitive(page_->connect_button("google_drive")));
    EXPECT_TRUE(shown(page_->setup_box().widget()));
}

// Covers three states in turn: no client at all, a working service, and a service that vanished.
// The first message is expected right after opening, with no wait, because an empty slot leaves
// nothing to ask.
TEST_F(AccountsPageTest, WithoutAServiceTheCountLineSaysSoAndAFailedListKeepsTheCards)
{
    open_page();
    EXPECT_EQ(text_of(page_->count_line()), "Motor indisponível — aguarde ou reabra o Quillmere");

    serve({ { "ListAccounts", list_reply(Json::array({ account("a1", "A", "google_drive") })) } });
    page_->refresh();
    ASSERT_TRUE(count_reads("1 conta(s)"));
    fake_.reset(); // the service goes away: the page waits for it instead of asking for a restart
    page_->refresh();
    ASSERT_TRUE(count_reads("Motor indisponível — aguarde ou reabra o Quillmere"));
    // Fatal on a mismatch, because the next check takes the first row.
    ASSERT_EQ(rows_of(*page_).size(), 1U);
    // The card stays, but no longer shows a state the service could not confirm.
    EXPECT_EQ(read_card(rows_of(*page_).front()).subtitle,
        "Estado desconhecido — o motor do Quillmere não respondeu");
}

TEST_F(AccountsPageTest, ARefreshUpdatesKnownCardsInPlaceAndKeepsTheFocus)
{
    serve({ { "ListAccounts",
        list_reply(Json::array({ account("a1", "A", "google_drive"), account("b1", "B", "onedrive") })) } });
    open_page();
    ASSERT_TRUE(count_reads("2 conta(s)"));
    // Kept as identities: the later comparison of pointers shows that the card was updated, not
    // replaced by an equal one, which would lose the focus.
    GtkWidget* first_row = rows_of(*page_).at(0);
    GtkWidget* first_switch = switch_of(first_row);
    ASSERT_TRUE(gtk_widget_grab_focus(first_switch));

    // A changes, B goes, C comes: A's card is the same widget with the new state, still focused.
    serve({ { "ListAccounts",
        list_reply(
            Json::array({ account("a1", "A", "google_drive",
                              { { "syncing", true }, { "sync_percent", 42.4 }, { "sync_message", "M" } }),
                account("c1", "C", "onedrive", { { "enabled", false } }) })) } });
    page_->refresh();
    // The count line cannot signal the end of this refresh, since both lists read "2 conta(s)".
    // The new second title can. The size is tested first because `rows[1]` may not exist while the
    // list changes.
    ASSERT_TRUE(pump_until([&] {
        const auto rows = rows_of(*page_);
        return rows.size() == 2 && read_card(rows[1]).title == "C";
    }));
    const auto rows = rows_of(*page_);
    EXPECT_EQ(rows[0], first_row);
    EXPECT_EQ(switch_of(rows[0]), first_switch);
    EXPECT_EQ(read_card(rows[0]).subtitle, "42% — M");
    EXPECT_EQ(read_card(rows[0]).bar_text, "42%");
    EXPECT_FALSE(read_card(rows[1]).keep_on);
    EXPECT_EQ(gtk_window_get_focus(window_), first_switch);
    // Rows are no Tab stops of their own: Tab goes to the card's controls.
    EXPECT_FALSE(gtk_widget_get_focusable(rows[0]));
}

TEST_F(AccountsPageTest, SwitchingKeepOnSendsOneRequestAndTurnsBackWhenRefused)
{
    struct Case {
        const char* name;
        Json answer;
        const char* status; // the refusal stays in the status line, without the bus error's name
        bool on_after;
        // Counts ListAccounts calls including the first one: a refusal causes no new list, so it
        // stays 1, while an accepted change is followed by a refresh and makes 2.
        std::size_t lists_after;
    };
    // The switch ends off in both cases for different reasons. A refusal turns it back; after an
    // acceptance the refreshed list, whose content the fake does not change, still says off.
    const std::array cases {
        Case { "sync paused",
            { { "error",
                { { "name", "org.freedesktop.DBus.Error.Failed" }, { "message", "sync pausado" } } } },
            "Erro: sync pausado", false, 1 },
        Case { "accepted", Json::object(), "", false /* the fake still lists it off */, 2 },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        serve(
            { { "ListAccounts",
                  list_reply(Json::array({ account("a1", "A", "google_drive", { { "enabled", false } }) })) },
                { "SetAccountEnabled", row.answer } });
        open_page();
        ASSERT_TRUE(count_reads("1 conta(s)"));
        GtkWidget* toggle = switch_of(rows_of(*page_).front());
        // Changing the property notifies the page just as a user's click would.
        gtk_switch_set_active(GTK_SWITCH(toggle), TRUE);
        // Checked before the main loop runs: the switch is locked in the same step that sends the
        // request, so a second flip cannot overlap it.
        EXPECT_FALSE(sensitive(toggle));
        // The request, the text and the unlocking may come at different moments, so all three are
        // awaited together. The switch is looked up again on each try because a refresh may touch
        // the list.
        ASSERT_TRUE(pump_until([&] {
            return members_called(*fake_, "ListAccounts").size() == row.lists_after
                && text_of(page_->status_line()) == row.status
                && sensitive(switch_of(rows_of(*page_).front()));
        })) << text_of(page_->status_line());
        // Later refreshes leave the error where the user can read it.
        page_->refresh();
        // Nothing is expected to change here, and an absence cannot be waited for, so the loop
        // runs for a fixed time.
        pump_for(300ms);
        EXPECT_EQ(text_of(page_->status_line()), row.status);
        EXPECT_EQ(text_of(page_->count_line()), "1 conta(s)");
        // Exactly one call, with `true`: turning the switch back after a refusal must not itself
        // be sent as a request to switch off.
        EXPECT_EQ(members_called(*fake_, "SetAccountEnabled"), std::vector<std::string> { R"(["a1",true])" });
        EXPECT_EQ(
            gtk_switch_get_active(GTK_SWITCH(switch_of(rows_of(*page_).front()))) == TRUE, row.on_after);
        page_.reset();
        fake_.reset();
    }
}

// The first round cancels and the second confirms, on the same button, which shows that a
// cancelled dialog leaves the card usable.
TEST_F(AccountsPageTest, RemoverAsksFirstAndOnlyThenRemoves)
{
    serve({ { "ListAccounts", list_reply(Json::array({ account("a1", "Fotos & <i>", "google_drive") })) } });
    open_page();
    ASSERT_TRUE(count_reads("1 conta(s)"));
    GtkWidget* remove = button_labelled(rows_of(*page_).front(), "Remover");
    click(remove);
    ASSERT_EQ(visible_message_dialogs().size(), 1U);
    AdwMessageDialog* dialog = visible_message_dialogs().front();
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), window_);
    // It says what goes, what stays and where, and that the account is unlinked.
    EXPECT_EQ(std::string(adw_message_dialog_get_body(dialog)),
        "O vínculo com “Fotos & <i>” será removido e a conta some do Quillmere. Da pasta local /home/u/a1 "
        "saem os arquivos que já estão iguais na nuvem. Ficam nela os arquivos ainda não enviados e os "
        "conflitos em aberto (em /home/u/a1/.kestrun-conflicts). Os arquivos na nuvem não são apagados.");
    // The label holds "&" and "<i>", which Pango would try to parse if the body were markup.
    EXPECT_FALSE(adw_message_dialog_get_body_use_markup(dialog));
    // The button stays locked while its dialog is open, so one account cannot have two dialogs.
    EXPECT_FALSE(sensitive(remove));
    click(button_labelled(GTK_WIDGET(dialog), "Cancelar"));
    ASSERT_TRUE(pump_until([&] { return visible_message_dialogs().empty(); }));
    EXPECT_TRUE(sensitive(remove));
    // Leaves time for a wrongly sent removal to reach the log before the log is checked for its
    // absence.
    pump_for(200ms);
    EXPECT_TRUE(members_called(*fake_, "RemoveAccount").empty());

    click(remove);
    ASSERT_EQ(visible_message_dialogs().size(), 1U);
    click(button_labelled(GTK_WIDGET(visible_message_dialogs().front()), "Remover"));
    // The second list is the refresh after the removal, so by now the RemoveAccount call is in the
    // log as well.
    ASSERT_TRUE(pump_until([&] { return members_called(*fake_, "ListAccounts").size() == 2U; }));
    EXPECT_EQ(members_called(*fake_, "RemoveAccount"), std::vector<std::string> { R"(["a1"])" });
    EXPECT_EQ(text_of(page_->status_line()),
        "Conta “Fotos & <i>” desvinculada. Arquivos ainda não enviados e conflitos em aberto, se havia, "
        "ficaram em /home/u/a1.");
}

TEST_F(AccountsPageTest, AFailedRemovalShowsTheErrorInTheStatusLine)
{
    serve({ { "ListAccounts", list_reply(Json::array({ account("a1", "A", "google_drive") })) },
        { "RemoveAccount",
            { { "error",
                { { "name", "org.freedesktop.DBus.Error.Failed" },
                    { "message", "conta não encontrada: a1" } } } } } });
    open_page();
    ASSERT_TRUE(count_reads("1 conta(s)"));
    GtkWidget* remove = button_labelled(rows_of(*page_).front(), "Remover");
    click(remove);
    ASSERT_EQ(visible_message_dialogs().size(), 1U);
    AdwMessageDialog* dialog = visible_message_dialogs().front();
    click(button_labelled(GTK_WIDGET(dialog), "Remover"));
    ASSERT_TRUE(pump_until([&] { return text_of(page_->status_line()) == "Erro: conta não encontrada: a1"; }))
        << text_of(page_->status_line());
    EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(page_->status_line()), "quillmere-status-err"));
    EXPECT_TRUE(sensitive(remove));
    // A failed removal changed nothing, so the page does not ask for the list again.
    EXPECT_EQ(members_called(*fake_, "ListAccounts").size(), 1U);
}

// The choice dialog is replaced by a recorder, so the test sees what the page passes and decides
// itself when the dialog "closes". The second card is clicked to show that each button carries its
// own account's id.
TEST_F(AccountsPageTest, FolderButtonOpensTheChoiceForItsAccountAndRefreshesAfter)
{
    std::vector<std::string> opened;
    std::function<void(bool)> pending;
    options_.open_folders = [&](const std::shared_ptr<const DaemonClient>& client, const std::string& id,
                                bool enable, std::function<void(bool)> on_done) {
        // Folds the three arguments into one string. "a2 keep same-client" means account a2,
        // `enable` false as the account exists already, and the very client the slot holds.
        opened.push_back(
            id + (enable ? " enable" : " keep") + (client == slot_.current() ? " same-client" : ""));
        pending = std::move(on_done);
    };
    serve({ { "ListAccounts",
        list_reply(Json::array({ account("a1", "A", "google_drive"), account("a2", "B", "onedrive") })) } });
    open_page();
    ASSERT_TRUE(count_reads("2 conta(s)"));
    click(button_labelled(rows_of(*page_)[1], "Pastas…"));
    EXPECT_EQ(opened, std::vector<std::string> { "a2 keep same-client" });
    ASSERT_TRUE(pending);
    // Even a choice that ended with `false` leads to a new list, hence the second ListAccounts
    // call.
    pending(false);
    EXPECT_TRUE(pump_until([&] { return members_called(*fake_, "ListAccounts").size() == 2U; }));
}

// Ended: no such process, or only its exit status left for a parent to collect.
bool process_gone(pid_t pid)
{
    // Signal 0 delivers nothing and just tests whether the process exists. An ended child that was
    // not collected still passes this test, so its state is read next.
    if (::kill(pid, 0) != 0)
        return true;
    const std::string stat = kestrun_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself contain spaces or parentheses, so the last one is
    // searched. In "4711 (sh) Z 1" it is at index 8 and the state letter at 8 + 2 = 10. Text
    // without it counts as still running, and the caller polls again.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Adds a scripted sign-in program and a recorder for the folder choice. A test writes the script
// with `authorize_ends_with`, clicks a connect button, and creates the file `go()` when the
// sign-in may finish.
class SignInFlowTest : public AccountsPageTest {
protected:
    void SetUp() override
    {
        AccountsPageTest::SetUp();
        set_env("RCLONE_PATH", (path_dir() / "rclone").string());
        // Leads the page to the bundle folder in the sandbox, where `authorize_ends_with` puts its
        // script under the service program's name.
        set_env("QUILLMERE_DIR", (root() / "bundle").string());
        options_.open_folders = [this](std::shared_ptr<const DaemonClient> client, const std::string& id,
                                    bool enable, std::function<void(bool)> on_done) {
            opened_.push_back(id + (enable ? " enable" : " keep"));
            opened_client_ = std::move(client);
            pending_ = std::move(on_done);
        };
    }

    // The service program's sign-in stands here as a script that prints `first`, waits for the test
    // (a child of its own doing the waiting, as rclone's sign-in does), then ends so.
    void authorize_ends_with(const std::string& ending, const std::string& first = "")
    {
        const fs::path program = root() / "bundle/usr/bin/kestrun-cloud-syncd";
        // The script logs its arguments, prints `first`, then starts a child that looks for `go()`
        // every 0.01 s, at most 2000 times, so a forgotten file ends it after about 20 s. The
        // child's id goes to `waiter_pid()`, and `ending` runs once the child is done. Arguments
        // are appended, so a second sign-in would show as a second line.
        write_file(program,
            "#!/bin/sh\n[ \"$1\" = authorize ] || exit 2\n"
            "echo \"$@\" >> '"
                + (root() / "authorize-args").string() + "'\n" + first + "sh -c 'i=0; while [ ! -e \""
                + go().string()
                + "\" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done' &\n"
                  "echo $! > '"
                + waiter_pid().string() + "'\nwait\n" + ending);
        // A freshly written file needs the execute bit before it can be started as a program.
        fs::permissions(program, fs::perms::owner_all);
    }

    // Written after the child has started, so its existence also tells a test that the sign-in is
    // under way.
    [[nodiscard]] fs::path waiter_pid() const { return root() / "waiter.pid"; }

    [[nodiscard]] fs::path go() const { return root() / "go"; }

    std::vector<std::string> opened_;
    std::shared_ptr<const DaemonClient> opened_client_;
    // Empty until the page opens the folder choice; calling it plays the dialog's end, with `true`
    // for saved and `false` for cancelled.
    std::function<void(bool)> pending_;
};

// Follows one sign-in from the click to the saved folders, and checks at each stage what is
// locked, what the status line says and what was sent.
TEST_F(SignInFlowTest, OneSignInAtATimeThenTheNewAccountsFolderChoice)
{
    authorize_ends_with("exit 0\n");
    serve({ { "ListAccounts",
        list_reply(Json::array({ account("o1", "O", "onedrive"), account("g1", "G", "google_drive") })) } });
    open_page();
    ASSERT_TRUE(count_reads("2 conta(s)"));
    GtkWidget* google = page_->connect_button("google_drive");
    GtkWidget* onedrive = page_->connect_button("onedrive");
    // Set by hand to stand for an earlier error, so that the check after the click shows a new
    // sign-in clears it.
    gtk_widget_add_css_class(GTK_WIDGET(page_->status_line()), "quillmere-status-err");

    click(google);
    EXPECT_EQ(
        text_of(page_->status_line()), "Aguardando navegador (Google Drive)… autorize e volte ao Quillmere.");
    EXPECT_FALSE(gtk_widget_has_css_class(GTK_WIDGET(page_->status_line()), "quillmere-status-err"));
    // rclone's sign-in port takes one sign-in at a time: the other provider waits and says why.
    EXPECT_FALSE(sensitive(google));
    EXPECT_FALSE(sensitive(onedrive));
    EXPECT_STREQ(gtk_widget_get_tooltip_text(onedrive),
        "Já há um login em andamento (Google Drive). Conclua-o no navegador ou clique em “Cancelar login”.");
    ASSERT_TRUE(pump_until([&] { return fs::exists(waiter_pid()); }));
    // A second sign-in 1 s later starts nothing, and the periodic refresh makes neither clickable.
    pump_for(1s);
    click(onedrive);
    page_->refresh();
    pump_for(300ms);
    EXPECT_FALSE(sensitive(google));
    EXPECT_FALSE(sensitive(onedrive));
    // One line means one process was started, although the other button was clicked and the page
    // refreshed meanwhile.
    EXPECT_EQ(kestrun_test::read_file(root() / "authorize-args"), "authorize --provider google_drive\n");

    write_file(go(), "");
    ASSERT_TRUE(pump_until([&] { return sensitive(google); }, 15s));
    EXPECT_TRUE(sensitive(onedrive));
    EXPECT_EQ(gtk_widget_get_tooltip_text(onedrive), nullptr);
    EXPECT_EQ(text_of(page_->status_line()), "Conta vinculada. Escolha as pastas a sincronizar…");
    EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(page_->status_line()), "quillmere-status-ok"));
    // o1 stands first in the list, yet g1 is opened: the account is picked by the provider that
    // signed in. "enable" differs from the card's folder button, which passes `false`.
    EXPECT_EQ(opened_, std::vector<std::string> { "g1 enable" });
    EXPECT_EQ(opened_client_, slot_.current());
    EXPECT_EQ(members_called(*fake_, "ReloadConfig").size(), 1U);
    // The owner is not asked for a refresh until the folder choice ends; `pending_(true)` below
    // raises this to 1.
    EXPECT_EQ(refresh_requests_, 0);

    // While the folder choice is open its text stays: its moment has not passed.
    pump_for(16s);
    EXPECT_EQ(text_of(page_->status_line()), "Conta vinculada. Escolha as pastas a sincronizar…");

    pending_(true);
    EXPECT_EQ(text_of(page_->status_line()), "Pastas salvas. O espelho está sendo baixado.");
    EXPECT_EQ(refresh_requests_, 1);
    // A success text goes once its moment has passed; it does not stand for the rest of the session.
    EXPECT_TRUE(pump_until([&] { return !shown(GTK_WIDGET(page_->status_line())); }, 25s))
        << text_of(page_->status_line());
    EXPECT_EQ(text_of(page_->status_line()), "");
}

// Each case differs in how the script ends and in what the service lists afterwards. Success with
// no account of the clicked provider opens no choice and asks for a refresh at once; a failure
// asks for none.
TEST_F(SignInFlowTest, SignInOutcomesInTheStatusLine)
{
    struct Case {
        const char* name;
        const char* ending;
        Json listed;
        const char* status;
        const char* css_class;
        int refreshes;
        bool dialog;
    };
    // The detail shown is cut from the child's error output. "Error: boom" gives "boom"; in the
    // timeout case the "rclone retornou erro: " prefix and the "Caused by" part after the blank
    // line are dropped as well. Where the text is rclone's own log, a fixed sentence takes its
    // place.
    const std::array cases {
        Case { "no account of the provider listed", "exit 0\n",
            Json::array({ account("g1", "G", "google_drive") }),
            "Conta vinculada. Abra Contas para escolher as pastas.", "quillmere-status-ok", 1, false },
        Case { "a refused sign-in", "echo 'Error: boom' >&2; exit 1\n", Json::array(),
            "Não concluiu o login. Detalhe: boom\nConfirme que o navegador abriu e que você autorizou a "
            "conta.",
            "quillmere-status-err", 0, false },
        // The child's log lines and rclone's own English stay out of the status line.
        Case { "rclone's log lines",
            "echo '2026-12-16T21:00:00Z  INFO kestrun_rclone::config_cmd: abrindo rclone authorize' >&2\n"
            "printf 'Error: rclone retornou erro: rclone authorize falhou: 2026/12/16 21:00:01 NOTICE: "
            "Please "
            "go to the following link: http://127.0.0.1:53682/auth?state=abc\\nCRITICAL: Failed to get "
            "token\\n' >&2; exit 1\n",
            Json::array(),
            "Não concluiu o login. Detalhe: o rclone encerrou o login sem concluir (detalhes no log do "
            "Quillmere).\nConfirme que o navegador abriu e que você autorizou a conta.",
            "quillmere-status-err", 0, false },
        Case { "a sign-in that ran out of time",
            "printf 'Error: rclone retornou erro: Login demorou demais (5 min). Feche as abas do Google, "
            "tente "
            "Conectar de novo e conclua no navegador uma única vez.\\n\\nCaused by:\\n    x\\n' >&2; exit "
            "1\n",
            Json::array(),
            "Não concluiu o login. Detalhe: Login demorou demais (5 min). Feche as abas do Google, tente "
            "Conectar de novo e conclua no navegador uma única vez.\nConfirme que o navegador abriu e que "
            "você "
            "autorizou a conta.",
            "quillmere-status-err", 0, false },
        Case { "the folder choice cancelled", "exit 0\n", Json::array({ account("o1", "O", "onedrive") }),
            "Conta vinculada. Escolha as pastas a sincronizar…", "quillmere-status-ok", 1, true },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A `go` file left from the previous case would end the new script's wait at once, and an
        // old id file would name a process that is gone.
        fs::remove(go());
        fs::remove(waiter_pid());
        opened_.clear();
        // Cleared so that the `if` further down does not call a callback belonging to the previous
        // case's page.
        pending_ = nullptr;
        refresh_requests_ = 0;
        authorize_ends_with(row.ending);
        serve({ { "ListAccounts", list_reply(row.listed) } });
        open_page();
        GtkWidget* onedrive = page_->connect_button("onedrive");
        click(onedrive);
        // There is no need to wait for the script: its child looks for the file repeatedly, so it
        // may appear before or after the child starts.
        write_file(go(), "");
        ASSERT_TRUE(pump_until([&] { return sensitive(onedrive); }, 15s));
        // Set just when the choice was opened, which happens in the last case alone; `false` plays
        // the user cancelling it, and the status text is expected to stay.
        if (pending_)
            pending_(false);
        EXPECT_EQ(text_of(page_->status_line()), row.status);
        EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(page_->status_line()), row.css_class));
        EXPECT_EQ(refresh_requests_, row.refreshes);
        EXPECT_EQ(opened_.size(), row.dialog ? 1U : 0U);
        page_.reset();
        fake_.reset();
    }
}

// The script prints a log line and then a sentence containing the address, so the page has to take
// the address out of the sentence. The `go` file is not written here, which leaves the cancel
// button to end the sign-in.
TEST_F(SignInFlowTest, AWaitingSignInShowsItsAddressAndCanBeCancelled)
{
    const std::string address = "http://127.0.0.1:53682/auth?state=Zx-9_q";
    authorize_ends_with("exit 1\n",
        "echo '2026-12-16T21:00:00Z  INFO kestrun_rclone: abrindo rclone authorize' >&2\n"
        "echo 'Se o navegador não abrir, acesse: "
            + address + "'\n");
    serve({ { "ListAccounts", list_reply(Json::array()) } });
    open_page();
    GtkWidget* google = page_->connect_button("google_drive");
    click(google);
    GtkWidget* cancel = button_labelled(page_->widget(), "Cancelar login");
    ASSERT_NE(cancel, nullptr);
    EXPECT_TRUE(gtk_widget_is_visible(cancel));
    // The address rclone waits on, for a browser that did not open (offline, or none at all).
    GtkLabel* shown_address = nullptr;
    // Looks through the labels for one that shows exactly the address, with none of the sentence
    // around it. Hidden labels are skipped, since one may hold the text without the user seeing
    // it.
    ASSERT_TRUE(pump_until([&] {
        for (GtkWidget* label : find_all(page_->widget(), [](GtkWidget* w) { return GTK_IS_LABEL(w); })) {
            if (text_of(GTK_LABEL(label)) == address && shown(label))
                shown_address = GTK_LABEL(label);
        }
        return shown_address != nullptr;
    })) << "the address was not shown";
    EXPECT_TRUE(gtk_label_get_selectable(shown_address));
    // The script prints the address before it starts the child, so the id file can still be absent
    // when the address is already shown.
    ASSERT_TRUE(pump_until([&] { return fs::exists(waiter_pid()); }));
    const auto waiter = static_cast<pid_t>(std::stol(kestrun_test::read_file(waiter_pid())));

    click(cancel);
    // The limit of 10 s lies below the script's own 20 s, so a sign-in that merely ran out would
    // not pass for a cancelled one.
    ASSERT_TRUE(pump_until([&] { return sensitive(google); }, 10s));
    EXPECT_EQ(text_of(page_->status_line()), "Login cancelado. Clique em Conectar para tentar de novo.");
    EXPECT_FALSE(gtk_widget_has_css_class(GTK_WIDGET(page_->status_line()), "quillmere-status-err"));
    EXPECT_FALSE(gtk_widget_is_visible(cancel));
    // The child that held the sign-in (rclone's, in the real program) ended with it.
    EXPECT_TRUE(pump_until([&] { return process_gone(waiter); }, 5s)) << "the sign-in's child outlived it";
    // A cancelled sign-in linked nothing, so there is neither a folder choice nor a reload of the
    // service's configuration.
    EXPECT_TRUE(opened_.empty());
    EXPECT_TRUE(members_called(*fake_, "ReloadConfig").empty());
}

TEST_F(AccountsPageTest, AnErrorInTheStatusLineGoesWhenTheNextActionWorksOrItsAccountIsGone)
{
    // The fake refuses a removal just when the first argument is a1, so the error belongs to one
    // known account while the other stays usable.
    const Json failing_removal = { { "by_first_arg",
        { { "a1",
            { { "error",
                { { "name", "org.freedesktop.DBus.Error.Failed" },
                    { "message", "conta não encontrada: a1" } } } } } } } };
    const Json both = Json::array({ account("a1", "A", "google_drive"), account("a2", "B", "onedrive") });
    // Goes through the dialog and returns with a1's error in the status line. It is used for both
    // halves of the test. Its fatal checks leave the lambda alone, not the test.
    const auto fail_removing_a1 = [&] {
        click(button_labelled(rows_of(*page_).front(), "Remover"));
        ASSERT_EQ(visible_message_dialogs().size(), 1U);
        click(button_labelled(GTK_WIDGET(visible_message_dialogs().front()), "Remover"));
        ASSERT_TRUE(pump_until([&] {
            return text_of(page_->status_line()) == "Erro: conta não encontrada: a1";
        })) << text_of(page_->status_line());
    };

    // The next action works: switching the other account off clears the error.
    serve({ { "ListAccounts", list_reply(both) }, { "RemoveAccount", failing_removal } });
    open_page();
    ASSERT_TRUE(count_reads("2 conta(s)"));
    fail_removing_a1();
    page_->refresh();
    pump_for(300ms);
    EXPECT_EQ(text_of(page_->status_line()), "Erro: conta não encontrada: a1") << "a refresh alone keeps it";
    // Makes sure that the next line is a real change; setting a switch to the state it already has
    // would notify nobody and send no request.
    ASSERT_TRUE(gtk_switch_get_active(GTK_SWITCH(switch_of(rows_of(*page_)[1]))));
    gtk_switch_set_active(GTK_SWITCH(switch_of(rows_of(*page_)[1])), FALSE);
    ASSERT_TRUE(pump_until([&] { return members_called(*fake_, "SetAccountEnabled").size() == 1U; }));
    EXPECT_TRUE(pump_until([&] { return text_of(page_->status_line()).empty(); }))
        << text_of(page_->status_line());
    EXPECT_FALSE(shown(GTK_WIDGET(page_->status_line())));
    EXPECT_FALSE(gtk_widget_has_css_class(GTK_WIDGET(page_->status_line()), "quillmere-status-err"));

    // Its account goes away (removed elsewhere): the error speaks of nothing left, and goes.
    fail_removing_a1();
    // The new service no longer lists a1. Its removal error is tied to that account, so the
    // refresh that drops the card has to drop the text too, though the earlier refresh with a1
    // still listed kept it.
    serve({ { "ListAccounts", list_reply(Json::array({ account("a2", "B", "onedrive") })) } });
    page_->refresh();
    EXPECT_TRUE(count_reads("1 conta(s)"));
    EXPECT_TRUE(pump_until([&] { return text_of(page_->status_line()).empty(); }))
        << text_of(page_->status_line());
}
