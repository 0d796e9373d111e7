#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Finding the system components the program needs (rclone and the FUSE mount tool) and installing
// them through pkexec and the distribution's package manager.
namespace kestrun_core::runtime_deps {

enum class PackageFamily { Apt = 0, Dnf = 1, Yum = 2, Zypper = 3, Unknown = 4 };

// "deb (APT)", "rpm" or "outro".
[[nodiscard]] std::string_view family_label(PackageFamily family);

// Where the probe and the installer look. The defaults are the real system; tests point them at a
// sandbox.
struct SystemSetting {
    std::filesystem::path os_release = "/etc/os-release";
    // The folders that pkexec and the package managers are taken from, by absolute path, so that a
    // program earlier on the user's PATH can never be run as root.
    std::vector<std::filesystem::path> system_dirs { "/usr/bin", "/bin" };
    // PATH as read from the environment at the time of the call when unset.
    std::optional<std::string> path_var;
    // Where the user said rclone is (the preference "Caminho do rclone"); read from the configuration
    // file at each probe when unset.
    std::optional<std::filesystem::path> rclone_path;
};

// The rclone the service program would run besides the one on PATH: RCLONE_PATH when it names a
// regular file, else the configured path when it does.
[[nodiscard]] std::optional<std::filesystem::path> configured_rclone(const SystemSetting& setting = {});

// True when a regular file of that name is in a PATH folder, else in one of the system folders.
[[nodiscard]] bool cmd_on_path(std::string_view name, const SystemSetting& setting = {});
// The absolute path of a program in the system folders only.
[[nodiscard]] std::optional<std::filesystem::path> system_program(
    std::string_view name, const SystemSetting& setting = {});

struct OsRelease {
    std::optional<std::string> id;
    std::optional<std::string> pretty_name;
    std::optional<std::string> id_like;
};

[[nodiscard]] std::string read_os_release(const SystemSetting& setting = {});
[[nodiscard]] OsRelease parse_os_release(std::string_view text);
[[nodiscard]] PackageFamily family_of(const OsRelease& release, const SystemSetting& setting = {});
[[nodiscard]] PackageFamily detect_family(const SystemSetting& setting = {});

struct RuntimeStatus {
    std::string distro;
    bool rclone = false;
    bool fuse = false;
    PackageFamily family = PackageFamily::Unknown;

    [[nodiscard]] static RuntimeStatus probe(const SystemSetting& setting = {});
    // "rclone" then "fuse3", for what is missing.
    [[nodiscard]] std::vector<std::string> missing_labels() const;
};

using Step = std::vector<std::string>;

// The argument lists run after pkexec, in order; none for an unknown family.
[[nodiscard]] std::vector<Step> install_pkexec_steps(PackageFamily family);
[[nodiscard]] std::string step_label(const Step& step);
// The fraction shown when step `index` of `count` starts (and `index + 1` when it ended).
[[nodiscard]] double step_fraction(std::size_t index, std::size_t count);
// Trimmed; cut to `max_chars` characters followed by "…" when longer.
[[nodiscard]] std::string truncate(std::string_view text, std::size_t max_chars);

namespace event {
    struct Progress {
        std::string label;
        std::string log;
        double fraction = 0;
    };
    struct Failed {
        std::string message;
    };
    struct Done { };
} // namespace event
using InstallEvent = std::variant<event::Progress, event::Failed, event::Done>;

// Runs the steps one after another through pkexec and reports every event to `send`. Blocks until
// the last step ended; call it off the main thread.
void run_install_steps(const std::vector<Step>& steps, const std::function<void(InstallEvent)>& send,
    const SystemSetting& setting = {});

} // namespace kestrun_core::runtime_deps
