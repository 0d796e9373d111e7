/*
 * Checks whether rclone and a FUSE mount helper are present, works out which package manager the
 * distribution uses, and installs both packages through pkexec. A probe combines file lookups with
 * the os-release text; the resulting family selects argument lists, which the installer runs one
 * after another while reporting through events. A run stops at the first step that fails and
 * otherwise ends with a new probe, so its last event is either Done or Failed. SystemSetting
 * supplies the folders and overrides for the lookups, with the PATH and RCLONE_PATH environment
 * variables and the saved configuration as further sources.
 */
#include "kestrun/core/runtime_deps.hpp"

#include <cstdlib>
#include <fstream>
#include <glib.h>
#include <sstream>

#include "kestrun/core/config.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/core/process.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_core::runtime_deps {

namespace {

    constexpr std::string_view kTarget = "kestrun_core::runtime_deps";
    constexpr std::string_view kCancelled = "Instalação cancelada. Você pode tentar de novo quando quiser.";

    // The error_code overload keeps a missing or unreadable path from throwing; it simply counts
    // as not found. Symbolic links are followed.
    bool regular_file_exists(const std::filesystem::path& path)
    {
        std::error_code error;
        return std::filesystem::is_regular_file(path, error);
    }

    std::vector<std::string> words(std::string_view text)
    {
        std::vector<std::string> result;
        std::istringstream stream { std::string(text) };
        for (std::string word; stream >> word;)
            result.push_back(word);
        return result;
    }

    // Compares whole words, so "pop" matches the id "pop" but not a longer id that contains it.
    bool any_word_in(const std::vector<std::string>& found, std::initializer_list<std::string_view> wanted)
    {
        for (const auto& word : found) {
            for (const auto want : wanted) {
                if (word == want)
                    return true;
            }
        }
        return false;
    }

    // For the log only: arguments are joined by spaces without quoting, so the text cannot be
    // split back reliably.
    std::string join(const Step& step)
    {
        std::string joined;
        for (const auto& argument : step)
            joined += (joined.empty() ? "" : " ") + argument;
        return joined;
    }

    struct Finished {
        bool success = false;
        int exit_status = -1; // -1 when ended by a signal
        std::string output;
    };

    // Runs the argument list with input from the null device, waiting without a limit; an empty result
    // means it could not be started, with the reason in `error`.
    std::optional<Finished> run_captured(const std::vector<std::string>& argv, std::string& error)
    {
        const auto ran = process::run(argv, { .env = { { "DEBIAN_FRONTEND", "noninteractive" } } });
        if (!ran) {
            error = ran.error().message();
            return std::nullopt;
        }
        Finished finished;
        // Standard error follows all of standard output, so the two are not in the order they were
        // printed. The conversion lets the text go into events and be searched as UTF-8.
        finished.output = to_valid_utf8(ran->out + ran->err);
        finished.success = ran->status.success();
        // With no exit code the -1 matches neither 126 nor 127, so a process ended by a signal is
        // not taken for a cancel by its status.
        finished.exit_status = ran->status.code.value_or(-1);
        return finished;
    }

} // namespace

// Dnf, Yum and Zypper share one label because it names the package format, not the tool. Unknown
// leaves the switch and gets the fallback.
std::string_view family_label(PackageFamily family)
{
    switch (family) {
    case PackageFamily::Apt:
        return "deb (APT)";
    case PackageFamily::Dnf:
    case PackageFamily::Yum:
    case PackageFamily::Zypper:
        return "rpm";
    case PackageFamily::Unknown:
        break;
    }
    return "outro";
}

// Returns the first match in the order of system_dirs and does not consult PATH. The installer
// depends on this, since what it finds here is started with raised rights.
std::optional<std::filesystem::path> system_program(std::string_view name, const SystemSetting& setting)
{
    for (const auto& dir : setting.system_dirs) {
        if (regular_file_exists(dir / name))
            return dir / name;
    }
    return std::nullopt;
}

