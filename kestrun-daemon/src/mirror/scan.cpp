#include "mirror/scan.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrun/core/config.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/onedrive.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/rclone/lsjson.hpp"
#include "mirror/local_path.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace fs = std::filesystem;
namespace log = kestrun_core::log;
using kestrun_core::UniqueFd;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::mirror";
    constexpr std::string_view kConflictFolder = ".kestrun-conflicts";

    using DirHandle = kestrun_core::CHandle<DIR, ::closedir>;

    // The walk below a root: folders still to read, as paths relative to the root ("" for the root).
    // Each is opened from the root's descriptor when its turn comes, so open descriptors stay few
    // however wide the tree is.
    class Walk {
    public:
        Walk(const fs::path& root, bool sync_all, const std::vector<std::string>& sync_folders)
            : root_(root)
            , sync_all_(sync_all)
            , sync_folders_(sync_folders)
        {
        }

        // Calls on_file(relative path, stat) for every file in scope until it
        // returns false. `start` is the folder to read first, relative to the root.
        template <class OnFile> void run(const std::string& start, OnFile&& on_file);

        // Where the folders entered are added, when set.
        void collect_folders(LocalFolders* folders) { folders_ = folders; }
        // Where the relative paths of names that are not UTF-8 go, when set.
        void collect_not_utf8(std::vector<std::string>* names) { not_utf8_ = names; }

    private:
        [[nodiscard]] bool in_scope(const std::string& relative) const
        {
            return kestrun_core::path_in_sync_scope(relative, sync_all_, sync_folders_);
        }

        const fs::path& root_;
        bool sync_all_;
        const std::vector<std::string>& sync_folders_;
        LocalFolders* folders_ = nullptr;
        std::vector<std::string>* not_utf8_ = nullptr;
    };

    [[nodiscard]] std::string_view special_kind(unsigned char type)
    {
        switch (type) {
        case DT_FIFO:
            return "fifo";
        case DT_SOCK:
            return "socket";
        case DT_CHR:
            return "dispositivo de caracteres";
        default:
            return "dispositivo de blocos";
        }
    }

    [[nodiscard]] fs::path absolute_of(const fs::path& root, const std::string& relative)
    {
        return relative.empty() ? root : root / relative;
    }

    // A folder below the root, reached without a link or a mount on the way: in one call where the
    // kernel can check the whole path, else one component at a time.
    [[nodiscard]] UniqueFd open_relative(int root_fd, const std::string& folder)
    {
        UniqueFd fd(open_beneath(root_fd, folder.c_str(), O_RDONLY | O_DIRECTORY));
        if (fd.valid() || (errno != EINVAL && errno != ENAMETOOLONG))
            return fd;
        fd.reset(::dup(root_fd));
        for (std::size_t begin = 0; fd.valid() && begin <= folder.size();) {
            const auto end = std::min(folder.find('/', begin), folder.size());
            fd.reset(
                open_beneath(fd.get(), folder.substr(begin, end - begin).c_str(), O_RDONLY | O_DIRECTORY));
            begin = end + 1;
        }
        return fd;
    }

    template <class OnFile> void Walk::run(const std::string& start, OnFile&& on_file)
    {
        // A root that is a link is not the mirror: nothing is read through it.
        const UniqueFd root_fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!root_fd.valid())
            return;
        // Relative folder paths without a trailing "/".
        std::vector<std::string> pending { start };
        while (!pending.empty()) {
            const std::string folder = std::move(pending.back());
            pending.pop_back();
            UniqueFd fd
                = folder.empty() ? UniqueFd(::dup(root_fd.get())) : open_relative(root_fd.get(), folder);
            if (!fd.valid() && errno == EXDEV)
                log::warn(kTarget, "ponto de montagem ignorado no espelho",
                    { { "path", absolute_of(root_, folder) } });
            if (!fd.valid())
                continue;
            const int dir_fd = fd.get();
            DirHandle dir(::fdopendir(fd.release()));
            if (!dir) {
                ::close(dir_fd);
                continue;
            }
            const bool at_root = folder.empty();
            const std::string prefix = at_root ? std::string() : folder + "/";
            while (const dirent* entry = ::readdir(dir.get())) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == ".." || name == kConflictFolder)
                    continue;
                if (!kestrun_core::is_valid_utf8(name)) {
                    // A repaired name would name another file (or none) on the other side.
                    log::warn(kTarget, "nome não UTF-8 ignorado no espelho",
                        { { "path", absolute_of(root_, prefix + std::string(name)) } });
                    if (not_utf8_ != nullptr && (!at_root || in_scope(prefix + std::string(name))))
                        not_utf8_->push_back(prefix + std::string(name));
                    continue;
                }
                if (kestrun_core::is_mirror_noise_path(name))
                    continue;
                // Every vault name has a blank inside it; the full test folds case and is far dearer.
                if (name.find(' ') != std::string_view::npos && kestrun_core::is_vault_dir_name(name)) {
                    log::warn(kTarget, "Cofre Pessoal ignorado no espelho",
                        { { "dir", absolute_of(root_, prefix + std::string(name)) } });
                    continue;
                }
                unsigned char type = entry->d_type;
                struct stat info { };
                bool have_info = false;
                if (type == DT_UNKNOWN || type == DT_REG) {
                    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                        continue;
                    have_info = true;
                    type = S_ISDIR(info.st_mode) ? DT_DIR
                        : S_ISREG(info.st_mode)  ? DT_REG
                        : S_ISLNK(info.st_mode)  ? DT_LNK
                        : S_ISFIFO(info.st_mode) ? DT_FIFO
                        : S_ISSOCK(info.st_mode) ? DT_SOCK
                        : S_ISCHR(info.st_mode)  ? DT_CHR
                        : S_ISBLK(info.st_mode)  ? DT_BLK
                                                 : DT_UNKNOWN;
                }
                std::string relative;
                relative.reserve(prefix.size() + name.size());
                relative.append(prefix).append(name);
                if (type == DT_DIR) {
                    // The selection names top-level folders; deeper folders follow their top folder.
                    if (!at_root || in_scope(relative + "/x")) {
                        if (folders_)
                            folders_->insert(relative);
                        pending.push_back(std::move(relative));
                    }
                } else if (type == DT_REG) {
                    if (!have_info)
                        continue;
                    // Scope depends only on the first segment, so files below an entered folder are in.
                    if (at_root && !in_scope(relative))
                        continue;
                    if (!on_file(std::move(relative), info))
                        return;
                } else if (type == DT_LNK) {
                    log::warn(kTarget, "symlink ignorado no espelho",
                        { { "path", absolute_of(root_, prefix + std::string(name)) } });
                } else if (type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK) {
                    // Nothing that could be carried to the cloud: named, never read or opened.
                    log::warn(kTarget, "arquivo especial ignorado no espelho",
                        { { "path", absolute_of(root_, prefix + std::string(name)) },
                            { "kind", special_kind(type) } });
                }
            }
        }
    }

    [[nodiscard]] std::optional<LocalFile> meta_of(const struct stat& info)
    {
        // A time before 1970 is a time like any other: such a file is still synchronised.
        if (!S_ISREG(info.st_mode))
            return std::nullopt;
        return local_file(info);
    }

    // The folder below the root as a relative path, or none when it is not below the root.
    [[nodiscard]] std::optional<std::string> relative_folder(const fs::path& root, const fs::path& folder)
    {
        const fs::path rest = folder.lexically_normal().lexically_relative(root.lexically_normal());
        if (rest.empty())
            return std::nullopt;
        if (rest == ".")
            return std::string();
        std::string text = rest.generic_string();
        if (text.starts_with("..") || !kestrun_core::is_exact_relative_path(text))
            return std::nullopt;
        return text;
    }

} // namespace

