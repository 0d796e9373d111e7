// The system-components box and its installation window, with a fake pkexec and fake package
// managers in a sandbox folder that stands in for the system folders.
#include <array>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "gtk_util.hpp"
#include "page_probe.hpp"
#include "pages/setup.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
namespace rd = kestrun_core::runtime_deps;
using kestrun_cloud_sync::GRef;
using kestrun_cloud_sync::pages::setup::present_if_needed;
using kestrun_cloud_sync::pages::setup::SetupBox;
using namespace kestrun_test::pages;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUbuntu = "NAME=Ubuntu\nID=ubuntu\nPRETTY_NAME=\"Ubuntu 24.04 LTS\"\n";
// The shell replaces itself with the command it was given, so the output and exit status the box
// sees are those of the fake package manager.
constexpr const char* kPkexecPassOn = "exec \"$@\"\n";

// Points the probe at two sandbox folders and an os-release path through setting_. A test shapes
// the "system" by writing files there, before building a box or while one is alive.
class SetupBoxTest : public kestrun_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        fs::create_directories(system_dir());
        fs::create_directories(path_dir());
        // Only the path is set here; the file exists once a test calls os_release, so a test can
        // also run without one.
        setting_.os_release = root() / "os-release";
        setting_.system_dirs = { system_dir() };
        setting_.path_var = path_dir().string();
    }

    // The table below tells the two folders apart: a pkexec counts when it is here, but not when
    // it is only in path_dir().
    [[nodiscard]] fs::path system_dir() const { return root() / "system"; }
    // The user's PATH as the probe sees it.
    [[nodiscard]] fs::path path_dir() const { return root() / "path"; }

    void os_release(const std::string& text) { write_file(setting_.os_release, text); }
    // Writes a shell script under the given name. Calling it again for the same name replaces the
    // body, which is how a test changes what pkexec does between two attempts.
    void program(const fs::path& dir, const std::string& name, const std::string& body)
    {
        write_file(dir / name, "#!/bin/sh\n" + body);
        // A newly written file has no execute bit, so the owner's is added here; the resulting
        // mode is 0744.
        fs::permissions(dir / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }

    rd::SystemSetting setting_;
};

// What a box should show for one table row. The text fields are compared with std::string, so they
// must not be null; an unused one is an empty string.
struct View {
    bool box_shown;
    const char* distro;
    const char* status;
    const char* hint;
    const char* progress_text;
    bool button_shown;
    bool button_sensitive;
};

void expect_view(const SetupBox& box, const View& want)
{
    EXPECT_EQ(shown(box.widget()), want.box_shown);
    EXPECT_EQ(text_of(box.distro_label()), want.distro);
    // For a hidden box only the distro line still counts, so the row for it can leave its other
    // texts empty.
    if (!want.box_shown)
        return;
    EXPECT_EQ(text_of(box.status_label()), want.status);
    EXPECT_EQ(text_of(box.hint_label()), want.hint);
    EXPECT_EQ(text_of(box.progress()), want.progress_text);
    EXPECT_EQ(shown(GTK_WIDGET(box.install_button())), want.button_shown);
    EXPECT_EQ(sensitive(GTK_WIDGET(box.install_button())), want.button_sensitive);
}

constexpr const char* kPkexecHint
    = "O sistema pede a senha de administrador numa janela. Nada precisa ser digitado no terminal.";

} // namespace