// Searches PATH first and the system folders last. A path_var in the setting replaces the
// environment's PATH, even when it is empty; a PATH that is unset or not valid UTF-8 leaves only
// the system folders.
bool cmd_on_path(std::string_view name, const SystemSetting& setting)
{
    std::optional<std::string> path_var = setting.path_var;
    if (!path_var) {
        if (const char* value = std::getenv("PATH"); value != nullptr && is_valid_utf8(value))
            path_var = value;
    }
    if (path_var) {
        std::string_view rest = *path_var;
        while (true) {
            // Walks the colon-separated list: "/usr/local/bin::/opt/bin" gives "/usr/local/bin",
            // an empty entry that is skipped, and "/opt/bin". For the last entry colon is npos and
            // substr takes the rest.
            const std::size_t colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            if (!dir.empty() && regular_file_exists(std::filesystem::path(dir) / name))
                return true;
            // Must come before the prefix is removed: npos + 1 wraps to 0, which would remove
            // nothing and repeat the last entry forever.
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    return system_program(name, setting).has_value();
}

// A file that cannot be opened or read gives an empty text. That parses to a release without
// fields, so the family is then decided by the programs found and the distro is shown as "Linux".
std::string read_os_release(const SystemSetting& setting)
{
    std::ifstream file(setting.os_release, std::ios::binary);
    if (!file)
        return {};
    std::ostringstream text;
    text << file.rdbuf();
    return file.bad() ? std::string() : text.str();
}

// Keeps three keys and ignores other lines; when a key is repeated the last one wins. The prefixes
// include the equals sign, so "ID=" matches neither "ID_LIKE=" nor "VERSION_ID=", and the order of
// the tests does not matter.
OsRelease parse_os_release(std::string_view text)
{
    OsRelease release;
    // Strips blanks and then the double quotes at both ends, so the value in ID_LIKE="rhel fedora"
    // becomes rhel fedora.
    const auto value_of = [](std::string_view rest) {
        rest = trim_white_space(rest);
        while (!rest.empty() && rest.front() == '"')
            rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == '"')
            rest.remove_suffix(1);
        return std::string(rest);
    };
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline consumes all that is left; end + 1 would wrap to 0 there
        // and the loop would not finish.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        line = trim_white_space(line);
        if (line.starts_with("ID="))
            release.id = value_of(line.substr(3));
        else if (line.starts_with("PRETTY_NAME="))
            release.pretty_name = value_of(line.substr(12));
        else if (line.starts_with("ID_LIKE="))
            release.id_like = value_of(line.substr(8));
    }
    return release;
}

// The names in os-release decide first, and installed programs are asked only when no name is
// recognised. ID and ID_LIKE are searched together, so a derivative with an unlisted ID is still
// placed by the parent it declares.
PackageFamily family_of(const OsRelease& release, const SystemSetting& setting)
{
    const std::string joined
        = kestrun_core::ascii_lower_case(release.id.value_or("") + " " + release.id_like.value_or(""));
    const auto found = words(joined);
    if (any_word_in(found, { "debian", "ubuntu", "linuxmint", "elementary", "pop", "zorin", "raspbian" }))
        return PackageFamily::Apt;
    // A substring test, because these ids come with suffixes, such as "opensuse-leap" and
    // "opensuse-tumbleweed", which a whole-word test would miss.
    if (joined.find("suse") != std::string::npos)
        return PackageFamily::Zypper;
    if (any_word_in(found, { "fedora", "rhel", "centos", "rocky", "almalinux", "alma", "nobara" })) {
        if (cmd_on_path("dnf", setting))
            return PackageFamily::Dnf;
        // Yum is chosen only when dnf is absent and yum is present; with neither found the answer
        // is still Dnf.
        return cmd_on_path("yum", setting) ? PackageFamily::Yum : PackageFamily::Dnf;
    }
    if (cmd_on_path("apt-get", setting) || cmd_on_path("apt", setting))
        return PackageFamily::Apt;
    if (cmd_on_path("dnf", setting))
        return PackageFamily::Dnf;
    if (cmd_on_path("zypper", setting))
        return PackageFamily::Zypper;
    if (cmd_on_path("yum", setting))
        return PackageFamily::Yum;
    return PackageFamily::Unknown;
}

