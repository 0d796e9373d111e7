#include "kestrun/core/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "kestrun/core/log.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/result.hpp"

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

} // namespace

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