// Each row builds a system from scratch and checks the box right after construction, without
// pumping the main loop: the first look at the system happens while the box is being built.
TEST_F(SetupBoxTest, ShowsWhatIsMissingAndWhetherItCanBeInstalled)
{
    struct Case {
        const char* name;
        const char* os_release; // null: no file
        const char* system_programs; // blank-separated names put in the system folder
        const char* path_programs; // and on the user's PATH
        View view;
    };
    // The rows can be constexpr because they hold nothing but literals, null and flags; the
    // folders are known only at run time and are filled in the loop.
    static constexpr std::array kCases {
        Case { "ubuntu with nothing installed", kUbuntu, "pkexec apt-get", "",
            { true, "Sistema detectado: Ubuntu 24.04 LTS · pacotes deb (APT)",
                "Falta instalar: rclone e fuse3.", kPkexecHint, "pronto para instalar", true, true } },
        Case { "arch without a known manager", "ID=arch\nPRETTY_NAME=\"Arch Linux\"\n", "pkexec", "",
            { true, "Sistema detectado: Arch Linux · pacotes outro", "Falta instalar: rclone e fuse3.",
                "Este sistema não usa deb nem rpm — use o gerenciador de pacotes da distro.", "manual", false,
                false } },
        Case { "a pkexec only on the user's PATH does not count", kUbuntu, "apt-get", "pkexec",
            { true, "Sistema detectado: Ubuntu 24.04 LTS · pacotes deb (APT)",
                "Falta instalar: rclone e fuse3.",
                "Não foi encontrado o pkexec (Polkit). Instale pkexec (em sistemas mais antigos, "
                "policykit-1) "
                "para o botão funcionar.",
                "—", true, false } },
        Case { "an rpm system without pkexec names polkit", "ID=fedora\nPRETTY_NAME=\"Fedora 40\"\n", "dnf",
            "",
            { true, "Sistema detectado: Fedora 40 · pacotes rpm", "Falta instalar: rclone e fuse3.",
                "Não foi encontrado o pkexec (Polkit). Instale polkit para o botão funcionar.", "—", true,
                false } },
        Case { "no os-release, only fuse missing", nullptr, "pkexec dnf", "rclone",
            { true, "Sistema detectado: Linux · pacotes rpm", "Falta instalar: fuse3.", kPkexecHint,
                "pronto para instalar", true, true } },
        Case { "both present hides the box", kUbuntu, "fusermount", "rclone",
            { false, "Sistema detectado: Ubuntu 24.04 LTS · pacotes deb (APT)", "", "", "", false, false } },
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.name);
        // Programs left by the previous row would count as installed in this one. Removing
        // something that does not exist is no error, which the first row relies on for os-release.
        fs::remove_all(system_dir());
        fs::remove_all(path_dir());
        fs::remove(setting_.os_release);
        fs::create_directories(system_dir());
        fs::create_directories(path_dir());
        if (row.os_release != nullptr)
            os_release(row.os_release);
        // Splits each list at blanks: "pkexec apt-get" gives two programs, and "" gives no words
        // and so leaves the folder empty.
        for (const auto& [dir, names] : { std::pair { system_dir(), row.system_programs },
                 std::pair { path_dir(), row.path_programs } }) {
            std::istringstream words { std::string(names) };
            for (std::string name; words >> name;)
                program(dir, name, "exit 0\n");
        }
        // Built after the files are in place, since the view is checked without a refresh.
        const SetupBox box(setting_);
        // The widget has no parent to own it, so the test sinks its floating reference and holds
        // it until the end of the row.
        auto held = GRef<GtkWidget>::ref_sink(box.widget());
        expect_view(box, row.view);
        // The note on systems without automatic installation shows only on them.
        GtkWidget* manual = find_first(box.widget(), [](GtkWidget* w) {
            return GTK_IS_LABEL(w)
                && std::string_view(gtk_label_get_text(GTK_LABEL(w))).starts_with("Arch, Gentoo");
        });
        // The note is part of the box in each row, even where it must not show; what changes is
        // its visibility.
        ASSERT_NE(manual, nullptr);
        // The progress text "manual" marks the rows without automatic installation, so the same
        // word decides whether the note is expected. A hidden box is skipped, as its parts are not
        // checked.
        if (row.view.box_shown) {
            EXPECT_EQ(
                gtk_widget_get_visible(manual) == TRUE, std::string_view(row.view.progress_text) == "manual");
        }
    }
}