PackageFamily detect_family(const SystemSetting& setting)
{
    return family_of(parse_os_release(read_os_release(setting)), setting);
}

// RCLONE_PATH wins if it names a regular file; otherwise it is passed over without an error. Next
// comes the setting's path, and the saved configuration is loaded only when the setting has none.
// Failures to resolve or load it just mean nothing is configured.
std::optional<std::filesystem::path> configured_rclone(const SystemSetting& setting)
{
    const auto regular = [](const std::filesystem::path& path) {
        std::error_code error;
        return !path.empty() && std::filesystem::is_regular_file(path, error);
    };
    const char* variable = std::getenv("RCLONE_PATH");
    if (variable != nullptr && regular(variable))
        return std::filesystem::path(variable);
    std::optional<std::filesystem::path> configured = setting.rclone_path;
    if (!configured) {
        if (const auto paths = AppPaths::resolve()) {
            if (const auto config = AppConfig::load(*paths))
                configured = config->rclone_path;
        }
    }
    // The chosen path is checked last, so one that no longer names a file gives nullopt rather
    // than a stale path.
    if (configured && regular(*configured))
        return configured;
    return std::nullopt;
}

RuntimeStatus RuntimeStatus::probe(const SystemSetting& setting)
{
    RuntimeStatus status;
    status.rclone = cmd_on_path("rclone", setting) || configured_rclone(setting).has_value();
    // The system folders (by default /usr/bin and /bin) are searched after PATH for both names.
    status.fuse = cmd_on_path("fusermount3", setting) || cmd_on_path("fusermount", setting);
    // Read once here and used for both the family and the display name; detect_family would read
    // the file a second time.
    const OsRelease release = parse_os_release(read_os_release(setting));
    status.family = family_of(release, setting);
    status.distro = release.pretty_name.value_or("Linux");
    return status;
}

// The labels are package names, so a missing fusermount helper is reported as "fuse3". An empty
// list means both were found.
std::vector<std::string> RuntimeStatus::missing_labels() const
{
    std::vector<std::string> missing;
    if (!rclone)
        missing.emplace_back("rclone");
    if (!fuse)
        missing.emplace_back("fuse3");
    return missing;
}

// Each step starts with the manager's bare name, which run_install_steps replaces with an absolute
// path. APT needs two steps because its package lists must be refreshed before the install. The
// flags keep the managers from waiting for an answer nobody can give. Unknown gives no steps.
std::vector<Step> install_pkexec_steps(PackageFamily family)
{
    switch (family) {
    case PackageFamily::Apt:
        return { { "apt-get", "update" }, { "apt-get", "install", "-y", "rclone", "fuse3" } };
    case PackageFamily::Dnf:
        return { { "dnf", "install", "-y", "rclone", "fuse3" } };
    case PackageFamily::Yum:
        return { { "yum", "install", "-y", "rclone", "fuse3" } };
    case PackageFamily::Zypper:
        return { { "zypper", "--non-interactive", "install", "rclone", "fuse3" } };
    case PackageFamily::Unknown:
        break;
    }
    return {};
}

std::string step_label(const Step& step)
{
    for (const auto& argument : step) {
        if (argument == "update")
            return "Atualizando a lista de pacotes…";
    }
    return "Instalando rclone e fuse3…";
}

// Spreads the steps between 0.08 and 0.93: with two steps the values for index 0, 1 and 2 are
// 0.08, 0.505 and 0.93. The count must not be zero.
double step_fraction(std::size_t index, std::size_t count)
{
    return 0.08 + 0.85 * static_cast<double>(index) / static_cast<double>(count);
}

