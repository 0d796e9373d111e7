#include "kestrun/core/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/core/proc.hpp"

namespace fs = std::filesystem;

namespace kestrun_core {

namespace {

    constexpr const char* kLogTarget = "kestrun_core::paths";
    constexpr const char* kAppDirName = "kestrun-cloud-sync";

    fs::path xdg_base(const char* variable, const fs::path& home, const char* fallback)
    {
        // A set variable is used as it is, even empty or relative; only an unset one falls back.
        if (const char* value = std::getenv(variable))
            return fs::path(value);
        return home / fallback;
    }

    CoreResult<void> create_dir(const fs::path& dir, bool private_to_user)
    {
        std::error_code error;
        bool created = false;
        if (private_to_user) {
            // The folder itself is made 0700 so it is never briefly open to others.
            if (dir.has_parent_path())
                fs::create_directories(dir.parent_path(), error);
            if (!error) {
                created = ::mkdir(dir.c_str(), 0700) == 0;
                if (!created && errno != EEXIST)
                    return std::unexpected(CoreError::io_errno(errno));
            }
        } else {
            fs::create_directories(dir, error);
        }
        if (error)
            return std::unexpected(CoreError::io(error));
        if (!fs::is_directory(dir, error))
            return std::unexpected(CoreError::io(std::make_error_code(std::errc::not_a_directory)));
        if (private_to_user && ::chmod(dir.c_str(), 0700) != 0) {
            const int failed = errno;
            if (created)
                return std::unexpected(CoreError::io_errno(failed));
            // An existing folder the mode cannot be changed on (immutable, another owner's) still works;
            // refusing it would stop every command.
            log::warn(kLogTarget, "não foi possível restringir a pasta a este usuário",
                { { "path", dir }, { "error", std::error_code(failed, std::generic_category()).message() } });
        }
        return {};
    }

    // The folder's path as the mount table writes it: its parent resolved (the home folder may be
    // behind a link), the folder itself never looked at.
    std::string table_form(const fs::path& folder)
    {
        const fs::path absolute = folder.is_absolute() ? folder : fs::current_path() / folder;
        const fs::path lexical = absolute.lexically_normal();
        fs::path parent = lexical.parent_path();
        fs::path name = lexical.filename();
        if (name.empty()) { // "…/name/" normalises to a trailing empty component
            name = parent.filename();
            parent = parent.parent_path();
        }
        std::error_code error;
        const fs::path real_parent = fs::weakly_canonical(parent, error);
        return ((error ? parent : real_parent) / name).native();
    }

    // Whether something is mounted on the folder, told by the mount table alone: asking the folder
    // itself (even lstat) waits on its file system, and a stopped FUSE server never answers. None when
    // the table cannot be read.
    std::optional<bool> listed_as_mount_point(const fs::path& folder)
    {
        const auto table = proc::read_mount_table();
        if (!table)
            return std::nullopt;
        const std::string wanted = table_form(folder);
        return std::any_of(table->begin(), table->end(),
            [&](const proc::MountEntry& entry) { return entry.mount_point == wanted; });
    }

    // A mounted folder is never a leftover of ours: its contents are not ours to look at.
    bool mounted(const fs::path& folder)
    {
        if (listed_as_mount_point(folder).value_or(false)) {
            log::debug(kLogTarget, "pasta montada deixada como está", { { "path", folder } });
            return true;
        }
        return false;
    }

    void remove_if_empty_dir(const fs::path& dir)
    {
        if (mounted(dir))
            return;
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(dir, error)))
            return;
        fs::directory_iterator entries(dir, error);
        if (error || entries != fs::directory_iterator())
            return;
        ::rmdir(dir.c_str());
    }

    // Path components with empty and "." ones dropped; ".." is kept, so nothing is collapsed on a guess.
    std::vector<std::string> components(const fs::path& path)
    {
        std::vector<std::string> parts;
        for (const auto& part : path) {
            const std::string text = part.string();
            if (text.empty() || text == ".")
                continue;
            parts.push_back(text);
        }
        return parts;
    }

    fs::path canonical_or_unchanged(const fs::path& path)
    {
        std::error_code error;
        fs::path resolved = fs::canonical(path, error);
        return error ? path : resolved;
    }

} // namespace

std::optional<fs::path> home_dir()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        return fs::path(home);
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
        && found->pw_dir != nullptr && *found->pw_dir != '\0')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

CoreResult<AppPaths> AppPaths::resolve()
{
    const auto home = home_dir();
    if (!home)
        return std::unexpected(CoreError::no_config_dir());
    AppPaths paths;
    paths.home_ = *home;
    paths.config_dir_ = xdg_base("XDG_CONFIG_HOME", *home, ".config") / kAppDirName;
    paths.data_dir_ = xdg_base("XDG_DATA_HOME", *home, ".local/share") / kAppDirName;
    paths.cache_dir_ = xdg_base("XDG_CACHE_HOME", *home, ".cache") / kAppDirName;
    paths.logs_dir_ = paths.data_dir_ / "logs";
    paths.app_root_ = *home / "Kestrun";
    return paths;
}

CoreResult<void> AppPaths::ensure_dirs() const
{
    KR_TRY(create_dir(config_dir_, true));
    KR_TRY(create_dir(data_dir_, true));
    KR_TRY(create_dir(cache_dir_, false));
    KR_TRY(create_dir(logs_dir_, false));

    move_dir_if_needed(app_root_ / "GoogleDrive", google_drive_mount());
    move_dir_if_needed(app_root_ / "OneDrive", onedrive_mount());

    // The legacy folder comes last so it goes in the same call once its subfolders are gone.
    remove_if_empty_dir(offline_root());
    remove_if_empty_dir(mirror_root());
    remove_if_empty_dir(app_root_);
    return {};
}

bool AppPaths::is_managed_cloud_folder(const fs::path& path) const
{
    const auto given = components(canonical_or_unchanged(path));
    return given == components(canonical_or_unchanged(google_drive_mount()))
        || given == components(canonical_or_unchanged(onedrive_mount()));
}

fs::path AppPaths::preferred_folder() const
{
    for (const auto& candidate : { google_drive_mount(), onedrive_mount() }) {
        std::error_code error;
        if (fs::is_directory(candidate, error))
            return candidate;
    }
    return home_;
}

void move_dir_if_needed(const fs::path& from, const fs::path& to)
{
    if (mounted(to) || mounted(from))
        return;
    std::error_code error;
    if (fs::exists(fs::symlink_status(to, error)))
        return; // something (a file, a folder, a link) is already there
    if (!fs::is_directory(from, error))
        return;
    if (to.has_parent_path())
        fs::create_directories(to.parent_path(), error);
    if (::rename(from.c_str(), to.c_str()) != 0)
        log::warn(kLogTarget, "não foi possível mover pasta legado", { { "from", from }, { "to", to } });
}

} // namespace kestrun_core