// Runs the whole installation once per row, with scripts standing in for pkexec and apt-get. The
// box calls apt-get with "update" and then "install", and the scripts branch on that first
// argument.
TEST_F(SetupBoxTest, InstallFlowsShowEachOutcome)
{
    // The fake apt-get "installs" by putting programs where the probe looks afterwards.
    const std::string installs_rclone = "case \"$1\" in update) echo listas atualizadas;; install) : > '"
        + (root() / "path/rclone").string() + "';; esac\n";
    // The redirection creates an empty file without an execute bit, so these rows count on the
    // probe accepting a program by its presence. fuse3 is satisfied by fusermount3 in the system
    // folder.
    const std::string installs_both = "case \"$1\" in install) : > '" + (root() / "path/rclone").string()
        + "'; : > '" + (root() / "system/fusermount3").string() + "';; esac\n";
    // printf repeats its format for each argument and %.0s prints none of it, so this gives 500
    // letters x on one line. The argument is not looked at, so the first step, update, already
    // fails.
    const std::string long_failure = "printf 'x%.0s' $(seq 1 500); exit 1\n";
    // The first step succeeds with 400 letters u and the second fails with "boom", so the row can
    // tell which step's output lands in the hint and which in the log.
    const std::string update_log_then_failure
        = "case \"$1\" in update) printf 'u%.0s' $(seq 1 400);; install) echo boom; exit 100;; esac\n";
    const std::string silent_success = "exit 0\n";
    struct Case {
        const char* name;
        const char* pkexec;
        // A pointer, because the scripts contain sandbox paths and are built at run time; the
        // strings above outlive the table.
        const std::string* apt_get;
        bool box_shown;
        // Null stands for the cut text of the long failure, which the loop below puts together.
        const char* hint;
        const char* progress_text;
        double fraction;
        const char* status;
        std::string log;
    };
    // Success is judged by rclone turning up afterwards, not by the exit status alone: with fuse
    // still missing the run ends as "Concluído", while an apt-get that exits 0 without bringing
    // rclone ends as "Falhou". When both arrive the box hides and its status keeps the old text.
    const std::array cases {
        Case { "rclone installed, fuse still missing", kPkexecPassOn, &installs_rclone, true,
            "rclone e fuse3 instalados. Já pode conectar as contas.", "Concluído", 1.0, "Ainda falta: fuse3.",
            "" },
        Case { "both installed hides the box", kPkexecPassOn, &installs_both, false,
            "rclone e fuse3 instalados. Já pode conectar as contas.", "Concluído", 1.0,
            "Falta instalar: rclone e fuse3.", "" },
        Case { "password dialog dismissed", "exit 126\n", &installs_rclone, true,
            "Instalação cancelada. Você pode tentar de novo quando quiser.", "Falhou", 0.0,
            "Falta instalar: rclone e fuse3.", "" },
        Case { "a long failure is cut", kPkexecPassOn, &long_failure, true, nullptr, "Falhou", 0.0,
            "Falta instalar: rclone e fuse3.", "" },
        Case { "the last step's log stays after a later failure", kPkexecPassOn, &update_log_then_failure,
            true, "A instalação não concluiu. boom", "Falhou", 0.0, "Falta instalar: rclone e fuse3.",
            std::string(280, 'u') + "…" },
        Case { "success without rclone appearing", kPkexecPassOn, &silent_success, true,
            "A instalação terminou, mas o rclone ainda não aparece no PATH. Feche e abra o Quillmere.",
            "Falhou", 0.0, "Falta instalar: rclone e fuse3.", "" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Clears the rclone and fusermount3 that an earlier row "installed"; with them in place
        // the next box would start hidden.
        fs::remove_all(system_dir());
        fs::remove_all(path_dir());
        fs::create_directories(system_dir());
        fs::create_directories(path_dir());
        os_release(kUbuntu);
        program(system_dir(), "pkexec", row.pkexec);
        program(system_dir(), "apt-get", *row.apt_get);

        const SetupBox box(setting_);
        auto held = GRef<GtkWidget>::ref_sink(box.widget());
        // Checked before the click because click emits the signal even on an insensitive button
        // and would not show the difference.
        ASSERT_TRUE(sensitive(GTK_WIDGET(box.install_button())));
        click(GTK_WIDGET(box.install_button()));
        // The main loop has not run since the click, so these four checks hold the click handler
        // itself to locking the button and showing the waiting state.
        EXPECT_FALSE(sensitive(GTK_WIDGET(box.install_button())));
        EXPECT_EQ(text_of(box.progress()), "Aguardando permissão…");
        EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(box.progress()), 0.05);
        EXPECT_EQ(text_of(box.hint_label()), "Confirme a senha na janela do sistema, se aparecer.");

        // The button becoming sensitive again marks the end of the run, also in the row where the
        // box hides, since the flag is the button's own.
        ASSERT_TRUE(pump_until([&] { return sensitive(GTK_WIDGET(box.install_button())); }, 20s));
        EXPECT_EQ(shown(box.widget()), row.box_shown);
        // Of the 500 letters the hint keeps 240 and adds an ellipsis, after the fixed opening
        // words.
        if (row.hint != nullptr)
            EXPECT_EQ(text_of(box.hint_label()), row.hint);
        else
            EXPECT_EQ(text_of(box.hint_label()), "A instalação não concluiu. " + std::string(240, 'x') + "…");
        EXPECT_EQ(text_of(box.progress()), row.progress_text);
        EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(box.progress()), row.fraction);
        EXPECT_EQ(text_of(box.status_label()), row.status);
        // The output of the failing step goes to the hint, so the log holds only what an earlier
        // step left: 400 letters u become 280 and an ellipsis. After a success it is empty, even
        // though the first row's update printed a line.
        EXPECT_EQ(text_of(box.log_label()), row.log);
    }
}

