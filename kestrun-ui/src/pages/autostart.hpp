#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The login autostart entry "quillmere.desktop", which starts the program hidden in the tray.
namespace kestrun_cloud_sync::pages {

// A text that a POSIX shell, and GLib's command-line parser, read back as that one word: unchanged
// when it holds only ASCII letters, digits and "/._-+@:=%,", else in single quotes.
[[nodiscard]] std::string shell_quote(std::string_view text);

// One argument of a desktop entry's Exec value, as written in the file: quoted in double quotes when
// shell_quote would quote it, "%" doubled, and the file format's backslash escape applied, so that
// launchers split it back into the same word. A control character cannot be written in an Exec value
// that launchers read back unchanged: it is refused with a message.
[[nodiscard]] std::expected<std::string, std::string> desktop_exec_word(std::string_view text);

// What decides the launch command: the bundle variables and the running program's path.
struct LaunchContext {
    std::optional<std::string> appimage; // APPIMAGE
    std::optional<std::string> appdir; // APPDIR
    std::optional<std::filesystem::path> running_program; // none when the system cannot tell
};

[[nodiscard]] LaunchContext current_launch_context();

// The command the entry runs, already in Exec form: the bundle file (APPIMAGE) when this program runs
// from inside the unpacked bundle (APPDIR holds the running program), else the running program's
// path, else the program's name.
[[nodiscard]] std::expected<std::string, std::string> launch_command(const LaunchContext& context);

// The entry's whole text for a launch command in Exec form.
[[nodiscard]] std::string autostart_entry_text(std::string_view launch);

// "autostart/quillmere.desktop" under XDG_CONFIG_HOME, else under ~/.config; none without either.
[[nodiscard]] std::optional<std::filesystem::path> autostart_entry_path();

// Writes the entry (enabled) or removes it (a missing entry is no failure). The failure is a message.
[[nodiscard]] std::expected<void, std::string> apply_xdg_autostart(bool enabled);

} // namespace kestrun_cloud_sync::pages
