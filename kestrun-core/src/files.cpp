#include "kestrun/core/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrun/core/raii.hpp"

namespace kestrun_core {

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

CoreResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes)
{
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
    if (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0)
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