// Holds apt-get in its first step, so that refresh is certain to come in the middle of a run.
TEST_F(SetupBoxTest, ARefreshDuringAnInstallationLeavesItsButtonAndTextsAlone)
{
    os_release(kUbuntu);
    // While this file is missing the script waits, at most 1000 rounds of 0.01 s, a little over 10
    // s. That ends it even if the test stops early, and stays below the 20 s allowed for the
    // finish.
    const fs::path go = root() / "go";
    program(system_dir(), "pkexec", kPkexecPassOn);
    // Waits (bounded) until the test lets it go on.
    program(system_dir(), "apt-get",
        "i=0; while [ ! -e '" + go.string()
            + "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
              "[ \"$1\" = install ] && : > '"
            + (path_dir() / "rclone").string() + "'\nexit 0\n");
    const SetupBox box(setting_);
    auto held = GRef<GtkWidget>::ref_sink(box.widget());
    click(GTK_WIDGET(box.install_button()));
    // This text shows that pkexec has passed the command on and the update step is running;
    // refreshing earlier would test the password stage instead.
    ASSERT_TRUE(pump_until([&] { return text_of(box.progress()) == "Atualizando a lista de pacotes…"; }));
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(box.progress()), 0.08);

    box.refresh();
    EXPECT_FALSE(sensitive(GTK_WIDGET(box.install_button())));
    EXPECT_EQ(text_of(box.progress()), "Atualizando a lista de pacotes…");
    // A second click while it runs starts nothing.
    click(GTK_WIDGET(box.install_button()));

    // Lets the waiting update go on; the install step finds the file already there and does not
    // wait.
    write_file(go, "");
    ASSERT_TRUE(pump_until([&] { return sensitive(GTK_WIDGET(box.install_button())); }, 20s));
    // The script created rclone but no fusermount3, so the run counts as done while the status
    // still names fuse3.
    EXPECT_EQ(text_of(box.progress()), "Concluído");
    EXPECT_EQ(text_of(box.status_label()), "Ainda falta: fuse3.");
}

