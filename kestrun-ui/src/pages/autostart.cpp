/*
 * Turns the program's start at login on or off by writing or deleting one desktop entry in the
 * user's config folder. apply_xdg_autostart drives it: it finds the entry's path, reads how the
 * running process was launched, turns that into an escaped Exec value and writes the finished
 * text. Failures travel back as message strings in std::expected. No state is kept between calls,
 * so the environment and the executable's path are read afresh each time.
 */
#include "pages/autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "kestrun/core/proc.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_cloud_sync::pages {

namespace fs = std::filesystem;

namespace {

    // Decides whether a byte may stand in a command word without quotes. Bytes from 0x80 up are
    // refused, so a path with accented letters ends up quoted. "%" passes here because
    // desktop_exec_word doubles it whether or not the word is quoted.
    bool plain_word_char(char c)
    {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80)
            return false;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            return true;
        return std::string_view("/._-+@:=%,").find(c) != std::string_view::npos;
    }

    // An unset variable gives nullopt and one set to nothing gives an empty string, so callers
    // test for both.
    std::optional<std::string> env(const char* name)
    {
        const char* value = std::getenv(name);
        if (value == nullptr)
            return std::nullopt;
        return std::string(value);
    }

    // Whether `path` is `dir` or lies below it, both made absolute and free of "." and "..".
    bool lies_under(const fs::path& path, const fs::path& dir)
    {
        std::error_code error;
        const fs::path inner = fs::weakly_canonical(path, error);
        if (error)
            return false;
        const fs::path outer = fs::weakly_canonical(dir, error);
        if (error || outer.empty())
            return false;
        // Compares whole path components, not characters: "/tmp/app2/bin" is not under "/tmp/app",
        // because "app2" differs from "app", though a plain string prefix test would accept it. A
        // path equal to the folder counts as under it.
        auto at = inner.begin();
        for (const auto& part : outer) {
            if (part.empty())
                continue; // the trailing "" of a path ending in "/"
            if (at == inner.end() || *at != part)
                return false;
            ++at;
        }
        return true;
    }

} // namespace

// Single quotes cannot be escaped inside single quotes, so each one closes the string, adds \' and
// reopens it: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text)
{
    bool plain = true;
    for (char c : text)
        plain = plain && plain_word_char(c);
    if (plain)
        return std::string(text);
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::expected<std::string, std::string> desktop_exec_word(std::string_view text)
{
    // A newline in the path would end the Exec line and let the rest be read as another key, so
    // control characters are refused, not escaped.
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return std::unexpected("caractere de controle no caminho do programa: "
                + kestrun_core::escape_controls(kestrun_core::to_valid_utf8(text)));
    }
    // Launchers read the value in three layers: the file's string escapes, then field codes ("%"),
    // then the quoting. Each layer is written here in the reverse order.
    const bool quote = shell_quote(text) != text;
    std::string word;
    if (quote)
        word += '"';
    // Inside double quotes these four characters keep a special meaning and need a backslash.
    for (char c : text) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            word += '\\';
        word += c;
    }
    if (quote)
        word += '"';
    // Must run after the quoting pass, since the backslashes added there need doubling too: /opt/a
    // b$c first becomes "/opt/a b\$c", then "/opt/a b\\$c".
    std::string out;
    for (char c : word) {
        if (c == '%')
            out += "%%";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

LaunchContext current_launch_context()
{
    LaunchContext context;
    context.appimage = env("APPIMAGE");
    context.appdir = env("APPDIR");
    // An empty path leaves running_program unset, which sends launch_command to its last fallback.
    if (fs::path running = kestrun_core::proc::own_executable(); !running.empty())
        context.running_program = std::move(running);
    return context;
}

std::expected<std::string, std::string> launch_command(const LaunchContext& context)
{
    // APPIMAGE is inherited by every child of a bundle; it names this program's bundle only when the
    // program runs from inside it.
    const bool from_bundle = context.appimage && !context.appimage->empty()
        && kestrun_core::is_valid_utf8(*context.appimage) && context.appdir && !context.appdir->empty()
        && context.running_program && lies_under(*context.running_program, *context.appdir);
    // The program inside a bundle runs from a mount that disappears on exit, so the entry has to
    // name the bundle file itself.
    if (from_bundle)
        return desktop_exec_word(*context.appimage);
    if (context.running_program)
        return desktop_exec_word(kestrun_core::to_valid_utf8(context.running_program->string()));
    // A bare name, left for the launcher to find through PATH.
    return std::string("kestrun-cloud-sync");
}

// Inserts `launch` as it stands, so it must already be escaped by desktop_exec_word; --hidden
// follows as a separate argument.
std::string autostart_entry_text(std::string_view launch)
{
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Quillmere\n"
                       "Comment=Quillmere — espelho local Google Drive / OneDrive\n"
                       "Exec=";
    text += launch;
    text += " --hidden\n"
            "Icon=com.kestrun.CloudSync\n"
            "Terminal=false\n"
            "Hidden=false\n"
            "NoDisplay=false\n"
            "StartupNotify=false\n"
            "X-GNOME-Autostart-enabled=true\n"
            "X-GNOME-Autostart-Delay=3\n"
            "X-GNOME-UsesNotifications=true\n";
    return text;
}

std::optional<fs::path> autostart_entry_path()
{
    // An empty variable would put the entry in the working folder: it counts as unset.
    if (auto config = env("XDG_CONFIG_HOME"); config && !config->empty())
        return fs::path(*config) / "autostart" / "quillmere.desktop";
    if (auto home = env("HOME"); home && !home->empty())
        return fs::path(*home) / ".config" / "autostart" / "quillmere.desktop";
    return std::nullopt;
}

std::expected<void, std::string> apply_xdg_autostart(bool enabled)
{
    const auto entry = autostart_entry_path();
    if (!entry)
        return std::unexpected("HOME/XDG_CONFIG_HOME ausente");
    std::error_code error;
    fs::create_directories(entry->parent_path(), error);
    if (error)
        return std::unexpected(error.message());
    if (!enabled) {
        fs::remove(*entry, error); // already absent, or not removable: either way nothing to report
        return {};
    }
    // Worked out before the file is opened, because opening truncates it: a refused path leaves
    // the earlier entry intact.
    auto launch = launch_command(current_launch_context());
    if (!launch)
        return std::unexpected(launch.error());
    const std::string text = autostart_entry_text(*launch);
    std::ofstream out(*entry, std::ios::binary | std::ios::trunc);
    if (!out)
        return std::unexpected(kestrun_core::io_text(errno));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a write error such as a full disk may only show in the check
    // after it.
    out.close();
    if (!out)
        return std::unexpected(kestrun_core::io_text(errno));
    return {};
}

} // namespace kestrun_cloud_sync::pages
