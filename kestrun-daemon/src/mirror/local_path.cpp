#include "mirror/local_path.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kestrun/core/pin.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace fs = std::filesystem;
using kestrun_core::Error;
using kestrun_core::Result;
using kestrun_core::UniqueFd;

namespace {

    [[nodiscard]] std::unexpected<Error> refuse(std::string_view what, const fs::path& where)
    {
        return std::unexpected(
            Error(fmt::format("{}: {}", what, kestrun_core::to_valid_utf8(where.native()))));
    }

    [[nodiscard]] std::unexpected<Error> system_failure(const fs::path& where, int error_number)
    {
        return refuse(kestrun_core::io_text(error_number), where);
    }

    // The failure of opening a component as a folder, in words.
    [[nodiscard]] std::unexpected<Error> folder_refusal(const fs::path& where, int error_number)
    {
        switch (error_number) {
        case ELOOP:
            return refuse("recusando seguir symlink no caminho", where);
        case EXDEV:
            return refuse("recusando atravessar ponto de montagem", where);
        case ENOTDIR:
            return refuse("não é uma pasta", where);
        default:
            return system_failure(where, error_number);
        }
    }

    // The next folder component, created first when missing and allowed.
    [[nodiscard]] Result<UniqueFd> enter_folder(
        int parent, const std::string& name, const fs::path& where, MissingFolders missing)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            UniqueFd next(open_beneath(parent, name.c_str(), O_RDONLY | O_DIRECTORY));
            if (next.valid())
                return next;
            int error_number = errno;
            struct stat info { };
            if ((error_number == ENOTDIR || error_number == ELOOP)
                && ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                error_number = ELOOP;
            if (error_number != ENOENT || missing == MissingFolders::Refuse)
                return folder_refusal(where, error_number);
            // Another writer may create it between the two calls; the second open then takes it.
            if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
                return system_failure(where, errno);
        }
        return system_failure(where, ENOENT);
    }

} // namespace

int open_beneath(int parent, const char* name, int flags)
{
    static std::atomic<bool> kernel_lacks_openat2 { false };
    if (!kernel_lacks_openat2.load(std::memory_order_relaxed)) {
        open_how how {};
        how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;
        const long fd = ::syscall(SYS_openat2, parent, name, &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS)
            return static_cast<int>(fd);
        kernel_lacks_openat2.store(true, std::memory_order_relaxed);
    }
    // Kernels before 5.6: one component with O_NOFOLLOW, and the device compared by hand.
    if (std::string_view(name).find('/') != std::string_view::npos) {
        errno = EINVAL;
        return -1;
    }
    struct stat parent_info { };
    if (::fstat(parent, &parent_info) != 0)
        return -1;
    const int fd = ::openat(parent, name, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info { };
    if (::fstat(fd, &info) != 0 || info.st_dev != parent_info.st_dev) {
        ::close(fd);
        errno = EXDEV;
        return -1;
    }
    return fd;
}

Result<SafeLocalPath> safe_local_path(
    const fs::path& root, std::string_view relative_path, TargetKind kind, MissingFolders missing)
{
    SafeLocalPath result;
    // Names are used as listed: a trimmed or re-cut name would be another file.
    result.path = KR_TRY(kestrun_core::confined_join_exact(root, relative_path));
    const std::string_view exact = relative_path;

    if (missing == MissingFolders::Create) {
        std::error_code error;
        fs::create_directories(root, error);
        if (error)
            return system_failure(root, error.value());
    }
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return system_failure(root, errno);

    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= exact.size();) {
        const auto end = std::min(exact.find('/', start), exact.size());
        parts.emplace_back(exact.substr(start, end - start));
        start = end + 1;
    }
    const std::size_t folder_count = kind == TargetKind::Folder ? parts.size() : parts.size() - 1;
    fs::path where = root;
    for (std::size_t i = 0; i < folder_count; ++i) {
        where /= parts[i];
        folder = KR_TRY(enter_folder(folder.get(), parts[i], where, missing));
    }
    result.folder = std::move(folder);
    if (kind == TargetKind::Folder)
        return result;

    result.name = parts.back();
    const UniqueFd target(open_beneath(result.folder.get(), result.name.c_str(), O_PATH));
    if (!target.valid()) {
        if (errno == ENOENT)
            return result;
        if (errno == EXDEV)
            return refuse("recusando gravar sobre ponto de montagem", result.path);
        return system_failure(result.path, errno);
    }
    struct stat info { };
    if (::fstat(target.get(), &info) != 0)
        return system_failure(result.path, errno);
    if (S_ISLNK(info.st_mode))
        return refuse("recusando gravar sobre symlink", result.path);
    if (!S_ISREG(info.st_mode))
        return refuse("recusando gravar sobre algo que não é um arquivo comum", result.path);
    result.exists = true;
    return result;
}

namespace {

    std::mutex& hooks_mutex()
    {
        static std::mutex value;
        return value;
    }

    PlacementHooks& hooks()
    {
        static PlacementHooks value;
        return value;
    }

    void note_placed(std::string_view name)
    {
        std::function<void(std::string_view)> placed;
        {
            const std::lock_guard lock(hooks_mutex());
            placed = hooks().placed;
        }
        if (placed)
            placed(name);
    }

    [[nodiscard]] int sync_file_system(int fd)
    {
        std::function<int(int)> sync;
        {
            const std::lock_guard lock(hooks_mutex());
            sync = hooks().sync;
        }
        if (sync)
            return sync(fd);
        return ::syncfs(fd) == 0 ? 0 : errno;
    }

} // namespace

void set_placement_hooks_for_tests(PlacementHooks given)
{
    const std::lock_guard lock(hooks_mutex());
    hooks() = std::move(given);
}

void DurablePlacement::keep(int folder)
{
    ++placed_;
    if (!folder_.valid())
        folder_ = UniqueFd(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
}

int DurablePlacement::place(
    int from_folder, const std::string& from_name, int to_folder, const std::string& to_name, unsigned flags)
{
    if (::renameat2(from_folder, from_name.c_str(), to_folder, to_name.c_str(), flags) != 0)
        return errno;
    keep(to_folder);
    note_placed(to_name);
    return 0;
}

void DurablePlacement::add(int folder)
{
    keep(folder);
}

Result<void> DurablePlacement::make_durable(const fs::path& shown)
{
    if (placed_ == 0)
        return {};
    // A descriptor that could not be duplicated still leaves the root's file system to sync.
    const UniqueFd fallback(folder_.valid() ? -1 : ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int fd = folder_.valid() ? folder_.get() : fallback.get();
    if (fd < 0)
        return system_failure(shown, errno);
    if (const int error_number = sync_file_system(fd); error_number != 0)
        return std::unexpected(
            Error(fmt::format("não foi possível gravar no disco os arquivos colocados em {}",
                      kestrun_core::to_valid_utf8(shown.native())),
                { kestrun_core::io_text(error_number) }));
    placed_ = 0;
    folder_ = UniqueFd();
    return {};
}

} // namespace kestrun_cloud_syncd::mirror
