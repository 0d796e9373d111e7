// The preferences logic without a display: the autostart entry, number reading, the form applied to
// config.toml and the save procedure against a sandboxed home.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/i18n.hpp"
#include "kestrun/core/paths.hpp"
#include "pages/autostart.hpp"
#include "pages/prefs_page.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
namespace pages = kestrun_cloud_sync::pages;
using kestrun_core::AppConfig;
using kestrun_core::AppPaths;
using kestrun_test::read_file;

namespace {

// Runs each case in a sandboxed home with neither bundle variable set, so a launch command built
// from the environment names the running test binary unless a test says otherwise.
class PreferencesTest : public kestrun_test::SandboxTest {
protected:
    void SetUp() override
    {
        // The base class sets up first, so clearing the two variables applies to the environment
        // the test will really see.
        SandboxTest::SetUp();
        for (const char* name : { "APPIMAGE", "APPDIR" })
            set_env(name, std::nullopt);
    }
    void TearDown() override
    {
        // The message language is state of the whole process and a save can switch it, as the
        // English case below does. Later tests compare Portuguese texts, so it is put back here.
        kestrun_core::i18n::init_from_config("pt");
        SandboxTest::TearDown();
    }

    // Dereferences the result unchecked, so it may be called only while the environment still lets
    // the paths be resolved.
    [[nodiscard]] static AppPaths paths() { return *AppPaths::resolve(); }
    // Loads the file again on each call, so a test compares what is on disk and not an object it
    // still holds. The file must parse, since the result is dereferenced unchecked.
    [[nodiscard]] static AppConfig stored() { return *AppConfig::load(paths()); }
    // ASSERT_TRUE needs a function returning void, and a failure returns from this helper alone;
    // the calling test goes on.
    static void store(const AppConfig& config) { ASSERT_TRUE(config.save(paths())); }
    [[nodiscard]] fs::path entry() const { return config_home() / "autostart" / "quillmere.desktop"; }