// Keeps fusermount3 in place throughout, so that rclone alone decides whether a window opens.
TEST_F(SetupBoxTest, TheInstallationWindowOpensOnlyWhenSomethingIsMissing)
{
    os_release(kUbuntu);
    program(system_dir(), "pkexec", kPkexecPassOn);
    program(system_dir(), "apt-get", "exit 0\n");
    program(system_dir(), "fusermount3", "exit 0\n");
    GtkWidget* parent = gtk_window_new();
    gtk_window_present(GTK_WINDOW(parent));

    program(path_dir(), "rclone", "exit 0\n");
    // With nothing missing no window is made at all, which the search by title confirms.
    EXPECT_EQ(present_if_needed(GTK_WINDOW(parent), setting_), nullptr);
    EXPECT_TRUE(windows_titled("Quillmere — instalação").empty());

    fs::remove(path_dir() / "rclone");
    GtkWindow* window = present_if_needed(GTK_WINDOW(parent), setting_);
    ASSERT_NE(window, nullptr);
    // Comparing the whole list also shows that exactly one such window exists.
    EXPECT_EQ(windows_titled("Quillmere — instalação"), std::vector<GtkWindow*> { window });
    EXPECT_TRUE(gtk_window_get_modal(window));
    EXPECT_EQ(gtk_window_get_transient_for(window), GTK_WINDOW(parent));
    int width = 0;
    int height = 0;
    // The default size is what the program asked for; the size on screen could depend on the
    // display.
    gtk_window_get_default_size(window, &width, &height);
    EXPECT_EQ(width, 520);
    EXPECT_EQ(height, 420);
    EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(window), "quillmere-window"));
    GtkWidget* box = gtk_window_get_child(window);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(gtk_widget_has_css_class(box, "quillmere-setup-box"));
    EXPECT_EQ(gtk_widget_get_margin_start(box), 18);
    EXPECT_NE(find_first(box,
                  [](GtkWidget* w) {
                      return GTK_IS_LABEL(w) && text_of(GTK_LABEL(w)) == "Falta instalar: rclone.";
                  }),
        nullptr);

    GtkWidget* close = button_labelled(box, "Fechar");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(gtk_widget_get_halign(close), GTK_ALIGN_END);
    click(close);
    // The window may go only once the main loop runs, so its absence is waited for rather than
    // checked at once.
    EXPECT_TRUE(pump_until([] { return windows_titled("Quillmere — instalação").empty(); }));
    // GTK itself holds a reference to each toplevel, so the parent stays until it is destroyed
    // explicitly.
    gtk_window_destroy(GTK_WINDOW(parent));
}

TEST_F(SetupBoxTest, AFailedInstallationStaysShownUntilTheUserTriesAgain)
{
    os_release(kUbuntu);
    // pkexec could not ask for the password at all (no polkit agent): a failure, not a cancel.
    program(system_dir(), "pkexec",
        "echo 'Error getting authority: Error initializing authority: Could not connect: No such file' >&2\n"
        "exit 127\n");
    // Makes the system one with a known package manager; the script itself is not reached, because
    // the fake pkexec exits without running its arguments.
    program(system_dir(), "apt-get", "exit 0\n");
    const SetupBox box(setting_);
    auto held = GRef<GtkWidget>::ref_sink(box.widget());
    click(GTK_WIDGET(box.install_button()));
    ASSERT_TRUE(pump_until([&] { return sensitive(GTK_WIDGET(box.install_button())); }, 20s));
    // The reason after the fixed words is the line pkexec wrote to its error output.
    const std::string failure = "A instalação não concluiu. Error getting authority: Error initializing "
                                "authority: Could not connect: No such file";
    // The window's page refresh comes every 2 s; three of them leave the outcome in view.
    for (int refresh = 1; refresh <= 3; ++refresh) {
        SCOPED_TRACE(refresh);
        // Called directly instead of waiting for the timer; the short pump after it lets work the
        // refresh may have queued reach the widgets before they are read.
        box.refresh();
        pump_for(100ms);
        EXPECT_EQ(text_of(box.progress()), "Falhou");
        EXPECT_EQ(text_of(box.hint_label()), failure);
        EXPECT_TRUE(sensitive(GTK_WIDGET(box.install_button())));
        EXPECT_EQ(text_of(box.status_label()), "Falta instalar: rclone e fuse3.");
    }

    // Trying again starts over; this time the dialog is dismissed, which is a cancel.
    program(system_dir(), "pkexec", "exit 126\n");
    // The new pkexec body takes effect because the command is started afresh on each attempt.
    click(GTK_WIDGET(box.install_button()));
    EXPECT_EQ(text_of(box.progress()), "Aguardando permissão…");
    ASSERT_TRUE(pump_until([&] { return sensitive(GTK_WIDGET(box.install_button())); }, 20s));
    // A cancel must survive a refresh just as a failure does.
    box.refresh();
    EXPECT_EQ(text_of(box.hint_label()), "Instalação cancelada. Você pode tentar de novo quando quiser.");
}