LocalFile local_file(const struct stat& info)
{
    constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
    LocalFile file { static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec };
    file.mtime_nsec = static_cast<std::int32_t>(info.st_mtim.tv_nsec);
    file.ctime_ns = info.st_ctim.tv_sec * kNanosPerSecond + info.st_ctim.tv_nsec;
    file.inode = static_cast<std::uint64_t>(info.st_ino);
    return file;
}

bool same_version(const LocalFile& a, const LocalFile& b)
{
    return a.size == b.size && a.mtime == b.mtime
        && (a.mtime_nsec < 0 || b.mtime_nsec < 0 || a.mtime_nsec == b.mtime_nsec)
        && (a.inode == 0 || b.inode == 0 || a.inode == b.inode);
}

LocalMap walk_local(const fs::path& root, bool sync_all, const std::vector<std::string>& sync_folders)
{
    LocalMap map;
    walk_local_rec(root, root, sync_all, sync_folders, map);
    return map;
}

LocalTree walk_local_tree(const fs::path& root, bool sync_all, const std::vector<std::string>& sync_folders,
    std::size_t expected_files)
{
    LocalTree tree;
    tree.files.reserve(expected_files);
    Walk walk(root, sync_all, sync_folders);
    walk.collect_folders(&tree.folders);
    walk.collect_not_utf8(&tree.not_utf8);
    walk.run({}, [&](std::string relative, const struct stat& info) {
        if (auto file = meta_of(info))
            tree.files.insert_or_assign(std::move(relative), *file);
        return true;
    });
    return tree;
}

void walk_local_rec(const fs::path& root, const fs::path& folder, bool sync_all,
    const std::vector<std::string>& sync_folders, LocalMap& map)
{
    const auto start = relative_folder(root, folder);
    if (!start)
        return;
    Walk(root, sync_all, sync_folders).run(*start, [&](std::string relative, const struct stat& info) {
        if (auto file = meta_of(info))
            map.insert_or_assign(std::move(relative), *file);
        return true;
    });
}

bool has_any_file(const fs::path& root, bool sync_all, const std::vector<std::string>& sync_folders)
{
    bool found = false;
    Walk(root, sync_all, sync_folders).run({}, [&](const std::string&, const struct stat& info) {
        found = meta_of(info).has_value();
        return !found;
    });
    return found;
}

std::optional<LocalFile> file_meta(const fs::path& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return meta_of(info);
}

std::string remote_spec(std::string_view remote, std::string_view relative_path)
{
    return kestrun_rclone::remote_spec(remote, relative_path);
}

} // namespace kestrun_cloud_syncd::mirror
