// Long names in narrow and default windows: the account and conflict cards keep every control inside
// the window, with the whole name still within reach.
#include <adwaita.h>
#include <array>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dbus_client.hpp"
#include "page_harness.hpp"
#include "pages/accounts_page.hpp"
#include "pages/conflicts_page.hpp"
#include "support/fake_service.hpp"
#include "support/sandbox.hpp"

using namespace std::chrono_literals;
using kestrun_cloud_sync::ClientSlot;
using kestrun_cloud_sync::DaemonClient;
using nlohmann::json;

namespace {

// A long e-mail address as an account's label, and a file name without a single space.
const std::string kLongLabel
    = "maria.eduarda.albuquerque.de.oliveira.santos.contabilidade.filial.norte@escritorio-exemplo.com.br";
// 130 characters without a space, so wrapping at words alone cannot make it fit.
const std::string kLongFile = std::string(120, 'x') + "_final.ods";

// One window width to test, with a name that appears in the trace of a failure.
struct Width {
    const char* name;
    int width;
};
// The table both tests run through. Each width gets a new page and window, so no layout is carried
// over from the one before.
constexpr std::array<Width, 2> kWidths { { { "narrowest", 420 }, { "default", 780 } } };

// SetUp serves one account and one conflict with long names, show() puts a page into a window of
// fixed width, and expect_controls_inside() measures it once the test has seen the data arrive.
class LongNamesTest : public kestrun_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // The components probe finds rclone, so the box that offers to install it stays away.
        std::filesystem::create_directories(root() / "system");
        // The probe's paths all point into the sandbox, so the result does not depend on what the
        // machine has installed. They are set before a page is built, since the page gets the
        // options in its constructor.
        std::filesystem::create_directories(root() / "path");
        write_file(root() / "path" / "rclone", "");
        options_.system.os_release = root() / "os-release";
        options_.system.system_dirs = { root() / "system" };
        options_.system.path_var = (root() / "path").string();

        const json account = { { "id", "a1" }, { "label", kLongLabel }, { "provider", "google_drive" },
            { "remote", "r-a1" }, { "mount_path", "/home/u/a1" }, { "sync_mode", "mirrored" },
            { "enabled", true }, { "mounted", false } };
        // The label and the path are long, the path being a 66-character folder and the
        // 130-character file name. The page must show the file name as a label of its own, as the
        // test waits for exactly that text.
        const json conflict = { { "id", 7 }, { "account_id", "a1" }, { "account_label", kLongLabel },
            { "relative_path", "Pasta_" + std::string(60, 'p') + "/" + kLongFile },
            { "local_copy", "/tmp/nao-existe/7.local" }, { "remote_copy", "/tmp/nao-existe/7.remote" },
            { "created_at", "2026-12-14T17:23:53+00:00" }, { "resolved", false }, { "local_exists", true },
            { "local_size_human", "1.5 KiB" }, { "local_mtime", "14/12/2026 10:00" },
            { "remote_exists", true }, { "remote_size_human", "2.0 KiB" },
            { "remote_mtime", "14/12/2026 11:30" } };
        // Each list is sent as JSON text within the reply, and both are served for both tests,
        // whichever page is shown.
        const json members = { { "ListAccounts", { { "reply", json::array({ account }).dump() } } },
            { "ListConflicts", { { "reply", json::array({ conflict }).dump() } } } };
        fake_ = std::make_unique<kestrun_test::FakeService>(
            root() / "fake", json { { "members", members } }.dump());
        ASSERT_TRUE(fake_->started());
        set_env("DBUS_SESSION_BUS_ADDRESS", fake_->address());
        auto proxy = DaemonClient::connect_proxy();
        ASSERT_TRUE(proxy) << proxy.error().message();
        // The slot is filled before any page is made, so a page finds a connected client from the
        // start.
        slot_.replace(std::make_shared<const DaemonClient>(std::move(*proxy)));
    }

    void TearDown() override
    {
        // Non-null only if a test stopped before its own clean-up, because the tests clear the
        // pointer after destroying the window.
        if (window_ != nullptr)
            gtk_window_destroy(window_);
        page_test::pump_for(50ms);
        accounts_.reset();
        conflicts_.reset();
        fake_.reset();
        SandboxTest::TearDown();
    }

    // The page in a window of that width, inside a scroller that scrolls sideways as the main window's
    // tabs do: a control pushed past the edge lands outside the window, not in a narrower allocation.
    void show(GtkWidget* page, int width)
    {
        // With both policies automatic, content that is too wide is scrolled and not forced on the
        // window, so the window's width stays at what was asked for.
        GtkWidget* scroller = gtk_scrolled_window_new();
        gtk_scrolled_window_set_policy(
            GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), page);
        window_ = page_test::show_in_window(scroller, "nomes longos", width, 560);
    }

    // Every button and switch below `root` lies whole inside the window, which kept its width.
    void expect_controls_inside(GtkWidget* root, int width) const
    {
        // The data is there by now, but the layout that follows from it still needs the loop to
        // turn.
        page_test::pump_for(400ms);
        EXPECT_EQ(gtk_widget_get_width(GTK_WIDGET(window_)), width) << "the content widened the window";
        int checked = 0;
        for (GtkWidget* widget : page_test::descendants(root)) {
            // Controls that are not mapped are not on screen and have no place to check.
            if (!(GTK_IS_BUTTON(widget) || GTK_IS_SWITCH(widget)) || !gtk_widget_get_mapped(widget))
                continue;
            graphene_rect_t bounds;
            // Gives the position in the window's own coordinates, with all scrolling and nesting
            // accounted for, so it can be compared directly with the width.
            ASSERT_TRUE(gtk_widget_compute_bounds(widget, GTK_WIDGET(window_), &bounds));
            const char* label = GTK_IS_BUTTON(widget) ? gtk_button_get_label(GTK_BUTTON(widget)) : "switch";
            SCOPED_TRACE(label != nullptr ? label : "(icon)");
            EXPECT_GT(bounds.size.width, 0.0F);
            EXPECT_GE(bounds.origin.x, 0.0F);
            // At width 420, a button that starts at 300 and is 110 wide ends at 410 and passes.
            // With 130 it would end at 430 and fail.
            EXPECT_LE(bounds.origin.x + bounds.size.width, static_cast<float>(width));
            ++checked;
        }
        // A page without controls would pass the loop without a single check.
        EXPECT_GT(checked, 0);
    }

    kestrun_cloud_sync::pages::AccountsPageOptions options_;
    // Declared before the pages that are built on it, so it is destroyed after them.
    ClientSlot slot_;
    std::unique_ptr<kestrun_test::FakeService> fake_;
    std::unique_ptr<kestrun_cloud_sync::pages::AccountsPage> accounts_;
    std::unique_ptr<kestrun_cloud_sync::pages::ConflictsPage> conflicts_;
    GtkWindow* window_ = nullptr;
};

} // namespace

