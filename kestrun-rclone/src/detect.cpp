#include "kestrun/rclone/detect.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrun/core/glib_handles.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/rclone/rules.hpp"
#include "kestrun/rclone/run.hpp"

namespace kestrun_rclone {

namespace {

    // What `rclone version` may print before it is ended (a real one prints under 1 KiB), and how much
    // of its first line is kept and cached.
    constexpr std::size_t kMaxVersionOutput = std::size_t { 64 } * 1024;
    constexpr std::size_t kMaxVersionLine = 200;

    std::string version_from_output(std::string_view out)
    {
        if (out.empty())
            return "rclone (versão desconhecida)";
        std::string_view line = out.substr(0, out.find('\n'));
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        line = kestrun_core::trim_white_space(line);
        if (line.size() > kMaxVersionLine)
            return kestrun_core::to_valid_utf8(line.substr(0, kMaxVersionLine)) + "…";
        return std::string(line);
    }

    // `rclone version` takes a good part of a second (it asks the system about itself), so its answer is
    // kept for the program file it came from: the same file (device, inode, size, both times) gives the
    // same first line.
    std::optional<std::filesystem::path> version_cache_file()
    {
        const char* cache_home = std::getenv("XDG_CACHE_HOME");
        if (cache_home != nullptr && *cache_home == '/')
            return std::filesystem::path(cache_home) / "kestrun-cloud-sync" / "rclone-version";
        const char* home = std::getenv("HOME");
        if (home != nullptr && *home == '/')
            return std::filesystem::path(home) / ".cache" / "kestrun-cloud-sync" / "rclone-version";
        return std::nullopt;
    }

    std::string version_key(const std::filesystem::path& path, const struct stat& info)
    {
        return fmt::format("{} {} {} {}.{:09} {}.{:09} {}", info.st_dev, info.st_ino, info.st_size,
            info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec,
            kestrun_core::to_valid_utf8(path.native()));
    }

    std::optional<std::string> cached_version(const std::string& key)
    {
        const auto file = version_cache_file();
        if (!file)
            return std::nullopt;
        const int fd = ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        std::string text(4096, '\0');
        const ssize_t got = ::read(fd, text.data(), text.size());
        ::close(fd);
        if (got <= 0)
            return std::nullopt;
        text.resize(static_cast<std::size_t>(got));
        const std::size_t first_end = text.find('\n');
        if (first_end == std::string::npos || text.substr(0, first_end) != key || !text.ends_with('\n'))
            return std::nullopt;
        return text.substr(first_end + 1, text.size() - first_end - 2);
    }

    void remember_version(const std::string& key, const std::string& version)
    {
        const auto file = version_cache_file();
        if (!file || version.find('\n') != std::string::npos)
            return;
        std::error_code error;
        std::filesystem::create_directories(file->parent_path(), error);
        const std::string part = file->native() + fmt::format(".{}.part", ::getpid());
        const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        const std::string text = key + "\n" + version + "\n";
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (::close(fd) != 0 || !written || ::rename(part.c_str(), file->c_str()) != 0)
            ::unlink(part.c_str());
    }

    // `rclone version` asks the system which distribution it runs on through a library that reads
    // $HOST_ETC/lsb-release (default /etc) and, when there is none, as on Debian, runs lsb_release:
    // 8 processes, up to a second and more on a busy machine, for a line we do not keep. A folder of our
    // own holding an empty lsb-release answers that question at once; only the "os/version" line of
    // the output changes. None when it cannot be made: the probe then runs as before.
    std::optional<std::filesystem::path> quiet_system_folder()
    {
        const auto cache = version_cache_file();
        if (!cache)
            return std::nullopt;
        std::filesystem::path folder = cache->parent_path() / "rclone-etc";
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        const std::filesystem::path file = folder / "lsb-release";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return std::nullopt;
        ::close(fd);
        return folder;
    }

} // namespace

std::string timed_out_text(std::string_view what, std::chrono::seconds limit)
{
    return fmt::format("{} não respondeu em {}s e foi encerrado", what, limit.count());
}

std::string unusable_rclone_text(const std::optional<std::filesystem::path>& rclone_path,
    const RcloneError& error, std::string_view advice)
{
    if (!rclone_path)
        return std::string(advice);
    if (error.kind() == RcloneError::Kind::NotFound)
        return error.display();
    // It is there but does not run (not executable, not a program): say which file.
    return fmt::format("{} ({})", error.display(), kestrun_core::to_valid_utf8(rclone_path->native()));
}

RcloneResult<RcloneBinary> find_rclone(const kestrun_core::AppConfig& config, VersionProbe probe)
{
    return find_rclone(config.rclone_path, {}, probe);
}

RcloneResult<RcloneBinary> find_rclone(
    const std::optional<std::filesystem::path>& rclone_path, const TimeLimits& limits, VersionProbe probe)
{
    // A hung program must not hang the command that only wanted to find it.
    std::filesystem::path path;
    if (rclone_path) {
        path = *rclone_path;
    } else {
        // Looked up here rather than by running `which`: every cycle of the command line starts here.
        const kestrun_core::GCharPtr found(g_find_program_in_path("rclone"));
        if (!found)
            return std::unexpected(
                RcloneError::not_found("rclone não está no PATH. Instale com: sudo apt install rclone"));
        path = found.get();
    }

    // Only that the path can be looked at (links followed); whether it runs shows when it is started.
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(RcloneError::not_found(path.string()));

    const std::string key = version_key(path, info);
    if (auto known = cached_version(key))
        return RcloneBinary { std::move(path), std::move(*known), limits };
    if (probe == VersionProbe::KeptOnly)
        return RcloneBinary { std::move(path), std::string(kVersionNotAsked), limits };
    // Its exit status is ignored: an old or odd build still tells us something on standard output.
    CaptureOptions options { .timeout = limits.query, .max_collected = kMaxVersionOutput };
    if (const auto folder = quiet_system_folder())
        options.env.push_back({ "HOST_ETC", folder->string() });
    const auto version = run_captured({ path.string(), "version" }, options);
    if (!version)
        return std::unexpected(RcloneError::io(version.error().code));
    if (version->timed_out)
        return std::unexpected(RcloneError::command(timed_out_text("rclone version", limits.query)));
    std::string text = version_from_output(version->out);
    remember_version(key, text);
    return RcloneBinary { std::move(path), std::move(text), limits };
}

} // namespace kestrun_rclone