// Counts code points, not bytes, and cuts only where a new one starts: "ação" with a limit of 2
// becomes "aç…". Text of exactly the limit is returned whole, and the ellipsis comes on top of the
// limit.
std::string truncate(std::string_view text, std::size_t max_chars)
{
    std::string valid = to_valid_utf8(trim_white_space(text));
    std::size_t chars = 0;
    for (std::size_t at = 0; at < valid.size(); ++at) {
        // Bytes of the form 10xxxxxx continue a character already counted.
        if ((static_cast<unsigned char>(valid[at]) & 0xC0) == 0x80)
            continue;
        if (chars == max_chars)
            return valid.substr(0, at) + "…";
        ++chars;
    }
    return valid;
}

// Blocks until the last step ends, calling send on the same thread. With an empty list it goes
// straight to the final probe.
void run_install_steps(const std::vector<Step>& steps, const std::function<void(InstallEvent)>& send,
    const SystemSetting& setting)
{
    const auto fail = [&](std::string message) {
        log::warn(kTarget, "instalação runtime", { { "error", message } });
        send(event::Failed { std::move(message) });
    };
    const std::size_t count = steps.size();
    for (std::size_t index = 0; index < count; ++index) {
        const Step& step = steps[index];
        const std::string label = step_label(step);
        send(event::Progress { label, {}, step_fraction(index, count) });
        log::info(kTarget, "instalação runtime", { { "step", join(step) } });

        // Both pkexec and the package manager come from the system folders by absolute path.
        const auto pkexec = system_program("pkexec", setting);
        const auto manager = step.empty() ? std::nullopt : system_program(step.front(), setting);
        if (!pkexec || !manager) {
            fail("Não foi possível iniciar a instalação: " + std::string(!pkexec ? "pkexec" : step.front())
                + " não encontrado nas pastas do sistema");
            return;
        }
        std::vector<std::string> argv { pkexec->string(), manager->string() };
        // Skips the step's first argument, already replaced by the absolute path, as in
        // "/usr/bin/pkexec /usr/bin/apt-get update".
        argv.insert(argv.end(), step.begin() + 1, step.end());
        std::string start_error;
        const auto finished = run_captured(argv, start_error);
        if (!finished) {
            fail("Não foi possível iniciar a instalação: " + start_error);
            return;
        }
        if (finished->success) {
            send(event::Progress { label, finished->output, step_fraction(index + 1, count) });
            continue;
        }
        // pkexec ends with 126 when the password dialog was dismissed. 127 is also what it answers when
        // it could not ask at all (no polkit agent, "Error getting authority"): that is a failure with
        // pkexec's own words, not a cancel; a silent 127 is the refusal.
        const std::string lowered = kestrun_core::ascii_lower_case(finished->output);
        const bool silent_refusal
            = finished->exit_status == 127 && trim_white_space(finished->output).empty();
        // The wording is tested whatever the non-zero status was, on lower-cased text so that
        // "Request dismissed" matches.
        const bool cancelled = finished->exit_status == 126 || silent_refusal
            || lowered.find("dismissed") != std::string::npos
            || lowered.find("not authorized") != std::string::npos
            || lowered.find("cancel") != std::string::npos;
        fail(cancelled ? std::string(kCancelled)
                       : "A instalação não concluiu. " + truncate(finished->output, 240));
        return;
    }
    // Successful exits do not prove that rclone can be found, so it is looked up afresh. Only
    // rclone decides here; a missing FUSE helper does not turn the run into a failure.
    if (RuntimeStatus::probe(setting).rclone)
        send(event::Done {});
    else
        fail("A instalação terminou, mas o rclone ainda não aparece no PATH. Feche e abra o Quillmere.");
}

} // namespace kestrun_core::runtime_deps
