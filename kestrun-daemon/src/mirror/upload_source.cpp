#include "mirror/upload_source.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "kestrun/core/files.hpp"
#include "kestrun/core/text.hpp"
#include "mirror/conflicts.hpp"
#include "text_util.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace {

    namespace fs = std::filesystem;
    using kestrun_core::Result;
    using kestrun_core::UniqueFd;

    // A file saved in several writes is caught between two of them now and then; one that is still
    // being written after this many tries is left for the next cycle.
    constexpr int kTries = 4;
    constexpr auto kPauseBetweenTries = std::chrono::milliseconds(50);
    // A save in place truncates the file and then writes it, and a copy that falls between those calls
    // sees nothing move while it runs, yet holds half a save: a copy counts only once the file has been
    // left alone this long.
    constexpr auto kQuietFor = std::chrono::milliseconds(200);

    // How much longer the file must be left alone before its copy counts; zero when it already was (or
    // its time lies ahead of the clock, which tells nothing).
    [[nodiscard]] std::chrono::nanoseconds still_to_wait(const struct stat& seen)
    {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const auto age = std::chrono::seconds(now.tv_sec - seen.st_mtim.tv_sec)
            + std::chrono::nanoseconds(now.tv_nsec - seen.st_mtim.tv_nsec);
        if (age < std::chrono::nanoseconds::zero() || age >= kQuietFor)
            return std::chrono::nanoseconds::zero();
        return kQuietFor - age;
    }

    [[nodiscard]] bool same_time(const timespec& left, const timespec& right)
    {
        return left.tv_sec == right.tv_sec && left.tv_nsec == right.tv_nsec;
    }

    // Nothing wrote to the file between the two looks: a write moves the change time at least.
    [[nodiscard]] bool untouched(const struct stat& before, const struct stat& after)
    {
        return before.st_dev == after.st_dev && before.st_ino == after.st_ino
            && before.st_size == after.st_size && same_time(before.st_mtim, after.st_mtim)
            && same_time(before.st_ctim, after.st_ctim);
    }

    // The whole content, shared blocks where the file system allows it.
    [[nodiscard]] bool copy_content(int from, int to, off_t size)
    {
        if (::ioctl(to, FICLONE, from) == 0)
            return true;
        off_t done = 0;
        while (done < size) {
            const ssize_t copied
                = ::copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(size - done), 0);
            if (copied < 0 && errno == EINTR)
                continue;
            if (copied < 0) {
                // Across file systems or where the call is missing: a plain read and write.
                if (done == 0
                    && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
                    break;
                return false;
            }
            // The file shrank while it was copied: the looks after the copy tell.
            if (copied == 0)
                return true;
            done += copied;
        }
        if (done >= size)
            return true;
        if (::lseek(from, 0, SEEK_SET) != 0 || ::ftruncate(to, 0) != 0 || ::lseek(to, 0, SEEK_SET) != 0)
            return false;
        char buffer[1 << 16];
        while (true) {
            const ssize_t got = ::read(from, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return got == 0;
            if (!kestrun_core::write_all(to, std::string_view(buffer, static_cast<std::size_t>(got))))
                return false;
        }
    }

    enum class Copied : std::uint8_t { Stable, Moved };

    // One try: the copy, and whether the file stood still all along.
    [[nodiscard]] Result<Copied> copy_once(const SafeLocalPath& file, int into, const std::string& name,
        const fs::path& shown, struct stat& seen)
    {
        const UniqueFd source(open_beneath(file.folder.get(), file.name.c_str(), O_RDONLY | O_NONBLOCK));
        if (!source.valid() || ::fstat(source.get(), &seen) != 0)
            return fail(fmt::format("{}: {}", kestrun_core::io_text(errno), path_text(file.path)));
        if (!S_ISREG(seen.st_mode))
            return fail(fmt::format("{}: {}", kestrun_core::io_text(EINVAL), path_text(file.path)));
        ::unlinkat(into, name.c_str(), 0);
        const UniqueFd target(
            ::openat(into, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!target.valid())
            return fail(fmt::format("{}: {}", kestrun_core::io_text(errno), path_text(shown)));
        // The cloud file takes the copy's time, which must be the local file's.
        const timespec times[2] = { seen.st_atim, seen.st_mtim };
        if (!copy_content(source.get(), target.get(), seen.st_size) || ::futimens(target.get(), times) != 0) {
            const int error_number = errno != 0 ? errno : EIO;
            ::unlinkat(into, name.c_str(), 0);
            return fail(fmt::format("{}: {}", kestrun_core::io_text(error_number), path_text(shown)));
        }
        struct stat after { };
        struct stat again { };
        // The open file and the name both: a save that renames a new file into place changes only the
        // name's.
        const bool stable = ::fstat(source.get(), &after) == 0 && untouched(seen, after)
            && ::fstatat(file.folder.get(), file.name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0
            && untouched(seen, again);
        return stable ? Copied::Stable : Copied::Moved;
    }

} // namespace

UploadSource::UploadSource(
    UniqueFd staging, std::string folder_name, UniqueFd folder, std::string name, fs::path path)
    : staging_(std::move(staging))
    , folder_name_(std::move(folder_name))
    , folder_(std::move(folder))
    , name_(std::move(name))
    , path_(std::move(path))
{
}

UploadSource::UploadSource(UploadSource&& other) noexcept
    : staging_(std::move(other.staging_))
    , folder_name_(std::exchange(other.folder_name_, {}))
    , folder_(std::move(other.folder_))
    , name_(std::exchange(other.name_, {}))
    , path_(std::move(other.path_))
    , sent_(other.sent_)
{
}

UploadSource::~UploadSource()
{
    if (folder_.valid() && !name_.empty())
        ::unlinkat(folder_.get(), name_.c_str(), 0);
    if (staging_.valid() && !folder_name_.empty())
        ::unlinkat(staging_.get(), folder_name_.c_str(), AT_REMOVEDIR);
}

Result<UploadSource> UploadSource::take(const fs::path& mirror_root, const SafeLocalPath& file)
{
    auto staging
        = KR_TRY(safe_local_path(mirror_root, kStagingFolder, TargetKind::Folder, MissingFolders::Create));
    // A folder of its own, so that the copy keeps the file's name: rclone then reads the same name it
    // would have read, and refuses the same names.
    static std::atomic<std::uint64_t> next { 0 };
    std::string folder_name = fmt::format("{}-{}.up", ::getpid(), next.fetch_add(1));
    const fs::path folder_path = staging.path / folder_name;
    if (::mkdirat(staging.folder.get(), folder_name.c_str(), 0700) != 0)
        return fail(fmt::format("{}: {}", kestrun_core::io_text(errno), path_text(folder_path)));
    UniqueFd folder(open_beneath(staging.folder.get(), folder_name.c_str(), O_RDONLY | O_DIRECTORY));
    if (!folder.valid()) {
        const int error_number = errno;
        ::unlinkat(staging.folder.get(), folder_name.c_str(), AT_REMOVEDIR);
        return fail(fmt::format("{}: {}", kestrun_core::io_text(error_number), path_text(folder_path)));
    }
    UploadSource source(std::move(staging.folder), std::move(folder_name), std::move(folder), file.name,
        folder_path / file.name);
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        struct stat seen { };
        auto pause = std::chrono::nanoseconds(kPauseBetweenTries);
        if (KR_TRY(copy_once(file, source.folder_.get(), source.name_, source.path_, seen))
            == Copied::Stable) {
            const auto wait = still_to_wait(seen);
            if (wait == std::chrono::nanoseconds::zero()) {
                source.sent_ = local_file(seen);
                return source;
            }
            pause = wait;
        }
        if (attempt < kTries)
            std::this_thread::sleep_for(pause);
    }
    return fail(fmt::format(
        "arquivo local sendo gravado — envio adiado para o próximo ciclo: {}", path_text(file.path)));
}

} // namespace kestrun_cloud_syncd::mirror
