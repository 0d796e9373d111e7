#include "kestrun/core/files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "kestrun/core/log.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/result.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_core {

namespace {

    constexpr std::string_view kTarget = "kestrun_core::files";

    // The file a chain of links ends at (the path itself when it is no link); ELOOP past the system's
    // own limit of links followed.
    CoreResult<std::filesystem::path> follow_links(const std::filesystem::path& path)
    {
        constexpr int kMaxLinks = 40;
        std::filesystem::path current = path;
        for (int followed = 0; followed <= kMaxLinks; ++followed) {
            std::error_code error;
            if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, error)))
                return current;
            const std::filesystem::path next = std::filesystem::read_symlink(current, error);
            if (error)
                return std::unexpected(CoreError::io(error));
            current = next.is_absolute() ? next : current.parent_path() / next;
        }
        return std::unexpected(CoreError::io_errno(ELOOP));
    }

    std::string_view kind_text(mode_t mode)
    {
        if (S_ISDIR(mode))
            return "uma pasta";
        if (S_ISCHR(mode) || S_ISBLK(mode))
            return "um dispositivo";
        if (S_ISFIFO(mode))
            return "um FIFO";
        if (S_ISSOCK(mode))
            return "um soquete";
        return "um arquivo especial";
    }

} // namespace

CoreResult<void> check_regular_or_missing(const std::filesystem::path& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return errno == ENOENT ? CoreResult<void> {} : std::unexpected(CoreError::io_errno(errno));
    if (S_ISREG(info.st_mode))
        return {};
    return std::unexpected(CoreError::io(fmt::format("{} é {}, não um arquivo comum: nada foi gravado nele",
        to_valid_utf8(path.native()), kind_text(info.st_mode))));
}

std::filesystem::path lock_file_for(const std::filesystem::path& file)
{
    std::filesystem::path lock = file;
    lock += ".lock";
    return lock;
}

namespace {

    // The lock file at the name, opened; never a link followed nor a blocking open: whatever someone
    // put at the name is not ours to touch.
    CoreResult<UniqueFd> open_lock_file(const std::filesystem::path& lock_file)
    {
        UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        if (!fd.valid())
            return std::unexpected(CoreError::io(fmt::format(
                "não foi possível abrir {}: {}", to_valid_utf8(lock_file.native()), io_text(errno))));
        struct stat info { };
        if (::fstat(fd.get(), &info) != 0)
            return std::unexpected(CoreError::io_errno(errno));
        if (!S_ISREG(info.st_mode))
            return std::unexpected(CoreError::io(fmt::format("{} é {}, não um arquivo comum",
                to_valid_utf8(lock_file.native()), kind_text(info.st_mode))));
        return fd;
    }

    // Whether the locked descriptor is still the file at the name: a holder that released it since
    // removed it, and the next taker must lock the new one.
    bool still_at_name(int fd, const std::filesystem::path& lock_file)
    {
        struct stat held { };
        struct stat named { };
        return ::fstat(fd, &held) == 0 && ::lstat(lock_file.c_str(), &named) == 0
            && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }

} // namespace

CoreResult<FileLock> FileLock::acquire(
    const std::filesystem::path& lock_file, std::chrono::milliseconds limit)
{
    // Polled rather than blocking, so that a holder that hangs (a stopped process) fails the caller
    // with a clear message instead of hanging it too.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        UniqueFd fd = KR_TRY(open_lock_file(lock_file));
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            if (still_at_name(fd.get(), lock_file))
                return FileLock(lock_file, std::move(fd));
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return std::unexpected(CoreError::io_errno(errno));
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(CoreError::io(
                fmt::format("{} segue travado por outro programa: a alteração não foi gravada; tente de novo",
                    to_valid_utf8(lock_file.native()))));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

FileLock::~FileLock()
{
    // Removed while still held, so nobody can lock this file after it is gone from the name.
    if (fd_.valid())
        ::unlink(path_.c_str());
}

CoreResult<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(CoreError::io_errno(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

CoreResult<void> replace_file(const std::filesystem::path& link_or_target, std::string_view bytes)
{
    const std::filesystem::path target = KR_TRY(follow_links(link_or_target));
    KR_TRY(check_regular_or_missing(target));
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    // A unique name: two writers never share, or unlink, each other's temporary file.
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid())
        return std::unexpected(CoreError::io_errno(errno));
    auto fail = [&](CoreError error) -> CoreResult<void> {
        fd.reset();
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    };
    if (auto written = write_all(fd.get(), bytes); !written)
        return fail(std::move(written).error());
    // mkostemp made it 0600 less the umask; a file system that keeps no modes may refuse the change, and
    // the file is written all the same.
    if (::fchmod(fd.get(), 0600) != 0)
        log::warn(kTarget, "não foi possível restringir o arquivo a este usuário",
            { { "path", target }, { "error", std::error_code(errno, std::generic_category()).message() } });
    if (::fsync(fd.get()) != 0)
        return fail(CoreError::io_errno(errno));
    if (fd.close() != 0)
        return fail(CoreError::io_errno(errno));
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail(CoreError::io_errno(errno));
    // Makes the rename itself durable; a failure here cannot undo the replacement.
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        ::fsync(dir.get());
    return {};
}

} // namespace kestrun_core