    // The form as the page shows a stored configuration.
    [[nodiscard]] static pages::PrefsForm form_of(const AppConfig& config)
    {
        pages::PrefsForm form;
        form.autostart = config.autostart;
        form.check_updates = config.check_updates;
        // The locale passes through its list position, which loses the spelling: "pt_BR" becomes
        // item 1, and saving item 1 writes "pt-BR".
        form.locale_item = pages::locale_item(config.locale);
        // No limit is shown as empty text, and apply_form turns empty text back into no value, so
        // the round trip changes nothing.
        form.bandwidth_limit = config.bandwidth_limit.value_or("");
        form.mirror_interval = std::to_string(config.mirror_interval_secs);
        form.mount_timeout = std::to_string(config.mount_timeout_secs);
        form.rclone_path = config.rclone_path ? config.rclone_path->string() : "";
        return form;
    }
};

// Splits text at NUL bytes (the recording script's separator).
std::vector<std::string> split_nul(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Text that ends in NUL gives no empty last part: for "a", NUL, "b", NUL the start reaches the
    // size after the second part and the loop stops. Empty text gives no parts at all.
    while (start < text.size()) {
        const auto end = text.find('\0', start);
        // Without a further NUL, end is npos; end - start is then still larger than the rest of
        // the text, and substr cuts it at the end.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return parts;
}

} // namespace

TEST(ShellQuote, LeavesPlainWordsAndQuotesTheRest)
{
    struct Row {
        const char* name;
        const char* text;
        const char* quoted;
    };
    // Inside single quotes the shell has no escape for an apostrophe, so the quoting is closed, an
    // escaped apostrophe added and the quoting opened again: d'Ávila becomes 'd'\''Ávila'. Empty
    // text stays empty and gets no pair of quotes, and a letter outside ASCII is enough to cause
    // quoting.
    static constexpr std::array rows {
        Row { "plain path", "/opt/Quillmere.AppImage", "/opt/Quillmere.AppImage" },
        Row { "every plain mark", "a/b._-+@:=%,9", "a/b._-+@:=%,9" },
        Row { "empty", "", "" },
        Row { "blank", "/home/user/Meus Apps/q.AppImage", "'/home/user/Meus Apps/q.AppImage'" },
        Row { "apostrophe", "/home/d'Ávila/q", "'/home/d'\\''Ávila/q'" },
        Row { "non-ASCII letter", "/home/joão/q", "'/home/joão/q'" },
        Row { "shell marks", "/tmp/$(x)", "'/tmp/$(x)'" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pages::shell_quote(row.text), row.quoted);
    }
}

TEST(DesktopExecWord, WritesEachLayerOfTheEntryFormat)
{
    struct Row {
        const char* name;
        const char* text;
        const char* word;
    };
    // Two layers of escaping apply in turn. Exec quoting makes /a"b into /a\"b, and the string
    // format of the file then doubles that backslash, giving /a\\"b. A single backslash therefore
    // ends up as four. Percent signs are doubled whether or not the word is quoted, because a lone
    // one would start a field code.
    static constexpr std::array rows {
        Row { "plain", "/opt/Quillmere.AppImage", "/opt/Quillmere.AppImage" },
        Row { "percent doubled", "/opt/100%/q", "/opt/100%%/q" },
        Row { "blank quoted", "/a b/q", "\"/a b/q\"" },
        Row { "apostrophe inside double quotes", "/d'x/q", "\"/d'x/q\"" },
        Row { "double quote escaped", "/a\"b", "\"/a\\\\\"b\"" },
        Row { "dollar and backtick escaped", "/$a`b", "\"/\\\\$a\\\\`b\"" },
        Row { "backslash", "/a\\b", "\"/a\\\\\\\\b\"" },
        Row { "percent inside quotes", "/a b%", "\"/a b%%\"" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto word = pages::desktop_exec_word(row.text);
        ASSERT_TRUE(word.has_value());
        EXPECT_EQ(*word, row.word);
    }
    // Control characters are refused instead of escaped, DEL (0x7f) included. A raw newline would
    // end the Exec line and let the rest of the path be read as another key.
    for (const char* bad : { "/a\nb", "/a\tb", "/a\x7f", "/a\rb" }) {
        SCOPED_TRACE(bad);
        const auto word = pages::desktop_exec_word(bad);
        ASSERT_FALSE(word.has_value());
        // Expects the Portuguese text although this test has no fixture to choose the language, so
        // it relies on no other test leaving a different one behind.
        EXPECT_NE(word.error().find("caractere de controle"), std::string::npos) << word.error();
    }
}

TEST_F(PreferencesTest, TheLaunchCommandTakesTheBundleOnlyFromInsideIt)
{
    const fs::path bundle_dir = root() / "squash";
    const fs::path inside = bundle_dir / "usr/bin/kestrun-cloud-sync";
    const fs::path outside = root() / "opt/kestrun-cloud-sync";
    // Both programs exist, so the rows differ in where the program lies and not in whether it can
    // be found.
    for (const auto& program : { inside, outside })
        write_file(program, "");
    struct Row {
        const char* name;
        std::optional<std::string> appimage;
        std::optional<std::string> appdir;
        // No value stands for a program path that could not be read; the command then falls back
        // to the bare name, to be looked up in PATH.
        std::optional<fs::path> program;
        std::string command;
    };
    // APPIMAGE is used only when it is not empty, APPDIR is set and the program lies below that
    // folder. A child process inherits both variables, so a program outside the folder must name
    // itself and not the other bundle. The comparison goes by whole path parts: "squ" begins the
    // text "squash" but is not its parent, while a trailing slash on the right folder does no
    // harm.
    const std::array rows {
        Row { "bundle", "/home/u/Apps/Quillmere.AppImage", bundle_dir.string(), inside,
            "/home/u/Apps/Quillmere.AppImage" },
        Row { "bundle with a blank", "/home/u/Meus Apps/Q.AppImage", bundle_dir.string() + "/", inside,
            "\"/home/u/Meus Apps/Q.AppImage\"" },
        Row { "inherited from another bundle", "/home/u/Other.AppImage", bundle_dir.string(), outside,
            outside.string() },
        Row { "without APPDIR", "/home/u/Q.AppImage", std::nullopt, inside, inside.string() },
        Row { "APPDIR only sharing a prefix", "/home/u/Q.AppImage", (root() / "squ").string(), inside,
            inside.string() },
        Row { "empty APPIMAGE", "", bundle_dir.string(), inside, inside.string() },
        Row { "no program path", std::nullopt, std::nullopt, std::nullopt, "kestrun-cloud-sync" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto command = pages::launch_command({ row.appimage, row.appdir, row.program });
        ASSERT_TRUE(command.has_value()) << command.error();
        EXPECT_EQ(*command, row.command);
    }
    // The program is inside the bundle, so APPIMAGE would be used; its newline would add a second
    // Exec line to the entry, and the whole command is refused.
    const auto refused = pages::launch_command({ "/tmp/a\nExec=evil", bundle_dir.string(), inside });
    EXPECT_FALSE(refused.has_value());
}

TEST_F(PreferencesTest, TheEntryPassesTheValidatorAndLaunchesTheSameArgv)
{
    // Programs whose paths need every layer of the format; each records its argv, NUL-separated. GLib
    // looks for the program before it expands "%%", so a "%" in the path is only validated.
    struct Row {
        const char* name;
        const char* file_name;
        bool launch;
    };
    static constexpr std::array rows {
        Row { "plain", "Quillmere.AppImage", true },
        Row {
            "quotes, dollar, backtick, backslash, accent", "it's \"q\" $HOME `x` a\\b Ávila.AppImage", true },
        Row { "percent", "100% q.AppImage", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The record is named after the row, so one row cannot pass on the output of another. The
        // script below puts this path between single quotes, so a row name must not contain an
        // apostrophe.
        const fs::path record = root() / (std::string(row.name) + ".argv");
        const fs::path program = root() / "Meus Apps" / row.file_name;
        // Writes $0 and then each argument with a NUL after it. NUL cannot occur in an argument,
        // so blanks, quotes and dollars in the path cannot blur where one ends.
        write_file(program, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + record.string() + "'\n");
        // Without the execute bit the script could not be started through the entry.
        fs::permissions(program, fs::perms::owner_all);

        // APPIMAGE is the script itself and APPDIR a folder above it, so this goes through the
        // bundle branch and the awkward path lands in Exec.
        const auto command = pages::launch_command({ program.string(), root().string(), program });
        ASSERT_TRUE(command.has_value()) << command.error();
        const fs::path file = write_file("entry/quillmere.desktop", pages::autostart_entry_text(*command));

        const auto validated = kestrun_test::run_process({ "desktop-file-validate", file.string() });
        EXPECT_EQ(validated.exit_status, 0) << validated.out << validated.err << read_file(file);
        // The validator can print a warning and still exit with 0, so its output has to be empty
        // as well.
        EXPECT_EQ(validated.out, "") << read_file(file);
        if (!row.launch)
            continue;

        // Returns null when GLib does not accept the entry, for example when the program in Exec
        // cannot be found. The reference is ours and is released after the launch.
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
        ASSERT_NE(info, nullptr) << read_file(file);
        GError* error = nullptr;
        ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
            << (error != nullptr ? error->message : "");
        g_object_unref(info);
        // The launch returns before the script has run, and the shell creates the record file
        // before printf fills it. Waiting for the file alone could read it empty or half written,
        // so both parts must be there.
        ASSERT_TRUE(kestrun_test::wait_for(
            [&] { return fs::exists(record) && split_nul(read_file(record)).size() == 2; },
            std::chrono::seconds(10)));
        // The first part is the script's own path exactly as it was before escaping, which shows
        // that GLib undid each layer that desktop_exec_word added.
        EXPECT_EQ(split_nul(read_file(record)), (std::vector<std::string> { program.string(), "--hidden" }));
    }
}

TEST_F(PreferencesTest, TheEntryIsWrittenWholeAndRemovedWithoutComplaint)
{
    ASSERT_TRUE(pages::apply_xdg_autostart(true));
    const std::string text = read_file(entry());
    // With the bundle variables cleared in SetUp, the program to start at login is the running
    // executable, here the test binary.
    const auto running = fs::read_symlink("/proc/self/exe");
    // The whole text is compared, so the order of the keys and the newline at the end are fixed
    // too; a new key in the entry means a change here.
    EXPECT_EQ(text,
        "[Desktop Entry]\nType=Application\nName=Quillmere\nComment=Quillmere — espelho local Google Drive / "
        "OneDrive\nExec="
            + *pages::desktop_exec_word(running.string())
            + " --hidden\nIcon=com.kestrun.CloudSync\nTerminal=false\nHidden=false\nNoDisplay=false\n"
              "StartupNotify=false\nX-GNOME-Autostart-enabled=true\nX-GNOME-Autostart-Delay=3\n"
              "X-GNOME-UsesNotifications=true\n");

    ASSERT_TRUE(pages::apply_xdg_autostart(false));
    EXPECT_FALSE(fs::exists(entry()));
    // The end state counts, not the deletion: with the entry already gone there is nothing to do
    // and the call still succeeds.
    EXPECT_TRUE(pages::apply_xdg_autostart(false)) << "removing an absent entry is no failure";

    set_env("XDG_CONFIG_HOME", std::nullopt);
    ASSERT_TRUE(pages::apply_xdg_autostart(true));
    EXPECT_TRUE(fs::exists(home() / ".config/autostart/quillmere.desktop"));
    // The entry was written with the variable unset and is removed with it empty, so both cases
    // must lead to the same folder below HOME.
    set_env("XDG_CONFIG_HOME", "");
    EXPECT_TRUE(pages::apply_xdg_autostart(false)) << "an empty variable falls back to HOME";
    EXPECT_FALSE(fs::exists(home() / ".config/autostart/quillmere.desktop"));

    set_env("HOME", std::nullopt);
    set_env("XDG_CONFIG_HOME", std::nullopt);
    // With neither variable there is no folder to write to, which is reported as an error and not
    // guessed around.
    const auto missing = pages::apply_xdg_autostart(true);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "HOME/XDG_CONFIG_HOME ausente");

    // A file where the autostart folder belongs.
    set_env("XDG_CONFIG_HOME", (root() / "blocked").string());
    // The plain file takes the place of the folder, so the folder cannot be created. The reason
    // comes from the system, so the test only asks that there is one.
    write_file("blocked/autostart", "not a folder");
    const auto blocked = pages::apply_xdg_autostart(true);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_FALSE(blocked.error().empty());
}

TEST(ParseUnsignedDecimal, ReadsDigitsWithAnOptionalPlusOnly)
{
    struct Row {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    // The largest 64-bit value is read and the next one is refused instead of wrapping round to 0.
    // Blanks are not trimmed, one plus sign is allowed, and no value is distinct from a valid 0.
    static constexpr std::array rows {
        Row { "0", 0 },
        Row { "+45", 45 },
        Row { "18446744073709551615", UINT64_MAX },
        Row { "18446744073709551616", std::nullopt },
        Row { "", std::nullopt },
        Row { "+", std::nullopt },
        Row { "-5", std::nullopt },
        Row { " 60", std::nullopt },
        Row { "60 ", std::nullopt },
        Row { "1e3", std::nullopt },
        Row { "++1", std::nullopt },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(pages::parse_unsigned_decimal(row.text), row.value);
    }
}

TEST(ApplyForm, FloorsNumbersKeepsRefusedOnesAndMapsTheLanguage)
{
    struct Row {
        const char* name;
        const char* interval;
        const char* timeout;
        std::uint64_t stored_interval;
        std::uint64_t stored_timeout;
    };
    // Low and unreadable numbers are treated differently. A number below the floor is accepted and
    // raised, so "10" is stored as 30 and "0" as 5; text that is no number leaves the stored value
    // alone.
    static constexpr std::array rows {
        Row { "floors", "10", "0", 30, 5 },
        Row { "at the floor", "30", "5", 30, 5 },
        Row { "above", "31", "6", 31, 6 },
        Row { "plus sign", "+45", "+7", 45, 7 },
        Row { "exponent and sign", "1e3", "-5", 77, 9 },
        Row { "blank first", " 60", "", 77, 9 },
        Row { "beyond 64 bits", "18446744073709551616", "x", 77, 9 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AppConfig config;
        // Both starting values lie above the floors and match no typed number, so 77 and 9
        // afterwards can only mean that the old values were kept.
        config.mirror_interval_secs = 77;
        config.mount_timeout_secs = 9;
        pages::PrefsForm form;
        form.mirror_interval = row.interval;
        form.mount_timeout = row.timeout;
        pages::apply_form(config, form);
        EXPECT_EQ(config.mirror_interval_secs, row.stored_interval);
        EXPECT_EQ(config.mount_timeout_secs, row.stored_timeout);
    }

    struct LocaleRow {
        const char* stored;
        unsigned item;
        const char* saved;
    };
    // The item in the middle column is what the list selects, and the last column is what saving
    // that item writes. Matching is case-sensitive, so "EN" falls to item 0 like the unknown "fr",
    // and a save turns both into "auto".
    static constexpr std::array locales {
        LocaleRow { "pt_BR", 1, "pt-BR" },
        LocaleRow { "pt", 1, "pt-BR" },
        LocaleRow { "en_US", 2, "en" },
        LocaleRow { "EN", 0, "auto" },
        LocaleRow { "fr", 0, "auto" },
        LocaleRow { "auto", 0, "auto" },
    };
    for (const auto& row : locales) {
        SCOPED_TRACE(row.stored);
        EXPECT_EQ(pages::locale_item(row.stored), row.item);
        AppConfig config;
        pages::PrefsForm form;
        form.locale_item = pages::locale_item(row.stored);
        pages::apply_form(config, form);
        EXPECT_EQ(config.locale, row.saved);
    }
    AppConfig unselected;
    unselected.locale = "en";
    // A form nobody filled in selects the automatic language, and apply_form writes that over the
    // stored "en" because it takes every field as given.
    pages::apply_form(unselected, pages::PrefsForm {});
    EXPECT_EQ(unselected.locale, "auto");
}

TEST(ApplyForm, OptionalTextsAndTheDismissedVersion)
{
    AppConfig config;
    config.dismissed_update_version = "0.3.0";
    config.bandwidth_limit = "8M";
    config.rclone_path = "/usr/bin/rclone";
    pages::PrefsForm form;
    // One blank is not empty: it is stored as a value, while empty text further down removes the
    // setting.
    form.bandwidth_limit = " ";
    form.rclone_path = "/opt/rclone dir/rclone";
    pages::apply_form(config, form);
    EXPECT_EQ(config.bandwidth_limit, " ") << "a blank is kept as typed";
    EXPECT_EQ(config.rclone_path, fs::path("/opt/rclone dir/rclone"));
    EXPECT_EQ(config.dismissed_update_version, "0.3.0") << "notices on keep the dismissed version";

    form.check_updates = false;
    form.bandwidth_limit.clear();
    form.rclone_path.clear();
    // The same config goes on through all three calls, so the version cleared here is really gone
    // when notices are switched on again, and nothing in the form could restore it.
    pages::apply_form(config, form);
    EXPECT_FALSE(config.bandwidth_limit.has_value());
    EXPECT_FALSE(config.rclone_path.has_value());
    EXPECT_FALSE(config.dismissed_update_version.has_value());

    form.check_updates = true;
    pages::apply_form(config, form);
    EXPECT_FALSE(config.dismissed_update_version.has_value()) << "switching notices on brings nothing back";
}

// The page measures the user's changes against what it showed: a field left alone keeps whatever the
// file holds now, also a value written after the page was shown.
TEST(ApplyChanges, WritesOnlyTheFieldsTheUserChanged)
{
    AppConfig shown_config;
    shown_config.locale = "pt_BR";
    shown_config.dismissed_update_version = "0.3.0";
    // The baseline holds what the page displayed. It comes from shown_config and not from the
    // newer values below, and that gap is what the test is about.
    const pages::PrefsForm shown = pages::form_of(shown_config);

    // Meanwhile the file got other values in every field.
    AppConfig now;
    now.autostart = false;
    now.check_updates = false;
    now.dismissed_update_version = "0.4.0";
    now.locale = "en";
    now.bandwidth_limit = "8M";
    now.mirror_interval_secs = 600;
    now.mount_timeout_secs = 40;
    now.rclone_path = "/usr/local/bin/rclone";

    AppConfig untouched = now;
    // Typed and shown are the same form, so there is no change to carry over, although the file
    // has moved away from what was shown.
    pages::apply_changes(untouched, shown, shown);
    EXPECT_EQ(untouched, now) << "a save with nothing changed writes nothing of the form";

    // Each row changes one field; the file then differs from what it held only in that setting.
    struct Row {
        const char* name;
        // Lambdas without captures convert to plain function pointers, which lets the table be
        // constexpr.
        void (*edit)(pages::PrefsForm&);
        // Applied to a copy of the file's values; the two configurations are then compared whole,
        // so a change to any other setting fails the row.
        void (*expect)(AppConfig&);
    };
    static constexpr std::array rows {
        Row { "autostart", [](pages::PrefsForm& f) { f.autostart = false; },
            [](AppConfig& c) { c.autostart = false; } },
        Row { "bandwidth", [](pages::PrefsForm& f) { f.bandwidth_limit = "2M"; },
            [](AppConfig& c) { c.bandwidth_limit = "2M"; } },
        Row { "interval floored", [](pages::PrefsForm& f) { f.mirror_interval = "10"; },
            [](AppConfig& c) { c.mirror_interval_secs = 30; } },
        Row { "interval refused", [](pages::PrefsForm& f) { f.mirror_interval = "x"; }, [](AppConfig&) {} },
        Row { "timeout", [](pages::PrefsForm& f) { f.mount_timeout = "9"; },
            [](AppConfig& c) { c.mount_timeout_secs = 9; } },
        Row { "language", [](pages::PrefsForm& f) { f.locale_item = 0; },
            [](AppConfig& c) { c.locale = "auto"; } },
        Row { "rclone emptied", [](pages::PrefsForm& f) { f.rclone_path = ""; },
            [](AppConfig& c) { c.rclone_path.reset(); } },
        Row { "rclone set", [](pages::PrefsForm& f) { f.rclone_path = "/opt/rclone"; },
            [](AppConfig& c) { c.rclone_path = "/opt/rclone"; } },
    };
    // The shown form has an empty rclone path, and emptying it again would be no change. Starting
    // from a filled one makes "rclone emptied" a real edit, which must clear the newer path in the
    // file.
    pages::PrefsForm with_path = shown;
    with_path.rclone_path = "/usr/bin/rclone";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        pages::PrefsForm typed = with_path;
        row.edit(typed);
        AppConfig config = now;
        // Unreadable numbers keep what the file holds now: for the interval "x" that is 600, not
        // the number the page showed.
        pages::apply_changes(config, typed, with_path);
        AppConfig expected = now;
        row.expect(expected);
        EXPECT_EQ(config, expected);
    }
    // Switching update notices off clears the dismissed version; only a change of that switch does.
    pages::PrefsForm off = shown;
    off.check_updates = false;
    // Starts from the configuration that was shown, whose dismissed version is set, so its absence
    // afterwards comes from the switch.
    AppConfig config = shown_config;
    pages::apply_changes(config, off, shown);
    EXPECT_FALSE(config.dismissed_update_version.has_value());
}

TEST_F(PreferencesTest, ARclonePathMustNameAProgramThatRuns)
{
    const fs::path program = home() / "bin/rclone";
    write_file(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
    const fs::path plain = home() / "bin/notes";
    write_file(plain, "text");
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    struct Row {
        const char* name;
        std::string typed;
        std::string problem; // empty: accepted
    };
    // The checks go from the text to the disk: a relative path is refused for its form, then come
    // a missing file, something that is not a file, and a file without the execute bit. Empty text
    // is valid and means that rclone is looked up in PATH.
    const std::array rows {
        Row { "empty means PATH", "", "" },
        Row { "a program", program.string(), "" },
        Row { "relative", "bin/rclone", "use o caminho completo, começando com “/” (não “bin/rclone”)" },
        Row { "missing", "/opt/nada/rclone", "o arquivo “/opt/nada/rclone” não existe" },
        Row { "a folder", home().string(), "“" + home().string() + "” não é um arquivo de programa" },
        Row { "not executable", plain.string(), "“" + plain.string() + "” não é um programa executável" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // No value means no problem; it is mapped to empty text so that accepted rows fit the same
        // column.
        EXPECT_EQ(pages::rclone_path_problem(row.typed).value_or(""), row.problem);
    }

    // A refused path leaves the stored one in force, named in the text.
    AppConfig before;
    before.rclone_path = program;
    before.bandwidth_limit = "8M";
    store(before);
    const pages::PrefsForm shown = pages::form_of(stored());
    pages::PrefsForm typed = shown;
    typed.rclone_path = "/opt/nada/rclone";
    typed.autostart = false;
    // With both forms given, only the differences between them are saved: here the path, which is
    // refused, and the autostart switch, which is not.
    const auto outcome = pages::save_preferences(typed, shown);
    ASSERT_TRUE(outcome.saved);
    EXPECT_EQ(outcome.rclone_refused,
        "O caminho do rclone não foi salvo: o arquivo “/opt/nada/rclone” não existe. Continua valendo “"
            + program.string() + "”.");
    EXPECT_NE(outcome.status.find(outcome.rclone_refused), std::string::npos) << outcome.status;
    // Autostart does not concern the service, and the refused path changed nothing, so there is no
    // reason to restart it.
    EXPECT_FALSE(outcome.restart_engine);
    // The working path must survive the refusal; storing the missing one or clearing the setting
    // would both change which rclone runs.
    EXPECT_EQ(stored().rclone_path, program);
    EXPECT_FALSE(stored().autostart) << "the other changes are saved";
    EXPECT_EQ(stored().bandwidth_limit, "8M");
}

TEST_F(PreferencesTest, SavingKeepsAccountsWrittenMeanwhileAndSaysWhatHappened)
{
    AppConfig before;
    before.locale = "pt_BR";
    store(before);
    pages::PrefsForm form = form_of(stored()); // the page is built

    AppConfig meanwhile = stored(); // the service adds an account
    meanwhile.upsert_account(
        kestrun_core::AccountConfig::create(kestrun_core::Provider::OneDrive, home() / "OneDrive"));
    // Stored after the form was built, so the save has to load the file again and change that
    // copy. Writing back a configuration from before would lose the new account.
    store(meanwhile);

    form.autostart = false;
    form.mirror_interval = "10";
    const auto off = pages::save_preferences(form);
    EXPECT_TRUE(off.saved);
    // The floor is said, and the new interval needs a fresh service.
    EXPECT_EQ(off.status,
        "Salvo. Autostart desligado.\nIntervalo do espelho elevado de 10 para o mínimo, 30 segundos.\n"
        "O motor do Quillmere será reiniciado para usar o que mudou.");
    EXPECT_TRUE(off.restart_engine);
    EXPECT_EQ(off.restart_what, "Novo intervalo do espelho");
    const AppConfig after = stored();
    ASSERT_EQ(after.accounts.size(), 1U);
    EXPECT_EQ(after.accounts[0], meanwhile.accounts[0]);
    // Nobody touched the language, yet "pt_BR" is now "pt-BR": without a shown form every field is
    // applied, and item 1 is written in its one spelling.
    EXPECT_EQ(after.locale, "pt-BR");
    // The typed 10 was raised to the floor before it was stored, and the raised number is also
    // what the outcome hands back for the page to show.
    EXPECT_EQ(after.mirror_interval_secs, 30U);
    // What the page shows again after the save: the stored values, floors included.
    EXPECT_EQ(off.mirror_interval_secs, 30U);
    EXPECT_EQ(off.mount_timeout_secs, after.mount_timeout_secs);
    EXPECT_FALSE(after.autostart);
    EXPECT_FALSE(fs::exists(entry()));

    form.autostart = true;
    const auto on = pages::save_preferences(form);
    // Still 10 typed, 30 stored: the floor is said again, but nothing the service reads changed.
    EXPECT_EQ(on.status,
        "Salvo. No login o app sobe na bandeja, sem abrir a janela.\nIntervalo do espelho elevado de 10 para "
        "o "
        "mínimo, 30 segundos.");
    EXPECT_FALSE(on.restart_engine);

    // The language is read at the next start, and the status says so, all in the language chosen.
    form.mirror_interval = "30";
    // Below the floor of 5 seconds, so this save must report a raised time-out and, with the
    // interval now typed as 30, no longer mention the interval.
    form.mount_timeout = "0";
    // Item 2 is English. The status of this very save is already in English, while the rest of the
    // program changes at its next start.
    form.locale_item = 2;
    const auto english = pages::save_preferences(form);
    EXPECT_EQ(english.status,
        "Saved. At login the app starts in the tray, without opening the window.\nNetwork time-out raised "
        "from 0 to the minimum, 5 seconds.\nThe language takes effect the next time Quillmere opens.");
    EXPECT_FALSE(english.restart_engine);
    // A path that does not exist is refused and said; the rest is saved, and nothing needs a fresh
    // service.
    form.mount_timeout = "5";
    // Goes back to Portuguese, so the language counts as changed once more and the status ends
    // with the same notice as before, now in Portuguese.
    form.locale_item = 1;
    form.rclone_path = (home() / "no-such-rclone").string();
    const auto path = pages::save_preferences(form);
    EXPECT_EQ(path.status,
        "Salvo. No login o app sobe na bandeja, sem abrir a janela.\nO caminho do rclone não foi salvo: o "
        "arquivo “"
            + form.rclone_path
            + "” não existe. Continua valendo o rclone do PATH.\nO idioma vale a partir da próxima vez que o "
              "Quillmere abrir.");
    EXPECT_FALSE(path.restart_engine);
    // No path was stored before, so after the refusal there is still none, and the status names
    // the rclone from PATH as the one in force.
    EXPECT_FALSE(stored().rclone_path.has_value());
    EXPECT_EQ(stored().locale, "pt-BR");
    EXPECT_TRUE(fs::exists(entry()));
    // A program that runs is stored, and needs a fresh service.
    form.rclone_path = (home() / "bin/rclone").string();
    // The path is set in the form first and the program created afterwards; only its state at the
    // moment of saving matters.
    write_file(form.rclone_path, "#!/bin/sh\n");
    fs::permissions(form.rclone_path, fs::perms::owner_all);
    const auto runs = pages::save_preferences(form);
    EXPECT_TRUE(runs.restart_engine);
    EXPECT_EQ(runs.restart_what, "Novo caminho do rclone");
    EXPECT_EQ(stored().rclone_path, fs::path(form.rclone_path));
    form.rclone_path.clear();
    // Clearing the path also changes which rclone the service runs, so it needs a restart just
    // like setting one.
    EXPECT_TRUE(pages::save_preferences(form).restart_engine);

    // The entry cannot be written: the file is saved all the same.
    fs::remove(entry());
    // The entry had to go first, since fs::remove takes a folder only when it is empty. A plain
    // file then takes the folder's place, so no entry can be created.
    fs::remove(entry().parent_path());
    write_file(entry().parent_path(), "a file where the folder belongs");
    // Above the floor and different from the 30 stored so far, so finding 300 in the file shows
    // that this save wrote it despite the failure.
    form.mirror_interval = "300";
    const auto failed = pages::save_preferences(form);
    EXPECT_TRUE(failed.saved);
    // The rest of the status is the reason for the failure, so only its fixed beginning is
    // compared.
    EXPECT_TRUE(failed.status.starts_with("Preferências salvas, mas autostart falhou: ")) << failed.status;
    EXPECT_EQ(stored().mirror_interval_secs, 300U);
}

TEST_F(PreferencesTest, AnUnreadableFileIsNeverOverwritten)
{
    // Not valid TOML, since the arrays are never closed. Saving over it would replace whatever
    // accounts the user could still recover by hand.
    const std::string broken = "accounts = [[[\n";
    write_file(paths().config_file(), broken);
    const auto outcome = pages::save_preferences(pages::PrefsForm {});
    EXPECT_FALSE(outcome.saved);
    EXPECT_TRUE(outcome.status.starts_with("Não foi possível ler a config (contas preservadas): "))
        << outcome.status;
    // Compared as raw text, so even a rewrite with the same meaning would fail.
    EXPECT_EQ(read_file(paths().config_file()), broken);
    // The autostart entry is not written either: a save that cannot read the file stops before it
    // has any effect outside.
    EXPECT_FALSE(fs::exists(entry()));

    set_env("HOME", std::nullopt);
    set_env("XDG_CONFIG_HOME", std::nullopt);
    set_env("XDG_DATA_HOME", std::nullopt);
    set_env("XDG_CACHE_HOME", std::nullopt);
    // The message can be checked only where resolving fails with all four variables gone;
    // elsewhere the test ends quietly.
    if (!AppPaths::resolve()) { // the user database may still name a home
        EXPECT_EQ(pages::save_preferences(pages::PrefsForm {}).status, "Não foi possível resolver paths XDG");
    }
}
