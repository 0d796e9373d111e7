#include "purge.hpp"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/proc.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/rclone/run.hpp"
#include "path_parts.hpp"

namespace kestrun_cloud_syncd {

namespace fs = std::filesystem;
namespace log = kestrun_core::log;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::service";

    // Every mount point this process sees; none when the table cannot be read.
    [[nodiscard]] std::optional<std::vector<fs::path>> read_mount_points()
    {
        const auto table = kestrun_core::proc::read_mount_table("/proc/self/mountinfo");
        if (!table)
            return std::nullopt;
        std::vector<fs::path> points;
        points.reserve(table->size());
        for (const auto& entry : *table)
            points.emplace_back(entry.mount_point);
        return points;
    }

    enum class MountAnswer { Mounted, NotMounted, Unknown };

    // `mountpoint -q` first; when it cannot be started, the mount table.
    [[nodiscard]] MountAnswer mount_point_answer(
        const fs::path& folder, const std::optional<std::vector<fs::path>>& mount_points)
    {
        const auto run = kestrun_rclone::run_captured({ "mountpoint", "-q", folder.string() });
        if (run.has_value() && run->status.success())
            return MountAnswer::Mounted;
        // The table is asked even when mountpoint said no: a FUSE mount whose process died cannot be
        // examined by mountpoint but is still listed.
        if (mount_points.has_value()) {
            const bool listed = std::any_of(mount_points->begin(), mount_points->end(),
                [&](const fs::path& point) { return same_path(point, folder); });
            return listed ? MountAnswer::Mounted : MountAnswer::NotMounted;
        }
        return run.has_value() ? MountAnswer::NotMounted : MountAnswer::Unknown;
    }

    struct PurgeWalk {
        dev_t device = 0;
        std::vector<fs::path> mount_points;
        PurgeSelection* selection = nullptr;
    };

    constexpr std::string_view kConflictFolder = ".kestrun-conflicts";

    // Whether the selection lets this entry (a regular file, or with `folder` a folder) go.
    [[nodiscard]] bool may_delete(const PurgeWalk& walk, const std::string& relative, const struct stat& info)
    {
        if (walk.selection == nullptr)
            return true;
        const PurgeSelection& selection = *walk.selection;
        if (S_ISDIR(info.st_mode))
            return !selection.kept_folders.contains(relative);
        // Saved copies of settled conflicts and staged downloads hold nothing the user still needs.
        if (relative.starts_with(std::string(kConflictFolder) + "/"))
            return S_ISREG(info.st_mode);
        if (!S_ISREG(info.st_mode) || selection.kept_files.contains(relative))
            return false;
        // Desktop metadata (the folder's own icon file among it) is nobody's work.
        if (kestrun_core::is_mirror_noise_path(relative))
            return true;
        const auto synced = selection.synced.find(relative);
        return synced != selection.synced.end() && synced->second.matches(info);
    }

    // Empties the open folder `dir` (at `path`), staying on the walk's device and off every mount point,
    // never following a symbolic link. True when everything in it was removed.
    bool empty_folder(const PurgeWalk& walk, int dir, const fs::path& path, const std::string& relative)
    {
        const int listing_fd = ::dup(dir);
        if (listing_fd < 0)
            return false;
        const kestrun_core::CHandle<DIR, ::closedir> listing(::fdopendir(listing_fd));
        if (!listing) {
            ::close(listing_fd);
            return false;
        }
        bool emptied = true;
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat info { };
            if (::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                emptied = false; // a dead mount or a vanished entry: leave it alone
                continue;
            }
            const fs::path child = path / entry->d_name;
            const std::string child_relative
                = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
            if (!may_delete(walk, child_relative, info)) {
                if (!S_ISDIR(info.st_mode))
                    ++walk.selection->kept;
                else
                    walk.selection->kept += regular_files_below(child);
                emptied = false;
                continue;
            }
            if (!S_ISDIR(info.st_mode)) {
                if (::unlinkat(dir, entry->d_name, 0) != 0)
                    emptied = false;
                continue;
            }
            const bool is_mount_point = info.st_dev != walk.device
                || std::any_of(walk.mount_points.begin(), walk.mount_points.end(),
                    [&](const fs::path& point) { return same_path(point, child); });
            if (is_mount_point) {
                log::info(kTarget, "montagem dentro da pasta mantida", { { "path", child } });
                emptied = false;
                continue;
            }
            const kestrun_core::UniqueFd sub(
                ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened { };
            // The entry may have been swapped between the look and the open.
            if (sub.get() < 0 || ::fstat(sub.get(), &opened) != 0 || opened.st_dev != info.st_dev
                || opened.st_ino != info.st_ino) {
                emptied = false;
                continue;
            }
            if (!empty_folder(walk, sub.get(), child, child_relative)
                || ::unlinkat(dir, entry->d_name, AT_REMOVEDIR) != 0)
                emptied = false;
        }
        return emptied;
    }

} // namespace

std::uint64_t regular_files_below(const fs::path& folder)
{
    std::uint64_t count = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        count += it->is_regular_file(error) && !it->is_symlink(error)
                && !kestrun_core::is_mirror_noise_path(it->path().filename().string())
            ? 1
            : 0;
    return count;
}

bool purge_cloud_folder(
    const kestrun_core::AppPaths& paths, const fs::path& folder, PurgeSelection* selection)
{
    // Links above the folder are resolved, the folder's own name is not: a provider folder that is a
    // link to another folder resolves to that folder, which the managed-folder test would then accept.
    const auto with_parent_resolved = [](const fs::path& path) -> std::optional<fs::path> {
        const auto parts = components(path);
        if (parts.empty())
            return std::nullopt;
        fs::path parent;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i)
            parent /= parts[i];
        std::error_code error;
        fs::path resolved = fs::canonical(parent, error);
        if (error)
            return std::nullopt;
        return resolved / parts.back();
    };
    const auto target = with_parent_resolved(folder);
    if (!target)
        return false;
    bool provider_folder = false;
    for (const fs::path& managed : { paths.google_drive_mount(), paths.onedrive_mount() }) {
        const auto wanted = with_parent_resolved(managed);
        provider_folder = provider_folder || (wanted && same_path(*wanted, *target));
    }
    struct stat info { };
    if (!provider_folder || ::lstat(target->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)
        || !paths.is_managed_cloud_folder(*target))
        return false;
    const auto mount_points = read_mount_points();
    switch (mount_point_answer(*target, mount_points)) {
    case MountAnswer::Mounted:
        log::info(kTarget, "pasta é um ponto de montagem; mantida", { { "path", *target } });
        return false;
    case MountAnswer::Unknown:
        log::warn(kTarget, "não foi possível saber se a pasta é um ponto de montagem; mantida",
            { { "path", *target } });
        return false;
    case MountAnswer::NotMounted:
        break;
    }
    const kestrun_core::UniqueFd root(
        ::open(target->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened { };
    if (root.get() < 0 || ::fstat(root.get(), &opened) != 0 || opened.st_ino != info.st_ino
        || opened.st_dev != info.st_dev)
        return false;
    const PurgeWalk walk { opened.st_dev, mount_points.value_or(std::vector<fs::path> {}), selection };
    if (!empty_folder(walk, root.get(), *target, {}))
        return false;
    return ::rmdir(target->c_str()) == 0;
}

} // namespace kestrun_cloud_syncd