// Nothing here calls a refresh: the changes below reach the window only through its own repeated
// look at the system, hence the waits of up to 10 s.
TEST_F(SetupBoxTest, TheInstallationWindowFollowsTheSystemAsTheBoxDoes)
{
    os_release(kUbuntu);
    // pkexec is left out at first, so the window opens with its button shown but locked.
    program(system_dir(), "apt-get", "exit 0\n");
    GtkWidget* parent = gtk_window_new();
    gtk_window_present(GTK_WINDOW(parent));
    GtkWindow* window = present_if_needed(GTK_WINDOW(parent), setting_);
    ASSERT_NE(window, nullptr);
    GtkWidget* box = gtk_window_get_child(window);
    // Searches anew on each call, since the texts change while the window is open. It matches the
    // whole text and does not ask whether the label is visible.
    const auto label_reads = [&](const std::string& text) {
        return find_first(box, [&](GtkWidget* w) { return GTK_IS_LABEL(w) && text_of(GTK_LABEL(w)) == text; })
            != nullptr;
    };
    EXPECT_TRUE(label_reads("Não foi encontrado o pkexec (Polkit). Instale pkexec (em sistemas mais antigos, "
                            "policykit-1) para o botão funcionar."));
    GtkWidget* install = button_labelled(box, "Instalar automaticamente");
    ASSERT_NE(install, nullptr);
    EXPECT_FALSE(sensitive(install));

    // pkexec appears meanwhile: the window says so on its own, within its next look at the system.
    program(system_dir(), "pkexec", kPkexecPassOn);
    // The button found earlier is watched, so the window has to update that same widget rather
    // than build a new one.
    EXPECT_TRUE(pump_until([&] { return sensitive(install); }, 10s));
    EXPECT_TRUE(label_reads(
        "O sistema pede a senha de administrador numa janela. Nada precisa ser digitado no terminal."));

    // Everything installed by hand: the window says nothing is missing and keeps its close button.
    program(path_dir(), "rclone", "exit 0\n");
    program(system_dir(), "fusermount3", "exit 0\n");
    // Here the window differs from the box on the page, which hides when nothing is missing: the
    // window stays and says so, leaving the user something to close.
    EXPECT_TRUE(pump_until([&] { return label_reads("Nada falta: rclone e fuse3 estão instalados."); }, 10s));
    EXPECT_TRUE(shown(box));
    GtkWidget* close = button_labelled(box, "Fechar");
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(shown(close));
    click(close);
    EXPECT_TRUE(pump_until([] { return windows_titled("Quillmere — instalação").empty(); }));
    gtk_window_destroy(GTK_WINDOW(parent));
}