// Besides the controls, this checks that the shortened name can still be read in full through its
// tooltip.
TEST_F(LongNamesTest, AnAccountCardKeepsItsSwitchAndButtonsInsideTheWindow)
{
    for (const auto& row : kWidths) {
        SCOPED_TRACE(row.name);
        accounts_ = std::make_unique<kestrun_cloud_sync::pages::AccountsPage>(
            slot_, [] {}, options_);
        show(accounts_->widget(), row.width);
        GtkWidget* title = nullptr;
        ASSERT_TRUE(page_test::pump_until(
            [&] {
                // A label gives its whole text even when it is drawn cut off, so a full match here
                // says nothing about what is visible.
                for (GtkWidget* widget : page_test::descendants(accounts_->widget()))
                    if (GTK_IS_LABEL(widget) && kLongLabel == gtk_label_get_text(GTK_LABEL(widget)))
                        title = widget;
                return title != nullptr;
            },
            10s));
        expect_controls_inside(accounts_->widget(), row.width);
        // Cut on screen, the name is whole in the tooltip.
        const char* tooltip = gtk_widget_get_tooltip_text(title);
        EXPECT_EQ(std::string(tooltip != nullptr ? tooltip : ""), kLongLabel);
        // The window goes while the page object still exists, then the pointer is cleared so that
        // TearDown does not destroy it a second time.
        gtk_window_destroy(window_);
        window_ = nullptr;
        accounts_.reset();
    }
}

// The file name cannot be broken at a space, so the card has to find another way of keeping both
// sides within the width.
TEST_F(LongNamesTest, AConflictCardOnANameWithoutSpacesKeepsBothSidesAndItsChoicesInsideTheWindow)
{
    for (const auto& row : kWidths) {
        SCOPED_TRACE(row.name);
        conflicts_ = std::make_unique<kestrun_cloud_sync::pages::ConflictsPage>(slot_);
        show(conflicts_->widget(), row.width);
        ASSERT_TRUE(page_test::pump_until(
            [&] { return page_test::has_label(conflicts_->widget(), kLongFile); }, 10s));
        expect_controls_inside(conflicts_->widget(), row.width);
        // One conflict is served, so each choice must appear exactly once: none may be dropped to
        // save room in the narrow window.
        for (const char* button :
            { "Manter local", "Manter remoto", "Manter ambos", "Abrir local", "Abrir online" }) {
            SCOPED_TRACE(button);
            EXPECT_EQ(page_test::buttons_labelled(conflicts_->widget(), button).size(), 1U);
        }
        gtk_window_destroy(window_);
        window_ = nullptr;
        conflicts_.reset();
    }
}