// The start-up window and the Contas box show one installation: while it runs neither offers a second
// one, and its outcome reads the same in both.
TEST_F(SetupBoxTest, TheWindowAndTheBoxShowOneInstallation)
{
    os_release(kUbuntu);
    const fs::path go = root() / "go";
    // Each apt-get call appends its first argument here, so one full installation leaves "update"
    // and "install", and a second one would add further lines.
    const fs::path runs = root() / "runs";
    program(system_dir(), "pkexec", kPkexecPassOn);
    // Each run is counted; it waits (bounded) until the test lets it go on, then fails.
    program(system_dir(), "apt-get",
        "echo \"$1\" >> '" + runs.string() + "'\ni=0; while [ ! -e '" + go.string()
            + "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
              "[ \"$1\" = install ] && { echo boom; exit 100; }\nexit 0\n");
    // The box and the window are built separately from the same setting; nothing in the test
    // connects them.
    const SetupBox page_box(setting_);
    auto held = GRef<GtkWidget>::ref_sink(page_box.widget());
    GtkWidget* parent = gtk_window_new();
    gtk_window_present(GTK_WINDOW(parent));
    GtkWindow* window = present_if_needed(GTK_WINDOW(parent), setting_);
    ASSERT_NE(window, nullptr);
    GtkWidget* window_box = gtk_window_get_child(window);
    GtkWidget* window_install = button_labelled(window_box, "Instalar automaticamente");
    ASSERT_NE(window_install, nullptr);
    const auto window_reads = [&](const std::string& text) {
        return find_first(window_box, [&](GtkWidget* w) {
            return GTK_IS_LABEL(w) && text_of(GTK_LABEL(w)) == text;
        }) != nullptr;
    };
    // Gives an empty string when there is no progress bar, so a comparison fails with a readable
    // message instead of reading a null widget.
    const auto window_progress = [&] {
        GtkWidget* bar = find_first(window_box, [](GtkWidget* w) { return GTK_IS_PROGRESS_BAR(w); });
        return bar != nullptr ? text_of(GTK_PROGRESS_BAR(bar)) : std::string();
    };
    ASSERT_TRUE(sensitive(window_install));
    EXPECT_EQ(window_progress(), "pronto para instalar");

    // Started from the box on purpose. The window is checked next without pumping, so it must
    // learn of the run during the click itself.
    click(GTK_WIDGET(page_box.install_button()));
    // The window shows the installation the box started, and offers no second one.
    EXPECT_FALSE(sensitive(window_install));
    EXPECT_EQ(window_progress(), "Aguardando permissão…");
    ASSERT_TRUE(pump_until([&] { return window_progress() == "Atualizando a lista de pacotes…"; }));
    // The button is insensitive, but click still emits its signal, so a run must be refused by the
    // handler and not just by the locked button.
    click(window_install);
    // The script can wait for about 10 s, so the update step is still held when this pause ends.
    pump_for(2500ms); // the window's own look at the system comes meanwhile
    EXPECT_FALSE(sensitive(window_install));
    EXPECT_EQ(window_progress(), "Atualizando a lista de pacotes…");

    write_file(go, "");
    // The box's button is read right after the window's, with no pumping between, so both must be
    // released together.
    ASSERT_TRUE(pump_until([&] { return sensitive(window_install); }, 20s));
    EXPECT_TRUE(sensitive(GTK_WIDGET(page_box.install_button())));
    EXPECT_EQ(window_progress(), "Falhou");
    EXPECT_EQ(text_of(page_box.progress()), "Falhou");
    EXPECT_EQ(text_of(page_box.hint_label()), "A instalação não concluiu. boom");
    EXPECT_TRUE(window_reads("A instalação não concluiu. boom"));
    // Both clicks together left one update and one install, which the texts on screen alone could
    // not prove.
    EXPECT_EQ(kestrun_test::read_file(runs), "update\ninstall\n") << "one installation ran";

    // A window opened after the failure shows it too.
    gtk_window_destroy(window);
    // The window that showed the failure is already destroyed, so the outcome has to be kept
    // somewhere other than in it.
    GtkWindow* later = present_if_needed(GTK_WINDOW(parent), setting_);
    ASSERT_NE(later, nullptr);
    EXPECT_NE(find_first(gtk_window_get_child(later),
                  [](GtkWidget* w) {
                      return GTK_IS_LABEL(w) && text_of(GTK_LABEL(w)) == "A instalação não concluiu. boom";
                  }),
        nullptr);
    gtk_window_destroy(later);
    gtk_window_destroy(GTK_WINDOW(parent));
}
